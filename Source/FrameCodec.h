// The two line forms of a Modbus frame behind one table of operations: the rest of the suite
// codes frames through a TFrameCodec and never asks which form the line uses.
#pragma once

#include "ModbusBuffer.h"

namespace Vantrel {

class TLineIO;
struct TFrameSizer;

enum class TTransmissionMode { tmRTU, tmASCII };

// How a receive tells that a frame is over.
enum class TFrameEnd {
  feSilence,  // RTU: a silent interval on the line (or a length told by the first bytes)
  feLineEnd   // ASCII: CR LF
};

// Why a decode failed, or that it did not.
enum class TDecodeResult {
  Ok,
  TooShort,   // fewer bytes than the least frame
  Malformed,  // not the line form of a frame (ASCII framing; an unknown transmission mode)
  BadCheck    // the error check does not hold
};

// The longest line form of any frame: an ASCII frame of 255 bytes.
inline constexpr int MaxLineSize = 513;

struct TFrameCodec {
  TTransmissionMode Mode;
  TFrameEnd FrameEnd;
  // Frames can be sized from their first bytes (only where bytes are the frame's own).
  bool SizesByContent;
  int HeaderSize;      // the address byte
  int ErrorCheckSize;  // bytes of the error check inside the frame
  int FrameCapacity;   // the largest frame, error check included
  int LineCapacity;    // the largest line form of a frame
  int MinQueryFrameSize;
  int MinReplyFrameSize;

  // Bytes on the line for FrameSize frame bytes.
  int (*LineSize)(int FrameSize);
  // Appends the error check over the bytes before the buffer's position.
  void (*EmitErrorCheck)(TModbusBuffer& Buffer);
  // True when the frame in Buffer ends with its right error check.
  bool (*VerifyErrorCheck)(TModbusBuffer& Buffer);
  // Puts the Count frame bytes of Data on the line form into Output; raises when it does not fit.
  int (*EncodeLine)(const Byte* Data, int Count, Byte* Output, int OutputCapacity);
  // Takes the frame bytes out of Count line bytes into Buffer (Size 0 when not a frame);
  // raises when they do not fit. False for a malformed line form.
  bool (*UnwrapLine)(const Byte* Input, int Count, TModbusBuffer& Buffer);
  // Receives one frame from the line by the rule FrameEnd names (the library's own line).
  int (*Receive)(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);

  void EmitHeader(TModbusBuffer& Buffer, Byte Address) const { Buffer.PutByte(Address); }
  // Decodes a frame of at least MinFrameSize frame bytes and checks its error check; the
  // buffer is left empty unless the line form was right.
  TDecodeResult DecodeResult(const Byte* Input, int Count, TModbusBuffer& Buffer, int MinFrameSize) const;
  bool Decode(const Byte* Input, int Count, TModbusBuffer& Buffer, int MinFrameSize) const {
    return DecodeResult(Input, Count, Buffer, MinFrameSize) == TDecodeResult::Ok;
  }
  // The same for a frame whose error check was already seen to hold: it is not computed again.
  TDecodeResult DecodeIntact(const Byte* Input, int Count, TModbusBuffer& Buffer, int MinFrameSize) const;
  int Encode(TModbusBuffer& Buffer, Byte* Output, int OutputCapacity) const;
};

extern const TFrameCodec RTUCodec;
extern const TFrameCodec ASCIICodec;
// A transmission mode outside the two known: nothing decodes, nothing encodes.
extern const TFrameCodec NoCodec;

const TFrameCodec& CodecFor(TTransmissionMode Mode);

}  // namespace Vantrel
