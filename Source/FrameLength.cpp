/*
 * Works out how long an RTU frame must be from its function code and byte count, and uses that to
 * find frames in a captured byte stream. The search tries each start offset as a query and as a
 * reply, and accepts a length only when the CRC at its end holds.
 */
#include "FrameLength.h"

#include <utility>

#include "ModbusCommands.h"

namespace Vantrel {

namespace {

constexpr int CrcSize = 2;

// A frame of header, command, byte count at offset 2 and that many bytes.
int ByteCountedLength(const Byte* Data, int Count) {
  // A count byte of 4 gives 3 + 4 + 2 = 9 bytes in all.
  return Count < 3 ? FrameLengthNeedMore : 3 + Data[2] + CrcSize;
}

constexpr int MaxRtuFrame = 256;

bool CrcHolds(const Byte* Data, int Length) {
  return CRC16({Data, static_cast<std::size_t>(Length - CrcSize)}) ==
         (Data[Length - 2] | (Data[Length - 1] << 8));
}

}  // namespace

int ExpectedReplyLength(const Byte* Data, int Count, Byte QueryCommand) {
  if (Count < 2) {
    return FrameLengthNeedMore;
  }
  const Byte Command = Data[1];
  // Tested before the mismatch below, since an exception reply's function code differs from the
  // query's by the flag.
  if (Command == (QueryCommand | ExceptionFlag)) {
    return 3 + CrcSize;  // exception reply
  }
  if (Command != QueryCommand) {
    return FrameLengthUnknown;
  }
  switch (Command) {
    case cmdReadCoils:
    case cmdReadDiscreteInputs:
    case cmdReadHoldingRegisters:
    case cmdReadInputRegisters:
    case cmdReportServerID:
    case cmdReadFileRecord:
    case cmdReadWriteMultipleRegisters:
      return ByteCountedLength(Data, Count);
    case cmdWriteSingleCoil:
    case cmdWriteSingleRegister:
    case cmdDiagnostics:
    case cmdWriteMultipleCoils:
    case cmdWriteMultipleRegisters:
      return 6 + CrcSize;
    case cmdReadExceptionStatus:
      return 3 + CrcSize;
    case cmdWriteFileRecord:
      return ByteCountedLength(Data, Count);  // the echo of the request
    case cmdMaskWriteSingleRegister:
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
    case cmdReadCoils:
    case cmdReadDiscreteInputs:
    case cmdReadHoldingRegisters:
    case cmdReadInputRegisters:
    case cmdWriteSingleCoil:
    case cmdWriteSingleRegister:
      return 6 + CrcSize;
    case cmdWriteMultipleCoils:
    case cmdWriteMultipleRegisters:
      // The byte count sits at offset 6, so seven bytes are needed first. Writing two registers
      // gives 7 + 4 + 2 = 13.
      return Count < 7 ? FrameLengthNeedMore : 7 + Data[6] + CrcSize;
    default:
      return FrameLengthUnknown;
  }
}

// On Found, From stays at the frame's start, so the caller must move it past the frame before
// searching on. On Pending it marks where to resume once more bytes arrive.
TSniffResult FindSniffedFrame(const Byte* Data, int Count, int& From, Byte Hint, bool MoreToCome,
                              TSniffedFrame& Frame) {
  for (int Start = From; Start < Count; ++Start) {
    const Byte* At = Data + Start;
    const int Size = Count - Start;
    bool Waiting = Size < 2;
    if (!Waiting) {
      const Byte Command = At[1];
      int Forms[2] = {FrameLengthUnknown, 3 + CrcSize};  // query, reply
      if ((Command & ExceptionFlag) == 0) {
        Forms[0] = ExpectedQueryLength(At, Size);
        Forms[1] = ExpectedReplyLength(At, Size, Command);
        // A matching Hint makes the reply form be tried first, which decides the outcome if both
        // forms would pass.
        if (Hint != 0 && Command == Hint) {
          std::swap(Forms[0], Forms[1]);
        }
      }
      for (const int Length : Forms) {
        if (Length == FrameLengthNeedMore || Length > Size) {
          // A length above 256 is not worth waiting for: a count byte of 255 would need 260.
          Waiting = Waiting || Length <= MaxRtuFrame;
        } else if (Length > 0 && CrcHolds(At, Length)) {
          From = Start;
          Frame = {Start, Length};
          return TSniffResult::Found;
        }
      }
    }
    // Decided only after both forms were tried, so a complete query wins over a longer reply still
    // waiting for bytes. When no more bytes will come, the incomplete start is skipped.
    if (Waiting && MoreToCome) {
      From = Start;
      Frame = {Start, 0};
      return TSniffResult::Pending;
    }
    From = Start + 1;
  }
  return TSniffResult::None;
}

}  // namespace Vantrel
