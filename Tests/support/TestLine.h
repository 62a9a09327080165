// A line for tests that drive the receive and the write themselves, without a connection: the
// line unit on a device of the test's choice, its host answering with the timing of a line
// shape and recording the events around writes.
#pragma once

#include <functional>

#include "internal/LineIO.h"
#include "internal/LineTiming.h"

namespace VantrelTest {

struct TTestLineHost final : Vantrel::TLineHost {
  Vantrel::TLineTiming Timing;
  bool ByLength = false;
  bool KeepDelay = true;
  Vantrel::Cardinal RtsHold = 0;
  int BeforeSends = 0;
  int AfterSends = 0;
  std::function<void(Vantrel::Byte* Buffer, int Capacity, int& DataSize)> Preprocess;

  Vantrel::TLineTiming LineTiming() const override { return Timing; }
  bool FrameEndByLength() const override { return ByLength; }
  bool KeepInterFrameDelay() const override { return KeepDelay; }
  Vantrel::Cardinal RTSHoldDelay() const override { return RtsHold; }
  void BeforeFrameSend() override { ++BeforeSends; }
  void AfterFrameSend() override { ++AfterSends; }
  void PreprocessIncomingFrame(Vantrel::Byte* Buffer, int Capacity, int& DataSize) override {
    if (Preprocess) Preprocess(Buffer, Capacity, DataSize);
  }
};

// The timing of a 19200 bit/s 8E1 line (or the one given), as a connection works it out.
inline Vantrel::TLineTiming TimingOf(Vantrel::TTransmissionMode Mode, Vantrel::Cardinal SilentInterval = 4,
                                     Vantrel::TLineShape Shape = {}, Vantrel::Cardinal MinSilentIntervalMs = 16) {
  return Vantrel::ComputeLineTiming(Shape, SilentInterval, Mode == Vantrel::TTransmissionMode::tmRTU,
                                    MinSilentIntervalMs);
}

}  // namespace VantrelTest
