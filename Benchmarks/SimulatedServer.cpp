/*
 * Answers one Modbus RTU request without keeping any state. AnswerFrame checks the frame in
 * stages, dropping it or sending it to Exception, and otherwise fills the reply with values
 * computed by SimulatedRegister. Both kinds of reply get their checksum from AppendCrc as the last
 * step.
 */
#include "SimulatedServer.h"

#include "ModbusBuffer.h"

namespace VantrelBench {

namespace {

constexpr std::size_t MinFrame = 4;  // address, function, CRC
constexpr std::uint16_t MaxReadCount = 125;

// Covers the bytes present at the call, so nothing may be appended afterwards. The CRC goes low
// byte first, register words high byte first.
void AppendCrc(TBytes& Frame) {
  const std::uint16_t Crc = Vantrel::CRC16(Frame);
  Frame.push_back(static_cast<std::uint8_t>(Crc & 0xFF));
  Frame.push_back(static_cast<std::uint8_t>(Crc >> 8));
}

TBytes Exception(std::uint8_t Address, std::uint8_t Function, std::uint8_t Code) {
  TBytes Reply = {Address, static_cast<std::uint8_t>(Function | 0x80), Code};
  AppendCrc(Reply);
  return Reply;
}

std::uint16_t Word(std::span<const std::uint8_t> Frame, std::size_t At) {
  return static_cast<std::uint16_t>(Frame[At] << 8 | Frame[At + 1]);
}

}  // namespace

std::uint16_t SimulatedRegister(std::size_t Line, std::uint16_t Address) {
  // Neighbouring lines and addresses differ in most bits.
  return static_cast<std::uint16_t>(((Line + 1) * 0x9E37u) ^ (Address * 0x3B1u + 0x55u));
}

TBytes AnswerFrame(std::span<const std::uint8_t> Frame, std::uint8_t Address, std::size_t Line) {
  // The length test comes first: it guards Frame[0] and the subtraction below.
  if (Frame.size() < MinFrame || Frame[0] != Address) return {};
  const std::size_t Body = Frame.size() - 2;
  if (Vantrel::CRC16(Frame.first(Body)) != (Frame[Body] | Frame[Body + 1] << 8)) return {};
  const std::uint8_t Function = Frame[1];
  if (Function != 0x03 && Function != 0x04) return Exception(Address, Function, 0x01);
  // A read query has exactly its four bytes of start and count.
  if (Body != 6) return Exception(Address, Function, 0x03);
  const std::uint16_t Start = Word(Frame, 2), Count = Word(Frame, 4);
  if (Count == 0 || Count > MaxReadCount) return Exception(Address, Function, 0x03);
  // Summed as int, so it cannot wrap: start 0xFFFF passes with count 1, not with 2.
  if (Start + Count > 0x10000) return Exception(Address, Function, 0x02);
  TBytes Reply = {Address, Function, static_cast<std::uint8_t>(2 * Count)};
  for (std::uint16_t I = 0; I < Count; ++I) {
    std::uint16_t Value = SimulatedRegister(Line, static_cast<std::uint16_t>(Start + I));
    if (Function == 0x04) Value = static_cast<std::uint16_t>(~Value);
    Reply.push_back(static_cast<std::uint8_t>(Value >> 8));
    Reply.push_back(static_cast<std::uint8_t>(Value & 0xFF));
  }
  AppendCrc(Reply);
  return Reply;
}

}  // namespace VantrelBench
