// The Modbus function codes the suite speaks, and the protocol values that go with them.
#pragma once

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
// The two values a single coil write may carry.
inline constexpr Word CoilOn = 0xFF00;
inline constexpr Word CoilOff = 0x0000;

}  // namespace Vantrel
