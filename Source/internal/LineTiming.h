// The timing of a serial line as one pure function of its settings: the silence that ends a
// frame, the Modbus t3.5 kept before a write and the time one character takes.
#pragma once

#include "ModbusBuffer.h"

namespace Vantrel {

struct TLineShape {
  Cardinal BitRate = 19200;
  Cardinal DataBits = 8;
  bool Parity = true;
  Cardinal StopBits = 1;
};

struct TLineTiming {
  Cardinal SilentIntervalMs = 0;
  Cardinal InterFrameDelayUs = 0;
  Cardinal CharacterTimeUs = 0;
};

// SilentInterval counts character times where silence ends a frame (RTU) and milliseconds
// where it only bounds a gap (ASCII); the result is never below MinSilentIntervalMs. Throws
// std::overflow_error for a silence that overflows or an RTU line without a bit rate.
TLineTiming ComputeLineTiming(const TLineShape& Line, Cardinal SilentInterval, bool SilenceEndsFrames,
                              Cardinal MinSilentIntervalMs);

}  // namespace Vantrel
