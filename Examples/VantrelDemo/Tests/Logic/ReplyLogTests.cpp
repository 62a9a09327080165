// The reply log's blocks: DONE, outcome, details only on a normal reply, a closing empty line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Logic/ClientPageTexts.h"
#include "Logic/ReplyLog.h"
#include "ModbusClient.h"

using namespace VantrelDemo;
using Vantrel::TDiagnosticAction;
using Vantrel::TServerReply;
using Lines = std::vector<std::string>;

namespace {

// No connection is opened here: the tests call the log's handlers directly with made results, and
// each line the log emits lands in Logged.
class ReplyLogTest : public ::testing::Test {
 protected:
  Vantrel::TTransactionInfo Info(TServerReply Reply, Vantrel::Byte Code = 0) {
    Vantrel::TTransactionInfo I;
    // The value is above 2147483647, so an ID printed as a signed 32-bit number would show as
    // -294967296 and fail every DONE line.
    I.ID = 4000000000u;  // IDs print unsigned
    I.Reply = Reply;
    I.ExceptionCode = Code;
    return I;
  }
  Lines Logged;
  Vantrel::TModbusClient Client;
  TReplyLog Log{[this](const std::string& T) { Logged.push_back(T); }};
};

TEST_F(ReplyLogTest, NormalRepliesListTheirValues) {
  const auto N = Info(TServerReply::srNormalReply);
  auto* S = &Client;
  // Command supplies the label for the DONE line, Fire calls the matching handler, and Details
  // holds what must stand between the outcome and the closing empty line.
  struct TCase {
    TClientCommand Command;
    std::function<void()> Fire;
    Lines Details;
  };
  // The lambdas capture N and S by reference, so they may only run while this test's locals live,
  // as the loop below does.
  const std::vector<TCase> Cases = {
      {TClientCommand::ReadCoils,
       [&] {
         // Item i of the list is shown as start + i, so the second coil is 65534 + 1 = 65535, the
         // last address there is.
         Log.ModbusClient1CoilsRead(S, N, 65534, 2, {true, false});
       },
       {"2 coils were processed.", "Coil 65534 is ON.", "Coil 65535 is OFF."}},
      {TClientCommand::ReadDiscreteInputs,
       [&] { Log.ModbusClient1DiscreteInputsRead(S, N, 3, 1, {true}); },
       {"1 discrete input was processed.", "Discrete input 3 is ON."}},
      {TClientCommand::WriteSingleCoil,
       [&] { Log.ModbusClient1SingleCoilWrite(S, N, 7, false); },
       {"1 coil was processed.", "Coil 7 is OFF."}},
      {TClientCommand::WriteMultipleCoils,
       [&] { Log.ModbusClient1MultipleCoilsWrite(S, N, 0, 1, {true}); },
       {"1 coil was processed.", "Coil 0 is ON."}},
      {TClientCommand::ReadHoldingRegisters,
       [&] {
         // The largest and smallest register values: 65535 must not come out as -1, and a zero
         // still gets its line.
         Log.ModbusClient1HoldingRegistersRead(S, N, 9, 2, {65535, 0});
       },
       {"2 holding registers were processed.", "Value of holding register 9 is 65535",
        "Value of holding register 10 is 0"}},
      {TClientCommand::ReadInputRegisters,
       [&] { Log.ModbusClient1InputRegistersRead(S, N, 1, 1, {40000}); },
       {"1 input register was processed.", "Value of input register 1 is 40000"}},
      {TClientCommand::WriteSingleRegister,
       [&] { Log.ModbusClient1SingleRegisterWrite(S, N, 65535, 32768); },
       {"1 holding register was processed.", "Value of holding register 65535 is 32768"}},
      {TClientCommand::WriteMultipleRegisters,
       [&] {
         // The values pair up with the addresses in order: 1 belongs to register 4 and 2 to
         // register 5.
         Log.ModbusClient1MultipleRegistersWrite(S, N, 4, 2, {1, 2});
       },
       {"2 holding registers were processed.", "Value of holding register 4 is 1", "Value of holding register 5 is 2"}},
      {TClientCommand::MaskWriteSingleRegister,
       [&] { Log.ModbusClient1SingleRegisterMaskWrite(S, N, 65535, 61680, 65535); },
       {"1 holding register was processed.", "Register: 65535 | AND mask: 61680 | OR mask: 65535"}},
      {TClientCommand::ReadWriteMultipleRegisters,
       [&] {
         // The arguments give the read first (start 1, count 2) and the write second (start 7,
         // count 1), but the log lists the write first. That is also the order in which a Modbus
         // server carries out this command.
         Log.ModbusClient1MultipleRegistersReadWrite(S, N, 1, 2, {10, 11}, 7, 1, {70});
       },
       {"WRITE OPERATION:", "1 holding register was processed.", "Value of holding register 7 is 70",
        "READ OPERATION:", "2 holding registers were processed.", "Value of holding register 1 is 10",
        "Value of holding register 2 is 11"}},
      {TClientCommand::ReadExceptionStatus,
       [&] {
         // The first element is bit 0. Only the two ends are set, so a list logged in the wrong
         // direction would still pass; the bit numbers in the lines fix the order of the output.
         Log.ModbusClient1ExceptionStatusRead(S, N, {true, false, false, false, false, false, false, true});
       },
       {"8 exception status bits were processed.", "Exception status bit 0 is ON.", "Exception status bit 1 is OFF.",
        "Exception status bit 2 is OFF.", "Exception status bit 3 is OFF.", "Exception status bit 4 is OFF.",
        "Exception status bit 5 is OFF.", "Exception status bit 6 is OFF.", "Exception status bit 7 is ON."}},
      {TClientCommand::ReportServerID,
       [&] {
         // Identification bytes are logged as two hex digits with a blank after each, the last
         // included. With no bytes the line reads <empty>.
         Log.ModbusClient1ServerIdentificationReport(S, N, 3, {0x0A, 0xFF, 0});
       },
       {"Size of server identification info is 3 bytes.", "0A FF 00 "}},
      {TClientCommand::ReportServerID,
       [&] { Log.ModbusClient1ServerIdentificationReport(S, N, 0, {}); },
       {"Size of server identification info is 0 bytes.", "<empty>"}},
      {TClientCommand::ReadCoils, [&] { Log.ModbusClient1CoilsRead(S, N, 0, 0, {}); }, {"0 coil was processed."}},
  };
  for (const TCase& Case : Cases) {
    // Names the command in a failure message. ReadCoils and ReportServerID each stand twice in the
    // table, so for those the label alone does not tell which case failed.
    SCOPED_TRACE(CommandLabel(Case.Command));
    // The sink only appends, so without this each case would also see the lines of the cases
    // before it.
    Logged.clear();
    Case.Fire();
    // DONE and the outcome open every block in this table and an empty line ends it; only the
    // details in between differ from case to case.
    Lines Expected{std::string("DONE: ") + CommandLabel(Case.Command) + " [ID: 4000000000]",
                   "SUCCESS: Normal response"};
    Expected.insert(Expected.end(), Case.Details.begin(), Case.Details.end());
    Expected.push_back("");
    EXPECT_EQ(Logged, Expected);
  }
}

TEST_F(ReplyLogTest, CountLinesAreSingularForZeroAndOne) {
  for (int Count : {0, 1, 2}) {
    // The flag picks the wording: true gives coils or holding registers, false gives discrete
    // inputs or input registers. The expected list follows this call order, four lines for each
    // count, and the plural starts at 2.
    Log.LogBitCount(Count, true);
    Log.LogBitCount(Count, false);
    Log.LogRegisterCount(Count, true);
    Log.LogRegisterCount(Count, false);
  }
  EXPECT_EQ(Logged,
            (Lines{"0 coil was processed.", "0 discrete input was processed.", "0 holding register was processed.",
                   "0 input register was processed.", "1 coil was processed.", "1 discrete input was processed.",
                   "1 holding register was processed.", "1 input register was processed.", "2 coils were processed.",
                   "2 discrete inputs were processed.", "2 holding registers were processed.",
                   "2 input registers were processed."}));
}

TEST_F(ReplyLogTest, EveryDiagnosticActionHasItsLine) {
  // Indexed by the action's ordinal, so the entries must stay in the order of TDiagnosticAction.
  // An action added to the enum and to DiagnosticActionCount needs an entry here too, or
  // Endings[A] reads past the end.
  const char* Endings[] = {
      "\"Return Query Data\" action was performed by the server. It appears to be responding.",
      "\"Restart Comms Option\" action was performed by the server.",
      "\"Restart Comms Option And Clear Event Log\" action was performed by the server.",
      "\"Return Diagnostic Register\" action returned the value 65535.",
      "\"Force Listen Only Mode\" action was performed by the server. It should never go here.",
      "\"Clear Counters And Diagnostic Register\" action was performed by the server.",
      "\"Return Bus Message Count\" action returned the value 65535.",
      "\"Return Bus Comm Error Count\" action returned the value 65535.",
      "\"Return Bus Exception Error Count\" action returned the value 65535.",
      "\"Return Server Message Count\" action returned the value 65535.",
      "\"Return Server No Reply Count\" action returned the value 65535.",
      "\"Return Server Negative Acknowledge Count\" action returned the value 65535.",
      "\"Return Server Busy Count\" action returned the value 65535.",
      "\"Return Bus Character Overrun Count\" action returned the value 65535.",
      "\"Clear Overrun Counter And Flag\" action was performed by the server.",
  };
  for (int A = 0; A < DiagnosticActionCount; ++A) {
    Logged.clear();
    // The same value goes to every action, but only those that return a counter or register show
    // it; the "was performed" lines leave it out.
    Log.ModbusClient1Diagnostics(&Client, Info(TServerReply::srNormalReply), static_cast<TDiagnosticAction>(A), 65535);
    EXPECT_EQ(Logged,
              (Lines{"DONE: Diagnostics (code $08) [ID: 4000000000]", "SUCCESS: Normal response", Endings[A], ""}));
  }
  Logged.clear();
  // The known actions have ordinals 0 to 14, so 15 is the first without a text. The block then has
  // no detail line but still closes with its empty line.
  Log.ModbusClient1Diagnostics(&Client, Info(TServerReply::srNormalReply), static_cast<TDiagnosticAction>(15), 1);
  EXPECT_EQ(Logged, (Lines{"DONE: Diagnostics (code $08) [ID: 4000000000]", "SUCCESS: Normal response", ""}));
}

TEST_F(ReplyLogTest, FailuresLogTheirOutcomeAndNoDetails) {
  struct TCase {
    TServerReply Reply;
    Vantrel::Byte Code;
    Lines Outcome;
  };
  // Only an exception reply adds a second line, made from its exception code. Code 200 has no text
  // of its own and reads as unknown; the other outcomes take no account of the code, which is 0
  // here.
  const TCase Cases[] = {
      {TServerReply::srNone, 0, {"FAILURE: Response timeout expired"}},
      {TServerReply::srInvalidFrame, 0, {"FAILURE: Response frame corrupted"}},
      {TServerReply::srUnexpectedReply, 0, {"FAILURE: Mistargeted response"}},
      {TServerReply::srUnmatchedReply, 0, {"FAILURE: Unmatched response"}},
      {TServerReply::srExceptionReply,
       2,
       {"FAILURE: Modbus exception response", "Server exception: Illegal data address"}},
      {TServerReply::srExceptionReply,
       200,
       {"FAILURE: Modbus exception response", "Server exception: Unknown exception code"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(static_cast<int>(Case.Reply));
    Logged.clear();
    // This handler would log the most details on success, and it is given real values, so any
    // "WRITE OPERATION:" or register line that slips through on a failure breaks the comparison.
    Log.ModbusClient1MultipleRegistersReadWrite(&Client, Info(Case.Reply, Case.Code), 1, 2, {10, 11}, 7, 1, {70});
    Lines Expected{"DONE: Read/Write Multiple Registers (code $17) [ID: 4000000000]"};
    Expected.insert(Expected.end(), Case.Outcome.begin(), Case.Outcome.end());
    Expected.push_back("");
    EXPECT_EQ(Logged, Expected);
  }
  // The exception text is the client's, as its translation event leaves it.
  Client.SetOnTranslateExceptionCode(
      [](Vantrel::TModbusClient*, Vantrel::Byte Code, std::string& Text) { Text += " #" + std::to_string(Code); });
  Logged.clear();
  // The translation handler gets the text already filled in and adds to it: "Illegal command"
  // becomes "Illegal command #1". The empty status list does no harm, as a failed reply's values
  // are not listed.
  Log.ModbusClient1ExceptionStatusRead(&Client, Info(TServerReply::srExceptionReply, 1), {});
  EXPECT_EQ(Logged, (Lines{"DONE: Read Exception Status (code $07) [ID: 4000000000]",
                           "FAILURE: Modbus exception response", "Server exception: Illegal command #1", ""}));
}

TEST(ClientPageTexts, CommandTooltipsNameTheirLabelThenTheirPurpose) {
  EXPECT_EQ(CommandTooltip(TClientCommand::ReadCoils),
            "Asynchronously initiates a transaction based on Modbus command \"Read Coils (code $01)\".\r\n"
            "This command is used to read the status of a contiguous block of coils in a remote server.");
  // A longer purpose is broken into several lines with CR LF, and the tooltip ends without a line
  // break.
  EXPECT_EQ(CommandTooltip(TClientCommand::MaskWriteSingleRegister),
            "Asynchronously initiates a transaction based on Modbus command \"Mask Write Register (code $16)\".\r\n"
            "This command is used to modify the contents of a specified holding register in a remote server using\r\n"
            "a combination of an AND mask, an OR mask, and the register's current contents.");
}

}  // namespace
