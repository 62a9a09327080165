// Cyclic polling and the statistics against the library's server on a virtual null-modem:
// values, status, a bounded trend with a complete recording, and the stop after timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "DemoFixture.h"
#include "Logic/Poller.h"
#include "Logic/Statistics.h"
#include "ModbusServer.h"
#include "support/ItemMap.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace VantrelDemo;
using namespace std::chrono_literals;
using Vantrel::Word;

// Polls a real server at address 17 over a virtual line and checks the results, the recording, the
// statistics and the reasons for stopping. The test drives the poller itself: each tick may send a
// request, and pumping between ticks delivers the outcomes. Frames sent and outcomes received are
// both passed to the statistics, which need the two times to measure a round trip. A separate test
// without a line covers rejected settings and the conversion of raw words to a trend value.
class Polling : public ::testing::Test {
 protected:
  void SetUp() override {
    Map.Serve(Server);
    Map.Holding[10] = 0x3FC0;  // 1.5 as a float, high word first
    Map.Holding[11] = 0x0000;
    Map.Coils[3] = true;
    Server.SetAddress(17);
    FarConn.SetPort(Line.FarPath());
    FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    Server.SetConnection(&FarConn);
    FarConn.Open();
    Conn.SetPort(Line.NearPath());
    // Well above the server's answer, also on a loaded machine; the timeout test lowers it.
    Conn.SetReceiveTimeout(500);
    Conn.SetMaxRetries(1);
    // Hooked in before Open, so that the send time of the first request is noted as well.
    Conn.SetOnFrameSend([this](Vantrel::TModbusConnection*, const Vantrel::TFrameData&) {
      Stats.NoteFrameSent(TStatistics::TClock::now());
    });
    Conn.Open();
    Poller.OnOutcome = [this](const Vantrel::TTransactionInfo& Info) {
      Stats.NoteOutcome(Info, TStatistics::TClock::now());
    };
    Poller.OnStopped = [this](const std::string& Why) { Stopped.push_back(Why); };
  }
  // Polling stops before the connections close, since a tick on a closed connection counts as a
  // stop with a reason of its own.
  void TearDown() override {
    Poller.Stop();
    Conn.Close();
    FarConn.Close();
  }
  // Ticks at the poller's interval until Condition holds (bounded).
  bool PollUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 8000ms) {
    const auto End = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < End) {
      // Checked before the tick, so no further request is sent once the condition holds.
      if (Condition()) return true;
      Poller.Tick();
      // Pumping spaces the ticks and also delivers the outcomes; merely sleeping here would leave
      // the condition unchanged.
      VantrelTest::PumpFor(std::chrono::milliseconds(Poller.IntervalMilliseconds()));
    }
    // The last pump may have delivered the awaited outcome just as the time ran out.
    return Condition();
  }

  VantrelTest::TItemMap Map;
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection FarConn;
  Vantrel::TModbusServer Server;
  Vantrel::TModbusConnection Conn;
  // The 5 limits how many trend points each read keeps. Conn has to be declared first, since the
  // poller is constructed from it.
  TPoller Poller{Conn, 5};
  TStatistics Stats;
  std::vector<std::string> Stopped;
  DemoTest::TTempFolder Folder;
};

TEST_F(Polling, ValuesStatusTrendWindowAndTheWholeRecording) {
  Poller.SetIntervalMilliseconds(20);
  Poller.AddRead({TPollKind::HoldingRegisters, 10, 2, 17, {TValueFormat::Float32, TWordOrder::HighWordFirst}});
  // Reads coils 2 to 4, of which only 3 is on, hence the values "0 1 0" below.
  Poller.AddRead({TPollKind::Coils, 2, 3, 17, {}});
  Poller.Start();
  // Eight samples exceed the trend window of five, so old points must already have been dropped
  // when it is checked.
  ASSERT_TRUE(PollUntil([&] { return Poller.State(0).Samples >= 8 && Poller.State(1).Samples >= 8; }))
      << Poller.State(0).Status << " / " << Poller.State(1).Status;
  Poller.Stop();
  for (int I = 0; I < 2; ++I) EXPECT_EQ(Poller.State(I).Status, "OK");
  EXPECT_EQ(Poller.State(0).Values, "1.5");
  EXPECT_EQ(Poller.State(1).Values, "0 1 0");
  EXPECT_NE(Poller.AgeText(0, TPoller::TClock::now()), "-");
  // The trend keeps its window; the recording keeps every sample.
  EXPECT_EQ(Poller.State(0).Points.size(), 5u);
  EXPECT_EQ(Poller.State(0).Points.back().Value, 1.5);
  EXPECT_EQ(Poller.State(1).Points.back().Value, 0.0) << "the first bit";
  const std::string Csv = Folder / "poll.csv";
  Poller.ExportCsv(Csv);
  const std::string Text = DemoTest::ReadFile(Csv);
  const auto Rows = static_cast<std::uint64_t>(std::count(Text.begin(), Text.end(), '\n'));
  // The extra line is the header; each recorded sample adds one line.
  EXPECT_EQ(Rows, 1 + Poller.RecordedSamples());
  EXPECT_GE(Poller.RecordedSamples(), Poller.State(0).Samples + Poller.State(1).Samples);
  EXPECT_EQ(Text.rfind("Time [s],Read,Server,Kind,Start,Count,Status,Trend,Values\n", 0), 0u);
  // Reads are numbered from 1 in the file but from 0 in State. The trend column has the decoded
  // 1.5 and the last one the raw words, 0x3FC0 being 16320.
  EXPECT_NE(Text.find(",1,17,Holding Registers,10,2,OK,1.5,16320 0\n"), std::string::npos) << Text.substr(0, 300);
  EXPECT_NE(Text.find(",2,17,Coils,2,3,OK,0,0 1 0\n"), std::string::npos);

  const auto& Row = Stats.Servers().at(17);
  EXPECT_EQ(Row.Requests, Row.NormalReplies);
  // Both reads go to server 17, so their eight or more samples add up to at least 16 requests.
  EXPECT_GE(Row.Requests, 16u);
  EXPECT_EQ(Row.RoundTrips, Row.NormalReplies);
  EXPECT_GT(Row.LongestRoundTripMs, 0.0);
  EXPECT_LE(Row.MeanRoundTripMs(), Row.LongestRoundTripMs);
  EXPECT_THROW(Poller.ExportCsv(Folder / "no-such-folder/poll.csv"), std::runtime_error);
}

TEST_F(Polling, StopsAfterTheTimeoutsInARowOfOneServer) {
  Conn.SetReceiveTimeout(150);
  Poller.SetIntervalMilliseconds(10);
  Poller.SetStopAfterTimeouts(3);
  Poller.AddRead({TPollKind::InputRegisters, 0, 1, 17, {}});
  // Server 17 keeps answering between these timeouts, so the run has to be counted per server: its
  // replies must not reset the count for 99.
  Poller.AddRead({TPollKind::HoldingRegisters, 0, 1, 99, {}});  // nobody there
  Poller.Start();
  ASSERT_TRUE(PollUntil([&] { return !Poller.Running(); }));
  EXPECT_EQ(Stopped, std::vector<std::string>{"Stopped: 3 timeouts in a row from server 99"});
  EXPECT_EQ(Poller.State(1).Status, "Timeout");
  // A timeout counts as a sample too, although it brings no values.
  EXPECT_EQ(Poller.State(1).Samples, 3u) << "the third timeout stops it";
  EXPECT_EQ(Stats.Servers().at(99).Timeouts, 3u);
  // Without a reply there is nothing to measure, so timeouts do not enter the round trip figures.
  EXPECT_EQ(Stats.Servers().at(99).RoundTrips, 0u);
  EXPECT_GT(Stats.Servers().at(17).NormalReplies, 0u);
  // The statistics table and its reset.
  const auto Rows = Stats.Rows();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[1][0], "99");
  EXPECT_EQ(Rows[1][4], "3");
  EXPECT_EQ(Rows[1][8], "-");
  Stats.Reset(7);
  EXPECT_TRUE(Stats.Rows().empty());
  // Late replies are passed in as a running total. Reset remembers 7 as the base, so a total of 9
  // gives 9 - 7 = 2.
  EXPECT_EQ(Stats.LateRepliesSinceReset(9), 2u);
}

TEST_F(Polling, AConnectionClosedUnderThePollStopsItOrLosesNoRead) {
  Conn.SetSendTimeout(100);
  Poller.SetIntervalMilliseconds(20);
  Poller.AddRead({TPollKind::InputRegisters, 0, 1, 17, {}});
  Poller.Start();
  ASSERT_TRUE(PollUntil([&] { return Poller.State(0).Samples >= 2; }));
  // Closed and opened again between two ticks: the queued request is dropped without an
  // outcome; the read is given up on and sent again.
  Poller.Tick();
  ASSERT_TRUE(Poller.State(0).Pending) << "outcomes come through the main thread, not yet pumped";
  Conn.Close();
  Conn.Open();
  // Taken after the reopening, so the two further samples awaited below must come from the new
  // connection. A read left pending for its lost request would bring none.
  const auto Before = Poller.State(0).Samples;
  ASSERT_TRUE(PollUntil([&] { return Poller.State(0).Samples >= Before + 2; }, 6000ms)) << Poller.State(0).Status;
  EXPECT_TRUE(Poller.Running());
  // Closed at a tick: the poll stops and says why.
  Conn.Close();
  Poller.Tick();
  EXPECT_FALSE(Poller.Running());
  // The list has a single entry, so the earlier close and reopen was not reported as a stop.
  EXPECT_EQ(Stopped, std::vector<std::string>{"Stopped: the connection is closed"});
}

TEST(PollerChecks, RefusedReadsAndSettings) {
  Vantrel::TModbusConnection Conn;
  TPoller Poller(Conn);
  EXPECT_THROW(Poller.Start(), Vantrel::EVantrelError) << "nothing to poll";
  struct TCase {
    TPollRead Read;
    const char* Message;
  };
  // Each case breaks one limit: the register count, the coil count, the server address and the
  // address range. In the last, two registers from 65535 would run past the end, so the highest
  // start is 65536 - 2 = 65534.
  const TCase Cases[] = {
      {{TPollKind::HoldingRegisters, 0, 126, 1, {}}, "Value must be between 1 and 125"},
      {{TPollKind::Coils, 0, 2009, 1, {}}, "Value must be between 1 and 2008"},
      {{TPollKind::Coils, 0, 1, 248, {}}, "Value must be between 1 and 247"},
      {{TPollKind::InputRegisters, 65535, 2, 1, {}}, "Value must be between 0 and 65534"},
  };
  for (const auto& Case : Cases) {
    try {
      Poller.AddRead(Case.Read);
      ADD_FAILURE() << Case.Message;
    } catch (const Vantrel::EVantrelError& E) {
      EXPECT_STREQ(E.what(), Case.Message);
    }
  }
  // A default read is accepted, so the next Start has something to poll and can only fail because
  // the connection is closed.
  Poller.AddRead({});
  EXPECT_THROW(Poller.Start(), Vantrel::EVantrelError) << "the connection is closed";
  EXPECT_THROW(Poller.SetIntervalMilliseconds(5), Vantrel::EVantrelError);
  // The trend's value of each kind and format.
  EXPECT_EQ(TrendValue({TPollKind::HoldingRegisters, 0, 1, 1, {TValueFormat::Signed}}, {0xFFFF}), -1.0);
  EXPECT_EQ(TrendValue({TPollKind::HoldingRegisters, 0, 1, 1, {TValueFormat::Hex}}, {0xFFFF}), 65535.0);
  // The low word comes first, so the pair forms 0xFFFFFFFE, which is -2. In the other order it
  // would be 0xFFFEFFFF, or -65537.
  EXPECT_EQ(TrendValue({TPollKind::HoldingRegisters, 0, 2, 1, {TValueFormat::Int32, TWordOrder::LowWordFirst}},
                       {0xFFFE, 0xFFFF}),
            -2.0);
  // A 32-bit format needs two registers; with only one there is no value, which differs from a
  // value of 0.
  EXPECT_EQ(TrendValue({TPollKind::HoldingRegisters, 0, 1, 1, {TValueFormat::UInt32}}, {1}), std::nullopt)
      << "half a pair";
  EXPECT_EQ(TrendValue({TPollKind::DiscreteInputs, 0, 1, 1, {}}, {1}), 1.0);
}

}  // namespace
