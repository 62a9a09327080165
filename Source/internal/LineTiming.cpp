#include "internal/LineTiming.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Vantrel {

namespace {

// Modbus t3.5 above FixedTimingAboveRate bit/s is fixed at 1.75 ms.
constexpr Cardinal FixedTimingAboveRate = 19200;
constexpr Cardinal FixedInterFrameDelayUs = 1750;
constexpr std::uint64_t MicrosecondsPerSecond = 1000000;
// 3.5 characters, in microseconds per bit/s.
constexpr std::uint64_t InterFrameCharactersUs = 7 * MicrosecondsPerSecond / 2;

Cardinal CeilDiv(std::uint64_t Value, Cardinal Divisor) {
  return static_cast<Cardinal>((Value + Divisor - 1) / Divisor);
}

}  // namespace

TLineTiming ComputeLineTiming(const TLineShape& Line, Cardinal SilentInterval, bool SilenceEndsFrames,
                              Cardinal MinSilentIntervalMs) {
  const Cardinal Rate = Line.BitRate;
  // The silence counts the data, parity and stop bits of a character, as it always has; the
  // line's own times count the start bit too.
  const Cardinal FrameBits = Line.DataBits + (Line.Parity ? 1u : 0u) + Line.StopBits;
  const Cardinal CharacterBits = 1 + FrameBits;
  Cardinal Silence = SilentInterval;
  if (SilenceEndsFrames) {
    const std::uint64_t Product = std::uint64_t{FrameBits} * SilentInterval * 1000u;
    if (Product > std::numeric_limits<Cardinal>::max()) {
      throw std::overflow_error("Arithmetic overflow");
    }
    if (Rate == 0) {
      throw std::overflow_error("Division by zero");
    }
    Silence = CeilDiv(Product, Rate);
  }
  TLineTiming Timing;
  Timing.SilentIntervalMs = std::max(Silence, MinSilentIntervalMs);
  Timing.InterFrameDelayUs = Rate == 0 || Rate > FixedTimingAboveRate
                                 ? FixedInterFrameDelayUs
                                 : CeilDiv(std::uint64_t{CharacterBits} * InterFrameCharactersUs, Rate);
  Timing.CharacterTimeUs = Rate == 0 ? 0u : CeilDiv(std::uint64_t{CharacterBits} * MicrosecondsPerSecond, Rate);
  return Timing;
}

}  // namespace Vantrel
