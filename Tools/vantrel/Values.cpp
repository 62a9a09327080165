/*
 * Converts between the text a user types or reads and 16-bit register words, with parsers for
 * numbers, durations, lists and bits alongside. Parsers here throw TUsageError on bad text instead
 * of returning a fallback. The two Shared overloads translate the tool's enums into the
 * VantrelCommon ones, and the packing and unpacking of words is left to that library. ParseInteger
 * is the common base for addresses and integer register values, while floats and durations go
 * through the C library's parsers. The functions keep no mutable state between calls, except that
 * the strtod and strtof paths reset and read errno.
 */
#include "Values.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "RegisterValues.h"

namespace VantrelCli {

namespace {

// The enumerator's number is the array index, so Hex, the third, picks the third entry. A format
// added to TValueFormat needs its entry at the same position here.
VantrelCommon::TRegisterFormat Shared(TValueFormat Format) {
  using enum VantrelCommon::TRegisterFormat;
  // In TValueFormat's order.
  static constexpr std::array Formats{Unsigned, Signed, Hex, UInt32, Int32, Float32};
  return Formats.at(static_cast<std::size_t>(Format));
}

VantrelCommon::TWordOrder Shared(TWordOrder Order) {
  return Order == TWordOrder::HighFirst ? VantrelCommon::TWordOrder::HighWordFirst
                                        : VantrelCommon::TWordOrder::LowWordFirst;
}

// The "{}" format gives the shortest text that reads back as the same float, so 0.1f shows as 0.1.
// IsFiniteNumber compares against the exact texts made here.
std::string FloatText(float Value) {
  // A NaN's sign says nothing; "-nan" would only puzzle.
  return std::isnan(Value) ? "nan" : fmt::format("{}", Value);
}

}  // namespace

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

int RegistersPerValue(TValueFormat Format) { return VantrelCommon::IsPairFormat(Shared(Format)) ? 2 : 1; }

// Takes off the sign and the 0x prefix by hand, then parses the bare digits, so "-0x10" gives -16.
long long ParseInteger(const std::string& Text, long long Min, long long Max, const std::string& What) {
  const char* First = Text.data();
  const char* Last = Text.data() + Text.size();
  bool Negative = false;
  if (First != Last && *First == '-') {
    Negative = true;
    ++First;
  }
  int Base = 10;
  // Asks for at least one character after the prefix; a lone "0x" stays decimal and fails at the
  // x.
  if (Last - First > 2 && First[0] == '0' && (First[1] == 'x' || First[1] == 'X')) {
    Base = 16;
    First += 2;
  }
  unsigned long long Magnitude = 0;
  const auto [End, Error] = std::from_chars(First, Last, Magnitude, Base);
  // An unsigned target makes from_chars refuse a second minus, and it takes no plus or leading
  // space. End must reach Last, or "12abc" would pass as 12. The upper limit keeps the casts and
  // the negation below from overflowing.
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

// The cast matters because isalpha is undefined for negative char values.
bool HasUnit(const std::string& Text) { return !Text.empty() && std::isalpha(static_cast<unsigned char>(Text.back())); }

std::chrono::microseconds ParseDuration(const std::string& Text, std::chrono::microseconds BareUnit,
                                        std::chrono::microseconds Max, const std::string& What) {
  using std::chrono::microseconds;
  // The first matching suffix wins, so "s" must come after "us" and "ms"; otherwise "5ms" would be
  // cut to "5m" and refused.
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
  // strtod would also take leading spaces, signs, "inf" and "nan"; requiring a digit or a dot
  // first keeps them out.
  const bool Plain = !Number.empty() && (std::isdigit(static_cast<unsigned char>(Number[0])) || Number[0] == '.');
  if (!Plain || End != Number.c_str() + Number.size() || errno == ERANGE || !std::isfinite(Value)) {
    throw TUsageError(fmt::format("{}: '{}' is not a duration (such as 500ms, 1s)", What, Text));
  }
  const double Us = Value * static_cast<double>(Unit.count());
  // Compared as double before the conversion, so a huge input is refused here and never reaches
  // llround. "2.5s" becomes 2.5 * 1000000 = 2500000 us.
  if (Us > static_cast<double>(Max.count())) {
    throw TUsageError(fmt::format("{}: {} is longer than {} s", What, Text, Max.count() / 1000000.0));
  }
  return microseconds(static_cast<long long>(std::llround(Us)));
}

std::vector<std::string> SplitList(const std::string& Text) {
  std::vector<std::string> Items;
  std::size_t From = 0;
  // With <= a trailing comma still yields its empty item: for "1," the second pass starts at From
  // == 2 == size and adds "".
  while (From <= Text.size()) {
    const std::size_t Comma = std::min(Text.find(',', From), Text.size());
    Items.push_back(Text.substr(From, Comma - From));
    From = Comma + 1;
  }
  return Items;
}

std::vector<int> ParseAddressList(const std::string& Text, int Min, int Max, const std::string& What) {
  std::vector<int> Addresses;
  for (const std::string& Part : SplitList(Text)) {
    if (const auto Colon = Part.find(':'); Colon != std::string::npos) {
      const auto First = ParseInteger(Part.substr(0, Colon), Min, Max, What);
      // First serves as the lower bound, so a reversed range such as "9:5" is an error, not an
      // empty range.
      const auto Last = ParseInteger(Part.substr(Colon + 1), First, Max, What);
      for (auto A = First; A <= Last; ++A) Addresses.push_back(static_cast<int>(A));
    } else {
      // An empty item, as in "1,,2", fails in ParseInteger. Repeated addresses are kept.
      Addresses.push_back(static_cast<int>(ParseInteger(Part, Min, Max, What)));
    }
  }
  return Addresses;
}

bool IsFiniteNumber(const std::string& Text) { return Text != "nan" && Text != "inf" && Text != "-inf"; }

bool ParseBit(const std::string& Text) {
  if (Text == "1" || Text == "on" || Text == "true") return true;
  if (Text == "0" || Text == "off" || Text == "false") return false;
  throw TUsageError(fmt::format("bit value: '{}' is not 1/0, on/off or true/false", Text));
}

std::vector<Word> ParseRegisterValue(const std::string& Text, TValueFormat Format, TWordOrder Order) {
  if (Format == TValueFormat::F32) {
    char* End = nullptr;
    errno = 0;
    const float Value = std::strtof(Text.c_str(), &End);
    // Unlike ParseDuration, this lets "nan" and "inf" through, since a float register pair can
    // hold them.
    if (Text.empty() || End != Text.c_str() + Text.size() || errno == ERANGE) {
      throw TUsageError(fmt::format("float value: '{}' is not a number", Text));
    }
    return VantrelCommon::FloatRegisters(Value, Shared(Order));
  }
  const auto Common = Shared(Format);
  const auto Range = VantrelCommon::IntegerRange(Common);
  const auto Value =
      ParseInteger(Text, Range.Min, Range.Max, VantrelCommon::IsPairFormat(Common) ? "32-bit value" : "register value");
  // ParseInteger has already held Value to this same format's range, which is what value() relies
  // on.
  return VantrelCommon::IntegerRegisters(Value, Common, Shared(Order)).value();
}

// Words follow the order of Texts, so three u32 texts give six words. One bad text throws and
// nothing is returned.
std::vector<Word> ParseRegisterValues(std::span<const std::string> Texts, TValueFormat Format, TWordOrder Order) {
  std::vector<Word> Words;
  for (const auto& Text : Texts) {
    const auto Part = ParseRegisterValue(Text, Format, Order);
    Words.insert(Words.end(), Part.begin(), Part.end());
  }
  return Words;
}

std::vector<std::string> FormatRegisters(std::span<const Word> Registers, TValueFormat Format, TWordOrder Order) {
  return VantrelCommon::FormatValues(Registers, Shared(Format), Shared(Order), FloatText);
}

}  // namespace VantrelCli
