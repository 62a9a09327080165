#include "FrameLength.h"

namespace Vantrel {

namespace {

constexpr int CrcSize = 2;

// A frame of header, command, byte count at offset 2 and that many bytes.
int ByteCountedLength(const Byte* Data, int Count) {
  return Count < 3 ? FrameLengthNeedMore : 3 + Data[2] + CrcSize;
}

}  // namespace

int ExpectedReplyLength(const Byte* Data, int Count, Byte QueryCommand) {
  if (Count < 2) {
    return FrameLengthNeedMore;
  }
  const Byte Command = Data[1];
  if (Command == (QueryCommand | 0x80)) {
    return 3 + CrcSize;  // exception reply
  }
  if (Command != QueryCommand) {
    return FrameLengthUnknown;
  }
  switch (Command) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x11: case 0x14: case 0x17:
      return ByteCountedLength(Data, Count);
    case 0x05: case 0x06: case 0x08: case 0x0F: case 0x10:
      return 6 + CrcSize;
    case 0x07:
      return 3 + CrcSize;
    case 0x15:
      return ByteCountedLength(Data, Count);  // the echo of the request
    case 0x16:
      return 8 + CrcSize;
    default:
      return FrameLengthUnknown;
  }
}

int ExpectedQueryLength(const Byte* Data, int Count) {
  if (Count < 2) {
    return FrameLengthNeedMore;
  }
  switch (Data[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
      return 6 + CrcSize;
    case 0x0F: case 0x10:
      return Count < 7 ? FrameLengthNeedMore : 7 + Data[6] + CrcSize;
    default:
      return FrameLengthUnknown;
  }
}

}  // namespace Vantrel
