/*
 * Checks the parsing of integer text into 32-bit and 64-bit values, through tables that pair each
 * text with its number or with no value for a refusal. Leading spaces, one sign and then a prefix
 * of $, x or 0x are accepted in that order; tabs, trailing characters and a sign after the prefix
 * are not. Both tests walk their table in the same way, and the 64-bit one concentrates on the
 * range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Logic/IntegerText.h"

namespace {

using VantrelDemo::ParseInt32;
using VantrelDemo::ParseInt64;

// Shared by both tests; the value is 64 bits wide so that it can hold either parser's result.
struct TCase {
  const char* Text;
  std::optional<std::int64_t> Value;
};

// Where the grammar differs from strtol: blanks, signs, prefixes, empty digits, trailing text,
// octal-looking zeros and the range bounds.
const TCase Int32Cases[] = {
    {"", std::nullopt},
    {" ", std::nullopt},
    {"12", 12},
    {"   12", 12},
    {"\t12", std::nullopt},
    {"\n12", std::nullopt},
    {"12 ", std::nullopt},
    {"12\n", std::nullopt},
    {"+12", 12},
    {"-12", -12},
    {" -12", -12},
    {"- 12", std::nullopt},
    {"+-12", std::nullopt},
    {"--12", std::nullopt},
    {"010", 10},
    {"$10", 16},
    {"x10", 16},
    {"X10", 16},
    {"0x10", 16},
    {"0X1f", 31},
    {"$FfAa", 0xFFAA},
    {"-$10", -16},
    {"+0x10", 16},
    {"$", std::nullopt},
    {"x", std::nullopt},
    {"0x", std::nullopt},
    {"-", std::nullopt},
    {"+", std::nullopt},
    {"$-10", std::nullopt},
    {"$+10", std::nullopt},
    {"0x-1", std::nullopt},
    {"$ 10", std::nullopt},
    {"0$10", std::nullopt},
    {"00x10", std::nullopt},
    {"0x0x1", std::nullopt},
    {"$G", std::nullopt},
    {"12abc", std::nullopt},
    {"1.5", std::nullopt},
    {"1e3", std::nullopt},
    {"1_000", std::nullopt},
    {"2147483647", 2147483647},
    {"2147483648", std::nullopt},
    {"-2147483648", -2147483648LL},
    {"-2147483649", std::nullopt},
    {"$7FFFFFFF", 2147483647},
    {"$80000000", std::nullopt},
    {"$FFFFFFFF", std::nullopt},
    {"-$80000000", -2147483648LL},
    {"-0", 0},
    {"99999999999999999999999", std::nullopt},
};

TEST(IntegerText, Int32GrammarAndRange) {
  for (const auto& Case : Int32Cases) {
    const auto Value = ParseInt32(Case.Text);
    // Must stop the test on a mismatch: the comparison below reads the expected value, which is
    // empty for a refused text.
    ASSERT_EQ(Value.has_value(), Case.Value.has_value()) << "'" << Case.Text << "'";
    if (Value) {
      EXPECT_EQ(*Value, *Case.Value) << "'" << Case.Text << "'";
    }
  }
}

// The sign counts in the range check: 8000000000000000 hex is one too many as a positive number
// but fits with a minus, as INT64_MIN. Hex digits are never read as a negative bit pattern, so
// sixteen F digits are refused and don't give -1. 18446744073709551616 is 2 to the 64th, which
// would wrap to 0 in unsigned 64-bit arithmetic.
TEST(IntegerText, Int64GrammarAndRange) {
  const TCase Cases[] = {
      {"2147483648", 2147483648LL},
      {"$80000000", 0x80000000LL},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"$7FFFFFFFFFFFFFFF", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"$8000000000000000", std::nullopt},
      {"$FFFFFFFFFFFFFFFF", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {" -x10", -16},
      {"10 ", std::nullopt},
  };
  for (const auto& Case : Cases) {
    const auto Value = ParseInt64(Case.Text);
    ASSERT_EQ(Value.has_value(), Case.Value.has_value()) << "'" << Case.Text << "'";
    if (Value) {
      EXPECT_EQ(*Value, *Case.Value) << "'" << Case.Text << "'";
    }
  }
}

}  // namespace
