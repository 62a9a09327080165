/*
 * Builds and classifies server items, and passes their record encoding to the shared VantrelCommon
 * functions.
 */
#include "Logic/ServerItem.h"

namespace VantrelDemo {

namespace {

// Indexed by the kind's numeric value, so the order must match the enumerators of TItemKind.
constexpr const char* DisplayNames[] = {"Coil", "Discrete Input", "Holding Register", "Input Register"};
unsigned Ordinal(TItemKind Kind) { return static_cast<unsigned>(Kind); }

}  // namespace

TServerItem NewServerItem(Word Addr, TItemKind Kind, Word Value, Word MinValue, Word MaxValue, bool Writeable) {
  return TServerItem{Addr, Kind, Value, MinValue, MaxValue, static_cast<Byte>(Writeable ? 1 : 0)};
}

void ReadServerItem(TServerItem& Item, const TServerItemRecord& Record) {
  Item = VantrelCommon::DecodeServerItem(Record);
}

TServerItemRecord WriteServerItem(const TServerItem& Item) { return VantrelCommon::EncodeServerItem(Item); }

bool IsBitKind(TItemKind Kind) { return Kind == TItemKind::ikCoil || Kind == TItemKind::ikDiscreteInput; }

bool IsRegisterKind(TItemKind Kind) {
  return Kind == TItemKind::ikHoldingRegister || Kind == TItemKind::ikInputRegister;
}

bool IsWriteableKind(TItemKind Kind) { return Kind == TItemKind::ikCoil || Kind == TItemKind::ikHoldingRegister; }

bool IsWriteable(const TServerItem& Item) { return Item.Writeable != 0; }

std::string ItemKindDisplayName(TItemKind Kind) {
  // Must come before the table lookup, which has no bounds check; a kind numbered 9 that is not
  // known gives "Unknown (9)".
  if (!IsKnownKind(Kind)) return "Unknown (" + std::to_string(Ordinal(Kind)) + ")";
  return DisplayNames[Ordinal(Kind)];
}

}  // namespace VantrelDemo
