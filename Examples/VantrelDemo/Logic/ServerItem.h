// One item of the local server's item map and its 10-byte record in "ServerItems.dat".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ModbusBuffer.h"

namespace VantrelDemo {

using Vantrel::Byte;
using Vantrel::Word;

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
using PServerItem = TServerItem*;

constexpr std::size_t ServerItemSize = 10;
using TServerItemRecord = std::array<Byte, ServerItemSize>;

TServerItem NewServerItem(Word Addr, TItemKind Kind, Word Value, Word MinValue, Word MaxValue, bool Writeable);

// The record's bytes, little-endian, field by field (no struct image, no padding).
void ReadServerItem(TServerItem& Item, const TServerItemRecord& Record);
TServerItemRecord WriteServerItem(const TServerItem& Item);

bool IsKnownKind(TItemKind Kind);
bool IsBitKind(TItemKind Kind);
bool IsRegisterKind(TItemKind Kind);
// Coils and holding registers: the kinds a remote client may write.
bool IsWriteableKind(TItemKind Kind);
bool IsWriteable(const TServerItem& Item);

// "Coil" ... "Input Register"; "Unknown (n)" for a kind no page makes.
std::string ItemKindDisplayName(TItemKind Kind);
// "coil" ... "input register"; "unknown (n)" likewise.
std::string ItemKindLogName(TItemKind Kind);

}  // namespace VantrelDemo
