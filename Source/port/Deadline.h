// A device wait's time limit, shared by the platform devices.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "port/SerialDevice.h"

namespace Vantrel {

// A time limit in milliseconds, INFINITE_TIMEOUT meaning none, on the steady clock.
class TDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TDeadline(std::uint32_t Milliseconds)
      : FInfinite(Milliseconds == INFINITE_TIMEOUT), FAt(Clock::now() + std::chrono::milliseconds(Milliseconds)) {}

  bool Infinite() const { return FInfinite; }
  bool Passed() const { return !FInfinite && Clock::now() >= FAt; }
  Clock::duration Left() const {
    return FInfinite ? Clock::duration::max() : std::max(FAt - Clock::now(), Clock::duration::zero());
  }
  // Whole milliseconds left, rounded up so that a wait given them never ends early, and at most
  // Cap; callers loop until Passed(). Meaningless without a limit.
  std::int64_t LeftMs(std::int64_t Cap) const {
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(Left()).count(), Cap);
  }

 private:
  bool FInfinite;
  Clock::time_point FAt;
};

}  // namespace Vantrel
