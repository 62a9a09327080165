/*
 * Converts register values to display text and typed text back to registers. The demo's format and
 * word order are first mapped by the Shared functions to those of the common conversion code,
 * which does the formatting and the splitting into words. FormatBlock lays the texts out by
 * register offset, and LogSuffix relies on that layout to pick the text for one log line.
 * ParseValue goes the other way and gives nothing for text it cannot take in full.
 */
#include "Logic/ValueFormat.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "RegisterValues.h"

namespace VantrelDemo {

using Vantrel::Word;

namespace {

std::string Trimmed(const std::string& Text) {
  const auto First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return "";
  const auto Last = Text.find_last_not_of(" \t");
  return Text.substr(First, Last - First + 1);
}

// Decimal with an optional sign, within [Lowest, Highest].
std::optional<long long> ParseDecimal(const std::string& Text, long long Lowest, long long Highest) {
  const char* Begin = Text.data();
  const char* End = Begin + Text.size();
  // std::from_chars accepts a minus but no plus, so the plus is skipped by hand.
  if (Begin != End && *Begin == '+') ++Begin;
  long long Value = 0;
  const auto [Ptr, Error] = std::from_chars(Begin, End, Value);
  // Ptr must reach the end, or "12a" would pass as 12. Numbers too big for long long come back as
  // an error.
  if (Error != std::errc() || Ptr != End || Begin == End || Value < Lowest || Value > Highest) return std::nullopt;
  return Value;
}

// Digits of Base (16 or 2) after an optional prefix; blanks and underscores between digits
// are allowed, so that the shown binary groups can be typed back.
std::optional<long long> ParseDigits(std::string Text, int Base, int MaxDigits) {
  const std::string Prefix = Base == 16 ? "0x" : "0b";
  // The size test leaves a bare "0x" unstripped, and it then fails at the x. The binary prefix
  // counts for Base 2 alone: as hex, "0b1" is three digits and gives 177.
  if (Text.size() > 2 && (Text.compare(0, 2, Prefix) == 0 || (Base == 16 && Text.compare(0, 2, "0X") == 0))) {
    Text.erase(0, 2);
  } else if (Base == 16 && !Text.empty() && Text[0] == '$') {
    Text.erase(0, 1);
  }
  std::string Digits;
  for (const char C : Text) {
    if (C == ' ' || C == '_') continue;
    Digits += C;
  }
  // Counts digits, leading zeros included, so "00012" is refused where four are allowed. The
  // limits of 4 hex and 16 binary digits keep the result within 65535.
  if (Digits.empty() || static_cast<int>(Digits.size()) > MaxDigits) return std::nullopt;
  std::uint64_t Value = 0;
  const auto [Ptr, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value, Base);
  if (Error != std::errc() || Ptr != Digits.data() + Digits.size()) return std::nullopt;
  return static_cast<long long>(Value);
}

VantrelCommon::TRegisterFormat Shared(TValueFormat Format) {
  using enum VantrelCommon::TRegisterFormat;
  // In the order of the demo's ordinals.
  static constexpr std::array<VantrelCommon::TRegisterFormat, ValueFormatCount> Formats{
      Unsigned, Signed, Hex, Binary, Int32, UInt32, Float32};
  // Looked up by ordinal, so the table must follow the order of TValueFormat, whatever the order
  // of the common enumeration. at throws std::out_of_range for a value outside the table.
  return Formats.at(static_cast<std::size_t>(Format));
}

VantrelCommon::TWordOrder Shared(TWordOrder Order) {
  return Order == TWordOrder::HighWordFirst ? VantrelCommon::TWordOrder::HighWordFirst
                                            : VantrelCommon::TWordOrder::LowWordFirst;
}

// As short as it reads back exactly.
std::string FloatText(float Value) {
  if (std::isnan(Value)) return "NaN";
  if (std::isinf(Value)) return Value > 0 ? "Inf" : "-Inf";
  char Buffer[32];
  const auto Result = std::to_chars(std::begin(Buffer), std::end(Buffer), Value);
  // std::to_chars writes no terminating zero, so the length comes from Result.ptr.
  return std::string(Buffer, Result.ptr);
}

}  // namespace

const char* ValueFormatName(TValueFormat Format) {
  switch (Format) {
    case TValueFormat::Unsigned:
      return "Unsigned";
    case TValueFormat::Signed:
      return "Signed";
    case TValueFormat::Hex:
      return "Hex";
    case TValueFormat::Binary:
      return "Binary";
    case TValueFormat::Int32:
      return "32-bit Integer";
    case TValueFormat::UInt32:
      return "32-bit Unsigned";
    case TValueFormat::Float32:
      return "32-bit Float";
  }
  return "";
}

const char* WordOrderName(TWordOrder Order) {
  return Order == TWordOrder::HighWordFirst ? "High Word First" : "Low Word First";
}

bool IsPairFormat(TValueFormat Format) { return VantrelCommon::IsPairFormat(Shared(Format)); }

std::uint32_t JoinRegisters(Word First, Word Second, TWordOrder Order) {
  return VantrelCommon::JoinRegisters(First, Second, Shared(Order));
}

std::string FormatRegister(Word Value, TValueFormat Format) {
  return VantrelCommon::FormatRegister(Value, Shared(Format));
}

std::string FormatPair(Word First, Word Second, TValueView View) {
  return VantrelCommon::FormatPair(First, Second, Shared(View.Format), Shared(View.Order), FloatText);
}

std::vector<std::string> FormatBlock(std::span<const Word> Values, TValueView View) {
  auto Texts = VantrelCommon::FormatValues(Values, Shared(View.Format), Shared(View.Order), FloatText);
  if (!IsPairFormat(View.Format)) return Texts;
  // A pair's text at its first register.
  std::vector<std::string> ByRegister(Values.size());
  // Text number Pair belongs to registers 2 * Pair and the next one. Five registers with two pair
  // texts fill offsets 0 and 2, and 1, 3 and 4 stay empty.
  for (std::size_t Pair = 0; Pair < Texts.size(); ++Pair) ByRegister[2 * Pair] = std::move(Texts[Pair]);
  return ByRegister;
}

std::string LogSuffix(const std::vector<std::string>& Block, std::size_t Offset, long FirstAddress, TValueView View) {
  // The empty text also covers the second register of a pair, so a pair is described once, at its
  // first register.
  if (View.Format == TValueFormat::Unsigned || Offset >= Block.size() || Block[Offset].empty()) return "";
  std::string Name = ValueFormatName(View.Format);
  if (IsPairFormat(View.Format)) {
    const long Address = FirstAddress + static_cast<long>(Offset);
    // With FirstAddress 10 and Offset 2 the name ends in "of 12..13".
    Name += " of " + std::to_string(Address) + ".." + std::to_string(Address + 1);
    if (View.Order == TWordOrder::LowWordFirst) Name += ", low word first";
  }
  return " (" + Name + ": " + Block[Offset] + ")";
}

std::optional<std::vector<Word>> ParseValue(const std::string& Typed, TValueView View) {
  const std::string Text = Trimmed(Typed);
  const auto Format = Shared(View.Format);
  const auto Order = Shared(View.Order);
  if (View.Format == TValueFormat::Float32) {
    float F = 0;
    const char* End = Text.data() + Text.size();
    const char* Begin = Text.data() + (!Text.empty() && Text[0] == '+' ? 1 : 0);
    const auto [Ptr, Error] = std::from_chars(Begin, End, F);
    // std::from_chars also reads "inf" and "nan"; the isfinite test keeps those out of the
    // registers, although FloatText can show them.
    if (Text.empty() || Error != std::errc() || Ptr != End || !std::isfinite(F)) return std::nullopt;
    return VantrelCommon::FloatRegisters(F, Order);
  }
  const auto Range = VantrelCommon::IntegerRange(Format);
  std::optional<long long> Value;
  // Hex and binary are limited by digit count and take no sign; the decimal formats are held to
  // the range of the chosen format.
  if (View.Format == TValueFormat::Hex) {
    Value = ParseDigits(Text, 16, 4);
  } else if (View.Format == TValueFormat::Binary) {
    Value = ParseDigits(Text, 2, 16);
  } else {
    Value = ParseDecimal(Text, Range.Min, Range.Max);
  }
  if (!Value) return std::nullopt;
  return VantrelCommon::IntegerRegisters(*Value, Format, Order);
}

}  // namespace VantrelDemo
