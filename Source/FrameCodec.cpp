/*
 * Turns Modbus frames into the bytes sent on the line and back, in a binary form and a hexadecimal
 * text form. Each form is a set of small functions gathered in a constant table, and CodecFor
 * picks the table for a mode. When sending, the error check has to be appended to the buffer
 * before Encode, which codes only what the buffer already holds. When receiving, both decode
 * methods go through DecodeLine, which tests the length, unwraps the line form and then, if asked,
 * verifies the error check.
 */
#include "FrameCodec.h"

#include <algorithm>

#include "VantrelMessages.h"
#include "internal/FrameReceive.h"

namespace Vantrel {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";
constexpr Byte AsciiStart = ':';
constexpr Byte AsciiCR = '\r';
constexpr Byte AsciiLF = '\n';
// The start character and CR LF around the hexadecimal digits.
constexpr int AsciiFrameChars = 3;
constexpr int RTUFrameCapacity = 256;
// The address, PDU and LRC of the longest frame that fits 513 line characters.
constexpr int ASCIIFrameCapacity = 255;
constexpr int ASCIILineCapacity = MaxLineSize;
// Ties the header's line size to the frame capacity used here: 2 * 255 + 3 = 513. Changing one
// without the other stops the build.
static_assert(ASCIILineCapacity == 2 * ASCIIFrameCapacity + AsciiFrameChars);

// Uppercase digits only, else -1. Read without a check, a character one bit away from a digit
// (0x51 'Q' for 0x41 'A', 0x20..0x29 for '0'..'9') gives a high nibble the LRC cannot tell.
int HexValue(Byte Character) {
  if (Character >= '0' && Character <= '9') return Character - '0';
  if (Character >= 'A' && Character <= 'F') return Character - 'A' + 10;
  return -1;
}

int RTULineSize(int FrameSize) { return FrameSize; }
int ASCIILineSize(int FrameSize) { return 2 * FrameSize + AsciiFrameChars; }

// The CRC goes out low byte first, so 0x1234 is appended as 0x34, 0x12; the verification reads it
// back in the same order.
void RTUEmitErrorCheck(TModbusBuffer& Buffer) { Buffer.PutWordLoHi(Buffer.CRC16()); }
void ASCIIEmitErrorCheck(TModbusBuffer& Buffer) { Buffer.PutByte(Buffer.LRC8()); }

bool RTUVerifyErrorCheck(TModbusBuffer& Buffer) {
  // The position has to stand right before the two stored check bytes, because the CRC covers the
  // bytes before the position.
  Buffer.Seek(TSeekMode::smBufEnd);
  Buffer.Seek(TSeekMode::smPriorWord);
  return Buffer.CRC16() == Buffer.GetWordLoHi();
}

bool ASCIIVerifyErrorCheck(TModbusBuffer& Buffer) {
  Buffer.Seek(TSeekMode::smBufEnd);
  Buffer.Seek(TSeekMode::smPriorByte);
  return Buffer.LRC8() == Buffer.GetByte();
}

int RTUEncode(const Byte* Data, int Count, Byte* Output, int OutputCapacity) {
  if (OutputCapacity < Count) {
    RaiseVantrelError(Messages::SFailedToEncodeFrame);
  }
  std::copy(Data, Data + Count, Output);
  return Count;
}

int ASCIIEncode(const Byte* Data, int Count, Byte* Output, int OutputCapacity) {
  const int Length = ASCIILineSize(Count);
  // Tested before the first write, so a refused frame leaves Output untouched. Three frame bytes
  // need 2 * 3 + 3 = 9 characters.
  if (OutputCapacity < Length) {
    RaiseVantrelError(Messages::SFailedToEncodeFrame);
  }
  Byte* Out = Output;
  *Out++ = AsciiStart;
  for (int I = 0; I < Count; ++I) {
    *Out++ = static_cast<Byte>(HexDigits[Data[I] >> 4]);
    *Out++ = static_cast<Byte>(HexDigits[Data[I] & 0x0F]);
  }
  *Out++ = AsciiCR;
  *Out++ = AsciiLF;
  return Length;
}

// Binary frames carry no marks, so nothing can be malformed here; damage shows only when the CRC
// is verified.
bool RTUUnwrap(const Byte* Input, int Count, TModbusBuffer& Buffer) {
  if (Count > Buffer.Capacity()) {
    RaiseVantrelError(Messages::SFailedToDecodeFrame);
  }
  std::copy(Input, Input + Count, Buffer.StartPtr());
  Buffer.SetSize(Count);
  return true;
}

bool ASCIIUnwrap(const Byte* Input, int Count, TModbusBuffer& Buffer) {
  // Two digits per byte plus three framing characters make every valid length odd. Reading
  // Input[Count - 2] relies on DecodeLine having already turned away lines shorter than the least
  // frame.
  if (Count % 2 == 0 || Input[0] != AsciiStart || Input[Count - 2] != AsciiCR || Input[Count - 1] != AsciiLF) {
    return false;
  }
  const int N = (Count - AsciiFrameChars) / 2;
  if (N > Buffer.Capacity()) {
    RaiseVantrelError(Messages::SFailedToDecodeFrame);
  }
  Byte* Out = Buffer.StartPtr();
  for (int I = 0; I < N; ++I) {
    const int High = HexValue(Input[1 + 2 * I]);
    const int Low = HexValue(Input[2 + 2 * I]);
    // Digits are written straight into the buffer's storage, so a bad one can leave earlier bytes
    // there; the size is set only after the whole line has converted.
    if (High < 0 || Low < 0) {
      return false;
    }
    Out[I] = static_cast<Byte>(High * 16 + Low);
  }
  Buffer.SetSize(N);
  return true;
}

int NoEncode(const Byte*, int, Byte*, int) { return 0; }
bool NoUnwrap(const Byte*, int, TModbusBuffer&) { return false; }
void NoEmitErrorCheck(TModbusBuffer&) {}
bool NoVerifyErrorCheck(TModbusBuffer&) { return false; }

}  // namespace

// The least query is address, function and two CRC bytes, 4 in all; the least reply has one byte
// more, as in an exception reply. The ASCII table's minimums are one lower because its LRC is a
// single byte.
const TFrameCodec RTUCodec{.Mode = TTransmissionMode::tmRTU,
                           .FrameEnd = TFrameEnd::feSilence,
                           .SizesByContent = true,
                           .HeaderSize = 1,
                           .ErrorCheckSize = 2,
                           .FrameCapacity = RTUFrameCapacity,
                           .LineCapacity = RTUFrameCapacity,
                           .MinQueryFrameSize = 4,
                           .MinReplyFrameSize = 5,
                           .LineSize = RTULineSize,
                           .EmitErrorCheck = RTUEmitErrorCheck,
                           .VerifyErrorCheck = RTUVerifyErrorCheck,
                           .EncodeLine = RTUEncode,
                           .UnwrapLine = RTUUnwrap,
                           .Receive = ReceiveBySilence};

const TFrameCodec ASCIICodec{.Mode = TTransmissionMode::tmASCII,
                             .FrameEnd = TFrameEnd::feLineEnd,
                             .SizesByContent = false,
                             .HeaderSize = 1,
                             .ErrorCheckSize = 1,
                             .FrameCapacity = ASCIIFrameCapacity,
                             .LineCapacity = ASCIILineCapacity,
                             .MinQueryFrameSize = 3,
                             .MinReplyFrameSize = 4,
                             .LineSize = ASCIILineSize,
                             .EmitErrorCheck = ASCIIEmitErrorCheck,
                             .VerifyErrorCheck = ASCIIVerifyErrorCheck,
                             .EncodeLine = ASCIIEncode,
                             .UnwrapLine = ASCIIUnwrap,
                             .Receive = ReceiveByLineEnd};

// Sized as RTU so that buffers and receives stay sound; only the coding refuses.
const TFrameCodec NoCodec{.Mode = TTransmissionMode::tmRTU,
                          .FrameEnd = TFrameEnd::feSilence,
                          .SizesByContent = false,
                          .HeaderSize = 1,
                          .ErrorCheckSize = 2,
                          .FrameCapacity = RTUFrameCapacity,
                          .LineCapacity = RTUFrameCapacity,
                          .MinQueryFrameSize = 4,
                          .MinReplyFrameSize = 5,
                          .LineSize = RTULineSize,
                          .EmitErrorCheck = NoEmitErrorCheck,
                          .VerifyErrorCheck = NoVerifyErrorCheck,
                          .EncodeLine = NoEncode,
                          .UnwrapLine = NoUnwrap,
                          .Receive = ReceiveBySilence};

const TFrameCodec& CodecFor(TTransmissionMode Mode) {
  switch (Mode) {
    case TTransmissionMode::tmRTU:
      return RTUCodec;
    case TTransmissionMode::tmASCII:
      return ASCIICodec;
  }
  // Reached only by a value outside the enumeration, for example one cast from an integer.
  return NoCodec;
}

namespace {

TDecodeResult DecodeLine(const TFrameCodec& Codec, const Byte* Input, int Count, TModbusBuffer& Buffer,
                         int MinFrameSize, bool CheckErrorCheck) {
  Buffer.SetSize(0);
  // The minimum is given in frame bytes but compared in line bytes: a least ASCII query of 3 bytes
  // needs 9 characters. The buffer was emptied beforehand, so a short line leaves no earlier frame
  // in it.
  if (Count < Codec.LineSize(MinFrameSize)) {
    return TDecodeResult::TooShort;
  }
  if (!Codec.UnwrapLine(Input, Count, Buffer)) {
    Buffer.SetSize(0);
    return TDecodeResult::Malformed;
  }
  // After BadCheck the buffer still holds the unwrapped frame, check bytes included, so callers
  // must go by the result and not by the buffer's size.
  return !CheckErrorCheck || Codec.VerifyErrorCheck(Buffer) ? TDecodeResult::Ok : TDecodeResult::BadCheck;
}

}  // namespace

TDecodeResult TFrameCodec::DecodeResult(const Byte* Input, int Count, TModbusBuffer& Buffer, int MinFrameSize) const {
  return DecodeLine(*this, Input, Count, Buffer, MinFrameSize, true);
}

TDecodeResult TFrameCodec::DecodeIntact(const Byte* Input, int Count, TModbusBuffer& Buffer, int MinFrameSize) const {
  return DecodeLine(*this, Input, Count, Buffer, MinFrameSize, false);
}

int TFrameCodec::Encode(TModbusBuffer& Buffer, Byte* Output, int OutputCapacity) const {
  const int Size = Buffer.Size();
  // An empty buffer yields no output at all; without this test the ASCII form would send a bare
  // start character and line end.
  return Size <= 0 ? 0 : EncodeLine(Buffer.StartPtr(), Size, Output, OutputCapacity);
}

}  // namespace Vantrel
