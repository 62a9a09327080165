// The receive rules of the codec rows: how a receive tells that a frame is over. Declared
// here for the table, defined with the line they read.
#pragma once

#include "ModbusBuffer.h"

namespace Vantrel {

class TLineIO;
struct TFrameSizer;

// RTU: a silent interval ends the frame, or, with FrameEndByLength, the length its first
// bytes tell.
int ReceiveBySilence(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);
// ASCII: from ':' to CR LF; bytes read past the LF wait for the next receive.
int ReceiveByLineEnd(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);

}  // namespace Vantrel
