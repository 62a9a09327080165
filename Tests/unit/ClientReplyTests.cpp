// Reply processing: decoding and checks per command, outcomes, event order, consecutive
// timeouts, custom and promiscuous transactions, exception texts, and malformed replies.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "VantrelMessages.h"

using namespace ClientTest;

namespace {

using Lines = std::vector<std::string>;

// Opens in the fixture's default mode, RTU, for tests whose subject does not depend on the
// framing.
struct ClientReplies : ClientFixture {
  ClientReplies() { Open(); }
};

// Runs each of its tests once per transmission mode. Test data stays binary in both, because
// Answer adds the matching error check and line form.
struct ClientReplyModes : ClientFixture, ::testing::WithParamInterface<TTransmissionMode> {
  ClientReplyModes() { Open(GetParam()); }
};

// The last argument names the instances RTU and ASCII in test reports, in place of plain indexes.
INSTANTIATE_TEST_SUITE_P(Client, ClientReplyModes,
                         ::testing::Values(TTransmissionMode::tmRTU, TTransmissionMode::tmASCII),
                         [](const auto& Info) { return Info.param == TTransmissionMode::tmRTU ? "RTU" : "ASCII"; });

}  // namespace

// Outcomes of one request: a well-formed reply, the byte count variants, a reply that carries
// fewer bytes than it announces, one with bytes past the announced data, and foreign answers.
TEST_P(ClientReplyModes, HoldingRegisterReplyOutcomes) {
  struct Case {
    const char* Name;
    Bytes Reply;
    TServerReply Expected;
    // Only the value part of the event line; the request is the same in every row.
    const char* Values;
  };
  // Two registers need a byte count of 4. A count of 5 is accepted too and its last byte ignored,
  // while 3 and 6 are refused. The "long" row carries as many data bytes as "byte count 6" but
  // announces 4, so it passes: the announced count decides, and extra bytes do not matter. A wrong
  // function or count from the right server is unmatched, a wrong server is unexpected, and
  // address and function alone are an invalid frame. Outside a normal reply the values are zeros
  // in the requested number.
  const Case Cases[] = {
      {"normal", {0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}, TServerReply::srNormalReply, "[1234 5678]"},
      {"byte count 2n+1", {0x01, 0x03, 0x05, 0x12, 0x34, 0x56, 0x78, 0x9A}, TServerReply::srNormalReply, "[1234 5678]"},
      {"long", {0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, TServerReply::srNormalReply, "[1234 5678]"},
      {"byte count 3", {0x01, 0x03, 0x03, 0x12, 0x34, 0x56}, TServerReply::srUnmatchedReply, "[0000 0000]"},
      {"byte count 6",
       {0x01, 0x03, 0x06, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
       TServerReply::srUnmatchedReply,
       "[0000 0000]"},
      {"short by one", {0x01, 0x03, 0x04, 0x12, 0x34, 0x56}, TServerReply::srUnmatchedReply, "[0000 0000]"},
      {"short by two", {0x01, 0x03, 0x04, 0x12, 0x34}, TServerReply::srUnmatchedReply, "[0000 0000]"},
      {"other function", {0x01, 0x04, 0x04, 0x12, 0x34, 0x56, 0x78}, TServerReply::srUnmatchedReply, "[0000 0000]"},
      {"exception", {0x01, 0x83, 0x02}, TServerReply::srExceptionReply, "[0000 0000]"},
      {"other server", {0x02, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}, TServerReply::srUnexpectedReply, "[0000 0000]"},
      {"truncated", {0x01, 0x03}, TServerReply::srInvalidFrame, "[0000 0000]"},
      {"nothing", {}, TServerReply::srNone, "[0000 0000]"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const Lines Got = Exchange([&] { Client.ReadHoldingRegisters(16, 2); }, C.Reply);
    EXPECT_EQ(Got, (Lines{std::string("HoldingRegistersRead 16 2 ") + C.Values, "TransactionProcessed 3"}));
    EXPECT_EQ(LastInfo.Reply, C.Expected);
    // The events have to show the final outcome. A reply that fails the checks in DoneTransaction
    // must be marked unmatched before the first event fires, not after it.
    for (const auto& E : Events) EXPECT_EQ(E.Info.Reply, C.Expected);
  }
}

TEST_F(ClientReplies, ExceptionReplyCarriesItsCode) {
  // An exception reply repeats the function with the top bit set, 0x03 | 0x80 = 0x83, and then
  // gives the code, here 2.
  Exchange([&] { Client.ReadHoldingRegisters(0, 2); }, {0x01, 0x83, 0x02});
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Info.Reply, TServerReply::srExceptionReply);
  EXPECT_EQ(Events[0].Info.Exception, TServerException::seIllegalDataAddress);
  EXPECT_EQ(Events[0].Info.ExceptionCode, 2);
  EXPECT_EQ(Client.ExceptionCodeToStr(Events[0].Info.ExceptionCode), "Illegal data address");
}

// Each command: the event of a normal reply, of a reply its checks reject, and of no reply.
// Write events always carry what was requested.
TEST_F(ClientReplies, EveryCommandDecodesAndChecksItsReply) {
  // Nine coils, so the request needs a second byte for just one bit.
  const std::array<bool, 9> Coils = {true, false, true, true, false, false, false, false, true};
  const std::array<Word, 2> Regs = {0x000A, 0x0102};
  const std::array<Word, 1> ToWrite = {0x00FF};
  const std::array<Byte, 1> Custom = {0x01};
  struct Case {
    const char* Name;
    std::function<void()> Send;
    Bytes Good;
    std::string GoodEvent;
    // Comes from the right server and differs in a detail such as the function, the byte count or
    // an echoed value, so it must end as unmatched rather than unexpected.
    Bytes Bad;
    std::string BadEvent;
    // Equals BadEvent in each row: a rejected reply is reported just as silence is, so a handler
    // has to look at Info.Reply before it uses the values.
    std::string NoReplyEvent;
  };
  // Bits are taken lowest first: CD 01 for ten coils gives 10110011 and then 10, and AC 01 for
  // nine inputs gives 00110101 and then 1. Register and diagnostic words come high byte first, so
  // 01 2C is 300. The two restart actions share sub-function 1 and differ only in the data word,
  // FF00 or 0000, so the good reply of one is the bad reply of the other.
  const Case Cases[] = {
      {"ReadCoils",
       [&] { Client.ReadCoils(0, 10); },
       {0x01, 0x01, 0x02, 0xCD, 0x01},
       "CoilsRead 0 10 1011001110",
       {0x01, 0x01, 0x01, 0xCD},
       "CoilsRead 0 10 0000000000",
       "CoilsRead 0 10 0000000000"},
      {"ReadDiscreteInputs",
       [&] { Client.ReadDiscreteInputs(3, 9); },
       {0x01, 0x02, 0x02, 0xAC, 0x01},
       "DiscreteInputsRead 3 9 001101011",
       {0x01, 0x02, 0x03, 0xAC, 0x01, 0x00},
       "DiscreteInputsRead 3 9 000000000",
       "DiscreteInputsRead 3 9 000000000"},
      {"ReadInputRegisters",
       [&] { Client.ReadInputRegisters(8, 1); },
       {0x01, 0x04, 0x02, 0x00, 0x0A},
       "InputRegistersRead 8 1 [000A]",
       {0x01, 0x04, 0x01, 0x0A},
       "InputRegistersRead 8 1 [0000]",
       "InputRegistersRead 8 1 [0000]"},
      {"WriteSingleCoil",
       [&] { Client.WriteSingleCoil(5, true); },
       {0x01, 0x05, 0x00, 0x05, 0xFF, 0x00},
       "SingleCoilWrite 5 1",
       {0x01, 0x05, 0x00, 0x05, 0x00, 0x00},
       "SingleCoilWrite 5 1",
       "SingleCoilWrite 5 1"},
      {"WriteSingleRegister",
       [&] { Client.WriteSingleRegister(1, 3); },
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03},
       "SingleRegisterWrite 1 0003",
       {0x01, 0x06, 0x00, 0x02, 0x00, 0x03},
       "SingleRegisterWrite 1 0003",
       "SingleRegisterWrite 1 0003"},
      {"ReadExceptionStatus",
       [&] { Client.ReadExceptionStatus(); },
       {0x01, 0x07, 0x6D},
       "ExceptionStatusRead 10110110",
       {0x01, 0x08, 0x6D},
       "ExceptionStatusRead 00000000",
       "ExceptionStatusRead 00000000"},
      {"Diagnostics query data",
       [&] { Client.Diagnostics(TDiagnosticAction::daReturnQueryData); },
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
       "Diagnostics 0 0",
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x38},
       "Diagnostics 0 0",
       "Diagnostics 0 0"},
      {"Diagnostics counter",
       [&] { Client.Diagnostics(TDiagnosticAction::daReturnBusMessageCount); },
       {0x01, 0x08, 0x00, 0x0B, 0x01, 0x2C},
       "Diagnostics 6 300",
       {0x01, 0x08, 0x00, 0x0C, 0x01, 0x2C},
       "Diagnostics 6 0",
       "Diagnostics 6 0"},
      {"Diagnostics restart and clear",
       [&] { Client.Diagnostics(TDiagnosticAction::daRestartCommsOptionAndClearEventLog); },
       {0x01, 0x08, 0x00, 0x01, 0xFF, 0x00},
       "Diagnostics 2 0",
       {0x01, 0x08, 0x00, 0x01, 0x00, 0x00},
       "Diagnostics 2 0",
       "Diagnostics 2 0"},
      {"Diagnostics restart",
       [&] { Client.Diagnostics(TDiagnosticAction::daRestartCommsOption); },
       {0x01, 0x08, 0x00, 0x01, 0x00, 0x00},
       "Diagnostics 1 0",
       {0x01, 0x08, 0x00, 0x01, 0xFF, 0x00},
       "Diagnostics 1 0",
       "Diagnostics 1 0"},
      {"WriteMultipleCoils",
       [&] { Client.WriteMultipleCoils(10, Coils); },
       {0x01, 0x0F, 0x00, 0x0A, 0x00, 0x09},
       "MultipleCoilsWrite 10 9 101100001",
       {0x01, 0x0F, 0x00, 0x0A, 0x00, 0x08},
       "MultipleCoilsWrite 10 9 101100001",
       "MultipleCoilsWrite 10 9 101100001"},
      {"WriteMultipleRegisters",
       [&] { Client.WriteMultipleRegisters(1, Regs); },
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02},
       "MultipleRegistersWrite 1 2 [000A 0102]",
       {0x01, 0x10, 0x00, 0x02, 0x00, 0x02},
       "MultipleRegistersWrite 1 2 [000A 0102]",
       "MultipleRegistersWrite 1 2 [000A 0102]"},
      {"ReportServerID",
       [&] { Client.ReportServerID(); },
       {0x01, 0x11, 0x03, 0x0A, 0xFF, 0x42},
       "ServerIdentificationReport 3 0AFF42",
       {0x01, 0x11, 0x05, 0x0A, 0xFF, 0x42},
       "ServerIdentificationReport 0 ",
       "ServerIdentificationReport 0 "},
      {"MaskWriteSingleRegister",
       [&] { Client.MaskWriteSingleRegister(4, 0x00F2, 0x0025); },
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       "SingleRegisterMaskWrite 4 00F2 0025",
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x24},
       "SingleRegisterMaskWrite 4 00F2 0025",
       "SingleRegisterMaskWrite 4 00F2 0025"},
      {"ReadWriteMultipleRegisters",
       [&] { Client.ReadWriteMultipleRegisters(3, 2, 14, ToWrite); },
       {0x01, 0x17, 0x04, 0x12, 0x34, 0x56, 0x78},
       "MultipleRegistersReadWrite 3 2 [1234 5678] 14 1 [00FF]",
       {0x01, 0x17, 0x02, 0x12, 0x34},
       "MultipleRegistersReadWrite 3 2 [0000 0000] 14 1 [00FF]",
       "MultipleRegistersReadWrite 3 2 [0000 0000] 14 1 [00FF]"},
      {"InitCustomTransaction",
       [&] { Client.InitCustomTransaction(0x41, Custom, false); },
       {0x01, 0x41, 0x99},
       "CustomTransactionComplete 65",
       {0x01, 0x42, 0x99},
       "CustomTransactionComplete 65",
       "CustomTransactionComplete 65"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Client.Queued.clear();
    C.Send();
    ASSERT_EQ(Client.Queued.size(), 1u);
    // This first send only serves to read the function code, which follows the address in the
    // query. It goes into the expected closing line, and the captured query is then thrown away.
    const Byte Command = Client.Queued[0]->QueryBuffer().StartPtr()[1];
    const std::string Processed =
        "TransactionProcessed " + std::to_string(Command) + (Command == 0x41 ? " custom" : "");
    Client.Queued.clear();

    // Each Exchange sends anew and gets a fresh transaction, so the bad and the silent round
    // cannot profit from bytes of the good reply.
    EXPECT_EQ(Exchange(C.Send, C.Good), (Lines{C.GoodEvent, Processed}));
    EXPECT_EQ(LastInfo.Reply, TServerReply::srNormalReply);
    EXPECT_EQ(Exchange(C.Send, C.Bad), (Lines{C.BadEvent, Processed}));
    EXPECT_EQ(LastInfo.Reply, TServerReply::srUnmatchedReply);
    EXPECT_EQ(Exchange(C.Send, {}), (Lines{C.NoReplyEvent, Processed}));
    EXPECT_EQ(LastInfo.Reply, TServerReply::srNone);
  }
}

// A buffer once held a longer frame: a later, shorter reply in it must not be completed from
// the old bytes.
TEST_P(ClientReplyModes, ShortReplyNeverExposesAnEarlierFrame) {
  Client.ReadHoldingRegisters(0, 2);
  auto T = Take();
  Answer(*T, {0x01, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  // Announces four data bytes but brings one. In RTU the fourth would be read at offset 6, behind
  // the two check bytes, where the first answer left DD. The buffer's gets allow reads beyond
  // Size, so the client itself has to compare the announced count with the frame's length.
  Answer(*T, {0x01, 0x03, 0x04, 0x12});
  // Address, function and error check are right, so the reply still counts as normal at this
  // stage. Only DoneTransaction looks at the contents and turns it into unmatched.
  ASSERT_EQ(T->Info.Reply, TServerReply::srNormalReply);
  Client.DoneTransaction(*T);
  ASSERT_FALSE(Events.empty());
  EXPECT_EQ(Events[0].Text, "HoldingRegistersRead 0 2 [0000 0000]");
  EXPECT_EQ(T->Info.Reply, TServerReply::srUnmatchedReply);

  Events.clear();
  Client.WriteSingleRegister(0xAABB, 0xCCDD);
  T = Take();
  // The full echo is 01 06 AA BB CC DD. This answer holds it, but the next one stops after CC, so
  // the low byte of the value is absent and the echo check must fail.
  Answer(*T, {0x01, 0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  Answer(*T, {0x01, 0x06, 0xAA, 0xBB, 0xCC});
  Client.DoneTransaction(*T);
  EXPECT_EQ(T->Info.Reply, TServerReply::srUnmatchedReply);
}

TEST_F(ClientReplies, ExceptionCodeTexts) {
  // Codes 1 to 8 have texts of their own; 0 and the codes tried above 8 share the fallback.
  const std::pair<int, const char*> Texts[] = {
      {0, "Unknown exception code"},
      {1, "Illegal command"},
      {2, "Illegal data address"},
      {3, "Illegal data value"},
      {4, "Server failure"},
      {5, "Acknowledge"},
      {6, "Server is busy"},
      {7, "Negative acknowledge"},
      {8, "Memory parity error"},
      {9, "Unknown exception code"},
      {0x0B, "Unknown exception code"},
      {255, "Unknown exception code"},
  };
  for (const auto& [Code, Text] : Texts) EXPECT_EQ(Client.ExceptionCodeToStr(static_cast<Byte>(Code)), Text) << Code;

  std::vector<int> Asked;
  // Description arrives already holding the built-in text. A handler may wrap it, as for code 2,
  // or leave it alone to keep it, as for code 3.
  Client.SetOnTranslateExceptionCode([&](TModbusClient* Sender, Byte Code, std::string& Description) {
    EXPECT_EQ(Sender, &Client);
    Asked.push_back(Code);
    if (Code == 2) Description = "Adresse invalide (" + Description + ")";
  });
  EXPECT_EQ(Client.ExceptionCodeToStr(2), "Adresse invalide (Illegal data address)");
  EXPECT_EQ(Client.ExceptionCodeToStr(3), "Illegal data value");
  // The handler is asked on each call, also when it changes nothing.
  EXPECT_EQ(Asked, (std::vector<int>{2, 3}));
}

// Each step answers one ReadExceptionStatus: n none, i invalid frame, u unexpected reply (the
// unanswered ones), m unmatched, e exception, o normal. F marks a step that fires the limit.
TEST_F(ClientReplies, ConsecutiveTimeoutCounting) {
  struct Case {
    // The count may reach this value and fires only when it goes above it. Zero thus fires on the
    // first unanswered transaction, and a negative value turns the counting off.
    int Max;
    // One unanswered transaction adds this number to the count, not just one.
    Cardinal Retries;
    std::string Steps;
    // Runs in step with Steps, one character for each.
    std::string Fires;
    // The count after each step; a step that fires leaves 0.
    std::vector<Cardinal> Counts;
  };
  // With limit 2, "nnn" counts 1, 2 and then 3, which is above 2, so the third step fires and
  // clears. In "nnenn" the exception proves the server alive and restarts the count, so it ends at
  // 2 without firing. An unmatched reply restarts it as well. With limit 5 and three retries, the
  // first step gives 3 and the second 6, which fires.
  const Case Cases[] = {
      {2, 1, "nnn", "..F", {1, 2, 0}},
      {2, 1, "nnenn", ".....", {1, 2, 0, 1, 2}},
      {2, 1, "niuni", "..F..", {1, 2, 0, 1, 2}},
      {2, 1, "nmnon", ".....", {1, 0, 1, 0, 1}},
      {0, 1, "nn", "FF", {0, 0}},
      {5, 1, "nnnnnn", ".....F", {1, 2, 3, 4, 5, 0}},
      {5, 3, "nn", ".F", {3, 0}},
      {-1, 4, "nnnnn", ".....", {0, 0, 0, 0, 0}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE("max " + std::to_string(C.Max) + " steps " + C.Steps);
    Client.SetMaxConsecutiveTimeouts(C.Max);
    // Needed besides the line above: setting a limit equal to the current one keeps the count. The
    // second row ends at 2, and the third, with the same limit, would otherwise start from there.
    Client.ClearConsecutiveTimeoutCounter();
    std::string Fired;
    for (std::size_t I = 0; I < C.Steps.size(); ++I) {
      Client.ReadExceptionStatus();
      auto T = Take();
      const char Step = C.Steps[I];
      // The outcome is written straight into Info, with no frame in the reply buffer, because the
      // counting goes by the outcome and Retries.
      T->Info.Reply = Step == 'n'   ? TServerReply::srNone
                      : Step == 'i' ? TServerReply::srInvalidFrame
                      : Step == 'u' ? TServerReply::srUnexpectedReply
                      : Step == 'm' ? TServerReply::srUnmatchedReply
                      : Step == 'e' ? TServerReply::srExceptionReply
                                    : TServerReply::srNormalReply;
      T->Info.Retries = C.Retries;
      Events.clear();
      Client.DoneTransaction(*T);
      // The limit event comes last when it fires, so a look at the back is enough. It adds to the
      // command event and the processed event, making three.
      const bool Exceeded = !Events.empty() && Events.back().Text == "ConsecutiveTimeoutLimitExceed";
      Fired += Exceeded ? 'F' : '.';
      EXPECT_EQ(Events.size(), Exceeded ? 3u : 2u);
      EXPECT_EQ(Client.ConsecutiveTimeoutCount(), C.Counts[I]) << "step " << I;
    }
    EXPECT_EQ(Fired, C.Fires);
  }
}

TEST_F(ClientReplies, LimitFiresAfterTransactionProcessedWithTheCountCleared) {
  Client.SetMaxConsecutiveTimeouts(0);
  // A value the count cannot have at that moment, so a handler that never ran would show up.
  Cardinal CountInHandler = 99;
  // Replaces the handler set by RecordEvents, so it has to write the log line itself to keep the
  // order visible.
  Client.SetOnConsecutiveTimeoutLimitExceed([&](TModbusClient* Sender) {
    EXPECT_EQ(Sender, &Client);
    CountInHandler = Client.ConsecutiveTimeoutCount();
    Events.push_back({"ConsecutiveTimeoutLimitExceed", {}});
  });
  EXPECT_EQ(Exchange([&] { Client.ReadCoils(0, 2); }, {}),
            (Lines{"CoilsRead 0 2 00", "TransactionProcessed 1", "ConsecutiveTimeoutLimitExceed"}));
  EXPECT_EQ(CountInHandler, 0u);

  // A changed limit and ClearConsecutiveTimeoutCounter both restart the count.
  Client.SetMaxConsecutiveTimeouts(10);
  // Limit 10 is far off, so one unanswered read leaves the count at 1 and makes a restart visible.
  Exchange([&] { Client.ReadCoils(0, 2); }, {});
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 1u);
  // The same limit again is no change and must keep the count; only the step to 11 clears it.
  Client.SetMaxConsecutiveTimeouts(10);
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 1u);
  Client.SetMaxConsecutiveTimeouts(11);
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 0u);
  Exchange([&] { Client.ReadCoils(0, 2); }, {});
  Client.ClearConsecutiveTimeoutCounter();
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 0u);
}

TEST_F(ClientReplies, PromiscuousCustomReportsTheReplyingServer) {
  Client.SetServerAddress(0);
  std::vector<Bytes> ReplySeen;
  // Copies the reply while the handler runs, since the test checks the bytes that a custom handler
  // gets to see.
  Client.SetOnCustomTransactionComplete([&](TModbusClient*, TModbusTransaction& T, Byte Command) {
    Events.push_back({"Custom " + std::to_string(Command), T.Info});
    ReplySeen.push_back(Contents(T.ReplyBuffer()));
  });
  // The first byte is the replying server and the second the function. Both are 17 here, so the
  // "17" in the event texts below is the command, not the address.
  const Bytes Reply = {17, 0x11, 0x01, 0xAA};
  struct Case {
    bool Promiscuous;
    Bytes Reply;
    TServerReply Expected;
    // The replying server when the request was promiscuous and something came back, otherwise the
    // client's own address, 0.
    Byte Address;
  };
  // A promiscuous request takes an answer from any server but still checks the function: 0x91 is
  // 0x11 with the exception bit, while 0x12 is unmatched and yet reported under address 17. The
  // same good reply to an ordinary request is unexpected, because 17 is not the address asked.
  const Case Cases[] = {
      {true, Reply, TServerReply::srNormalReply, 17},
      {true, {17, 0x91, 0x04}, TServerReply::srExceptionReply, 17},
      {true, {17, 0x12, 0x00}, TServerReply::srUnmatchedReply, 17},
      {true, {}, TServerReply::srNone, 0},
      {false, Reply, TServerReply::srUnexpectedReply, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Promiscuous) + " " + std::to_string(static_cast<int>(C.Expected)));
    ReplySeen.clear();
    Client.InitCustomTransaction(0x11, {}, C.Promiscuous);
    auto T = Take();
    Answer(*T, C.Reply);
    Events.clear();
    Client.DoneTransaction(*T);
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[0].Text, "Custom 17");
    EXPECT_EQ(Events[1].Text, "TransactionProcessed 17 custom");
    for (const auto& E : Events) {
      EXPECT_EQ(E.Info.Reply, C.Expected);
      EXPECT_EQ(E.Info.Address, C.Address);
    }
    ASSERT_EQ(ReplySeen.size(), 1u);
    if (C.Expected == TServerReply::srNormalReply) {
      // The handler gets the binary frame complete with its error check, not just the data.
      EXPECT_EQ(ReplySeen[0], Frame(Reply));
    }
  }
}

// An error raised by a handler leaves DoneTransaction at once, also one of the suite's own
// kind, which must not pass for a rejected reply.
TEST_F(ClientReplies, HandlerErrorsEndProcessing) {
  // A limit above zero keeps the counting switched on, so the zero checked at the end means
  // something.
  Client.SetMaxConsecutiveTimeouts(10);
  Client.SetOnCoilsRead([](TModbusClient*, const TTransactionInfo&, Word, Word, const TBitValues&) {
    throw EVantrelError("from handler");
  });
  Client.ReadCoils(0, 2);
  auto T = Take();
  // Two coils in one byte, a reply that passes the checks, so that processing does reach the
  // handler.
  Answer(*T, {0x01, 0x01, 0x01, 0x03});
  Events.clear();
  try {
    Client.DoneTransaction(*T);
    ADD_FAILURE() << "no error";
  } catch (const EVantrelError& E) {
    EXPECT_STREQ(E.what(), "from handler");
  }
  // The coil handler threw before it logged anything, and the processed event did not follow. The
  // reply also stays normal, which shows that the handler's error was not caught as a failed
  // check.
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(T->Info.Reply, TServerReply::srNormalReply);

  Client.SetOnTransactionProcessed(
      [](TModbusClient*, const TTransactionInfo&, Byte, bool) { throw std::runtime_error("processed"); });
  Client.ReadHoldingRegisters(0, 1);
  T = Take();
  // Silence would normally add one to the count.
  Answer(*T, {});
  EXPECT_THROW(Client.DoneTransaction(*T), std::runtime_error);
  // The command event had already fired when the processed handler threw. The count is still 0, so
  // the timeouts are counted only after the processed event.
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].Text, "HoldingRegistersRead 0 1 [0000]");
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 0u);
}

TEST_F(ClientReplies, InactiveConnectionProcessesNothing) {
  Client.ReadCoils(0, 1);
  auto T = Take();
  Answer(*T, {0x01, 0x01, 0x01, 0x01});
  // Closed after the reply was classified, so the only thing wrong is the connection's state.
  // DoneTransaction has to notice it before it fires any event.
  Connection.Close();
  Events.clear();
  try {
    Client.DoneTransaction(*T);
    ADD_FAILURE() << "no error";
  } catch (const EVantrelError& E) {
    EXPECT_STREQ(E.what(), Messages::SNoActiveConnection);
  }
  EXPECT_TRUE(Events.empty());
}

// A derived client reacts through the Do operations without assigning events.
TEST_F(ClientReplies, DerivedClientOverridesTheFiringOperations) {
  // The two overrides differ on purpose: the first does not call the base operation, so its
  // assigned event stays silent, while the second does, so its event still fires.
  struct Derived : CapturingClient {
    std::vector<std::string> Seen;
    void DoHoldingRegistersRead(const TTransactionInfo&, Word StartReg, Word, const TRegValues& Values) override {
      Seen.push_back("read " + std::to_string(StartReg) + " " + WordsText(Values));
    }
    void DoTransactionProcessed(const TTransactionInfo& Info, Byte Command, bool Custom) override {
      Seen.push_back("processed " + std::to_string(Command));
      TModbusClient::DoTransactionProcessed(Info, Command, Custom);
    }
  } Client2;
  Client2.SetConnection(&Connection);
  // Logs into the same Events as the fixture's client, which sends nothing in this test.
  RecordEvents(Client2, Events);
  Client2.ReadHoldingRegisters(7, 1);
  // Take looks only at the fixture's own client, so the query is fetched from Client2 directly.
  auto T = std::move(Client2.Queued.back());
  Answer(*T, {0x01, 0x03, 0x02, 0xBE, 0xEF});
  Events.clear();
  Client2.DoneTransaction(*T);
  EXPECT_EQ(Client2.Seen, (std::vector<std::string>{"read 7 [BEEF]", "processed 3"}));
  // Only the event passed on to the base class arrived; the register event was replaced by the
  // override.
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].Text, "TransactionProcessed 3");
}

// Random replies that pass the engine's checks (right address and function, valid error check)
// for every command: each is processed to exactly one command event and one processed event,
// with sequences of the requested length, never reading outside the frame (the sanitizers
// watch) and never hanging. One transaction is reused, so its buffer holds older frames.
TEST_P(ClientReplyModes, RandomRepliesToEveryCommandAreHandledSafely) {
  TModbusFileRecordList Records;
  Records.Add(1, 2, 2);
  Records.Add(3, 0, 1);
  const std::array<bool, 9> Coils = {true, false, true, true, false, false, false, false, true};
  const std::array<Word, 2> Regs = {1, 2};
  const std::array<Byte, 2> Custom = {1, 2};
  const std::function<void()> Requests[] = {
      [&] { Client.ReadCoils(0, 10); },
      [&] { Client.ReadDiscreteInputs(3, 17); },
      [&] { Client.ReadHoldingRegisters(0, 2); },
      [&] { Client.ReadInputRegisters(0, 3); },
      [&] { Client.WriteSingleCoil(5, true); },
      [&] { Client.WriteSingleRegister(1, 0x1234); },
      [&] { Client.ReadExceptionStatus(); },
      [&] { Client.Diagnostics(TDiagnosticAction::daReturnBusMessageCount); },
      [&] { Client.Diagnostics(TDiagnosticAction::daReturnQueryData); },
      [&] { Client.WriteMultipleCoils(10, Coils); },
      [&] { Client.WriteMultipleRegisters(0, Regs); },
      [&] { Client.ReportServerID(); },
      [&] { Client.ReadFileRecord(Records); },
      [&] { Client.WriteFileRecord(Records); },
      [&] { Client.MaskWriteSingleRegister(4, 0xF2, 0x25); },
      [&] { Client.ReadWriteMultipleRegisters(0, 2, 5, Regs); },
      [&] { Client.InitCustomTransaction(0x41, Custom, true); },
  };
  // A fixed seed makes a failing round repeatable with the same standard library. The
  // distribution's algorithm is left open by the standard, so another library may draw other
  // numbers.
  std::mt19937 Random(20240611);
  const auto Pick = [&](int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(Random); };
  // Indexed by the numeric value of TServerReply, so each enumerator must stay below six.
  std::array<int, 6> Outcomes{};
  for (const auto& Send : Requests) {
    Send();
    auto T = Take();
    ASSERT_TRUE(T);
    const Byte Command = T->QueryBuffer().StartPtr()[1];
    // A round without an answer provides the reference text for this command, against which the
    // rejected and decoded replies are measured.
    Answer(*T, {});
    Events.clear();
    Client.DoneTransaction(*T);
    ASSERT_EQ(Events.size(), 2u);
    const std::string NoReply = Events[0].Text;
    for (int Round = 0; Round < 400; ++Round) {
      SCOPED_TRACE("command " + std::to_string(Command) + " round " + std::to_string(Round));
      // Mostly short frames whose byte count is near their length, now and then long ones.
      const int Length = Round % 50 == 0 ? Pick(0, 240) : Pick(0, 14);
      // About one reply in ten carries the exception bit, so that path is reached for the commands
      // as well.
      Bytes Data = {0x01, static_cast<Byte>(Pick(0, 9) == 0 ? Command | 0x80 : Command)};
      for (int I = 0; I < Length; ++I) Data.push_back(static_cast<Byte>(Pick(0, 255)));
      // In about half of the non-empty replies the byte after the function becomes a count near
      // the truth. Length 5 leaves 4 bytes behind it, so 3, 4 or 5 is written. Fully random counts
      // would seldom pass the checks or miss them by one. Length 1 can give -1, which the cast
      // turns into 0xFF, a count far beyond the frame.
      if (Length > 0 && Pick(0, 1) == 0) Data[2] = static_cast<Byte>(Length - 1 + Pick(-1, 1));
      Answer(*T, Data, static_cast<Cardinal>(Pick(1, 3)));
      Events.clear();
      Client.DoneTransaction(*T);
      ++Outcomes[static_cast<std::size_t>(T->Info.Reply)];
      // Stops the test here, because the lines below index both events.
      ASSERT_EQ(Events.size(), 2u);
      EXPECT_EQ(Events[1].Text.rfind("TransactionProcessed", 0), 0u);
      // A rejected reply shows nothing of itself (multi-record reads keep what came before the
      // failed check); a decoded one has the requested number of values.
      if (T->Info.Reply != TServerReply::srNormalReply && Command != 0x14) {
        // Compares the whole text, so a single value taken from the rejected frame would be seen.
        EXPECT_EQ(Events[0].Text, NoReply);
      } else if (Command != 0x08 && Command != 0x11) {
        // Values are printed in fixed width, so an equal length means an equal number of them.
        // Commands 0x08 and 0x11 are left out because a decimal result and a server's own data
        // vary in length. A rejected 0x14 reply comes here too, so its values may differ but not
        // their number.
        EXPECT_EQ(Events[0].Text.size(), NoReply.size());
      }
    }
  }
  // The loop reached both the decoded and the rejected paths.
  EXPECT_GT(Outcomes[static_cast<std::size_t>(TServerReply::srNormalReply)], 0);
  // Without these totals the loop could pass while every reply ended on one path.
  EXPECT_GT(Outcomes[static_cast<std::size_t>(TServerReply::srUnmatchedReply)], 0);
  EXPECT_GT(Outcomes[static_cast<std::size_t>(TServerReply::srExceptionReply)], 0);
}
