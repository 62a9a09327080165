// A client on a client-mode connection against the far end of the virtual null-modem, in RTU and
// ASCII: every command's query crosses the line, and the reply comes back as its event.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "support/Pump.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"
#include "unit/ClientFixture.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using ClientTest::EventRecord;
using ClientTest::RecordEvents;
using VantrelTest::PumpUntil;

namespace {

using Bytes = std::vector<Byte>;
using Lines = std::vector<std::string>;
constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;

// The test plays the server by hand: it reads each query at the far end of Line and writes the
// reply there, while the connection's worker waits at the near end. Events holds what the client
// reported, in order of arrival.
class ClientEndToEnd : public ::testing::TestWithParam<TTransmissionMode> {
 protected:
  // Everything is set before Open, so the worker starts with the right mode and the recorder is in
  // place for the first event. One attempt per request keeps an unanswered query from being
  // repeated unless a test raises the limit.
  void SetUp() override {
    Mode = GetParam();
    Conn.SetPort(Line.NearPath());
    Conn.SetTransmissionMode(Mode);
    Conn.SetReceiveTimeout(300);
    Conn.SetMaxRetries(1);
    Client.SetConnection(&Conn);
    RecordEvents(Client, Events);
    Conn.Open();
  }

  // Closing here ends the worker while Events, Client and Line still exist; they are destroyed
  // only afterwards.
  void TearDown() override { Conn.Close(); }

  // Data closed by its error check, as it crosses the line.
  Bytes LineForm(Bytes Data) const {
    // The error check comes first because it covers the plain bytes; only then is the whole put
    // into the form of the mode, which for ASCII means hex digits between a colon and CR LF.
    return VantrelTest::LineForm(Mode, VantrelTest::WithErrorCheck(Mode, std::move(Data)));
  }

  // Three seconds leaves ample room for a repeated query, which goes out only after the 300 ms
  // receive timeout. The tests take an empty result as no query.
  Bytes FarQuery() { return Line.FarReadFrame(3s); }

  // Waits until the transaction has been processed; returns the event lines.
  Lines Outcome() {
    // Events are delivered through the main thread's queue, so the wait has to pump it. The match
    // is on the beginning of the text, since a function code and sometimes "custom" follow the
    // name.
    const bool Done = PumpUntil(
        [&] {
          for (const auto& E : Events)
            if (E.Text.rfind("TransactionProcessed", 0) == 0) return true;
          return false;
        },
        5s);
    EXPECT_TRUE(Done);
    Lines Out;
    for (const auto& E : Events) Out.push_back(E.Text);
    return Out;
  }

  // For an ordinary request the last event is TransactionProcessed, so this is its info; a default
  // one is returned when nothing was recorded.
  TTransactionInfo Info() const { return Events.empty() ? TTransactionInfo{} : Events.back().Info; }

  TTransmissionMode Mode = RTU;
  TVirtualNullModem Line;
  TModbusConnection Conn;
  TModbusClient Client;
  std::vector<EventRecord> Events;
};

// Each TEST_P runs once per mode, and the lambda makes the mode part of the test's name.
INSTANTIATE_TEST_SUITE_P(Client, ClientEndToEnd, ::testing::Values(RTU, TTransmissionMode::tmASCII),
                         [](const auto& Info) { return Info.param == RTU ? "RTU" : "ASCII"; });

}  // namespace

TEST_P(ClientEndToEnd, EveryCommandCrossesTheLineAndComesBackAsItsEvent) {
  // Coils are packed from the lowest bit up: the first eight give 0x0D and the ninth gives 0x01,
  // the two data bytes of the WriteMultipleCoils query below.
  const std::array<bool, 9> Coils = {true, false, true, true, false, false, false, false, true};
  const std::array<Word, 2> Regs = {0x000A, 0x0102};
  const std::array<Word, 1> ToWrite = {0x00FF};
  const std::array<Byte, 1> Custom = {0x01};
  TModbusFileRecordList ReadList;
  ReadList.Add(4, 1, 2);
  TModbusFileRecordList WriteList;
  const std::array<Word, 2> FileValues = {0x06AF, 0x04BE};
  WriteList.Add(4, 7, FileValues);
  // Named because the query is also the reply. Its length byte 0x0B counts the 11 bytes after it:
  // one type byte, three words for file 4, record 7 and length 2, then two data words.
  const Bytes WriteFileQuery = {0x01, 0x15, 0x0B, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x06, 0xAF, 0x04, 0xBE};
  struct Case {
    // Wrapped in a function so that the request is made only when the loop reaches its case; the
    // result is the transaction's ID.
    std::function<Cardinal()> Send;
    Bytes Query;
    Bytes Reply;  // empty: echo the query
    std::string Event;
  };
  // Query and Reply leave out the error check, which LineForm adds for the mode. Bits in the event
  // texts read from the lowest up: reply bytes CD 01 for ten coils give 11001101 reversed,
  // 10110011, and then 10.
  const Case Cases[] = {
      {[&] { return Client.ReadCoils(0, 10); },
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x0A},
       {0x01, 0x01, 0x02, 0xCD, 0x01},
       "CoilsRead 0 10 1011001110"},
      {[&] { return Client.ReadDiscreteInputs(3, 9); },
       {0x01, 0x02, 0x00, 0x03, 0x00, 0x09},
       {0x01, 0x02, 0x02, 0xAC, 0x01},
       "DiscreteInputsRead 3 9 001101011"},
      {[&] { return Client.ReadHoldingRegisters(16, 2); },
       {0x01, 0x03, 0x00, 0x10, 0x00, 0x02},
       {0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78},
       "HoldingRegistersRead 16 2 [1234 5678]"},
      {[&] { return Client.ReadInputRegisters(8, 1); },
       {0x01, 0x04, 0x00, 0x08, 0x00, 0x01},
       {0x01, 0x04, 0x02, 0x00, 0x0A},
       "InputRegistersRead 8 1 [000A]"},
      {[&] { return Client.WriteSingleCoil(5, true); },
       {0x01, 0x05, 0x00, 0x05, 0xFF, 0x00},
       {},
       "SingleCoilWrite 5 1"},
      {[&] { return Client.WriteSingleRegister(1, 3); },
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03},
       {},
       "SingleRegisterWrite 1 0003"},
      {[&] { return Client.ReadExceptionStatus(); }, {0x01, 0x07}, {0x01, 0x07, 0x6D}, "ExceptionStatusRead 10110110"},
      {[&] { return Client.Diagnostics(TDiagnosticAction::daReturnBusMessageCount); },
       {0x01, 0x08, 0x00, 0x0B, 0x00, 0x00},
       {0x01, 0x08, 0x00, 0x0B, 0x01, 0x2C},
       "Diagnostics 6 300"},
      {[&] { return Client.WriteMultipleCoils(10, Coils); },
       {0x01, 0x0F, 0x00, 0x0A, 0x00, 0x09, 0x02, 0x0D, 0x01},
       {0x01, 0x0F, 0x00, 0x0A, 0x00, 0x09},
       "MultipleCoilsWrite 10 9 101100001"},
      {[&] { return Client.WriteMultipleRegisters(1, Regs); },
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02},
       "MultipleRegistersWrite 1 2 [000A 0102]"},
      {[&] { return Client.ReportServerID(); },
       {0x01, 0x11},
       {0x01, 0x11, 0x03, 0x0A, 0xFF, 0x42},
       "ServerIdentificationReport 3 0AFF42"},
      {[&] { return Client.ReadFileRecord(ReadList); },
       {0x01, 0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02},
       {0x01, 0x14, 0x06, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20},
       "FileRecordRead 4:1[0DFE 0020]"},
      {[&] { return Client.WriteFileRecord(WriteList); }, WriteFileQuery, {}, "FileRecordWrite 4:7[06AF 04BE]"},
      {[&] { return Client.MaskWriteSingleRegister(4, 0x00F2, 0x0025); },
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       {},
       "SingleRegisterMaskWrite 4 00F2 0025"},
      {[&] { return Client.ReadWriteMultipleRegisters(3, 2, 14, ToWrite); },
       {0x01, 0x17, 0x00, 0x03, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF},
       {0x01, 0x17, 0x04, 0x12, 0x34, 0x56, 0x78},
       "MultipleRegistersReadWrite 3 2 [1234 5678] 14 1 [00FF]"},
      {[&] { return Client.InitCustomTransaction(0x41, Custom, false); },
       {0x01, 0x41, 0x01},
       {0x01, 0x41, 0x99},
       "CustomTransactionComplete 65"},
  };
  // A new connection numbers its requests from 0, so the IDs follow the order of the table.
  Cardinal Id = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Event);
    Events.clear();
    EXPECT_EQ(C.Send(), Id);
    // The query is taken off the line before the reply is written, so the reply answers a request
    // that is already under way.
    ASSERT_EQ(FarQuery(), LineForm(C.Query));
    Line.FarWrite(LineForm(C.Reply.empty() ? C.Query : C.Reply));
    const Lines Got = Outcome();
    // One event belongs to the command, and TransactionProcessed follows it.
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0], C.Event);
    EXPECT_EQ(Info().ID, Id);
    EXPECT_EQ(Info().Reply, TServerReply::srNormalReply);
    // Retries counts the attempts made, the first one included.
    EXPECT_EQ(Info().Retries, 1u);
    ++Id;
  }
}

TEST_P(ClientEndToEnd, RetriesTimeoutsAndExceptionsArriveInInfo) {
  Conn.SetMaxRetries(3);
  int Marker = 0;
  // The first attempt goes unanswered, the second is answered.
  Client.ReadHoldingRegisters(0, 1, &Marker);
  ASSERT_FALSE(FarQuery().empty());
  // The second read returns only after the first attempt has timed out and the query has been sent
  // again.
  ASSERT_FALSE(FarQuery().empty());
  Line.FarWrite(LineForm({0x01, 0x03, 0x02, 0xCA, 0xFE}));
  EXPECT_EQ(Outcome(), (Lines{"HoldingRegistersRead 0 1 [CAFE]", "TransactionProcessed 3"}));
  EXPECT_EQ(Info().Reply, TServerReply::srNormalReply);
  EXPECT_EQ(Info().Retries, 2u);
  // The pointer passed with the request comes back unchanged.
  EXPECT_EQ(Info().UserData, &Marker);

  // No answer at all: every attempt is made, the values stay zero.
  Conn.SetMaxRetries(2);
  Events.clear();
  Client.ReadCoils(0, 3);
  ASSERT_FALSE(FarQuery().empty());
  ASSERT_FALSE(FarQuery().empty());
  // The command's own event is raised even without an answer, so a handler must look at Reply
  // before it trusts the values.
  EXPECT_EQ(Outcome(), (Lines{"CoilsRead 0 3 000", "TransactionProcessed 1"}));
  EXPECT_EQ(Info().Reply, TServerReply::srNone);
  EXPECT_EQ(Info().Retries, 2u);

  // A corrupted reply each time.
  Events.clear();
  Client.ReadCoils(0, 3);
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    ASSERT_FALSE(FarQuery().empty());
    Bytes Bad = LineForm({0x01, 0x01, 0x01, 0x05});
    // Flipping this bit leaves a well-formed frame that fails only its error check. In RTU the
    // third byte from the end is the data byte, 05 becoming 04; in ASCII it is the last digit of
    // the check F8, which becomes F9.
    Bad[Bad.size() - 3] ^= 0x01;
    Line.FarWrite(Bad);
  }
  EXPECT_EQ(Outcome(), (Lines{"CoilsRead 0 3 000", "TransactionProcessed 1"}));
  EXPECT_EQ(Info().Reply, TServerReply::srInvalidFrame);
  EXPECT_EQ(Info().Retries, 2u);

  // An exception reply ends the transaction at once.
  Events.clear();
  Client.WriteSingleRegister(9, 0xFFFF);
  ASSERT_FALSE(FarQuery().empty());
  // 0x86 is function 6 with its high bit set, the mark of an exception reply, and 3 is the
  // exception code.
  Line.FarWrite(LineForm({0x01, 0x86, 0x03}));
  EXPECT_EQ(Outcome(), (Lines{"SingleRegisterWrite 9 FFFF", "TransactionProcessed 6"}));
  EXPECT_EQ(Info().Reply, TServerReply::srExceptionReply);
  EXPECT_EQ(Info().Exception, TServerException::seIllegalDataValue);
  EXPECT_EQ(Info().ExceptionCode, 3);
  // Two attempts were allowed, yet an exception counts as an answer and is not retried.
  EXPECT_EQ(Info().Retries, 1u);
}

TEST_P(ClientEndToEnd, ConsecutiveTimeoutLimitAcrossTransactions) {
  Client.SetMaxConsecutiveTimeouts(2);
  // Starts at a value the counter cannot reach here, so a handler that never ran would show.
  Cardinal CountInHandler = 99;
  Client.SetOnConsecutiveTimeoutLimitExceed([&](TModbusClient*) {
    CountInHandler = Client.ConsecutiveTimeoutCount();
    Events.push_back({"ConsecutiveTimeoutLimitExceed", {}});
  });
  // With one attempt each, the third unanswered request is the first to exceed the limit of 2.
  // Clearing Events every round means the last entry checked below comes from that third request.
  for (int I = 0; I < 3; ++I) {
    Events.clear();
    Client.ReadExceptionStatus();
    ASSERT_FALSE(FarQuery().empty());
    Outcome();
  }
  EXPECT_EQ(Events.back().Text, "ConsecutiveTimeoutLimitExceed");
  // The count is already back at zero when the handler runs.
  EXPECT_EQ(CountInHandler, 0u);
}

TEST_P(ClientEndToEnd, PromiscuousCustomAcceptsAnyServer) {
  Client.SetServerAddress(0);
  Client.InitCustomTransaction(0x11, {}, true);
  ASSERT_EQ(FarQuery(), LineForm({0x00, 0x11}));
  Line.FarWrite(LineForm({17, 0x11, 0x02, 0xAB, 0xCD}));
  // The 17 in both texts is function code 0x11; it merely equals the address of the answering
  // server.
  EXPECT_EQ(Outcome(), (Lines{"CustomTransactionComplete 17", "TransactionProcessed 17 custom"}));
  // Info carries the address of the server that replied, not the 0 the query was sent to.
  for (const auto& E : Events) EXPECT_EQ(E.Info.Address, 17);
  EXPECT_EQ(Info().Reply, TServerReply::srNormalReply);

  // Without it the stranger's reply is not taken.
  Events.clear();
  Client.InitCustomTransaction(0x11, {}, false);
  ASSERT_FALSE(FarQuery().empty());
  Line.FarWrite(LineForm({17, 0x11, 0x02, 0xAB, 0xCD}));
  Outcome();
  // The transaction still ends with its events, but they keep the address asked for and report no
  // reply.
  for (const auto& E : Events) EXPECT_EQ(E.Info.Address, 0);
  EXPECT_EQ(Info().Reply, TServerReply::srNone);
}
