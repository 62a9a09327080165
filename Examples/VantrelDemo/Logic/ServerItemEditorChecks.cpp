/*
 * Validates the texts of an item edit and then applies them. CheckServerItemEdits reports the
 * first bad field, and ApplyServerItemEdits expects texts that have passed it.
 */
#include "Logic/ServerItemEditorChecks.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "Logic/IntegerText.h"
#include "VantrelError.h"

namespace VantrelDemo {

namespace {

// Thrown by CheckEdit to leave the sequence of checks at the first failure; CheckServerItemEdits
// catches it and returns its error.
struct TCheckFailed {
  TServerItemEditError Error;
};

long long CheckEdit(TServerItemEditField Field, const std::string& Text, long long Low, long long High) {
  const std::optional<long long> Number = ParseInt64(Text);
  if (!Number) throw TCheckFailed{{Field, "'" + Text + "' is not a valid integer value"}};
  if (*Number < Low || *Number > High)
    throw TCheckFailed{{Field, Vantrel::FormatMessage("Value must be between %d and %d", {Low, High})}};
  return *Number;
}

Word Checked(const std::string& Text) {
  const std::optional<long long> Number = ParseInt64(Text);
  // A failure here is a caller's mistake, not a user's, hence a logic_error.
  if (!Number || *Number < 0 || *Number > 65535) throw std::logic_error("item edit applied without its checks");
  return static_cast<Word>(*Number);
}

}  // namespace

std::optional<TServerItemEditError> CheckServerItemEdits(TItemKind Kind, const TServerItemEditTexts& Texts) {
  try {
    CheckEdit(TServerItemEditField::Address, Texts.Address, 0, 65535);
    if (IsRegisterKind(Kind)) {
      const long long Min = CheckEdit(TServerItemEditField::MinValue, Texts.MinValue, 0, 65535);
      // The minimum just read is the lower bound here: with 10 as minimum, a maximum of 5 is
      // refused as outside 10 to 65535.
      const long long Max = CheckEdit(TServerItemEditField::MaxValue, Texts.MaxValue, Min, 65535);
      CheckEdit(TServerItemEditField::Value, Texts.Value, Min, Max);
    }
  } catch (const TCheckFailed& Failed) {
    return Failed.Error;
  }
  return std::nullopt;
}

void ApplyServerItemEdits(TServerItem& Item, const TServerItemEditTexts& Texts, bool ValueChecked,
                          bool WriteableChecked) {
  // Edits go to a copy, so if Checked throws, Item keeps its old contents.
  TServerItem Edited = Item;
  Edited.Addr = Checked(Texts.Address);
  if (IsRegisterKind(Item.Kind)) {
    Edited.Value = Checked(Texts.Value);
    Edited.MinValue = Checked(Texts.MinValue);
    Edited.MaxValue = Checked(Texts.MaxValue);
  } else if (IsBitKind(Item.Kind)) {
    Edited.Value = ValueChecked ? 1 : 0;
  }
  if (IsWriteableKind(Item.Kind)) Edited.Writeable = WriteableChecked ? 1 : 0;
  Item = Edited;
}

}  // namespace VantrelDemo
