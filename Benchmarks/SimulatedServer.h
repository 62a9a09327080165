// The server on the far side of a simulated line: registers whose values follow from the line
// and the address, so that a client can check every value it reads, and a broken simulator (a
// reply from another line, for another start, with bytes out of order) cannot pass as fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace VantrelBench {

using TBytes = std::vector<std::uint8_t>;

// Holding register Address on Line; input registers read as its complement.
std::uint16_t SimulatedRegister(std::size_t Line, std::uint16_t Address);

// The RTU reply to one whole frame (address, PDU, CRC): reads of holding (0x03) and input
// (0x04) registers, an exception for any other function (01), a range past the last register
// (02) or a count outside 1..125 (03). Nothing for a frame too short or with a bad CRC, a
// broadcast or another server's address.
TBytes AnswerFrame(std::span<const std::uint8_t> Frame, std::uint8_t Address, std::size_t Line);

}  // namespace VantrelBench
