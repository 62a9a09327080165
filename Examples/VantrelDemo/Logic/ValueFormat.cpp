#include "Logic/ValueFormat.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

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
  if (Begin != End && *Begin == '+') ++Begin;
  long long Value = 0;
  const auto [Ptr, Error] = std::from_chars(Begin, End, Value);
  if (Error != std::errc() || Ptr != End || Begin == End || Value < Lowest || Value > Highest) return std::nullopt;
  return Value;
}

// Digits of Base (16 or 2) after an optional prefix; blanks and underscores between digits
// are allowed, so that the shown binary groups can be typed back.
std::optional<std::uint64_t> ParseDigits(std::string Text, int Base, int MaxDigits) {
  const std::string Prefix = Base == 16 ? "0x" : "0b";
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
  if (Digits.empty() || static_cast<int>(Digits.size()) > MaxDigits) return std::nullopt;
  std::uint64_t Value = 0;
  const auto [Ptr, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value, Base);
  if (Error != std::errc() || Ptr != Digits.data() + Digits.size()) return std::nullopt;
  return Value;
}

std::string HexText(std::uint32_t Value, int Digits) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Text = "0x";
  for (int Shift = 4 * (Digits - 1); Shift >= 0; Shift -= 4) Text += Hex[(Value >> Shift) & 0xF];
  return Text;
}

std::vector<Word> Split(std::uint32_t Value, TWordOrder Order) {
  const Word High = static_cast<Word>(Value >> 16), Low = static_cast<Word>(Value & 0xFFFF);
  return Order == TWordOrder::HighWordFirst ? std::vector<Word>{High, Low} : std::vector<Word>{Low, High};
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

bool IsPairFormat(TValueFormat Format) {
  return Format == TValueFormat::Int32 || Format == TValueFormat::UInt32 || Format == TValueFormat::Float32;
}

std::uint32_t JoinRegisters(Word First, Word Second, TWordOrder Order) {
  const Word High = Order == TWordOrder::HighWordFirst ? First : Second;
  const Word Low = Order == TWordOrder::HighWordFirst ? Second : First;
  return static_cast<std::uint32_t>(High) << 16 | Low;
}

std::string FormatRegister(Word Value, TValueFormat Format) {
  switch (Format) {
    case TValueFormat::Signed:
      return std::to_string(static_cast<std::int16_t>(Value));
    case TValueFormat::Hex:
      return HexText(Value, 4);
    case TValueFormat::Binary: {
      std::string Text;
      for (int Bit = 15; Bit >= 0; --Bit) {
        Text += (Value >> Bit & 1) != 0 ? '1' : '0';
        if (Bit % 4 == 0 && Bit != 0) Text += ' ';
      }
      return Text;
    }
    default:
      return std::to_string(Value);
  }
}

std::string FormatPair(Word First, Word Second, TValueView View) {
  const std::uint32_t Value = JoinRegisters(First, Second, View.Order);
  switch (View.Format) {
    case TValueFormat::Int32:
      return std::to_string(static_cast<std::int32_t>(Value));
    case TValueFormat::UInt32:
      return std::to_string(Value);
    case TValueFormat::Float32: {
      const float F = std::bit_cast<float>(Value);
      if (std::isnan(F)) return "NaN";
      if (std::isinf(F)) return F > 0 ? "Inf" : "-Inf";
      char Buffer[32];
      const auto Result = std::to_chars(std::begin(Buffer), std::end(Buffer), F);
      return std::string(Buffer, Result.ptr);
    }
    default:
      return FormatRegister(First, View.Format);
  }
}

std::vector<std::string> FormatBlock(std::span<const Word> Values, TValueView View) {
  std::vector<std::string> Texts(Values.size());
  for (std::size_t I = 0; I < Values.size(); ++I) {
    if (!IsPairFormat(View.Format)) {
      Texts[I] = FormatRegister(Values[I], View.Format);
    } else if (I % 2 == 0 && I + 1 < Values.size()) {
      Texts[I] = FormatPair(Values[I], Values[I + 1], View);
    }
  }
  return Texts;
}

std::string LogSuffix(const std::vector<std::string>& Block, std::size_t Offset, long FirstAddress, TValueView View) {
  if (View.Format == TValueFormat::Unsigned || Offset >= Block.size() || Block[Offset].empty()) return "";
  std::string Name = ValueFormatName(View.Format);
  if (IsPairFormat(View.Format)) {
    const long Address = FirstAddress + static_cast<long>(Offset);
    Name += " of " + std::to_string(Address) + ".." + std::to_string(Address + 1);
    if (View.Order == TWordOrder::LowWordFirst) Name += ", low word first";
  }
  return " (" + Name + ": " + Block[Offset] + ")";
}

std::optional<std::vector<Word>> ParseValue(const std::string& Typed, TValueView View) {
  const std::string Text = Trimmed(Typed);
  const auto One = [](auto Value) -> std::optional<std::vector<Word>> {
    if (!Value) return std::nullopt;
    return std::vector<Word>{static_cast<Word>(*Value)};
  };
  const auto Pair = [&](auto Value) -> std::optional<std::vector<Word>> {
    if (!Value) return std::nullopt;
    return Split(static_cast<std::uint32_t>(*Value), View.Order);
  };
  switch (View.Format) {
    case TValueFormat::Unsigned:
      return One(ParseDecimal(Text, 0, 65535));
    case TValueFormat::Signed:
      return One(ParseDecimal(Text, -32768, 32767));
    case TValueFormat::Hex:
      return One(ParseDigits(Text, 16, 4));
    case TValueFormat::Binary:
      return One(ParseDigits(Text, 2, 16));
    case TValueFormat::Int32:
      return Pair(
          ParseDecimal(Text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    case TValueFormat::UInt32:
      return Pair(ParseDecimal(Text, 0, std::numeric_limits<std::uint32_t>::max()));
    case TValueFormat::Float32: {
      float F = 0;
      const char* End = Text.data() + Text.size();
      const char* Begin = Text.data() + (!Text.empty() && Text[0] == '+' ? 1 : 0);
      const auto [Ptr, Error] = std::from_chars(Begin, End, F);
      if (Text.empty() || Error != std::errc() || Ptr != End || !std::isfinite(F)) return std::nullopt;
      return Split(std::bit_cast<std::uint32_t>(F), View.Order);
    }
  }
  return std::nullopt;
}

}  // namespace VantrelDemo
