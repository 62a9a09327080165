/*
 * Hands both pumps to the main-thread queue; PumpFor passes a condition that never holds, so
 * Duration ends it.
 */
#include "Pump.h"

#include "Framework/MainThreadQueue.h"

namespace VantrelTest {

bool PumpUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  return Vantrel::MainThread::PumpUntil(Condition, Timeout);
}

void PumpFor(std::chrono::milliseconds Duration) {
  PumpUntil([] { return false; }, Duration);
}

}  // namespace VantrelTest
