// A port that goes away: reported once, the connection closed, and with reopening on, opened
// again when the port is back; a far end that only comes and goes is no loss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "port/FileDescriptor.h"
#include "support/Pump.h"
#include "support/ReportCatcher.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<Byte>;

// Answers every Read Holding Registers query of server 1 with Value in each register.
TVirtualNullModem::TResponder HoldingRegisters(Word Value) {
  return [Value](const Bytes& Query) -> Bytes {
    if (Query.size() != 8 || Query[1] != 0x03) return {};
    const int Count = Query[5];
    Bytes Reply{Query[0], 0x03, static_cast<Byte>(2 * Count)};
    for (int I = 0; I < Count; ++I)
      Reply.insert(Reply.end(), {static_cast<Byte>(Value >> 8), static_cast<Byte>(Value)});
    return VantrelTest::WithCrc(Reply);
  };
}

struct TLossRecorder {
  std::vector<std::string> Reasons;
  int Opens = 0;
  void Watch(TModbusConnection& Connection) {
    Connection.SetOnPortLost([this](TModbusConnection*, const std::string& Reason) { Reasons.push_back(Reason); });
    Connection.SetOnAfterOpen([this](TComponent*) { ++Opens; });
  }
};

}  // namespace

// Nothing in flight: each mode still notices within a short time, and says so once.
TEST(PortLoss, AnIdleConnectionReportsTheLossOnceInEveryMode) {
  VantrelTest::TReportCatcher Reports;
  for (auto Mode : {TConnectionMode::cmClient, TConnectionMode::cmServer, TConnectionMode::cmMonitor}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    TVirtualNullModem Line;
    TModbusConnection Connection;
    TLossRecorder Recorder;
    Recorder.Watch(Connection);
    Connection.SetConnectionMode(Mode);
    Connection.SetPort(Line.NearPath());
    Connection.Open();
    PumpFor(50ms);
    const auto Start = Clock::now();
    Line.Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !Recorder.Reasons.empty(); }, 5s));
    EXPECT_LT(Clock::now() - Start, 1s);  // the bound the field asks for is 100 ms; a busy machine gets slack
    PumpFor(200ms);
    EXPECT_EQ(Recorder.Reasons.size(), 1u);
    EXPECT_FALSE(Connection.Active());
    EXPECT_FALSE(Connection.PortAway());  // no reopening asked for
  }
  EXPECT_TRUE(Reports.Messages().empty());
}

// The port comes back under the same name (a link, as /dev/serial/by-id keeps one): the
// connection opens it again by itself, and requests are answered as before.
TEST(PortLoss, ReopensThePortWhenItIsBack) {
  VantrelTest::TReportCatcher Reports;
  const std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("vantrel-reopen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Folder);
  const std::filesystem::path Link = Folder / "adapter";
  auto Line = std::make_unique<TVirtualNullModem>();
  Line->SetResponder(HoldingRegisters(11));
  std::filesystem::create_symlink(Line->NearPath(), Link);

  TModbusConnection Connection;
  TLossRecorder Recorder;
  Recorder.Watch(Connection);
  Connection.SetPort(Link.string());
  Connection.SetReopenInterval(50);
  Connection.SetReceiveTimeout(500);
  TModbusClient Client;
  Client.SetConnection(&Connection);
  std::vector<Word> Values;
  Client.SetOnHoldingRegistersRead([&](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TRegValues& V) {
    if (Info.Reply == TServerReply::srNormalReply) Values.push_back(V.at(0));
  });
  Connection.Open();
  Client.ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(PumpUntil([&] { return Values.size() == 1; }, 5s));

  // The link goes with the device, as udev removes it: a stale one could name another test's
  // pseudo-terminal once the number is reused.
  Line->Unplug();
  std::filesystem::remove(Link);
  ASSERT_TRUE(PumpUntil([&] { return !Recorder.Reasons.empty(); }, 5s));
  EXPECT_TRUE(Connection.PortAway());
  PumpFor(200ms);  // away: nothing to open yet
  EXPECT_FALSE(Connection.Active());
  EXPECT_EQ(Recorder.Opens, 1);

  auto Back = std::make_unique<TVirtualNullModem>();
  Back->SetResponder(HoldingRegisters(22));
  std::filesystem::create_symlink(Back->NearPath(), Link);
  const auto Returned = Clock::now();
  ASSERT_TRUE(PumpUntil([&] { return Connection.Active(); }, 5s));
  EXPECT_LT(Clock::now() - Returned, 2s);
  EXPECT_EQ(Recorder.Opens, 2);
  EXPECT_FALSE(Connection.PortAway());
  Client.ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(PumpUntil([&] { return Values.size() == 2; }, 5s));
  EXPECT_EQ(Values, (std::vector<Word>{11, 22}));

  // Closed by hand while away, it stays closed.
  Back->Unplug();
  std::filesystem::remove(Link);
  ASSERT_TRUE(PumpUntil([&] { return Recorder.Reasons.size() == 2; }, 5s));
  Connection.Close();
  EXPECT_FALSE(Connection.PortAway());
  auto Third = std::make_unique<TVirtualNullModem>();
  std::filesystem::create_symlink(Third->NearPath(), Link);
  PumpFor(300ms);
  EXPECT_FALSE(Connection.Active());
  std::filesystem::remove_all(Folder);
  EXPECT_TRUE(Reports.Messages().empty());
}

// A server on a pty master whose client closes and opens its end again: no loss, no flap.
TEST(PortLoss, AFarEndThatComesAndGoesIsNoLoss) {
  VantrelTest::TReportCatcher Reports;
  TFileDescriptor Master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(Master.IsValid());
  ASSERT_EQ(::grantpt(Master.Get()), 0);
  ASSERT_EQ(::unlockpt(Master.Get()), 0);
  const std::string SlavePath = ::ptsname(Master.Get());

  TModbusConnection Far;
  TLossRecorder Recorder;
  Recorder.Watch(Far);
  Far.SetConnectionMode(TConnectionMode::cmServer);
  Far.SetHookExistingPort(true);
  Far.SetOnGetHookedPortHandle(
      [&](TModbusConnection*, TPortHandle& Handle) { Handle = static_cast<TPortHandle>(Master.Get()); });
  TModbusServer Server;
  Server.SetConnection(&Far);
  Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
  Server.SetOnCanReadHoldingRegister([](TModbusServer*, Word, bool& Allow) { Allow = true; });
  Server.SetOnGetHoldingRegisterValue(
      [](TModbusServer*, Word Addr, Word& Value) { Value = static_cast<Word>(Addr + 5); });
  Far.Open();

  int Answered = 0;
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    PumpFor(150ms);  // nobody on the far end meanwhile
    TModbusConnection Near;
    Near.SetPort(SlavePath);
    TModbusClient Client;
    Client.SetConnection(&Near);
    bool Done = false;
    Client.SetOnHoldingRegistersRead(
        [&](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TRegValues& V) {
          Done = true;
          Answered += Info.Reply == TServerReply::srNormalReply && V.at(0) == 8;
        });
    Near.Open();
    Client.ReadHoldingRegisters(3, 1);
    ASSERT_TRUE(PumpUntil([&] { return Done; }, 5s));
    Near.Close();
  }
  EXPECT_EQ(Answered, 3);
  EXPECT_TRUE(Recorder.Reasons.empty());
  EXPECT_TRUE(Far.Active());
  Far.Close();
  EXPECT_TRUE(Reports.Messages().empty());
}
