#include "FrameLength.h"

#include "ModbusCommands.h"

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
      return Count < 7 ? FrameLengthNeedMore : 7 + Data[6] + CrcSize;
    default:
      return FrameLengthUnknown;
  }
}

}  // namespace Vantrel
