/*
 * Translates server items to and from a packed byte record with fixed offsets, and names their
 * kinds for logs. DecodeServerItems cuts a byte run into records and passes each to
 * DecodeServerItem, whose layout EncodeServerItem mirrors; a changed offset must change in both.
 */
#include "ServerItemRecord.h"

#include <algorithm>

namespace VantrelCommon {

namespace {

// Indexed by the kind's ordinal, so the order must follow TItemKind.
constexpr const char* LogNames[] = {"coil", "discrete input", "holding register", "input register"};

// Low byte first whatever the host's byte order: 0x34 0x12 reads as 0x1234.
Word GetWord(const TServerItemRecord& Record, std::size_t Offset) {
  return static_cast<Word>(Record[Offset] | (Record[Offset + 1] << 8));
}

void PutWord(TServerItemRecord& Record, std::size_t Offset, Word Value) {
  Record[Offset] = static_cast<Byte>(Value & 0xFF);
  Record[Offset + 1] = static_cast<Byte>(Value >> 8);
}

unsigned Ordinal(TItemKind Kind) { return static_cast<unsigned>(Kind); }

}  // namespace

TServerItem DecodeServerItem(const TServerItemRecord& Record) {
  TServerItem Item;
  Item.Addr = GetWord(Record, 0);
  // Taken over without a range test; IsKnownKind tells whether the kind has a name.
  Item.Kind = static_cast<TItemKind>(Record[2]);
  Item.Value = GetWord(Record, 3);
  Item.MinValue = GetWord(Record, 5);
  Item.MaxValue = GetWord(Record, 7);
  Item.Writeable = Record[9];
  return Item;
}

TServerItemRecord EncodeServerItem(const TServerItem& Item) {
  TServerItemRecord Record{};
  PutWord(Record, 0, Item.Addr);
  Record[2] = static_cast<Byte>(Item.Kind);
  PutWord(Record, 3, Item.Value);
  PutWord(Record, 5, Item.MinValue);
  PutWord(Record, 7, Item.MaxValue);
  Record[9] = Item.Writeable;
  return Record;
}

std::vector<TServerItem> DecodeServerItems(std::span<const Byte> Bytes) {
  std::vector<TServerItem> Items;
  Items.reserve(Bytes.size() / ServerItemSize);
  // A tail shorter than one record is left out, and empty input gives an empty list.
  for (std::size_t At = 0; At + ServerItemSize <= Bytes.size(); At += ServerItemSize) {
    TServerItemRecord Record;
    std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(At), ServerItemSize, Record.begin());
    Items.push_back(DecodeServerItem(Record));
  }
  return Items;
}

bool IsKnownKind(TItemKind Kind) { return Ordinal(Kind) <= Ordinal(TItemKind::ikInputRegister); }

std::string ItemKindLogName(TItemKind Kind) {
  // Must come before the lookup, which would otherwise read past LogNames.
  if (!IsKnownKind(Kind)) return "unknown (" + std::to_string(Ordinal(Kind)) + ")";
  return LogNames[Ordinal(Kind)];
}

}  // namespace VantrelCommon
