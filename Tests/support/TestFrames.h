// Frames and lines for tests: binary frames closed by their error check, a scripted line.
#pragma once

#include <memory>
#include <vector>

#include "ModbusBuffer.h"
#include "ModbusConnection.h"
#include "support/ScriptedSerialDevice.h"

namespace VantrelTest {

// Data followed by its error check: the RTU CRC (low byte first) or the ASCII LRC.
inline std::vector<Vantrel::Byte> WithErrorCheck(Vantrel::TTransmissionMode Mode, std::vector<Vantrel::Byte> Data) {
  if (Mode == Vantrel::TTransmissionMode::tmRTU) {
    const Vantrel::Word Crc = Vantrel::CRC16(Data);
    Data.push_back(static_cast<Vantrel::Byte>(Crc & 0xFF));
    Data.push_back(static_cast<Vantrel::Byte>(Crc >> 8));
  } else {
    Data.push_back(Vantrel::LRC8(Data));
  }
  return Data;
}

// A frame, error check included, as it crosses the line: RTU as it is; ASCII as ':', two
// hexadecimal digits a byte, CR LF.
inline std::vector<Vantrel::Byte> LineForm(Vantrel::TTransmissionMode Mode, const std::vector<Vantrel::Byte>& Frame) {
  if (Mode == Vantrel::TTransmissionMode::tmRTU) return Frame;
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::vector<Vantrel::Byte> Line{':'};
  for (Vantrel::Byte B : Frame) {
    Line.push_back(static_cast<Vantrel::Byte>(Digits[B >> 4]));
    Line.push_back(static_cast<Vantrel::Byte>(Digits[B & 0x0F]));
  }
  Line.push_back('\r');
  Line.push_back('\n');
  return Line;
}

inline std::vector<Vantrel::Byte> WithCrc(std::vector<Vantrel::Byte> Data) {
  return WithErrorCheck(Vantrel::TTransmissionMode::tmRTU, std::move(Data));
}

// Puts a scripted device under Connection (named "scripted") and returns it for scripting.
inline Vantrel::TScriptedSerialDevice* UseScriptedDevice(Vantrel::TModbusConnection& Connection) {
  auto Owned = std::make_unique<Vantrel::TScriptedSerialDevice>();
  Vantrel::TScriptedSerialDevice* Device = Owned.get();
  Connection.SetDevice(std::move(Owned));
  Connection.SetPort("scripted");
  return Device;
}

}  // namespace VantrelTest
