// The item editor's integer text, its checks in order, and its write-back.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "Logic/IntegerText.h"
#include "Logic/ServerItemEditorChecks.h"

using namespace VantrelDemo;

namespace {

// The grammar is: leading blanks, at most one sign, then decimal digits or hex digits after $, x
// or 0x, and nothing more. A tab is not a blank here, and even one trailing blank refuses the
// text.
TEST(ServerItemIntegerText, FollowsTheGrammarAndTheSigned64BitRange) {
  struct TCase {
    const char* Text;
    std::optional<long long> Expected;
  };
  // The negative side reaches one further than the positive. The magnitude 2^63 is therefore
  // accepted with a minus, as Min64, while "$8000000000000000" is refused and does not wrap round
  // to a negative number.
  constexpr long long Min64 = std::numeric_limits<long long>::min();
  constexpr long long Max64 = std::numeric_limits<long long>::max();
  const TCase Cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"  42", 42},
      {"+7", 7},
      {"-7", -7},
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0XfF", 255},
      {"-$10", -16},
      {" -0x8000000000000000", Min64},
      {"9223372036854775807", Max64},
      {"-9223372036854775808", Min64},
      {"010", 10},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"$-1", std::nullopt},
      {"1.0", std::nullopt},
      {"\t1", std::nullopt},
      {"12a", std::nullopt},
      {"$g", std::nullopt},
      {"0b1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"$8000000000000000", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1\n", std::nullopt},
  };
  // The quotes make leading and trailing white space visible when a case fails.
  for (const TCase& Case : Cases) EXPECT_EQ(ParseInt64(Case.Text), Case.Expected) << '"' << Case.Text << '"';
}

TEST(ServerItemEditorChecks, StopAtTheFirstFailingEditInTheDialogsOrder) {
  using F = TServerItemEditField;
  struct TCase {
    TItemKind Kind;
    TServerItemEditTexts Texts;  // address, value, min, max
    std::optional<F> Field;      // empty: accepted
    const char* Message;
  };
  const auto H = TItemKind::ikHoldingRegister;
  // The address is judged before all else: "70000" is reported although the other three texts are
  // bad too. The minimum must lie in 0 to 65535, the maximum between the minimum and 65535, and
  // the value between the two. With value 7 and bounds 10 and 5 the error is on the maximum,
  // though 7 is below 10 as well.
  const TCase Cases[] = {
      {H, {"1", "7", "5", "10"}, std::nullopt, ""},
      {H, {"$10", "0", "0", "65535"}, std::nullopt, ""},
      {H, {"70000", "abc", "x", "y"}, F::Address, "Value must be between 0 and 65535"},
      {H, {"-1", "0", "0", "0"}, F::Address, "Value must be between 0 and 65535"},
      {H, {" $1x", "0", "0", "0"}, F::Address, "' $1x' is not a valid integer value"},
      // Bounds swapped: the maximum fails against the minimum.
      {H, {"1", "7", "10", "5"}, F::MaxValue, "Value must be between 10 and 65535"},
      {H, {"1", "abc", "0", "10"}, F::Value, "'abc' is not a valid integer value"},
      {H, {"1", "11", "0", "10"}, F::Value, "Value must be between 0 and 10"},
      {H, {"1", "0", "65536", "5"}, F::MinValue, "Value must be between 0 and 65535"},
      {H, {"1", "0", "", "5"}, F::MinValue, "'' is not a valid integer value"},
      // Equal bounds still bind.
      {H, {"1", "7", "7", "7"}, std::nullopt, ""},
      {H, {"1", "8", "7", "7"}, F::Value, "Value must be between 7 and 7"},
      {H, {"1", "65535", "65535", "65534"}, F::MaxValue, "Value must be between 65535 and 65535"},
      {TItemKind::ikInputRegister, {"1", "0", "5", "4"}, F::MaxValue, "Value must be between 5 and 65535"},
      // The bit kinds have only an address.
      {TItemKind::ikCoil, {"65535", "abc", "x", "y"}, std::nullopt, ""},
      {TItemKind::ikDiscreteInput, {"65536", "", "", ""}, F::Address, "Value must be between 0 and 65535"},
  };
  for (const TCase& Case : Cases) {
    const std::optional<TServerItemEditError> Error = CheckServerItemEdits(Case.Kind, Case.Texts);
    const std::string Where =
        Case.Texts.Address + "/" + Case.Texts.Value + "/" + Case.Texts.MinValue + "/" + Case.Texts.MaxValue;
    // ASSERT and not EXPECT, because *Case.Field below is undefined on an empty optional. Past
    // this line, an error means that the case names a field.
    ASSERT_EQ(Error.has_value(), Case.Field.has_value()) << Where << (Error ? ": " + Error->Message : "");
    if (Error) {
      EXPECT_EQ(Error->Field, *Case.Field) << Where;
      EXPECT_EQ(Error->Message, Case.Message) << Where;
    }
  }
}

TEST(ServerItemEditorChecks, WriteBackTouchesOnlyTheFieldsTheKindShows) {
  TServerItem Holding = NewServerItem(3, TItemKind::ikHoldingRegister, 1, 0, 9, true);
  // The first flag is the state for the bit kinds, the second is Writeable. A holding register
  // takes its value from the text, so "0x20" gives 32 and the true is ignored.
  ApplyServerItemEdits(Holding, {"$10", "0x20", "16", "40000"}, true, false);
  EXPECT_EQ(Holding, NewServerItem(16, TItemKind::ikHoldingRegister, 32, 16, 40000, false));

  // The odd starting numbers show what is left alone: minimum and maximum survive, while the value
  // 2 becomes 0 from the flag. The text "junk" is not parsed for a coil.
  TServerItem Coil = NewServerItem(3, TItemKind::ikCoil, 2, 0x1234, 0x5678, true);
  ApplyServerItemEdits(Coil, {"4", "junk", "", ""}, false, false);
  EXPECT_EQ(Coil, NewServerItem(4, TItemKind::ikCoil, 0, 0x1234, 0x5678, false));

  // Discrete inputs and input registers keep their stored Writeable byte, odd or not.
  TServerItem Discrete = NewServerItem(3, TItemKind::ikDiscreteInput, 0, 0, 65535, true);
  // 2 is neither of the values a flag would store, so an overwritten or normalized byte would
  // show.
  Discrete.Writeable = 2;
  ApplyServerItemEdits(Discrete, {"3", "", "", ""}, true, false);
  EXPECT_EQ(Discrete.Value, 1);
  EXPECT_EQ(Discrete.Writeable, 2);

  TServerItem Input = NewServerItem(3, TItemKind::ikInputRegister, 0, 0, 65535, true);
  // The false for Writeable has no effect on an input register, which keeps its true, while value
  // and bounds come from the texts.
  ApplyServerItemEdits(Input, {"3", "5", "1", "6"}, false, false);
  EXPECT_EQ(Input, NewServerItem(3, TItemKind::ikInputRegister, 5, 1, 6, true));
}

}  // namespace
