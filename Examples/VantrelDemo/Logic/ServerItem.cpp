#include "Logic/ServerItem.h"

namespace VantrelDemo {

namespace {

constexpr const char* DisplayNames[] = {"Coil", "Discrete Input", "Holding Register", "Input Register"};
constexpr const char* LogNames[] = {"coil", "discrete input", "holding register", "input register"};

Word GetWord(const TServerItemRecord& Record, std::size_t Offset) {
  return static_cast<Word>(Record[Offset] | (Record[Offset + 1] << 8));
}

void PutWord(TServerItemRecord& Record, std::size_t Offset, Word Value) {
  Record[Offset] = static_cast<Byte>(Value & 0xFF);
  Record[Offset + 1] = static_cast<Byte>(Value >> 8);
}

unsigned Ordinal(TItemKind Kind) { return static_cast<unsigned>(Kind); }

}  // namespace

TServerItem NewServerItem(Word Addr, TItemKind Kind, Word Value, Word MinValue, Word MaxValue, bool Writeable) {
  return TServerItem{Addr, Kind, Value, MinValue, MaxValue, static_cast<Byte>(Writeable ? 1 : 0)};
}

void ReadServerItem(TServerItem& Item, const TServerItemRecord& Record) {
  Item.Addr = GetWord(Record, 0);
  Item.Kind = static_cast<TItemKind>(Record[2]);
  Item.Value = GetWord(Record, 3);
  Item.MinValue = GetWord(Record, 5);
  Item.MaxValue = GetWord(Record, 7);
  Item.Writeable = Record[9];
}

TServerItemRecord WriteServerItem(const TServerItem& Item) {
  TServerItemRecord Record{};
  PutWord(Record, 0, Item.Addr);
  Record[2] = static_cast<Byte>(Item.Kind);
  PutWord(Record, 3, Item.Value);
  PutWord(Record, 5, Item.MinValue);
  PutWord(Record, 7, Item.MaxValue);
  Record[9] = Item.Writeable;
  return Record;
}

bool IsKnownKind(TItemKind Kind) { return Ordinal(Kind) <= Ordinal(TItemKind::ikInputRegister); }

bool IsBitKind(TItemKind Kind) { return Kind == TItemKind::ikCoil || Kind == TItemKind::ikDiscreteInput; }

bool IsRegisterKind(TItemKind Kind) {
  return Kind == TItemKind::ikHoldingRegister || Kind == TItemKind::ikInputRegister;
}

bool IsWriteableKind(TItemKind Kind) { return Kind == TItemKind::ikCoil || Kind == TItemKind::ikHoldingRegister; }

bool IsWriteable(const TServerItem& Item) { return Item.Writeable != 0; }

std::string ItemKindDisplayName(TItemKind Kind) {
  if (!IsKnownKind(Kind)) return "Unknown (" + std::to_string(Ordinal(Kind)) + ")";
  return DisplayNames[Ordinal(Kind)];
}

std::string ItemKindLogName(TItemKind Kind) {
  if (!IsKnownKind(Kind)) return "unknown (" + std::to_string(Ordinal(Kind)) + ")";
  return LogNames[Ordinal(Kind)];
}

}  // namespace VantrelDemo
