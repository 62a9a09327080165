#include "Values.h"

#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace VantrelCli {

TValueFormat ParseValueFormat(const std::string& Text) {
  if (Text == "u16") return TValueFormat::U16;
  if (Text == "s16") return TValueFormat::S16;
  if (Text == "hex") return TValueFormat::Hex;
  if (Text == "u32") return TValueFormat::U32;
  if (Text == "s32") return TValueFormat::S32;
  if (Text == "f32") return TValueFormat::F32;
  throw TUsageError(fmt::format("unknown value format '{}' (u16, s16, hex, u32, s32, f32)", Text));
}

TWordOrder ParseWordOrder(const std::string& Text) {
  if (Text == "high-first") return TWordOrder::HighFirst;
  if (Text == "low-first") return TWordOrder::LowFirst;
  throw TUsageError(fmt::format("unknown word order '{}' (high-first, low-first)", Text));
}

int RegistersPerValue(TValueFormat Format) {
  return Format == TValueFormat::U32 || Format == TValueFormat::S32 || Format == TValueFormat::F32 ? 2 : 1;
}

long long ParseInteger(const std::string& Text, long long Min, long long Max, const std::string& What) {
  const char* First = Text.data();
  const char* Last = Text.data() + Text.size();
  bool Negative = false;
  if (First != Last && *First == '-') {
    Negative = true;
    ++First;
  }
  int Base = 10;
  if (Last - First > 2 && First[0] == '0' && (First[1] == 'x' || First[1] == 'X')) {
    Base = 16;
    First += 2;
  }
  unsigned long long Magnitude = 0;
  const auto [End, Error] = std::from_chars(First, Last, Magnitude, Base);
  if (First == Last || Error != std::errc() || End != Last ||
      Magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    throw TUsageError(fmt::format("{}: '{}' is not a number", What, Text));
  }
  const long long Value = Negative ? -static_cast<long long>(Magnitude) : static_cast<long long>(Magnitude);
  if (Value < Min || Value > Max) {
    throw TUsageError(fmt::format("{}: {} is outside {}..{}", What, Text, Min, Max));
  }
  return Value;
}

bool HasUnit(const std::string& Text) { return !Text.empty() && std::isalpha(static_cast<unsigned char>(Text.back())); }

std::chrono::microseconds ParseDuration(const std::string& Text, std::chrono::microseconds BareUnit,
                                        std::chrono::microseconds Max, const std::string& What) {
  using std::chrono::microseconds;
  static const std::pair<const char*, microseconds> Units[] = {{"us", microseconds(1)},
                                                               {"ms", std::chrono::milliseconds(1)},
                                                               {"min", std::chrono::minutes(1)},
                                                               {"s", std::chrono::seconds(1)}};
  std::string Number = Text;
  microseconds Unit = BareUnit;
  for (const auto& [Suffix, Size] : Units) {
    const std::size_t Length = std::char_traits<char>::length(Suffix);
    if (Number.size() > Length && Number.compare(Number.size() - Length, Length, Suffix) == 0) {
      Number.resize(Number.size() - Length);
      Unit = Size;
      break;
    }
  }
  char* End = nullptr;
  errno = 0;
  const double Value = std::strtod(Number.c_str(), &End);
  const bool Plain = !Number.empty() && (std::isdigit(static_cast<unsigned char>(Number[0])) || Number[0] == '.');
  if (!Plain || End != Number.c_str() + Number.size() || errno == ERANGE || !std::isfinite(Value)) {
    throw TUsageError(fmt::format("{}: '{}' is not a duration (such as 500ms, 1s)", What, Text));
  }
  const double Us = Value * static_cast<double>(Unit.count());
  if (Us > static_cast<double>(Max.count())) {
    throw TUsageError(fmt::format("{}: {} is longer than {} s", What, Text, Max.count() / 1000000.0));
  }
  return microseconds(static_cast<long long>(std::llround(Us)));
}

std::vector<int> ParseAddressList(const std::string& Text, int Min, int Max, const std::string& What) {
  std::vector<int> Addresses;
  std::size_t From = 0;
  while (From <= Text.size()) {
    const std::size_t Comma = std::min(Text.find(',', From), Text.size());
    const std::string Part = Text.substr(From, Comma - From);
    if (const auto Colon = Part.find(':'); Colon != std::string::npos) {
      const auto First = ParseInteger(Part.substr(0, Colon), Min, Max, What);
      const auto Last = ParseInteger(Part.substr(Colon + 1), First, Max, What);
      for (auto A = First; A <= Last; ++A) Addresses.push_back(static_cast<int>(A));
    } else {
      Addresses.push_back(static_cast<int>(ParseInteger(Part, Min, Max, What)));
    }
    From = Comma + 1;
  }
  return Addresses;
}

bool IsFiniteNumber(const std::string& Text) { return Text != "nan" && Text != "inf" && Text != "-inf"; }

bool ParseBit(const std::string& Text) {
  if (Text == "1" || Text == "on" || Text == "true") return true;
  if (Text == "0" || Text == "off" || Text == "false") return false;
  throw TUsageError(fmt::format("bit value: '{}' is not 1/0, on/off or true/false", Text));
}

namespace {

std::vector<Word> Split32(std::uint32_t Value, TWordOrder Order) {
  const Word High = static_cast<Word>(Value >> 16);
  const Word Low = static_cast<Word>(Value & 0xFFFF);
  if (Order == TWordOrder::HighFirst) return {High, Low};
  return {Low, High};
}

std::uint32_t Join32(Word First, Word Second, TWordOrder Order) {
  return Order == TWordOrder::HighFirst ? (std::uint32_t{First} << 16) | Second : (std::uint32_t{Second} << 16) | First;
}

}  // namespace

std::vector<Word> ParseRegisterValue(const std::string& Text, TValueFormat Format, TWordOrder Order) {
  switch (Format) {
    case TValueFormat::U16:
    case TValueFormat::Hex:
      return {static_cast<Word>(ParseInteger(Text, 0, 0xFFFF, "register value"))};
    case TValueFormat::S16:
      return {static_cast<Word>(ParseInteger(Text, -32768, 32767, "register value"))};
    case TValueFormat::U32:
      return Split32(static_cast<std::uint32_t>(ParseInteger(Text, 0, 0xFFFFFFFFLL, "32-bit value")), Order);
    case TValueFormat::S32:
      return Split32(static_cast<std::uint32_t>(ParseInteger(Text, -2147483648LL, 2147483647LL, "32-bit value")),
                     Order);
    case TValueFormat::F32: {
      char* End = nullptr;
      errno = 0;
      const float Value = std::strtof(Text.c_str(), &End);
      if (Text.empty() || End != Text.c_str() + Text.size() || errno == ERANGE) {
        throw TUsageError(fmt::format("float value: '{}' is not a number", Text));
      }
      return Split32(std::bit_cast<std::uint32_t>(Value), Order);
    }
  }
  throw TUsageError("unknown value format");
}

std::vector<Word> ParseRegisterValues(std::span<const std::string> Texts, TValueFormat Format, TWordOrder Order) {
  std::vector<Word> Words;
  for (const auto& Text : Texts) {
    const auto Part = ParseRegisterValue(Text, Format, Order);
    Words.insert(Words.end(), Part.begin(), Part.end());
  }
  return Words;
}

std::vector<std::string> FormatRegisters(std::span<const Word> Registers, TValueFormat Format, TWordOrder Order) {
  std::vector<std::string> Texts;
  const int Width = RegistersPerValue(Format);
  for (std::size_t I = 0; I + static_cast<std::size_t>(Width) <= Registers.size();
       I += static_cast<std::size_t>(Width)) {
    const Word R = Registers[I];
    switch (Format) {
      case TValueFormat::U16:
        Texts.push_back(fmt::format("{}", R));
        break;
      case TValueFormat::S16:
        Texts.push_back(fmt::format("{}", static_cast<std::int16_t>(R)));
        break;
      case TValueFormat::Hex:
        Texts.push_back(fmt::format("0x{:04X}", R));
        break;
      case TValueFormat::U32:
        Texts.push_back(fmt::format("{}", Join32(R, Registers[I + 1], Order)));
        break;
      case TValueFormat::S32:
        Texts.push_back(fmt::format("{}", static_cast<std::int32_t>(Join32(R, Registers[I + 1], Order))));
        break;
      case TValueFormat::F32: {
        const float Value = std::bit_cast<float>(Join32(R, Registers[I + 1], Order));
        // A NaN's sign says nothing; "-nan" would only puzzle.
        Texts.push_back(std::isnan(Value) ? "nan" : fmt::format("{}", Value));
        break;
      }
    }
  }
  return Texts;
}

}  // namespace VantrelCli
