/*
 * Converts integer text to signed 32-bit or 64-bit values. Both public functions pass their limits
 * to one shared Parse, which reads blanks, sign and prefix itself, leaves the digits to
 * std::from_chars and reports failure as an empty optional.
 */
#include "Logic/IntegerText.h"

#include <charconv>
#include <limits>

namespace VantrelDemo {

namespace {

// The magnitude is parsed unsigned so that the most negative value still fits.
std::optional<std::int64_t> Parse(std::string_view Text, std::int64_t Min, std::int64_t Max) {
  std::size_t I = 0;
  while (I < Text.size() && Text[I] == ' ') {
    ++I;
  }
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) {
    Negative = Text[I] == '-';
    ++I;
  }
  int Base = 10;
  // The prefix stands after the sign, so "-$10" gives -16.
  const std::string_view Rest = Text.substr(I);
  if (Rest.starts_with("0x") || Rest.starts_with("0X")) {
    Base = 16;
    I += 2;
  } else if (Rest.starts_with("$") || Rest.starts_with("x") || Rest.starts_with("X")) {
    Base = 16;
    I += 1;
  }
  const char* First = Text.data() + I;
  const char* Last = Text.data() + Text.size();
  // from_chars would take a sign of its own; only digits may follow the prefix.
  if (First == Last || *First == '-' || *First == '+') {
    return std::nullopt;
  }
  std::uint64_t Magnitude = 0;
  const auto [End, Error] = std::from_chars(First, Last, Magnitude, Base);
  // The digits must reach the end of the text, so "12 " and "1.5" are refused.
  if (Error != std::errc{} || End != Last) {
    return std::nullopt;
  }
  // Negating Min itself would overflow for 64 bits, so Min + 1 is negated and the 1 added back
  // unsigned; for 32 bits this gives 2147483647 + 1 = 2147483648.
  const std::uint64_t Limit = Negative ? static_cast<std::uint64_t>(-(Min + 1)) + 1 : static_cast<std::uint64_t>(Max);
  if (Magnitude > Limit) {
    return std::nullopt;
  }
  if (Negative) {
    // The same detour reaches Min without overflow; zero is taken apart because Magnitude - 1
    // would wrap.
    return Magnitude == 0 ? 0 : -static_cast<std::int64_t>(Magnitude - 1) - 1;
  }
  return static_cast<std::int64_t>(Magnitude);
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view Text) {
  const auto Value = Parse(Text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!Value) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*Value);
}

std::optional<std::int64_t> ParseInt64(std::string_view Text) {
  return Parse(Text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace VantrelDemo
