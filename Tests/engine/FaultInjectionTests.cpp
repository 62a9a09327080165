// Faults on the virtual null-modem against the real engine: a client connection with its clients
// on one end, a server connection with its server on the other, and the line between them
// corrupting, flooding, splitting, echoing, delaying or cutting the traffic. After every fault
// the next transaction succeeds, no worker is stuck (both ends close promptly, nothing is
// reported) and every non-broadcast transaction is delivered exactly once. Each case runs in
// both transmission modes with the frame end by length off and on.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Framework/ExceptionReport.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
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
using TFaults = TVirtualNullModem::TFaults;
constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;
constexpr TTransmissionMode ASCII = TTransmissionMode::tmASCII;
constexpr TServerReply None = TServerReply::srNone;
constexpr TServerReply Invalid = TServerReply::srInvalidFrame;
constexpr TServerReply Unmatched = TServerReply::srUnmatchedReply;
constexpr TServerReply Normal = TServerReply::srNormalReply;

struct TLineSetup {
  TTransmissionMode Mode;
  bool ByLength;  // FrameEndByLength on both ends
};

void PrintTo(const TLineSetup& Setup, std::ostream* Out) {
  *Out << (Setup.Mode == RTU ? "RTU" : "ASCII")
       << (Setup.ByLength ? ", frame end by length" : ", frame end by silence");
}

std::string SetupName(const ::testing::TestParamInfo<TLineSetup>& Info) {
  return std::string(Info.param.Mode == RTU ? "RTU" : "ASCII") + (Info.param.ByLength ? "_ByLength" : "_BySilence");
}

constexpr int Items = 100;

class FaultInjection : public ::testing::TestWithParam<TLineSetup> {
 protected:
  // Both ends end a frame after this silence; the faults' gaps sit well below or above it.
  static constexpr Cardinal Interval = 40;
  static constexpr auto Under = std::chrono::milliseconds(Interval / 5);
  static constexpr auto Over = std::chrono::milliseconds(Interval * 3);
  static constexpr Cardinal Timeout = 500;

  virtual bool ServerNear() const { return false; }

  void SetUp() override {
    Mode = GetParam().Mode;
    for (int I = 0; I < Items; ++I) Holding[static_cast<std::size_t>(I)] = static_cast<Word>(1000 + I);
    Line = std::make_unique<TVirtualNullModem>();
    for (TModbusConnection* C : {&ClientConn, &ServerConn}) {
      C->SetTransmissionMode(Mode);
      C->SetFrameEndByLength(GetParam().ByLength);
      C->SetMinSilentInterval(Interval);
    }
    ClientConn.SetReceiveTimeout(Timeout);
    ClientConn.SetMaxRetries(1);
    ServerConn.SetConnectionMode(TConnectionMode::cmServer);
    ServerConn.SetOnInvalidFrameDiscard([this](TComponent*) { ++Discards; });
    // Runs on the far end's worker just before it writes: a hook of the test, once.
    TModbusConnection& Far = ServerNear() ? ClientConn : ServerConn;
    Far.SetOnBeforeFrameSendAsync([this](TComponent*) {
      std::function<void()> Hook;
      {
        std::lock_guard Lock(HookLock);
        Hook = std::exchange(FarHook, nullptr);
      }
      if (Hook) Hook();
    });
    ClientA.SetConnection(&ClientConn);
    ClientB.SetConnection(&ClientConn);
    ClientB.SetServerAddress(2);
    Track(ClientA);
    Track(ClientB);
    Serve(ServerA);
    Serve(ServerB);
    ServerB.SetAddress(2);
    ServerA.SetConnection(&ServerConn);
    OpenBothEnds();
  }

  void TearDown() override {
    // Everything asked for arrives, and only once: late duplicates would show up by now.
    PumpUntil([this] { return Undelivered() == 0; }, 10s);
    PumpFor(std::chrono::milliseconds(3 * Interval));
    for (const auto& [Client, Ids] : Requested) {
      for (Cardinal Id : Ids) EXPECT_EQ(Deliveries(*Client, Id), 1) << "transaction " << Id;
    }
    CloseBothEnds();
    const auto Messages = Reports.Messages();
    EXPECT_TRUE(Messages.empty()) << Messages.front();
  }

  void OpenBothEnds() {
    ServerConn.SetPort(ServerNear() ? Line->NearPath() : Line->FarPath());
    ClientConn.SetPort(ServerNear() ? Line->FarPath() : Line->NearPath());
    ServerConn.Open();
    PumpFor(50ms);  // the server loop purges as it starts
    ClientConn.Open();
  }

  // No worker may hold up a close: a client finishes its transaction, a server breaks off.
  void CloseBothEnds() {
    const auto Start = Clock::now();
    ClientConn.Close();
    ServerConn.Close();
    EXPECT_LT(Clock::now() - Start, 3s);
  }

  void Serve(TModbusServer& Server) {
    Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
    Server.SetOnCanReadHoldingRegister([](TModbusServer*, Word Addr, bool& Allow) { Allow = Addr < Items; });
    Server.SetOnCanWriteHoldingRegister([](TModbusServer*, Word Addr, Word, TItemWriteStatus& Status) {
      if (Addr < Items) Status = TItemWriteStatus::iwsAllowWrite;
    });
    Server.SetOnGetHoldingRegisterValue([this](TModbusServer*, Word Addr, Word& Value) { Value = Holding[Addr]; });
    Server.SetOnSetHoldingRegisterValue([this](TModbusServer*, Word Addr, Word Value) { Holding[Addr] = Value; });
  }

  struct TDone {
    TModbusClient* Client = nullptr;
    TTransactionInfo Info;
    std::vector<Word> Values;
  };

  void Track(TModbusClient& Client) {
    Client.SetOnHoldingRegistersRead(
        [this](TModbusClient*, const TTransactionInfo&, Word, Word, const TRegValues& V) { LastValues = V; });
    Client.SetOnTransactionProcessed([this](TModbusClient* Sender, const TTransactionInfo& Info, Byte, bool) {
      Done.push_back({Sender, Info, std::exchange(LastValues, {})});
    });
  }

  Cardinal Read(TModbusClient& Client, Word Start, Word Count) {
    const Cardinal Id = Client.ReadHoldingRegisters(Start, Count);
    Requested[&Client].push_back(Id);
    return Id;
  }

  Cardinal Write(TModbusClient& Client, Word Addr, Word Value) {
    const Cardinal Id = Client.WriteSingleRegister(Addr, Value);
    Requested[&Client].push_back(Id);
    return Id;
  }

  int Deliveries(TModbusClient& Client, Cardinal Id) const {
    int N = 0;
    for (const TDone& D : Done) N += D.Client == &Client && D.Info.ID == Id;
    return N;
  }

  std::size_t Undelivered() const {
    std::size_t N = 0;
    for (const auto& [Client, Ids] : Requested) {
      for (Cardinal Id : Ids) N += Deliveries(*Client, Id) == 0;
    }
    return N;
  }

  TDone Await(TModbusClient& Client, Cardinal Id) {
    const bool Arrived = PumpUntil([&] { return Deliveries(Client, Id) > 0; }, 10s);
    EXPECT_TRUE(Arrived) << "transaction " << Id << " never delivered";
    for (const TDone& D : Done) {
      if (D.Client == &Client && D.Info.ID == Id) return D;
    }
    return {};
  }

  std::vector<Word> ValuesAt(Word Start, Word Count) const {
    return std::vector<Word>(Holding.begin() + Start, Holding.begin() + Start + Count);
  }

  void ExpectRead(const TDone& D, Word Start, Word Count, Cardinal Retries) {
    EXPECT_EQ(D.Info.Reply, Normal);
    EXPECT_EQ(D.Info.Retries, Retries);
    EXPECT_EQ(D.Values, ValuesAt(Start, Count));
  }

  // The line is clean again: the next read is answered at the first attempt.
  void ExpectHealthy() {
    SCOPED_TRACE("the next transaction");
    ExpectRead(Await(ClientA, Read(ClientA, 10, 2)), 10, 2, 1);
  }

  void SetFarHook(std::function<void()> Hook) {
    std::lock_guard Lock(HookLock);
    FarHook = std::move(Hook);
  }

  // Data closed by its error check, as it crosses the line.
  Bytes LineForm(Bytes Data) const {
    return VantrelTest::LineForm(Mode, VantrelTest::WithErrorCheck(Mode, std::move(Data)));
  }

  Bytes ReadReply(Byte Address, Word Start, Word Count) const {
    Bytes Data{Address, 0x03, static_cast<Byte>(2 * Count)};
    for (Word V : ValuesAt(Start, Count)) Data.insert(Data.end(), {static_cast<Byte>(V >> 8), static_cast<Byte>(V)});
    return LineForm(Data);
  }

  // Bytes that are never a frame; in ASCII they hold no ':' and no CR.
  Bytes Noise(std::size_t Count, unsigned Seed) const {
    std::mt19937 Rng(Seed);
    Bytes Out(Count);
    for (Byte& B : Out) {
      do B = static_cast<Byte>(Rng());
      while (Mode == ASCII && (B == ':' || B == '\r'));
    }
    return Out;
  }

  // First, so that it outlives the workers of the connections below.
  VantrelTest::TReportCatcher Reports;
  TTransmissionMode Mode = RTU;
  std::unique_ptr<TVirtualNullModem> Line;
  TModbusConnection ClientConn;
  TModbusConnection ServerConn;
  TModbusClient ClientA;
  TModbusClient ClientB;
  TModbusServer ServerA;
  TModbusServer ServerB;
  std::array<Word, Items> Holding{};
  std::map<TModbusClient*, std::vector<Cardinal>> Requested;
  std::vector<TDone> Done;
  std::vector<Word> LastValues;
  int Discards = 0;
  std::mutex HookLock;
  std::function<void()> FarHook;
};

// The faults hit the queries on their way to a server, the client being the far end.
class QueryFaults : public FaultInjection {
 protected:
  bool ServerNear() const override { return true; }
};

const auto Setups =
    ::testing::Values(TLineSetup{RTU, false}, TLineSetup{RTU, true}, TLineSetup{ASCII, false}, TLineSetup{ASCII, true});

}  // namespace

INSTANTIATE_TEST_SUITE_P(, FaultInjection, Setups, SetupName);
INSTANTIATE_TEST_SUITE_P(, QueryFaults, Setups, SetupName);

TEST_P(FaultInjection, BadErrorCheckThenGoodFrame) {
  ClientConn.SetMaxRetries(3);
  Line->SetFaults({.CorruptIndex = 3, .CorruptMask = 0x01, .Transfers = 1});
  ExpectRead(Await(ClientA, Read(ClientA, 20, 3)), 20, 3, 2);
  ExpectHealthy();
}

TEST_P(FaultInjection, GarbageBeforeAfterAndInsideReplies) {
  ServerA.SetConnection(nullptr);  // the test answers by hand
  const bool ByLength = GetParam().ByLength && Mode == RTU;
  const Bytes Reply = ReadReply(1, 10, 2);
  const Bytes Garbage = Mode == RTU ? Bytes{0x00, 0xFF, 0x7E} : Bytes{'#', '~', 'z'};
  auto Cat = [](std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
  };
  const std::size_t Half = Reply.size() / 2;
  const Bytes Front(Reply.begin(), Reply.begin() + static_cast<std::ptrdiff_t>(Half));
  const Bytes Back(Reply.begin() + static_cast<std::ptrdiff_t>(Half), Reply.end());
  // A whole frame announcing zero bytes, and a header announcing 250.
  const Bytes Empty = LineForm({0x01, 0x03, 0x00});
  const Bytes Promise = {0x01, 0x03, 0xFA};
  struct Case {
    const char* Name;
    std::vector<Bytes> Chunks;  // written with Under between them, so within one RTU frame
    TServerReply BySilence, ByLengthOutcome, Ascii;
  };
  // RTU takes a reply that ends the receive behind bytes of no use (stray bytes, a stranger's
  // frame, a copy); ASCII skips what comes before ':'; what follows CR LF waits for the next
  // receive.
  const Case Cases[] = {
      {"before", {Cat({Garbage, Reply})}, Normal, Normal, Normal},
      {"after", {Reply, Garbage}, Invalid, Normal, Normal},
      {"inside", {Cat({Front, Garbage, Back})}, Invalid, Invalid, Invalid},
      // By length, the receive ends at a complete frame and leaves the rest to the next purge.
      {"a frame announcing zero bytes first", {Empty, Reply}, Normal, Unmatched, Unmatched},
      {"a header announcing more than follows", {Cat({Promise, Reply})}, Normal, Normal, Normal},
      // ASCII takes the stranger's frame first, then the reply that came in the same read.
      {"two frames in one read", {Cat({LineForm({0x09, 0x03, 0x02, 0x00, 0x01}), Reply})}, Normal, Normal, Normal},
      {"the reply twice in one read", {Cat({Reply, Reply})}, Normal, Normal, Normal},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const Cardinal Id = Read(ClientA, 10, 2);
    ASSERT_FALSE(Line->FarReadFrame(3s).empty());
    Line->FarWriteWithGaps(C.Chunks, Under);
    const TDone D = Await(ClientA, Id);
    const TServerReply Expected = Mode == ASCII ? C.Ascii : ByLength ? C.ByLengthOutcome : C.BySilence;
    EXPECT_EQ(D.Info.Reply, Expected);
    if (Expected == Normal) {
      EXPECT_EQ(D.Values, ValuesAt(10, 2));
    }
    PumpFor(std::chrono::milliseconds(3 * Interval));  // whatever is left arrives before the next case
  }
  ServerA.SetConnection(&ServerConn);
  ExpectHealthy();
}

TEST_P(FaultInjection, NoiseHoldsAReceiveNoLongerThanItsBufferTakes) {
  ServerA.SetConnection(nullptr);  // nothing answers: the line carries only noise
  ClientConn.SetReceiveTimeout(200);
  // One byte every Under for 4.8 s: never a silence, never a frame.
  std::vector<Bytes> Chunks;
  for (Byte B : Noise(600, 7)) Chunks.push_back({B});
  const auto Start = Clock::now();
  Line->FarWriteWithGaps(Chunks, Under);
  const TDone D = Await(ClientA, Read(ClientA, 10, 2));
  // Every gap is within the silent interval, so this could be one long frame: the receive ends
  // when its buffer is full (RTU: 256 bytes, about 2 s; ASCII: 200 ms without a ':'), while the
  // noise still runs.
  EXPECT_LT(Clock::now() - Start, 4s);
  EXPECT_EQ(D.Info.Retries, 1u);
  EXPECT_EQ(D.Info.Reply, Mode == RTU ? Invalid : None);
  EXPECT_TRUE(Line->WaitNearDelivered(20s));
  PumpFor(std::chrono::milliseconds(3 * Interval));  // the noise is over
  ServerA.SetConnection(&ServerConn);
  ExpectHealthy();
}

TEST_P(FaultInjection, TrickledReplyJustUnderAndJustOverTheSilentInterval) {
  // A byte every Interval / 5 still makes one frame.
  Line->SetFaults({.ChunkSize = 1, .ChunkGap = Under, .Transfers = 1});
  ExpectRead(Await(ClientA, Read(ClientA, 30, 1)), 30, 1, 1);

  // A byte every 3 x Interval: each byte is a frame of its own, none of them valid.
  Line->SetFaults({.ChunkSize = 1, .ChunkGap = Over, .Transfers = 1});
  const TDone D = Await(ClientA, Read(ClientA, 30, 1));
  EXPECT_EQ(D.Info.Reply, Invalid);
  EXPECT_EQ(D.Values, std::vector<Word>(1, 0));
  PumpFor(Over * static_cast<int>(ReadReply(1, 30, 1).size()));  // the trickle runs out
  ExpectHealthy();
}

TEST_P(FaultInjection, EchoFullPartialOrAbsent) {
  ClientConn.SetEchoQueryBeforeReply(true);
  struct Case {
    const char* Name;
    std::size_t Echo;
    bool Write;
    TServerReply Rtu, Ascii;
  };
  const Case Cases[] = {
      {"full", TVirtualNullModem::ECHO_ALL, false, Normal, Normal},
      {"full, before a reply equal to the query", TVirtualNullModem::ECHO_ALL, true, Normal, Normal},
      // RTU: the partial echo ends by silence before the reply comes, unless the receive waits
      // for the echo's rest; then the reply is found behind it. ASCII restarts at the reply's ':'.
      {"partial", 3, false, Invalid, Normal},
      {"absent", 0, false, Normal, Normal},
      // A reply equal to the query is taken for the echo alone; the real reply never comes.
      {"absent, before a reply equal to the query", 0, true, None, None},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Line->SetEcho(C.Echo);
    Holding[40] = 1040;
    const Cardinal Id = C.Write ? Write(ClientA, 40, 4040) : Read(ClientA, 40, 1);
    const TDone D = Await(ClientA, Id);
    const bool PartialFound = Mode == RTU && GetParam().ByLength && C.Echo == 3;
    if (Mode == RTU && !GetParam().ByLength && C.Echo == 3) {
      // On a loaded machine the reply may follow the echo's bytes within the silent interval:
      // then it is found behind them, and must carry the right value.
      EXPECT_TRUE(D.Info.Reply == Invalid || D.Info.Reply == Normal) << static_cast<int>(D.Info.Reply);
      if (D.Info.Reply == Normal) {
        EXPECT_EQ(D.Values, std::vector<Word>{1040});
      }
    } else {
      EXPECT_EQ(D.Info.Reply, PartialFound ? Normal : Mode == RTU ? C.Rtu : C.Ascii);
    }
    EXPECT_EQ(D.Info.Retries, 1u);
    // The server did its part whatever the client made of the reply.
    EXPECT_EQ(Holding[40], C.Write ? 4040 : 1040);
    PumpFor(std::chrono::milliseconds(3 * Interval));
  }
  ClientConn.SetEchoQueryBeforeReply(false);
  Line->SetEcho(0);
  ExpectHealthy();
}

TEST_P(FaultInjection, SlowResponderInTimeAndLate) {
  ClientConn.SetMaxRetries(3);
  // In time: a third of the receive timeout.
  SetFarHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(Timeout / 3)); });
  const auto Start = Clock::now();
  ExpectRead(Await(ClientA, Read(ClientA, 50, 2)), 50, 2, 1);
  EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(Timeout / 3));

  // Late: the first reply comes half a timeout after the first attempt gave up, right before
  // the answer to the retry. A later attempt still succeeds.
  SetFarHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(Timeout * 3 / 2)); });
  const TDone D = Await(ClientA, Read(ClientA, 50, 2));
  EXPECT_EQ(D.Info.Reply, Normal);
  EXPECT_GE(D.Info.Retries, 2u);
  EXPECT_EQ(D.Values, ValuesAt(50, 2));
  PumpFor(std::chrono::milliseconds(Timeout));  // the far end has answered every attempt
  ExpectHealthy();
}

TEST_P(FaultInjection, TwoServersOnOneLineOneOfThemDead) {
  ClientConn.SetMaxRetries(2);
  ClientConn.SetReceiveTimeout(200);
  ServerB.SetConnection(&ServerConn);
  ExpectRead(Await(ClientB, Read(ClientB, 60, 1)), 60, 1, 1);

  ServerB.SetConnection(nullptr);  // server 2 goes silent
  const std::size_t Before = Done.size();
  const Cardinal A1 = Read(ClientA, 60, 2);
  const Cardinal B1 = Read(ClientB, 60, 2);
  ClientConn.WriteSingleRegister(61, 6161, nullptr);  // a broadcast in the middle of the queue
  const Cardinal B2 = Read(ClientB, 61, 1);
  const Cardinal A2 = Read(ClientA, 61, 1);
  PumpUntil([this] { return Undelivered() == 0; }, 10s);

  // Served in queue order, each to its own client; the dead server costs its retries only.
  const std::vector<std::pair<TModbusClient*, Cardinal>> Order = {
      {&ClientA, A1}, {&ClientB, B1}, {&ClientB, B2}, {&ClientA, A2}};
  ASSERT_EQ(Done.size(), Before + Order.size());
  for (std::size_t I = 0; I < Order.size(); ++I) {
    const TDone& D = Done[Before + I];
    EXPECT_EQ(D.Client, Order[I].first);
    EXPECT_EQ(D.Info.ID, Order[I].second);
    if (D.Client == &ClientB) {
      EXPECT_EQ(D.Info.Reply, None);
      EXPECT_EQ(D.Info.Retries, 2u);
    } else {
      EXPECT_EQ(D.Info.Reply, Normal);
      EXPECT_EQ(D.Info.Retries, 1u);
    }
  }
  EXPECT_EQ(Done.back().Values, std::vector<Word>{6161});  // written by the broadcast before
  ExpectHealthy();
}

TEST_P(FaultInjection, FarSideClosingMidFrameIsAPortLostThenReplug) {
  ClientConn.SetMaxRetries(2);
  ClientConn.SetReceiveTimeout(200);
  std::vector<std::string> Events;
  ClientConn.SetOnAfterClose([&](TComponent*) { Events.push_back("closed"); });
  ClientConn.SetOnPortLost([&](TModbusConnection* Sender, const std::string& Reason) {
    Events.push_back("lost");
    EXPECT_FALSE(Sender->Active());
    EXPECT_FALSE(Reason.empty());
  });
  // The reply trickles, so that the line can be cut in the middle of it.
  Line->SetFaults({.ChunkSize = 1, .ChunkGap = 10ms});
  std::atomic<bool> Replying{false};
  SetFarHook([&] { Replying = true; });
  const Cardinal Cut = Read(ClientA, 70, 4);
  const Cardinal Queued = Read(ClientB, 71, 1);
  ASSERT_TRUE(PumpUntil([&] { return Replying.load(); }, 5s));
  PumpFor(25ms);
  Line->Unplug();

  // Everything pending fails as lost, not as a timeout, before the connection closes.
  EXPECT_EQ(Await(ClientA, Cut).Info.Reply, TServerReply::srPortLost);
  EXPECT_EQ(Await(ClientB, Queued).Info.Reply, TServerReply::srPortLost);
  ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }, 5s));
  PumpFor(100ms);
  EXPECT_EQ(Events, (std::vector<std::string>{"closed", "lost"}));
  EXPECT_FALSE(ClientConn.Active());
  EXPECT_THROW(ClientA.ReadHoldingRegisters(70, 1), EVantrelError);
  ClientConn.SetOnAfterClose(nullptr);  // the handlers use this test's locals
  ClientConn.SetOnPortLost(nullptr);

  // Replug: a new line, both ends opened again on its paths.
  CloseBothEnds();
  Line = std::make_unique<TVirtualNullModem>();
  OpenBothEnds();
  ExpectHealthy();
}

// A reply that comes after its request timed out must not pass for the next one's, though it
// has the same shape: the next write waits until the line is quiet and drops it.
TEST_P(FaultInjection, ALateReplyIsNeverTakenForTheNextRequest) {
  const std::uint64_t DroppedBefore = ClientConn.LateRepliesDropped();
  SetFarHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(Timeout + 100)); });
  const Cardinal Late = Read(ClientA, 30, 2);
  std::vector<std::pair<Cardinal, Word>> Next;
  for (Word Start : {40, 50, 60}) Next.emplace_back(Read(ClientA, Start, 2), Start);
  EXPECT_EQ(Await(ClientA, Late).Info.Reply, None);
  for (const auto& [Id, Start] : Next) {
    SCOPED_TRACE(Start);
    ExpectRead(Await(ClientA, Id), Start, 2, 1);
  }
  EXPECT_EQ(ClientConn.LateRepliesDropped(), DroppedBefore + 1);
  ExpectHealthy();
}

// A transceiver switching on puts a byte or two on the line before the reply.
TEST_P(FaultInjection, StrayBytesBeforeAReplyAreSkipped) {
  std::vector<Bytes> Received;
  ClientConn.SetOnFrameReceive([&](TModbusConnection*, const TFrameData& Data) { Received.push_back(Data); });
  for (const Bytes& Glitch : {Bytes{0x00}, Bytes{0xFF, 0x00}}) {
    SCOPED_TRACE(Glitch.size());
    Received.clear();
    SetFarHook([this, Glitch] { Line->FarWrite(Glitch); });
    ExpectRead(Await(ClientA, Read(ClientA, 20, 3)), 20, 3, 1);
    // RTU reports the stray bytes apart from the reply; ASCII never takes them in.
    if (Mode == RTU) {
      EXPECT_EQ(Received, (std::vector<Bytes>{Glitch, ReadReply(1, 20, 3)}));
    } else {
      EXPECT_EQ(Received.back(), ReadReply(1, 20, 3));
    }
  }
  ExpectHealthy();
}

TEST_P(QueryFaults, ServerSkipsBadQueriesAndAnswersTheNextGoodOne) {
  ClientConn.SetMaxRetries(3);
  // A bad error check: the server discards the query and answers the retry.
  Line->SetFaults({.CorruptIndex = 3, .CorruptMask = 0x01, .Transfers = 1});
  ExpectRead(Await(ClientA, Read(ClientA, 20, 2)), 20, 2, 2);
  EXPECT_EQ(Discards, 1);

  // Garbage right before the first query: one bad RTU frame; ASCII skips it.
  SetFarHook([this] { Line->FarWrite(Noise(5, 11)); });
  ExpectRead(Await(ClientA, Read(ClientA, 21, 2)), 21, 2, Mode == RTU ? 2 : 1);

  // A query trickled below the silent interval is still one query.
  Line->SetFaults({.ChunkSize = 1, .ChunkGap = Under, .Transfers = 1});
  ExpectRead(Await(ClientA, Read(ClientA, 22, 2)), 22, 2, 1);

  // A second of noise, then a query: answered at once.
  std::vector<Bytes> Chunks;
  for (Byte B : Noise(100, 13)) Chunks.push_back({B});
  Line->FarWriteWithGaps(Chunks, Under);
  PumpFor(1500ms);
  ExpectHealthy();
}
