// The server scan against a far end that answers at some addresses only: what it finds, how it
// ends (also when its connection closes or goes away under it), its wait at the line's speed,
// and that the connection's settings come back as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ModbusConnection.h"
#include "ModbusScan.h"
#include "VantrelError.h"
#include "support/ErrorOf.h"
#include "support/Pump.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpUntil;

namespace {

using Bytes = std::vector<Byte>;
constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;

// Server 3 answers every read with one zero register; server 7 refuses with exception 2.
Bytes Answer(const Bytes& Query) {
  // The shortest RTU query is address, function code and two check bytes, so anything under 4
  // bytes is dropped before Query[0] and Query[1] are read.
  if (Query.size() < 4) return {};
  const Byte Address = Query[0], Command = Query[1];
  if (Address == 3) return VantrelTest::WithErrorCheck(RTU, {Address, Command, 0x02, 0x00, 0x00});
  // An exception reply echoes the function code with its top bit set, so 0x03 comes back as 0x83,
  // followed by the exception code.
  if (Address == 7) return VantrelTest::WithErrorCheck(RTU, {Address, static_cast<Byte>(Command | 0x80), 0x02});
  // An empty answer keeps the far end silent, so the scan has to wait out its timeout at that
  // address.
  return {};
}

// Shared setup for scans over a virtual line. Scan refers to Conn and Conn uses Line's port, so
// the members are declared in that order and destroyed in reverse.
class ServerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    Line.SetResponder(Answer);
    Conn.SetPort(Line.NearPath());
    // These three values differ from what a scan sets for itself (39 ms and 1 retry in the first
    // test), so a setting that is not put back shows up in the checks.
    Conn.SetReceiveTimeout(700);
    Conn.SetMaxRetries(2);
    Conn.SetLateReplyGuard(150);
    Conn.Open();
    Scan.SetOnResult([this](TServerScan&, const TScanResult& R) { Seen.push_back(R.Address); });
    Scan.SetOnEnd([this](TServerScan&, TScanEnd E) { Ends.push_back(E); });
  }
  void TearDown() override {
    // A failed assertion can leave a scan running, so it is cancelled while the connection is
    // still open. After a finished scan the call finds nothing to cancel.
    Scan.Cancel();
    Conn.Close();
  }

  TVirtualNullModem Line;
  TModbusConnection Conn;
  TServerScan Scan{Conn};
  std::vector<Byte> Seen;
  std::vector<TScanEnd> Ends;
};

TEST_F(ServerScan, FindsNormalAndExceptionAnswersAndRestoresTheSettings) {
  Scan.Start({.FirstAddress = 1, .LastAddress = 9, .TimeoutMilliseconds = 30});
  // Checked before any pumping: Start itself must have put the scan's own timeout and retry count
  // in place.
  EXPECT_EQ(Conn.ReceiveTimeout(), 39u);  // and 15 characters of 11 bits at 19200 bit/s
  EXPECT_EQ(Conn.MaxRetries(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return !Ends.empty(); }, 10s));
  EXPECT_EQ(Ends, std::vector<TScanEnd>{TScanEnd::Completed});
  // OnResult tells silent addresses too, while Found keeps those that answered, and an exception
  // counts as an answer: the server exists even if it refuses the command.
  EXPECT_EQ(Seen, (std::vector<Byte>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Scan.Found(), (std::vector<Byte>{3, 7}));
  ASSERT_EQ(Scan.Results().size(), 9u);
  // Results are in scan order from address 1, so index 2 is server 3, index 6 is server 7 and
  // index 0 is the silent address 1.
  EXPECT_EQ(Scan.Results()[2].Reply, TServerReply::srNormalReply);
  EXPECT_EQ(Scan.Results()[6].Reply, TServerReply::srExceptionReply);
  EXPECT_EQ(Scan.Results()[6].ExceptionCode, 2);
  EXPECT_EQ(Scan.Results()[0].Reply, TServerReply::srNone);
  EXPECT_FALSE(Scan.Running());
  EXPECT_EQ(Conn.ReceiveTimeout(), 700u);
  EXPECT_EQ(Conn.MaxRetries(), 2u);
  EXPECT_EQ(Conn.LateReplyGuard(), 150u);
}

TEST_F(ServerScan, CancelInAResultEndsAtOnceAndAStartAgainBeginsAfresh) {
  Scan.SetOnResult([this](TServerScan& S, const TScanResult& R) {
    Seen.push_back(R.Address);
    // Cancels from inside the scan's own callback. Address 3 is recorded first, so it still
    // appears in Seen, while 4 to 20 must not.
    if (R.Address == 3) S.Cancel();
  });
  Scan.Start({.FirstAddress = 2, .LastAddress = 20, .Command = cmdReadInputRegisters, .TimeoutMilliseconds = 30});
  ASSERT_TRUE(PumpUntil([&] { return !Ends.empty(); }, 10s));
  // One more silent address would take about 39 ms (30 plus 9 on the line), so 100 ms is long
  // enough for a stray attempt to show itself.
  VantrelTest::PumpFor(100ms);  // nothing more is tried
  EXPECT_EQ(Ends, std::vector<TScanEnd>{TScanEnd::Cancelled});
  EXPECT_EQ(Seen, (std::vector<Byte>{2, 3}));
  EXPECT_EQ(Conn.ReceiveTimeout(), 700u);

  Seen.clear();
  Scan.SetOnResult([this](TServerScan&, const TScanResult& R) { Seen.push_back(R.Address); });
  Scan.Start({.FirstAddress = 7, .LastAddress = 7, .Command = cmdReportServerID, .TimeoutMilliseconds = 30});
  // Ends is not cleared between the scans, so the second end is awaited as size 2; waiting for a
  // non-empty list would return at once.
  ASSERT_TRUE(PumpUntil([&] { return Ends.size() == 2; }, 10s));
  EXPECT_EQ(Seen, std::vector<Byte>{7});
  // Server 3, found by the cancelled scan, must be gone from the list: a new Start drops the
  // earlier results.
  EXPECT_EQ(Scan.Found(), std::vector<Byte>{7});
}

TEST_F(ServerScan, RefusesBadSettingsAndASecondStart) {
  // Each case spoils one rule and leaves the fields it does not name at their defaults. The coil
  // limit follows from the 256-byte frame: 2008 coils fill 251 data bytes, and address, function
  // code, byte count and two check bytes make 256. The last case would need register 65536, past
  // the 16-bit range.
  const struct {
    TScanSettings Settings;
    std::string Message;
  } Cases[] = {
      {{.FirstAddress = 0}, "Scan addresses must lie between 1 and 247, the first not above the last"},
      {{.LastAddress = 248}, "Scan addresses must lie between 1 and 247, the first not above the last"},
      {{.FirstAddress = 9, .LastAddress = 8},
       "Scan addresses must lie between 1 and 247, the first not above the last"},
      {{.Command = cmdWriteSingleCoil}, "A server scan cannot try function code 5"},
      {{.Count = 0}, "Register count must be between 1 and 125"},
      {{.Command = cmdReadCoils, .Count = 2009}, "Discrete i/o count must be between 1 and 2008"},
      {{.TimeoutMilliseconds = 0}, "Value must be between 1 and 4294967295"},
      {{.Start = 65535, .Count = 2}, "Starting register index is invalid (65535)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Message);
    EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start(Case.Settings); }), Case.Message);
    EXPECT_FALSE(Scan.Running());
    // A refused Start must leave the connection as it was, so the settings have to be checked
    // before the timeout is replaced.
    EXPECT_EQ(Conn.ReceiveTimeout(), 700u);
  }
  Scan.Start({.FirstAddress = 1, .LastAddress = 2, .TimeoutMilliseconds = 30});
  // Nothing has been pumped since the first Start, so that scan is still under way. The default
  // settings are valid in themselves, which leaves the running scan as the reason for refusal.
  EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }), "A server scan is already running");
}

// At 1200 bit/s the query alone takes 73 ms to cross: the default 50 ms would miss every server.
TEST_F(ServerScan, WaitsForTheLineAtItsBitRate) {
  // Pacing slows the virtual line to 11 bits per character at 1200 bit/s, and the baud rate below
  // is what the scan reckons its wait from. Query and reply take 137.5 ms, so the wait becomes 50
  // + 138 = 188 ms.
  Line.SetPacing(1200, 11);
  Conn.SetBaudRate(TBaudRate::br1200);
  Scan.Start({.FirstAddress = 3, .LastAddress = 3});
  ASSERT_TRUE(PumpUntil([&] { return !Ends.empty(); }, 10s));
  ASSERT_EQ(Scan.Results().size(), 1u);
  EXPECT_EQ(Scan.Results()[0].Reply, TServerReply::srNormalReply);
}

// Checks the wait by arithmetic alone, on connections that are never opened: the configured
// timeout plus the time for query and longest reply, rounded up to a whole millisecond. For 1200
// 8N2 that is 15 * 11 / 1200 s = 137.5 ms, so 138 + 50 = 188. Without a bit rate nothing is added,
// and a huge timeout stops one below the 32-bit maximum instead of wrapping round to a short one.
TEST(ServerScanWait, AddsTheQueryAndTheLongestReplyOnTheLine) {
  struct TCase {
    const char* Name;
    std::function<void(TModbusConnection&)> Line;
    TScanSettings Settings;
    Cardinal Expected;
  };
  const TCase Cases[] = {
      // 8 + 7 characters of 11 bits: 8.6 ms, rounded up.
      {"19200 8E1 RTU holding x1", [](TModbusConnection&) {}, {.TimeoutMilliseconds = 30}, 39},
      // 8 + 7 characters (coils x16: 2 data bytes) of 11 bits: 137.5 ms.
      {"1200 8N2 RTU coils x16",
       [](TModbusConnection& C) {
         C.SetBaudRate(TBaudRate::br1200);
         C.SetParity(TParityScheme::psNone);
         // Without parity the second stop bit keeps the character at 11 bits: 1 start, 8 data, 2
         // stop.
         C.SetStopBits(TStopBits::sb2);
       },
       {.Command = cmdReadCoils, .Count = 16},
       188},
      // 17 + 19 characters (2n + 1 each) of 10 bits: 37.5 ms.
      {"9600 7E1 ASCII input x2",
       [](TModbusConnection& C) {
         C.SetBaudRate(TBaudRate::br9600);
         // Parity stays at the default even, so a character is 1 start, 7 data, 1 parity and 1
         // stop bit, 10 in all.
         C.SetDataBits(TDataBits::db7);
         C.SetTransmissionMode(TTransmissionMode::tmASCII);
       },
       {.Command = cmdReadInputRegisters, .Count = 2},
       88},
      // 4 + 256 characters of 10 bits (an identification may fill a frame): 22.6 ms.
      {"115200 8N1 RTU server-id",
       [](TModbusConnection& C) {
         C.SetBaudRate(TBaudRate::br115200);
         C.SetParity(TParityScheme::psNone);
       },
       {.Command = cmdReportServerID},
       73},
      // 4 + 5 characters of 11 bits at a custom 3000 bit/s: 33 ms.
      {"3000 8E1 RTU exception-status",
       [](TModbusConnection& C) { C.SetCustomBaudRate(3000); },
       {.Command = cmdReadExceptionStatus, .TimeoutMilliseconds = 1},
       34},
      {"no bit rate", [](TModbusConnection& C) { C.SetCustomBaudRate(0); }, {}, 50},
      {"never infinite", [](TModbusConnection&) {}, {.TimeoutMilliseconds = 0xFFFFFFFFu}, 0xFFFFFFFEu},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new connection for each case, so line settings from one do not carry over into the next.
    TModbusConnection Conn;
    Case.Line(Conn);
    EXPECT_EQ(ScanReceiveTimeout(Conn, Case.Settings), Case.Expected);
  }
}

// Closing drops the request in flight without an outcome; the scan must still end, once.
TEST(ServerScanLine, EndsOnceAsLineClosedWhenItsConnectionClosesOrGoesAway) {
  struct TCase {
    const char* Name;
    // Takes the owning pointer by reference so that a case can destroy the connection while the
    // scan still refers to it.
    std::function<void(std::unique_ptr<TModbusConnection>&, TVirtualNullModem&)> Act;
    bool AfterFirstResult;  // in the first OnResult, with the next step posted; else right after Start
  };
  const TCase Cases[] = {
      {"closed", [](auto& C, auto&) { C->Close(); }, false},
      {"closed once an address is told", [](auto& C, auto&) { C->Close(); }, true},
      {"closed and opened again",
       [](auto& C, auto&) {
         C->Close();
         // The connection is active again before anything is pumped, so looking at whether it is
         // open would not reveal that the request was lost.
         C->Open();
       },
       false},
      {"destroyed", [](auto& C, auto&) { C.reset(); }, false},
      {"destroyed once an address is told", [](auto& C, auto&) { C.reset(); }, true},
#ifndef _WIN32  // Wine's COM ports report no loss: an unplugged line only goes quiet
      {"port unplugged", [](auto&, auto& L) { L.Unplug(); }, false},
#endif
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TVirtualNullModem Line;
    Line.SetResponder(Answer);
    auto Conn = std::make_unique<TModbusConnection>();
    Conn->SetPort(Line.NearPath());
    Conn->SetReceiveTimeout(700);
    Conn->SetMaxRetries(3);
    Conn->SetLateReplyGuard(150);
    Conn->SetSendTimeout(100);  // the overdue outcome of a reopened line is looked for sooner
    Conn->Open();
    TServerScan Scan(*Conn);
    std::vector<TScanEnd> Ends;
    Scan.SetOnResult([&](TServerScan&, const TScanResult&) {
      // The result is already in the list when OnResult runs, so size 1 marks the first address
      // and the action happens once.
      if (Case.AfterFirstResult && Scan.Results().size() == 1) Case.Act(Conn, Line);
    });
    Scan.SetOnEnd([&](TServerScan& S, TScanEnd E) {
      // By the time OnEnd is called the scan must already count as stopped.
      EXPECT_FALSE(S.Running());
      Ends.push_back(E);
    });
    Scan.Start({.FirstAddress = 1, .LastAddress = 9, .TimeoutMilliseconds = 30});
    if (!Case.AfterFirstResult) Case.Act(Conn, Line);
    ASSERT_TRUE(PumpUntil([&] { return !Ends.empty(); }, 8s));
    VantrelTest::PumpFor(250ms);  // past the next looks: told once
    EXPECT_EQ(Ends, std::vector<TScanEnd>{TScanEnd::LineClosed});
    // Fewer than 9 results shows that the scan broke off, rather than working through the
    // remaining addresses on a dead or reopened line.
    EXPECT_LT(Scan.Results().size(), 9u);
    // A surviving connection must have its own settings back. If it was destroyed, the scan
    // outlives it, and a new Start must be refused just as for a closed connection instead of
    // touching the old object.
    if (Conn) {
      EXPECT_EQ(Conn->ReceiveTimeout(), 700u);
      EXPECT_EQ(Conn->MaxRetries(), 3u);
      EXPECT_EQ(Conn->LateReplyGuard(), 150u);
    } else {
      EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }),
                "Connection MUST be active for the requested action to be performed");
    }
  }
}

TEST(ServerScanLine, NeedsAnActiveClientModeConnection) {
  TVirtualNullModem Line;
  TModbusConnection Conn;
  Conn.SetPort(Line.NearPath());
  TServerScan Scan(Conn);
  EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }),
            "Connection MUST be active for the requested action to be performed");
  // The mode is set before opening, so the second Start gets past the check for an active
  // connection and is refused for the mode alone.
  Conn.SetConnectionMode(TConnectionMode::cmServer);
  Conn.Open();
  EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }), "A server scan needs a connection in client mode");
  Conn.Close();
}

}  // namespace
