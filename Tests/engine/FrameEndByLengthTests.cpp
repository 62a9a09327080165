// Ending RTU frames by their announced length, and the t3.5 gap kept before writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Framework/MainThreadQueue.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "internal/ConnectionAccess.h"
#include "support/Pump.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Bytes = std::vector<Byte>;
using VantrelTest::WithCrc;

namespace {

const Bytes Query = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
const Bytes Reply = WithCrc({0x01, 0x03, 0x02, 0x12, 0x34});

struct Recorder : TModbusClient {
  using TModbusClient::TModbusClient;
  std::vector<TTransactionInfo> Delivered;
  void DoneTransaction(TModbusTransaction& T) override { Delivered.push_back(T.Info); }
};

struct FastFixture : ::testing::Test {
  TModbusConnection Connection;
  Recorder Client;
  TScriptedSerialDevice* Device = nullptr;

  FastFixture() {
    Device = VantrelTest::UseScriptedDevice(Connection);
    Connection.SetFrameEndByLength(true);
    Connection.SetSilentInterval(40);  // 19200 bit/s, 10 bits: a 21 ms silence ends a frame
    Client.SetConnection(&Connection);
  }

  void Open() {
    Connection.Open();
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
    Device->ClearLog();
  }

  void Enqueue(const Bytes& Frame) {
    auto T = std::make_unique<TModbusTransaction>(256);
    T->QueryBuffer().PutBlock(Frame.data(), static_cast<int>(Frame.size()));
    T->Info.Address = Frame[0];
    TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client);
  }

  // Waits that ran out during the receives: each is a frame ended by silence.
  std::size_t SilenceWaits() const {
    std::size_t N = 0;
    for (const auto& E : Device->Log(TScriptedOperation::Wait)) {
      if (E.WaitResult == TWaitResult::Timeout) ++N;
    }
    return N;
  }
};

}  // namespace

TEST_F(FastFixture, CompleteReplyEndsTheReceiveWithoutWaitingForSilence) {
  Device->SetResponder([](const Bytes&) { return TScriptedReply{Reply, 1ms, 200us}; });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 3s));
  EXPECT_EQ(Client.Delivered[0].Reply, TServerReply::srNormalReply);
  EXPECT_EQ(SilenceWaits(), 0u);
}

TEST_F(FastFixture, DeliveriesKeepTheirOrderAndNoneIsHeldBackForever) {
  Device->SetResponder([](const Bytes&) { return TScriptedReply{Reply, {}, {}}; });
  std::vector<std::string> Events;
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData&) { Events.push_back("RX"); });
  struct Ordered : Recorder {
    using Recorder::Recorder;
    std::vector<std::string>* Log = nullptr;
    void DoneTransaction(TModbusTransaction& T) override {
      Recorder::DoneTransaction(T);
      Log->push_back("DONE");
    }
  } Client2;
  Client2.Log = &Events;
  Client.SetConnection(nullptr);
  Client2.SetConnection(&Connection);
  Open();
  for (Byte N = 1; N <= 5; ++N) {
    auto T = std::make_unique<TModbusTransaction>(256);
    T->QueryBuffer().PutBlock(Query.data(), static_cast<int>(Query.size()));
    T->Info.Address = 1;
    T->Info.ID = N;
    TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client2);
  }
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Client2.Delivered.size() == 5; }, 3s));
  for (std::size_t I = 0; I < 5; ++I) EXPECT_EQ(Client2.Delivered[I].ID, I + 1);
  const std::vector<std::string> Expected = {"RX", "DONE", "RX", "DONE", "RX", "DONE", "RX", "DONE", "RX", "DONE"};
  EXPECT_EQ(Events, Expected);
  // The last one of a burst is not kept waiting for a next query.
  auto T = std::make_unique<TModbusTransaction>(256);
  T->QueryBuffer().PutBlock(Query.data(), static_cast<int>(Query.size()));
  T->Info.Address = 1;
  TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client2);
  EXPECT_TRUE(VantrelTest::PumpUntil([&] { return Client2.Delivered.size() == 6; }, 3s));
  Connection.Close();
}

TEST_F(FastFixture, WithTheSettingOffTheSilenceEndsTheFrame) {
  Connection.SetFrameEndByLength(false);
  Device->SetResponder([](const Bytes&) { return TScriptedReply{Reply, 1ms, {}}; });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 3s));
  EXPECT_EQ(Client.Delivered[0].Reply, TServerReply::srNormalReply);
  EXPECT_EQ(SilenceWaits(), 1u);
}

TEST_F(FastFixture, IncompleteOrCorruptFramesFallBackToSilence) {
  struct Case {
    Bytes Answer;
    TServerReply Expected;
  };
  Bytes BadCrc = Reply;
  BadCrc[Reply.size() - 1] ^= 0x5A;
  Bytes Longer = Reply;
  Longer.push_back(0xFF);  // (a trailing 0x00 would make another valid frame)
  const Case Cases[] = {
      {BadCrc, TServerReply::srInvalidFrame},
      {Longer, TServerReply::srInvalidFrame},
      {WithCrc({0x01, 0x04, 0x02, 0x00, 0x00}), TServerReply::srUnmatchedReply},  // cannot be sized
      {WithCrc({0x01, 0x83, 0x02}), TServerReply::srExceptionReply},
  };
  Open();
  for (const Case& C : Cases) {
    Client.Delivered.clear();
    Device->ClearLog();
    Device->SetResponder([&](const Bytes&) { return TScriptedReply{C.Answer, 1ms, {}}; });
    Enqueue(Query);
    ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 3s));
    EXPECT_EQ(Client.Delivered[0].Reply, C.Expected);
    EXPECT_EQ(SilenceWaits(), C.Expected == TServerReply::srExceptionReply ? 0u : 1u);
  }
}

// The driver hands over a reply as it comes in, here byte by byte at the line's pace. Once its
// length is known, the rest is slept through: a handful of wake-ups, not one a byte.
TEST_F(FastFixture, AReplyOfKnownLengthIsSleptThroughNotWaitedForByteByByte) {
  const Bytes Read40 = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 40});
  Bytes Long = {0x01, 0x03, 80};
  for (int I = 0; I < 80; ++I) Long.push_back(static_cast<Byte>(I));
  Long = WithCrc(Long);
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Long, 1ms, 573us}; });  // 11 bits at 19200
  Open();
  Enqueue(Read40);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 3s));
  EXPECT_EQ(Client.Delivered[0].Reply, TServerReply::srNormalReply);
  EXPECT_EQ(SilenceWaits(), 0u);
  const auto Waits = Device->Log(TScriptedOperation::Wait).size();
  EXPECT_GE(Waits, 1u);
  EXPECT_LE(Waits, 12u) << "of " << Long.size() << " bytes";
}

// A corrupt byte count must not hold the receive for the time the claimed length would take
// (250 bytes: 143 ms): the silence after the last byte still ends it.
TEST_F(FastFixture, AReplyClaimingMoreThanItSendsStillEndsBySilence) {
  Bytes Claiming = WithCrc({0x01, 0x03, 250, 0x12, 0x34});
  Claiming.back() ^= 0xFF;  // the corruption shows in the check too, so the query is retried
  Connection.SetMaxRetries(2);
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Claiming, 1ms, {}}; });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 3s));
  EXPECT_NE(Client.Delivered[0].Reply, TServerReply::srNormalReply);
  const auto Writes = Device->Log(TScriptedOperation::Write);
  ASSERT_EQ(Writes.size(), 2u);
  // Reply, 21 ms of silence, retry: far from 143 ms even on a busy machine.
  EXPECT_LT(Writes[1].Time - Writes[0].Time, 100ms);
}

TEST_F(FastFixture, EchoThenReplyEndsEarlyAfterTheReply) {
  Connection.SetEchoQueryBeforeReply(true);
  Device->SetResponder([](const Bytes& Written) {
    Bytes Both = Written;
    Both.insert(Both.end(), Reply.begin(), Reply.end());
    return TScriptedReply{Both, 1ms, 100us};
  });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 3s));
  EXPECT_EQ(Client.Delivered[0].Reply, TServerReply::srNormalReply);
  EXPECT_EQ(SilenceWaits(), 0u);
}

TEST_F(FastFixture, InterFrameDelayIsKeptBeforeEveryWrite) {
  Connection.SetBaudRate(TBaudRate::br9600);  // t3.5 = 3.5 x 11 bits = 4.01 ms
  Device->SetResponder([](const Bytes&) { return TScriptedReply{Reply, {}, {}}; });
  Open();
  EXPECT_EQ(Connection.InterFrameDelay(), 4011u);
  // Many gaps, not only the first: one cut short now and then must show.
  constexpr int Writes = 12;
  for (int I = 0; I < Writes; ++I) Enqueue(Query);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Client.Delivered.size() == Writes; }, 5s));
  const auto Log = Device->Log();
  TScriptedLogEntry::TimePoint LastRead{};
  int Checked = 0;
  for (const auto& E : Log) {
    if (E.Operation == TScriptedOperation::Read && !E.Data.empty()) LastRead = E.EndTime;
    if (E.Operation == TScriptedOperation::Write && LastRead != TScriptedLogEntry::TimePoint{}) {
      EXPECT_GE(E.Time - LastRead, 4011us);
      ++Checked;
    }
  }
  EXPECT_EQ(Checked, Writes - 1);
}

TEST_F(FastFixture, InterFrameDelayCanBeLeftOutOnAVirtualLine) {
  Connection.SetBaudRate(TBaudRate::br300);  // t3.5 = 128 ms
  Connection.SetKeepInterFrameDelay(false);
  Device->SetResponder([](const Bytes&) { return TScriptedReply{Reply, {}, {}}; });
  Open();
  for (int I = 0; I < 3; ++I) Enqueue(Query);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Client.Delivered.size() == 3; }, 3s));
  const auto Writes = Device->Log(TScriptedOperation::Write);
  ASSERT_EQ(Writes.size(), 3u);
  EXPECT_LT(Writes[2].Time - Writes[0].Time, 128ms);
}

TEST_F(FastFixture, MinSilentIntervalLowersTheFrameEndSilence) {
  Connection.SetBaudRate(TBaudRate::br115200);
  Connection.SetSilentInterval(4);
  EXPECT_THROW(Connection.SetMinSilentInterval(0), EVantrelError);
  Connection.SetMinSilentInterval(2);
  Open();
  EXPECT_EQ(Connection.RealSilentInterval(), 2u);
  EXPECT_EQ(Connection.InterFrameDelay(), 1750u);
  Connection.SetMinSilentInterval(16);
  EXPECT_EQ(Connection.RealSilentInterval(), 16u);
}

TEST_F(FastFixture, ServerAnswersAQueryAsSoonAsItIsComplete) {
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  struct Answering : TModbusServer {
    using TModbusServer::TModbusServer;
    void ProcessTransaction(TModbusTransaction& T) override {
      T.ReplyBuffer().PutBlock(Reply.data(), static_cast<int>(Reply.size()));
    }
  } Server;
  Server.SetConnection(&Connection);
  Open();
  Device->ScheduleInput(Query, 1ms, 200us);
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Device->Log(TScriptedOperation::Write).empty(); }, 3s));
  EXPECT_EQ(SilenceWaits(), 0u);
  Connection.Close();
}

// Queued outcomes that finish close together are posted to the main thread as one burst, so
// it is woken once for several; one that waits longer than a moment goes out with the next
// query. Seen from the worker: the queries written by the time each outcome is posted.
TEST_F(FastFixture, QueuedOutcomesArriveInBurstsOfBoundedAge) {
  struct TCase {
    const char* Name;
    std::chrono::microseconds ReplyDelay;
    int Queued;
  };
  std::mutex Lock;
  std::vector<std::size_t> WrittenAtPost;
  MainThread::SetWakeUpHook([&] {
    if (MainThread::IsMainThread()) return;
    const std::size_t Written = Device->Log(TScriptedOperation::Write).size();
    std::lock_guard Guard(Lock);
    WrittenAtPost.push_back(Written);
  });
  // Also when an assertion ends the test early: the worker stops first, then the hook goes.
  struct TCleanUp {
    TModbusConnection& Connection;
    ~TCleanUp() {
      if (Connection.Active()) Connection.Close();
      MainThread::SetWakeUpHook(nullptr);
    }
  } CleanUp{Connection};
  Connection.SetKeepInterFrameDelay(false);  // no 2 ms t3.5 of 19200 bit/s between them
  for (const TCase& Case : {TCase{"fast line", 0us, 48}, TCase{"slow line", 20ms, 4}}) {
    SCOPED_TRACE(Case.Name);
    Client.Delivered.clear();
    // The first reply waits until every query is queued: a main thread starved by a busy
    // machine must not let the queue run dry, which would end a burst early.
    std::atomic<bool> AllQueued{false};
    Device->SetResponder([&](const Bytes&) {
      const auto Limit = std::chrono::steady_clock::now() + 5s;
      while (!AllQueued.load() && std::chrono::steady_clock::now() < Limit) std::this_thread::sleep_for(1ms);
      return TScriptedReply{Reply, Case.ReplyDelay, {}};
    });
    if (!Connection.Active()) Open();
    Device->ClearLog();
    {
      std::lock_guard Guard(Lock);
      WrittenAtPost.clear();
    }
    for (int N = 1; N <= Case.Queued; ++N) {
      auto T = std::make_unique<TModbusTransaction>(256);
      T->QueryBuffer().PutBlock(Query.data(), static_cast<int>(Query.size()));
      T->Info.Address = 1;
      T->Info.ID = static_cast<Cardinal>(N);
      TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client);
    }
    AllQueued = true;
    ASSERT_TRUE(VantrelTest::PumpUntil([&] { return static_cast<int>(Client.Delivered.size()) == Case.Queued; }, 10s));
    for (int I = 0; I < Case.Queued; ++I) {
      EXPECT_EQ(Client.Delivered[static_cast<std::size_t>(I)].ID, static_cast<Cardinal>(I + 1));
      EXPECT_EQ(Client.Delivered[static_cast<std::size_t>(I)].Reply, TServerReply::srNormalReply);
    }
    // The worker calls the hook just after posting: the last call may come after its delivery.
    const auto Posts = [&] {
      std::lock_guard Guard(Lock);
      return WrittenAtPost.size();
    };
    ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Posts() == static_cast<std::size_t>(Case.Queued); }, 5s));
    std::lock_guard Guard(Lock);
    if (Case.ReplyDelay == 0us) {
      // One post after each query without bursts; a busy machine may stretch a transaction
      // past the moment now and then, so only most must share.
      const std::size_t Distinct =
          static_cast<std::size_t>(std::unique(WrittenAtPost.begin(), WrittenAtPost.end()) - WrittenAtPost.begin());
      EXPECT_LE(Distinct, static_cast<std::size_t>(Case.Queued / 2));
    } else {
      // 20 ms a transaction: each outcome goes out once the next query is on the line.
      EXPECT_EQ(WrittenAtPost.front(), 2u);
    }
  }
}
