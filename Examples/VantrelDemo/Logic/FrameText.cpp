/*
 * Turns raw frame bytes into display text. BytesToHex makes the hexadecimal form; FrameLine puts
 * the direction in front of it, and InspectionLines combines it with CommandName to describe a
 * captured frame.
 */
#include "Logic/FrameText.h"

#include <cstdio>

namespace VantrelDemo {

std::string BytesToHex(std::span<const std::uint8_t> Bytes) {
  if (Bytes.empty()) {
    return "<empty>";
  }
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Text;
  // Each byte adds exactly three characters, so this one reservation is enough.
  Text.reserve(Bytes.size() * 3);
  for (const std::uint8_t B : Bytes) {
    // High half first: 0x3A gives "3", then "A", then the blank, which also stays after the last
    // byte.
    Text += Digits[B >> 4];
    Text += Digits[B & 0x0F];
    Text += ' ';
  }
  return Text;
}

std::string CommandName(std::uint8_t Code) {
  // The code is matched whole: 0x83, which is 3 with the high bit set, takes the default.
  switch (Code) {
    case 1:
      return "Read Coils";
    case 2:
      return "Read Discrete Inputs";
    case 3:
      return "Read Holding Registers";
    case 4:
      return "Read Input Registers";
    case 5:
      return "Write Single Coil";
    case 6:
      return "Write Single Register";
    case 7:
      return "Read Exception Status";
    case 8:
      return "Diagnostics";
    case 15:
      return "Write Multiple Coils";
    case 16:
      return "Write Multiple Registers";
    case 17:
      return "Report Server ID";
    case 20:
      return "Read File Record";
    case 21:
      return "Write File Record";
    case 22:
      return "Mask Write Register";
    case 23:
      return "Read Write Multiple Registers";
    default:
      return "Uknown command";
  }
}

std::string FrameLine(bool Sent, std::span<const std::uint8_t> Data) {
  return (Sent ? "TX: " : "RX: ") + BytesToHex(Data);
}

std::vector<std::string> InspectionLines(std::uint8_t ServerAddress, std::uint8_t CommandCode,
                                         std::span<const std::uint8_t> CommandData) {
  // Two digits and the terminator fit, since a byte is at most FF; code 3 shows as "$03 (Read
  // Holding Registers)".
  char Code[8];
  std::snprintf(Code, sizeof Code, "%02X", static_cast<unsigned>(CommandCode));
  return {
      "Inspecting captured frame:",
      "Server address = " + std::to_string(static_cast<unsigned>(ServerAddress)),
      "Command code = $" + std::string(Code) + " (" + CommandName(CommandCode) + ")",
      "Command data = " + BytesToHex(CommandData),
      "",
  };
}

}  // namespace VantrelDemo
