// The records of a "ServerItems.dat" item map, which the demo writes and both the demo and
// `vantrel serve` read: 10 bytes each, no header, little-endian words: address, kind (a byte),
// value, minimum, maximum, writeable (a byte).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace VantrelCommon {

using Byte = std::uint8_t;
using Word = std::uint16_t;

// The underlying byte is fixed, so a file's kind 7 is a legal value of the type (never a name
// or table index; see IsKnownKind).
enum class TItemKind : std::uint8_t { ikCoil, ikDiscreteInput, ikHoldingRegister, ikInputRegister };

struct TServerItem {
  Word Addr = 0;
  TItemKind Kind = TItemKind::ikCoil;
  Word Value = 0;
  Word MinValue = 0;
  Word MaxValue = 0;
  // A byte, not a bool: a file's 2 is kept as it is and counts as set.
  Byte Writeable = 0;

  bool operator==(const TServerItem&) const = default;
};

inline constexpr std::size_t ServerItemSize = 10;
using TServerItemRecord = std::array<Byte, ServerItemSize>;

// Field by field (no struct image, no padding).
TServerItem DecodeServerItem(const TServerItemRecord& Record);
TServerItemRecord EncodeServerItem(const TServerItem& Item);
// The whole records of a file's bytes, in file order; a trailing incomplete one is left out.
std::vector<TServerItem> DecodeServerItems(std::span<const Byte> Bytes);

bool IsKnownKind(TItemKind Kind);
// "coil" ... "input register"; "unknown (n)" for a kind no page makes.
std::string ItemKindLogName(TItemKind Kind);

}  // namespace VantrelCommon
