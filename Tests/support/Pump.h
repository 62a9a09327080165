// Runs the main-thread queue in tests until a condition holds or a bounded time has passed.
#pragma once

#include <chrono>
#include <functional>

namespace VantrelTest {

// True when Condition held before Timeout ran out.
bool PumpUntil(const std::function<bool()>& Condition,
               std::chrono::milliseconds Timeout = std::chrono::milliseconds(5000));

// Runs the queue for the whole Duration (to see that nothing more arrives).
void PumpFor(std::chrono::milliseconds Duration);

}  // namespace VantrelTest
