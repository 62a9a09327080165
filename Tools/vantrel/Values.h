// Register values as the user types and reads them: 16-bit unsigned, signed or hex, and 32-bit
// integers and floats over register pairs in either word order. The option values, the number
// syntax and the errors are the tool's; the conversions are Common/RegisterValues.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantrelCli {

using Word = std::uint16_t;

// A bad argument: main reports the message and exits with ExitUsage.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TValueFormat { U16, S16, Hex, U32, S32, F32 };
enum class TWordOrder { HighFirst, LowFirst };

TValueFormat ParseValueFormat(const std::string& Text);
TWordOrder ParseWordOrder(const std::string& Text);
// Registers per value: 1 or 2.
int RegistersPerValue(TValueFormat Format);

// Decimal, or hexadecimal after 0x; anything else, or a value outside [Min, Max], is a usage
// error naming What.
long long ParseInteger(const std::string& Text, long long Min, long long Max, const std::string& What);
// "500ms", "1s", "2.5s", "250us", "1min"; a bare number counts BareUnit. A negative, or a
// duration above Max, is a usage error naming What.
std::chrono::microseconds ParseDuration(const std::string& Text, std::chrono::microseconds BareUnit,
                                        std::chrono::microseconds Max, const std::string& What);
// Whether Text names its unit ("1s" does, "1" does not).
bool HasUnit(const std::string& Text);

// The items of a comma-separated list, empty ones included ("" is one empty item).
std::vector<std::string> SplitList(const std::string& Text);

// Server addresses as mbpoll takes them: "1,2,5:9" (a colon spans a range), in the order given,
// each in Min..Max.
std::vector<int> ParseAddressList(const std::string& Text, int Min, int Max, const std::string& What);

// 1/0, on/off, true/false.
bool ParseBit(const std::string& Text);

// The words one typed value stands for in Format.
std::vector<Word> ParseRegisterValue(const std::string& Text, TValueFormat Format, TWordOrder Order);
std::vector<Word> ParseRegisterValues(std::span<const std::string> Texts, TValueFormat Format, TWordOrder Order);

// One text per value; a 32-bit format needs an even number of registers. A float that is no
// number shows as "nan", "inf" or "-inf".
std::vector<std::string> FormatRegisters(std::span<const Word> Registers, TValueFormat Format, TWordOrder Order);
// False for the texts FormatRegisters gives a float that is no number (JSON has none of them).
bool IsFiniteNumber(const std::string& Text);

}  // namespace VantrelCli
