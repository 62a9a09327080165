// Register values in every format and word order: registers as text, and a typed number as the
// registers that go to the server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "RegisterValues.h"

namespace {

using namespace VantrelCommon;
using F = TRegisterFormat;
using O = TWordOrder;

// Marked, so that a case shows the float went through the program's own spelling.
std::string FloatText(float Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "float %g", static_cast<double>(Value));
  return Text;
}

TEST(RegisterValues, ANumberBecomesRegistersAndTheRegistersReadAsIt) {
  struct TCase {
    F Format;
    O Order;
    double Number;
    std::vector<Word> Registers;
    std::string Text;
  };
  const TCase Cases[] = {
      {F::Unsigned, O::HighWordFirst, 65535, {0xFFFF}, "65535"},
      {F::Signed, O::HighWordFirst, -1, {0xFFFF}, "-1"},
      {F::Signed, O::HighWordFirst, -32768, {0x8000}, "-32768"},
      {F::Hex, O::HighWordFirst, 10, {0x000A}, "0x000A"},
      {F::Hex, O::HighWordFirst, 0xBEEF, {0xBEEF}, "0xBEEF"},
      {F::Binary, O::HighWordFirst, 0x8005, {0x8005}, "1000 0000 0000 0101"},
      {F::Int32, O::HighWordFirst, -2, {0xFFFF, 0xFFFE}, "-2"},
      {F::Int32, O::LowWordFirst, -2, {0xFFFE, 0xFFFF}, "-2"},
      {F::Int32, O::HighWordFirst, -2147483648.0, {0x8000, 0x0000}, "-2147483648"},
      {F::UInt32, O::HighWordFirst, 65536, {0x0001, 0x0000}, "65536"},
      {F::UInt32, O::LowWordFirst, 65536, {0x0000, 0x0001}, "65536"},
      {F::UInt32, O::LowWordFirst, 4294967295.0, {0xFFFF, 0xFFFF}, "4294967295"},
      {F::Float32, O::HighWordFirst, 1.5, {0x3FC0, 0x0000}, "float 1.5"},
      {F::Float32, O::LowWordFirst, -1.25, {0x0000, 0xBFA0}, "float -1.25"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text + (C.Order == O::LowWordFirst ? ", low word first" : ""));
    const std::optional<std::vector<Word>> Registers =
        C.Format == F::Float32 ? FloatRegisters(static_cast<float>(C.Number), C.Order)
                               : IntegerRegisters(static_cast<long long>(C.Number), C.Format, C.Order);
    EXPECT_EQ(Registers, C.Registers);
    EXPECT_EQ(FormatValues(C.Registers, C.Format, C.Order, FloatText), std::vector<std::string>{C.Text});
  }
}

TEST(RegisterValues, AnIntegerOutsideItsFormatBecomesNoRegisters) {
  const std::pair<F, long long> Outside[] = {
      {F::Unsigned, 65536},    {F::Unsigned, -1},   {F::Hex, 65536},        {F::Binary, -1},
      {F::Signed, 32768},      {F::Signed, -32769}, {F::Int32, 2147483648}, {F::Int32, -2147483649},
      {F::UInt32, 4294967296}, {F::UInt32, -1},     {F::Float32, 0},
  };
  for (const auto& [Format, Value] : Outside) {
    EXPECT_EQ(IntegerRegisters(Value, Format, O::HighWordFirst), std::nullopt) << Value;
  }
}

TEST(RegisterValues, ABlockShowsOneTextPerValue) {
  const std::vector<Word> Three{0x0001, 0x0002, 0xFFFF};
  EXPECT_EQ(FormatValues(Three, F::Signed, O::HighWordFirst, FloatText), (std::vector<std::string>{"1", "2", "-1"}));
  EXPECT_EQ(FormatValues(Three, F::UInt32, O::HighWordFirst, FloatText), std::vector<std::string>{"65538"})
      << "a last register without a partner is left out";
  EXPECT_TRUE(FormatValues(std::vector<Word>{7}, F::Int32, O::HighWordFirst, FloatText).empty());
  // A pair format shows one register unsigned; a 16-bit format shows a pair's first register.
  EXPECT_EQ(FormatRegister(0xFFFF, F::Int32), "65535");
  EXPECT_EQ(FormatPair(0xFFFF, 0x0001, F::Signed, O::LowWordFirst, FloatText), "-1");
  // A float that is no number reaches the program's spelling as it lies in the registers.
  const auto NaN = FormatPair(0x7FC0, 0x0000, F::Float32, O::HighWordFirst,
                              [](float Value) { return std::string(std::isnan(Value) ? "no number" : "a number"); });
  EXPECT_EQ(NaN, "no number");
}

}  // namespace
