// The server scan against a far end that answers at some addresses only: what it finds, how it
// ends, and that the connection's settings come back as they were.
#include <gtest/gtest.h>

#include <chrono>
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
  if (Query.size() < 4) return {};
  const Byte Address = Query[0], Command = Query[1];
  if (Address == 3) return VantrelTest::WithErrorCheck(RTU, {Address, Command, 0x02, 0x00, 0x00});
  if (Address == 7) return VantrelTest::WithErrorCheck(RTU, {Address, static_cast<Byte>(Command | 0x80), 0x02});
  return {};
}

class ServerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    Line.SetResponder(Answer);
    Conn.SetPort(Line.NearPath());
    Conn.SetReceiveTimeout(700);
    Conn.SetMaxRetries(2);
    Conn.SetLateReplyGuard(150);
    Conn.Open();
    Scan.SetOnResult([this](TServerScan&, const TScanResult& R) { Seen.push_back(R.Address); });
    Scan.SetOnEnd([this](TServerScan&, TScanEnd E) { Ends.push_back(E); });
  }
  void TearDown() override {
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
  EXPECT_EQ(Conn.ReceiveTimeout(), 30u);
  EXPECT_EQ(Conn.MaxRetries(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return !Ends.empty(); }, 10s));
  EXPECT_EQ(Ends, std::vector<TScanEnd>{TScanEnd::Completed});
  EXPECT_EQ(Seen, (std::vector<Byte>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Scan.Found(), (std::vector<Byte>{3, 7}));
  ASSERT_EQ(Scan.Results().size(), 9u);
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
    if (R.Address == 3) S.Cancel();
  });
  Scan.Start({.FirstAddress = 2, .LastAddress = 20, .Command = cmdReadInputRegisters, .TimeoutMilliseconds = 30});
  ASSERT_TRUE(PumpUntil([&] { return !Ends.empty(); }, 10s));
  VantrelTest::PumpFor(100ms);  // nothing more is tried
  EXPECT_EQ(Ends, std::vector<TScanEnd>{TScanEnd::Cancelled});
  EXPECT_EQ(Seen, (std::vector<Byte>{2, 3}));
  EXPECT_EQ(Conn.ReceiveTimeout(), 700u);

  Seen.clear();
  Scan.SetOnResult([this](TServerScan&, const TScanResult& R) { Seen.push_back(R.Address); });
  Scan.Start({.FirstAddress = 7, .LastAddress = 7, .Command = cmdReportServerID, .TimeoutMilliseconds = 30});
  ASSERT_TRUE(PumpUntil([&] { return Ends.size() == 2; }, 10s));
  EXPECT_EQ(Seen, std::vector<Byte>{7});
  EXPECT_EQ(Scan.Found(), std::vector<Byte>{7});
}

TEST_F(ServerScan, RefusesBadSettingsAndASecondStart) {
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
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Message);
    EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start(Case.Settings); }), Case.Message);
    EXPECT_FALSE(Scan.Running());
    EXPECT_EQ(Conn.ReceiveTimeout(), 700u);
  }
  Scan.Start({.FirstAddress = 1, .LastAddress = 2, .TimeoutMilliseconds = 30});
  EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }), "A server scan is already running");
}

TEST(ServerScanLine, NeedsAnActiveClientModeConnection) {
  TVirtualNullModem Line;
  TModbusConnection Conn;
  Conn.SetPort(Line.NearPath());
  TServerScan Scan(Conn);
  EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }),
            "Connection MUST be active for the requested action to be performed");
  Conn.SetConnectionMode(TConnectionMode::cmServer);
  Conn.Open();
  EXPECT_EQ(VantrelTest::ErrorOf([&] { Scan.Start({}); }), "A server scan needs a connection in client mode");
  Conn.Close();
}

}  // namespace
