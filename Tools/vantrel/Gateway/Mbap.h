// The Modbus TCP side of the gateway as bytes: the MBAP header read off a stream, the size a
// request's PDU must have, and replies built for the TCP client. Pure: no sockets, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace VantrelGateway {

using Byte = std::uint8_t;
using Word = std::uint16_t;

inline constexpr std::size_t MbapHeaderSize = 7;  // transaction, protocol, length, unit
inline constexpr Word MaxMbapLength = 254;        // the unit byte and a PDU of at most 253

// Exception codes a gateway answers itself.
inline constexpr Byte ExceptionIllegalFunction = 0x01;
inline constexpr Byte ExceptionGatewayPathUnavailable = 0x0A;
inline constexpr Byte ExceptionGatewayTargetFailed = 0x0B;

enum class TMbapStatus {
  NeedMore,        // not a whole frame yet
  Frame,           // a request: Transaction, Unit and Pdu are set, Consumed bytes used
  BadProtocol,     // protocol identifier not 0
  BadLength,       // length outside 2..254 (a unit byte and at least a function code)
  LengthMismatch,  // the PDU's own counts disagree with the length
};

struct TMbapRequest {
  TMbapStatus Status = TMbapStatus::NeedMore;
  std::size_t Consumed = 0;
  Word Transaction = 0;
  Byte Unit = 0;
  std::vector<Byte> Pdu;  // function code and data
};

// Reads the first request at the start of Input. Every status but NeedMore and Frame means the
// stream cannot be trusted any more: the connection is closed.
TMbapRequest ParseMbap(std::span<const Byte> Input);

// The size a request PDU of a known function must have, from its first bytes (a PDU too short
// to tell gets its least size, which it then fails). Empty for functions of free layout.
std::optional<std::size_t> RequestPduSize(std::span<const Byte> Pdu);

std::vector<Byte> EncodeMbap(Word Transaction, Byte Unit, std::span<const Byte> Pdu);
std::vector<Byte> ExceptionPdu(Byte Function, Byte Code);

// What a broadcast write answers when answers are asked for: what a server answers to it.
// Empty for a function that cannot be broadcast.
std::vector<Byte> BroadcastReplyPdu(std::span<const Byte> Pdu);

}  // namespace VantrelGateway
