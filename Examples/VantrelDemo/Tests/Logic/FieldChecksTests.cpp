// The pages' field tests: which message, which control gets the focus, and that nothing is
// sent or logged when a field is wrong.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Logic/ClientCommands.h"
#include "Logic/FieldChecks.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"

using namespace VantrelDemo;
using C = TClientCommand;
using F = TClientField;

namespace {

// The closing part of the parser's message; a case puts the refused text in quotes before it, so
// "'abc'" + Invalid reads 'abc' is not a valid integer value.
const std::string Invalid = " is not a valid integer value";

// Accepted texts are passed as OrMaskEdit and refused ones as AndMaskEdit. The field doesn't
// affect the parsing: it is only handed back in the error, and the refusal branch checks that it
// comes back unchanged.
TEST(FieldChecks, IntegerTextAndRangeFollowTheUsersGrammar) {
  struct TCase {
    const char* Text;
    // Both bounds are inclusive: against 0 to 65535 the text 65535 passes and 65536 is refused.
    // They are long long because the cases with equal bounds go up to the largest 64-bit value.
    long long Low, High;
    std::optional<long long> Number;  // none: the message below
    const char* Message;
  };
  const TCase Cases[] = {
      {"  12", 0, 65535, 12, nullptr},
      {"$ff", 0, 65535, 255, nullptr},
      {"0X1f", 0, 65535, 31, nullptr},
      {"+7", 1, 125, 7, nullptr},
      {"65535", 0, 65535, 65535, nullptr},
      {"65536", 0, 65535, std::nullopt, "Value must be between 0 and 65535"},
      {"0", 1, 2008, std::nullopt, "Value must be between 1 and 2008"},
      {"-1", 0, 65535, std::nullopt, "Value must be between 0 and 65535"},
      // Equal bounds switch the range test off.
      {"-5", 3, 3, -5, nullptr},
      {"9223372036854775807", 3, 3, 9223372036854775807LL, nullptr},
      {"9223372036854775808", 3, 3, std::nullopt, "'9223372036854775808' is not a valid integer value"},
      {"12 ", 0, 65535, std::nullopt, "'12 ' is not a valid integer value"},
      {"", 0, 65535, std::nullopt, "'' is not a valid integer value"},
      {"1e3", 0, 65535, std::nullopt, "'1e3' is not a valid integer value"},
      {"\t5", 0, 65535, std::nullopt, "'\t5' is not a valid integer value"},
      {"0x", 0, 65535, std::nullopt, "'0x' is not a valid integer value"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    if (Case.Number) {
      EXPECT_EQ(ValidateEditValue(F::OrMaskEdit, Case.Text, Case.Low, Case.High), *Case.Number);
    } else {
      // Caught by hand because two things in the error matter, its message and its Field. If the
      // call returns instead, ADD_FAILURE marks the test as failed and the loop goes on to the
      // next case.
      try {
        ValidateEditValue(F::AndMaskEdit, Case.Text, Case.Low, Case.High);
        ADD_FAILURE() << "accepted";
      } catch (const EFieldError& Error) {
        EXPECT_EQ(std::string(Error.what()), Case.Message);
        EXPECT_EQ(Error.Field, F::AndMaskEdit);
      }
    }
  }
}

// Runs TClientCommands without a window: what would be logged, shown as an error or given the
// focus lands in three vectors that the tests compare whole.
class CommandFieldChecks : public ::testing::Test {
 protected:
  // The connection stays closed: a command that got past its fields would report the
  // client's "There is no active connection" instead.
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusClient Client;
  std::vector<std::string> Logged, Errors;
  std::vector<F> Focused;
  // Declared after the client, the connection and the vectors because members are built in order
  // and destroyed in reverse. The callbacks therefore have their vectors for as long as Commands
  // exists.
  TClientCommands Commands{Client, Conn, [this](const std::string& L) { Logged.push_back(L); },
                           [this](const std::string& M) { Errors.push_back(M); }};

  void SetUp() override {
    Client.SetConnection(&Conn);
    Commands.SetOnFocusField([this](F Field) { Focused.push_back(Field); });
  }
};

// Each case spoils one or two fields and leaves the others at their initial texts. Where two are
// wrong, only the first one tested may be reported: with start bit 65536 and bit count x, the
// range message for the start bit appears and x is never mentioned.
TEST_F(CommandFieldChecks, EachBadFieldStopsItsCommandWithItsMessageAndTakesTheFocus) {
  struct TCase {
    C Command;
    // Applied over the initial texts, so a field not listed here holds a valid value.
    std::vector<std::pair<F, const char*>> Texts;
    F Focus;
    std::string Message;
  };
  // The limits depend on the command's group: 2008 bits or 125 registers to read, 1976 bits or 123
  // registers to write. Single writes check the count of their list too, which is why
  // WriteSingleCoil is refused for a bit count of 1977.
  const std::vector<TCase> Cases = {
      {C::ReadCoils, {{F::ReadStartBitEdit, "abc"}}, F::ReadStartBitEdit, "'abc'" + Invalid},
      {C::ReadCoils,
       {{F::ReadStartBitEdit, "65536"}, {F::ReadBitCountEdit, "x"}},
       F::ReadStartBitEdit,
       "Value must be between 0 and 65535"},
      {C::ReadDiscreteInputs, {{F::ReadBitCountEdit, "2009"}}, F::ReadBitCountEdit, "Value must be between 1 and 2008"},
      {C::WriteMultipleCoils,
       {{F::WriteStartBitEdit, "-1"}},
       F::WriteStartBitEdit,
       "Value must be between 0 and 65535"},
      {C::WriteSingleCoil, {{F::WriteBitCountEdit, "1977"}}, F::WriteBitCountEdit, "Value must be between 1 and 1976"},
      {C::ReadHoldingRegisters, {{F::ReadRegCountEdit, "126"}}, F::ReadRegCountEdit, "Value must be between 1 and 125"},
      {C::ReadInputRegisters, {{F::ReadStartRegEdit, "$"}}, F::ReadStartRegEdit, "'$'" + Invalid},
      {C::WriteMultipleRegisters,
       {{F::WriteRegCountEdit, "124"}},
       F::WriteRegCountEdit,
       "Value must be between 1 and 123"},
      {C::WriteSingleRegister, {{F::WriteStartRegEdit, "1.5"}}, F::WriteStartRegEdit, "'1.5'" + Invalid},
      // The combined command tests its read fields first, then the write fields of its list.
      {C::ReadWriteMultipleRegisters,
       {{F::ReadRegCountEdit, "0"}, {F::WriteRegCountEdit, "0"}},
       F::ReadRegCountEdit,
       "Value must be between 1 and 125"},
      {C::ReadWriteMultipleRegisters,
       {{F::WriteRegCountEdit, "0"}},
       F::WriteRegCountEdit,
       "Value must be between 1 and 123"},
      {C::MaskWriteSingleRegister,
       {{F::MaskWriteRegAddrEdit, "70000"}, {F::AndMaskEdit, "?"}},
       F::MaskWriteRegAddrEdit,
       "Value must be between 0 and 65535"},
      {C::MaskWriteSingleRegister,
       {{F::AndMaskEdit, "0x10000"}, {F::OrMaskEdit, "?"}},
       F::AndMaskEdit,
       "Value must be between 0 and 65535"},
      {C::MaskWriteSingleRegister, {{F::OrMaskEdit, " "}}, F::OrMaskEdit, "' '" + Invalid},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(CommandLabel(Case.Command)) + " " + ClientFieldName(Case.Focus));
    // Undoes the previous case's bad texts, which would otherwise be reported in place of this
    // one's. The casts need the field values to run from 0 to ClientFieldCount - 1 without gaps.
    for (int I = 0; I < ClientFieldCount; ++I)
      Commands.SetFieldText(static_cast<F>(I), ClientFieldInitialText(static_cast<F>(I)));
    for (const auto& [Field, Text] : Case.Texts) Commands.SetFieldText(Field, Text);
    // Cleared after the texts are set, so that what is compared below comes from Execute alone.
    Errors.clear();
    Focused.clear();
    Commands.Execute(Case.Command);
    // Comparing whole vectors also proves the count: exactly one message and one focus change for
    // each command, even when a second field is wrong.
    EXPECT_EQ(Errors, std::vector<std::string>{Case.Message});
    EXPECT_EQ(Focused, std::vector<F>{Case.Focus});
  }
  // Never cleared in the loop, so this one check covers all the cases.
  EXPECT_EQ(Logged, std::vector<std::string>{});
}

// The fields keep their initial texts here. The client's own complaint about the closed connection
// is the proof that a command got past its field checks.
TEST_F(CommandFieldChecks, GoodFieldsReachTheClient) {
  for (C Command : {C::ReadCoils, C::ReadHoldingRegisters, C::WriteMultipleCoils, C::WriteSingleRegister,
                    C::MaskWriteSingleRegister, C::Diagnostics, C::ReportServerID}) {
    Errors.clear();
    Commands.Execute(Command);
    EXPECT_EQ(Errors, std::vector<std::string>{"There is no active connection"}) << CommandLabel(Command);
  }
  // Focused is not cleared between commands, so an unwanted focus change by any of the seven would
  // show here.
  EXPECT_EQ(Focused, std::vector<F>{});
}

// Start 5 and count 2 give the rows Coil 5 and Coil 6. Row 1 is then checked, so that the failed
// update can be seen to keep the number of rows, their labels and their check marks.
TEST_F(CommandFieldChecks, AFailedListUpdateKeepsTheRowsAndFocusesTheField) {
  Commands.SetFieldText(F::WriteStartBitEdit, "5");
  Commands.SetFieldText(F::WriteBitCountEdit, "2");
  ASSERT_TRUE(Commands.UpdateCoilList());
  Commands.CoilList().SetChecked(1, true);
  Commands.SetFieldText(F::WriteBitCountEdit, "two");
  EXPECT_FALSE(Commands.UpdateCoilList());
  EXPECT_EQ(Errors, std::vector<std::string>{"'two'" + Invalid});
  EXPECT_EQ(Focused, std::vector<F>{F::WriteBitCountEdit});
  // Stops the test if the rows are gone, since the next two checks read row 1.
  ASSERT_EQ(Commands.CoilList().RowCount(), 2);
  EXPECT_EQ(Commands.CoilList().Label(1), "Coil 6");
  EXPECT_TRUE(Commands.CoilList().Checked(1));

  // The register list was never updated in this test, so its first row must still carry the label
  // it started with. Errors and Focused still hold the coil list's entries, hence back().
  Commands.SetFieldText(F::WriteStartRegEdit, "70000");
  EXPECT_FALSE(Commands.UpdateRegisterList());
  EXPECT_EQ(Errors.back(), "Value must be between 0 and 65535");
  EXPECT_EQ(Focused.back(), F::WriteStartRegEdit);
  EXPECT_EQ(Commands.RegisterList().Label(0), "Register 0");
}

}  // namespace
