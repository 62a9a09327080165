// The Modbus function codes the suite speaks, and one table of what each of them means.
#pragma once

#include <array>

#include "ModbusBuffer.h"

namespace Vantrel {

inline constexpr Byte cmdReadCoils = 0x01;
inline constexpr Byte cmdReadDiscreteInputs = 0x02;
inline constexpr Byte cmdReadHoldingRegisters = 0x03;
inline constexpr Byte cmdReadInputRegisters = 0x04;
inline constexpr Byte cmdWriteSingleCoil = 0x05;
inline constexpr Byte cmdWriteSingleRegister = 0x06;
inline constexpr Byte cmdReadExceptionStatus = 0x07;
inline constexpr Byte cmdDiagnostics = 0x08;
inline constexpr Byte cmdWriteMultipleCoils = 0x0F;
inline constexpr Byte cmdWriteMultipleRegisters = 0x10;
inline constexpr Byte cmdReportServerID = 0x11;
inline constexpr Byte cmdReadFileRecord = 0x14;
inline constexpr Byte cmdWriteFileRecord = 0x15;
inline constexpr Byte cmdMaskWriteSingleRegister = 0x16;
inline constexpr Byte cmdReadWriteMultipleRegisters = 0x17;

// Set in the function code of an exception reply.
inline constexpr Byte ExceptionFlag = 0x80;
// The function code without the exception flag.
inline constexpr Byte FunctionCodeMask = 0x7F;
// The largest PDU (function code and data) a serial-line frame carries.
inline constexpr int MaxPduSize = 253;
// The last address of an item table.
inline constexpr Word MaxItemAddress = 0xFFFF;
// The highest address a server may have; 0 is the broadcast.
inline constexpr Byte MaxServerAddress = 247;
// The two values a single coil write may carry.
inline constexpr Word CoilOn = 0xFF00;
inline constexpr Word CoilOff = 0x0000;

// How the length of a frame (address byte included, error check not) is told from its first bytes.
struct TFrameLengthRule {
  enum class TKind { Unknown, Fixed, ByteCounted };
  TKind Kind = TKind::Unknown;
  // Fixed: the length. ByteCounted: the offset of the byte count that closes the fixed part.
  int Value = 0;
};

inline constexpr TFrameLengthRule FixedLength(int Length) { return {TFrameLengthRule::TKind::Fixed, Length}; }
inline constexpr TFrameLengthRule ByteCountAt(int Offset) { return {TFrameLengthRule::TKind::ByteCounted, Offset}; }
inline constexpr TFrameLengthRule UnknownLength{};

struct TFunctionInfo {
  Byte Code;
  const char* Label;
  int MaxCount;       // items one request may carry (0: no item count)
  int MaxWriteCount;  // items the write half of a read-write request may carry
  TFrameLengthRule Query;
  TFrameLengthRule Reply;
  bool Served;  // a server answers it
  // The name as a command line and a log write it: "read-coils" (last, so that rows written
  // without it still build).
  const char* Slug = nullptr;
};

// The bit limits lie above the published protocol's 2000 and 1968, as the suite always had them.
inline constexpr std::array<TFunctionInfo, 15> FunctionTable{{
    {cmdReadCoils, "Read Coils", 2008, 0, FixedLength(6), ByteCountAt(2), true, "read-coils"},
    {cmdReadDiscreteInputs, "Read Discrete Inputs", 2008, 0, FixedLength(6), ByteCountAt(2), true,
     "read-discrete-inputs"},
    {cmdReadHoldingRegisters, "Read Holding Registers", 125, 0, FixedLength(6), ByteCountAt(2), true,
     "read-holding-registers"},
    {cmdReadInputRegisters, "Read Input Registers", 125, 0, FixedLength(6), ByteCountAt(2), true,
     "read-input-registers"},
    {cmdWriteSingleCoil, "Write Single Coil", 1, 0, FixedLength(6), FixedLength(6), true, "write-single-coil"},
    {cmdWriteSingleRegister, "Write Single Register", 1, 0, FixedLength(6), FixedLength(6), true,
     "write-single-register"},
    {cmdReadExceptionStatus, "Read Exception Status", 0, 0, FixedLength(2), FixedLength(3), false,
     "read-exception-status"},
    {cmdDiagnostics, "Diagnostics", 0, 0, FixedLength(6), FixedLength(6), false, "diagnostics"},
    {cmdWriteMultipleCoils, "Write Multiple Coils", 1976, 0, ByteCountAt(6), FixedLength(6), true,
     "write-multiple-coils"},
    {cmdWriteMultipleRegisters, "Write Multiple Registers", 123, 0, ByteCountAt(6), FixedLength(6), true,
     "write-multiple-registers"},
    {cmdReportServerID, "Report Server ID", 0, 0, FixedLength(2), ByteCountAt(2), false, "report-server-id"},
    {cmdReadFileRecord, "Read File Record", 0, 0, ByteCountAt(2), ByteCountAt(2), false, "read-file-record"},
    // The reply echoes the request.
    {cmdWriteFileRecord, "Write File Record", 0, 0, ByteCountAt(2), ByteCountAt(2), false, "write-file-record"},
    {cmdMaskWriteSingleRegister, "Mask Write Register", 0, 0, FixedLength(8), FixedLength(8), false,
     "mask-write-register"},
    {cmdReadWriteMultipleRegisters, "Read/Write Multiple Registers", 125, 121, ByteCountAt(10), ByteCountAt(2), false,
     "read-write-registers"},
}};

// The row of Code; nullptr for a code the suite does not know.
constexpr const TFunctionInfo* FindFunction(Byte Code) {
  for (const TFunctionInfo& Info : FunctionTable) {
    if (Info.Code == Code) {
      return &Info;
    }
  }
  return nullptr;
}

// The row of a code the suite knows (compile-time use).
constexpr const TFunctionInfo& FunctionInfo(Byte Code) { return *FindFunction(Code); }

}  // namespace Vantrel
