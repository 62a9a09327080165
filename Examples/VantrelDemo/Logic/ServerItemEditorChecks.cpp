#include "Logic/ServerItemEditorChecks.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "VantrelError.h"

namespace VantrelDemo {

namespace {

int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return 99;
}

bool StartsWith(std::string_view Text, std::string_view Prefix) { return Text.substr(0, Prefix.size()) == Prefix; }

struct TCheckFailed {
  TServerItemEditError Error;
};

long long CheckEdit(TServerItemEditField Field, const std::string& Text, long long Low, long long High) {
  const std::optional<long long> Number = ParseItemIntegerText(Text);
  if (!Number) throw TCheckFailed{{Field, "'" + Text + "' is not a valid integer value"}};
  if (*Number < Low || *Number > High)
    throw TCheckFailed{{Field, Vantrel::FormatMessage("Value must be between %d and %d", {Low, High})}};
  return *Number;
}

Word Checked(const std::string& Text) {
  const std::optional<long long> Number = ParseItemIntegerText(Text);
  if (!Number || *Number < 0 || *Number > 65535) throw std::logic_error("item edit applied without its checks");
  return static_cast<Word>(*Number);
}

}  // namespace

std::optional<long long> ParseItemIntegerText(std::string_view Text) {
  std::size_t At = Text.find_first_not_of(' ');
  if (At == std::string_view::npos) return std::nullopt;
  Text.remove_prefix(At);
  const bool Negative = !Text.empty() && Text.front() == '-';
  if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) Text.remove_prefix(1);
  unsigned Base = 10;
  for (std::string_view Prefix : {"0x", "0X", "$", "x", "X"}) {
    if (StartsWith(Text, Prefix)) {
      Text.remove_prefix(Prefix.size());
      Base = 16;
      break;
    }
  }
  if (Text.empty()) return std::nullopt;
  // Magnitudes up to 2^63 fit, for the most negative number.
  constexpr std::uint64_t Limit = std::uint64_t{1} << 63;
  std::uint64_t Magnitude = 0;
  for (char C : Text) {
    const int Digit = DigitValue(C);
    if (Digit >= static_cast<int>(Base)) return std::nullopt;
    if (Magnitude > (Limit - static_cast<unsigned>(Digit)) / Base) return std::nullopt;
    Magnitude = Magnitude * Base + static_cast<unsigned>(Digit);
  }
  if (Negative) return Magnitude == Limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(Magnitude);
  if (Magnitude == Limit) return std::nullopt;
  return static_cast<long long>(Magnitude);
}

std::optional<TServerItemEditError> CheckServerItemEdits(TItemKind Kind, const TServerItemEditTexts& Texts) {
  try {
    CheckEdit(TServerItemEditField::Address, Texts.Address, 0, 65535);
    if (IsRegisterKind(Kind)) {
      const long long Min = CheckEdit(TServerItemEditField::MinValue, Texts.MinValue, 0, 65535);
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
