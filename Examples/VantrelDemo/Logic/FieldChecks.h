// The edit fields of the client command pages: their initial texts, their range tests and the
// errors those raise.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace VantrelDemo {

enum class TClientField {
  ReadStartBitEdit,
  ReadBitCountEdit,
  WriteStartBitEdit,
  WriteBitCountEdit,
  ReadStartRegEdit,
  ReadRegCountEdit,
  WriteStartRegEdit,
  WriteRegCountEdit,
  MaskWriteRegAddrEdit,
  AndMaskEdit,
  OrMaskEdit
};
inline constexpr int ClientFieldCount = 11;

// The control's name ("ReadStartBitEdit"), for object names and messages of tests.
const char* ClientFieldName(TClientField Field);
const char* ClientFieldInitialText(TClientField Field);

// A field's test failed; Field is the control that gets the focus.
class EFieldError : public std::runtime_error {
 public:
  EFieldError(TClientField AField, const std::string& Message) : std::runtime_error(Message), Field(AField) {}
  TClientField Field;
};

// The error ValidateEditValue raises for Text, or "" when Text passes; Number gets the value.
std::string EditValueError(const std::string& Text, long long Lowest, long long Highest, long long& Number);

// Converts Text and tests it against Lowest..Highest (equal bounds: no range test). Throws
// EFieldError with "'%s' is not a valid integer value" or "Value must be between %d and %d".
long long ValidateEditValue(TClientField Field, const std::string& Text, long long Lowest, long long Highest);

}  // namespace VantrelDemo
