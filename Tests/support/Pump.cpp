#include "Pump.h"

#include <algorithm>

#include "Framework/MainThreadQueue.h"

namespace VantrelTest {

using Clock = std::chrono::steady_clock;

bool PumpUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  const auto Deadline = Clock::now() + Timeout;
  for (;;) {
    Vantrel::MainThread::ProcessMessages();
    if (Condition()) {
      return true;
    }
    const auto Now = Clock::now();
    if (Now >= Deadline) {
      return false;
    }
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now);
    Vantrel::MainThread::WaitForWork(std::min(Left, std::chrono::milliseconds(20)));
  }
}

void PumpFor(std::chrono::milliseconds Duration) {
  PumpUntil([] { return false; }, Duration);
}

}  // namespace VantrelTest
