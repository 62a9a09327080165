/*
 * Checks what the user typed into the client edit fields and supplies the fields' names and
 * initial texts from one table. EditValueError parses, tests the range and returns a message;
 * ValidateEditValue turns a non-empty message into an EFieldError that carries the field.
 */
#include "Logic/FieldChecks.h"

#include <array>

#include "Logic/IntegerText.h"
#include "VantrelError.h"

namespace VantrelDemo {

namespace {

struct TFieldTexts {
  const char* Name;
  const char* Initial;
};

// Entries stand in the order of TClientField, because TextsOf uses the enum value as the index.
constexpr std::array<TFieldTexts, ClientFieldCount> Fields{{
    {"ReadStartBitEdit", "0"},
    {"ReadBitCountEdit", "1"},
    {"WriteStartBitEdit", "0"},
    {"WriteBitCountEdit", "1"},
    {"ReadStartRegEdit", "0"},
    {"ReadRegCountEdit", "1"},
    {"WriteStartRegEdit", "0"},
    {"WriteRegCountEdit", "1"},
    {"MaskWriteRegAddrEdit", "0"},
    {"AndMaskEdit", "0"},
    {"OrMaskEdit", "0"},
}};

const TFieldTexts& TextsOf(TClientField Field) {
  const auto Index = static_cast<std::size_t>(Field);
  if (Index >= Fields.size()) throw std::out_of_range("unknown client field");
  return Fields[Index];
}

}  // namespace

const char* ClientFieldName(TClientField Field) { return TextsOf(Field).Name; }

const char* ClientFieldInitialText(TClientField Field) { return TextsOf(Field).Initial; }

std::string EditValueError(const std::string& Text, long long Lowest, long long Highest, long long& Number) {
  const std::optional<long long> Parsed = ParseInt64(Text);
  if (!Parsed) return "'" + Text + "' is not a valid integer value";
  // Stored before the range test, so Number changes even when the range error is returned, but not
  // when the text fails to parse.
  Number = *Parsed;
  // Both bounds pass: with 1 and 125, "125" is accepted and "126" is not.
  if (Lowest != Highest && (Number < Lowest || Number > Highest))
    return Vantrel::FormatMessage("Value must be between %d and %d", {Lowest, Highest});
  return "";
}

long long ValidateEditValue(TClientField Field, const std::string& Text, long long Lowest, long long Highest) {
  long long Number = 0;
  const std::string Error = EditValueError(Text, Lowest, Highest, Number);
  if (!Error.empty()) throw EFieldError(Field, Error);
  return Number;
}

}  // namespace VantrelDemo
