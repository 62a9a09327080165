#include <gtest/gtest.h>

#include "Framework/MainThreadQueue.h"

int main(int argc, char** argv) {
  // The test runner's thread is the main thread of the suite.
  (void)Vantrel::MainThread::IsMainThread();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
