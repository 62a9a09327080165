// Text forms of raw frames and of frames captured in monitor mode.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace VantrelDemo {

// Each byte as two uppercase hexadecimal digits and a blank; "<empty>" for no bytes.
std::string BytesToHex(std::span<const std::uint8_t> Bytes);
// The Modbus command's name, "Uknown command" for codes without one.
std::string CommandName(std::uint8_t Code);

// "TX: 01 03 " for a sent frame, "RX: ..." for a received one.
std::string FrameLine(bool Sent, std::span<const std::uint8_t> Data);
// The five lines (the last one empty) that show a captured frame.
std::vector<std::string> InspectionLines(std::uint8_t ServerAddress, std::uint8_t CommandCode,
                                         std::span<const std::uint8_t> CommandData);

}  // namespace VantrelDemo
