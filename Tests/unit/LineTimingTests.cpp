/*
 * Checks how ComputeLineTiming turns a serial line's shape and a silence setting into three
 * durations, first against a table of worked answers, then on two inputs that must throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/LineTiming.h"

using namespace Vantrel;

// Known answers: t3.5 = 3.5 characters (start, data, parity, stop bits) rounded up, fixed at
// 1750 us above 19200 bit/s; the silence counts SilentInterval characters without the start bit.
TEST(LineTiming, KnownAnswersPerLine) {
  struct Case {
    const char* Name;
    TLineShape Line;
    Cardinal SilentInterval;
    // When false, SilentInterval is already in milliseconds, so a rate of 0 is accepted; MinMs
    // still applies.
    bool SilenceEndsFrames;
    Cardinal MinMs;
    TLineTiming Expected;
  };
  // At 19200 8E1 a character has 11 bits: 11/19200 s rounds up to 573 us, 38.5/19200 s to 2006 us.
  // Four characters of 10 bits take 2.08 ms, so 3 ms, which a MinMs of 16 raises to 16.
  const Case Cases[] = {
      {"19200 8E1, the defaults", {19200, 8, true, 1}, 4, true, 16, {16, 2006, 573}},
      {"19200 8E1, no floor", {19200, 8, true, 1}, 4, true, 1, {3, 2006, 573}},
      {"9600 8N1", {9600, 8, false, 1}, 4, true, 1, {4, 3646, 1042}},
      {"1200 7E2, a long silence", {1200, 7, true, 2}, 40, true, 16, {334, 32084, 9167}},
      {"115200 8E1: t3.5 fixed", {115200, 8, true, 1}, 4, true, 1, {1, 1750, 96}},
      {"ASCII: milliseconds as given", {19200, 8, true, 1}, 1000, false, 16, {1000, 2006, 573}},
      {"ASCII without a rate", {0, 8, true, 1}, 4, false, 16, {16, 1750, 0}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TLineTiming T = ComputeLineTiming(C.Line, C.SilentInterval, C.SilenceEndsFrames, C.MinMs);
    EXPECT_EQ(T.SilentIntervalMs, C.Expected.SilentIntervalMs);
    EXPECT_EQ(T.InterFrameDelayUs, C.Expected.InterFrameDelayUs);
    EXPECT_EQ(T.CharacterTimeUs, C.Expected.CharacterTimeUs);
  }
}

TEST(LineTiming, RtuWithoutARateOrWithAnOverflowingSilenceThrows) {
  EXPECT_THROW(ComputeLineTiming({0, 8, true, 1}, 4, true, 16), std::overflow_error);
  EXPECT_THROW(ComputeLineTiming({19200, 8, true, 1}, 0xFFFFFFFFu, true, 16), std::overflow_error);
}
