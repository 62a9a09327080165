/*
 * Holds the values to write to consecutive registers, where a row's address is the start plus its
 * index. A bad row or a negative count throws, while bad user text comes back as a message and
 * leaves the values as they were.
 */
#include "Logic/RegisterList.h"

#include <stdexcept>

#include "Logic/FieldChecks.h"
#include "Logic/IntegerText.h"

namespace VantrelDemo {

void TRegisterList::CheckRow(int Row) const {
  if (Row < 0 || Row >= RowCount()) throw std::out_of_range("no such register row");
}

long long TRegisterList::Address(int Row) const {
  CheckRow(Row);
  return FStart + Row;
}

std::string TRegisterList::Label(int Row) const { return "Register " + std::to_string(Address(Row)); }

std::string TRegisterList::ValueText(int Row) const { return std::to_string(Value(Row)); }

Vantrel::Word TRegisterList::Value(int Row) const {
  CheckRow(Row);
  return FValues[static_cast<std::size_t>(Row)];
}

// A negative count is refused before the cast to size_t would make it huge, and before anything
// changes.
void TRegisterList::Rebuild(long long Start, int Count) {
  if (Count < 0) throw std::invalid_argument("negative register count");
  FStart = Start;
  FValues.resize(static_cast<std::size_t>(Count), 0);
  // Called last, so that the handler sees the new start and rows.
  if (FOnRebuilt) FOnRebuilt();
}

std::optional<std::string> TRegisterList::EditValue(int Row, const std::string& Text) {
  CheckRow(Row);
  const std::optional<long long> Number = ParseInt64(Text);
  // Wrapping every number modulo 65536 would send a mistyped 70000 as 4464 unnoticed; only
  // the 16-bit two's complement of a negative is taken.
  if (!Number || *Number < -32768 || *Number > 65535) return "You've entered an invalid value for '" + Label(Row) + "'";
  // The mask maps -1 to 65535 and -32768 to 32768; 0 to 65535 stay as they are.
  FValues[static_cast<std::size_t>(Row)] = static_cast<Vantrel::Word>(*Number & 0xFFFF);
  return std::nullopt;
}

std::optional<std::string> TRegisterList::EditFormatted(int Row, const std::string& Text, TValueView View) {
  CheckRow(Row);
  // Keeps the second word of a pair within FValues: with 3 rows, a pair at row 2 is refused.
  if (IsPairFormat(View.Format) && Row + 1 >= RowCount())
    return std::string("'").append(Label(Row)).append("' needs the register after it in the list");
  const auto Words = ParseValue(Text, View);
  if (!Words) return "You've entered an invalid value for '" + Label(Row) + "'";
  for (std::size_t I = 0; I < Words->size(); ++I) FValues[static_cast<std::size_t>(Row) + I] = (*Words)[I];
  return std::nullopt;
}

}  // namespace VantrelDemo
