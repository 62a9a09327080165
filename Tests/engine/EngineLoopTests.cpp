// The worker loops against the scripted device: retries, classification, echo, broadcasts,
// queue order, frame posting, closing in each mode, RTS toggling and CTS time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Framework/ExceptionReport.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "internal/ConnectionAccess.h"
#include "support/Pump.h"
#include "support/ReportCatcher.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::LineForm;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;
using VantrelTest::TReportCatcher;
using Bytes = std::vector<Byte>;
using VantrelTest::WithCrc;
using VantrelTest::WithErrorCheck;
using Clock = std::chrono::steady_clock;

namespace {

// Records what the connection delivers instead of decoding it.
class RecordingClient : public TModbusClient {
 public:
  using TModbusClient::TModbusClient;
  // Holds copies, since the transaction is only lent to DoneTransaction by reference and the tests
  // look at the result later.
  struct Done {
    TTransactionInfo Info;
    Bytes Reply;
  };
  std::vector<Done> Delivered;
  // Nothing guards the list with a lock, so this has to run on the thread that pumps and reads it.
  void DoneTransaction(TModbusTransaction& T) override {
    Delivered.push_back(
        {T.Info, Bytes(T.ReplyBuffer().StartPtr(), T.ReplyBuffer().StartPtr() + T.ReplyBuffer().Size())});
  }
};

// Asks server 1 for one holding register from address 0. With its two CRC bytes the query is 8
// bytes long; the matching reply below is 7 and carries the value 0x1234.
const Bytes Query = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
const Bytes Reply = WithCrc({0x01, 0x03, 0x02, 0x12, 0x34});

// The client is declared after the connection, so it is destroyed first and never outlives the
// connection it is attached to.
struct EngineFixture : ::testing::Test {
  TModbusConnection Connection;
  RecordingClient Client;
  TScriptedSerialDevice* Device = nullptr;

  EngineFixture() {
    Device = VantrelTest::UseScriptedDevice(Connection);
    // Short, so that unanswered attempts end quickly. Delays scripted in the tests are chosen
    // against this value, for example 60 ms to fall inside it.
    Connection.SetReceiveTimeout(100);
    Client.SetConnection(&Connection);
  }

  // Settings locked while active must be made before this call. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void Open() {
    Connection.Open();
    // The loop's start (purge and one wait) is over before the test scripts anything.
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
    // Drops the startup purge and wait, so counts in the tests start from zero.
    Device->ClearLog();
  }

  // Builds the transaction by hand instead of through the client's read methods, so what those
  // would fill in is set here. The address comes from the first byte of the frame and has to match
  // the client's server address for the outcome to be delivered.
  Cardinal Enqueue(const Bytes& Frame, bool Custom = false) {
    auto T = std::make_unique<TModbusTransaction>(Connection.TransactionBufferCapacity());
    T->QueryBuffer().PutBlock(Frame.data(), static_cast<int>(Frame.size()));
    T->Custom = Custom;
    T->Info.ID = Connection.GetNextUniqueID();
    T->Info.Address = Frame[0];
    // Read before the move, which leaves T empty.
    const Cardinal Id = T->Info.ID;
    TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client);
    return Id;
  }

  // Waits for at least Count deliveries and gives up after 5 s. A test that needs an exact number
  // has to check the size as well.
  bool WaitDelivered(std::size_t Count) {
    return PumpUntil([&] { return Client.Delivered.size() >= Count; }, 5s);
  }

  std::size_t Writes() const { return Device->Log(TScriptedOperation::Write).size(); }
};

}  // namespace

TEST_F(EngineFixture, UnansweredQueryIsRetriedThenDeliveredAsNone) {
  Connection.SetMaxRetries(3);
  Connection.SetRefetchDelay(10);
  Open();
  const auto Start = Clock::now();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  // Three attempts of a 100 ms timeout and a 10 ms delay make at least 330 ms, so the delay
  // follows the last attempt too.
  EXPECT_GE(Clock::now() - Start, 3 * (100ms + 10ms));
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNone);
  // Retries counts attempts, the first included, so a limit of 3 means three writes in all and not
  // four.
  EXPECT_EQ(Client.Delivered[0].Info.Retries, 3u);
  EXPECT_EQ(Writes(), 3u);
  EXPECT_EQ(Device->Log(TScriptedOperation::Purge).size(), 3u);  // before every attempt
}

TEST_F(EngineFixture, BadCrcThenGoodReplyOnSecondAttempt) {
  Connection.SetMaxRetries(3);
  int Calls = 0;
  Device->SetResponder([&](const Bytes&) {
    Bytes Out = Reply;
    // Only the first answer has its last CRC byte inverted; from the second call on the reply goes
    // out intact.
    if (Calls++ == 0) Out[Out.size() - 1] ^= 0xFF;
    return TScriptedReply{Out, 1ms, {}};
  });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNormalReply);
  EXPECT_EQ(Client.Delivered[0].Info.Retries, 2u);
  EXPECT_EQ(Client.Delivered[0].Reply, Reply);
}

TEST_F(EngineFixture, ReplyStartedWithinTheTimeoutMayRunPastIt) {
  // The slower rate also widens the silent interval. The 7 reply bytes come 8 ms apart, so the
  // last arrives at 80 + 6 * 8 = 128 ms, and the gaps stay short enough not to split the frame.
  Connection.SetBaudRate(TBaudRate::br1200);  // a slow line: frames take their time
  Device->SetResponder([](const Bytes&) { return TScriptedReply{Reply, 80ms, 8ms}; });
  Open();
  Enqueue(Query);  // the reply starts at 80 ms and ends near 130 ms, past the 100 ms timeout
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNormalReply);
}

TEST_F(EngineFixture, FinalOutcomesEndAfterOneAttempt) {
  struct Case {
    Bytes Answer;
    TServerReply Expected;
    Byte Code;
  };
  // 0x83 is function 3 with the high bit set, which marks an exception, and the 2 after it is the
  // code. The second answer has a good CRC but names function 4 where 3 was asked, so it is
  // unmatched and not damaged.
  const Case Cases[] = {
      {WithCrc({0x01, 0x83, 0x02}), TServerReply::srExceptionReply, 2},
      {WithCrc({0x01, 0x04, 0x02, 0x00, 0x00}), TServerReply::srUnmatchedReply, 0},
      {Reply, TServerReply::srNormalReply, 0},
  };
  // Leaves room for more attempts, so a single write shows that the outcome itself ended the
  // transaction and not the limit.
  Connection.SetMaxRetries(3);
  Open();
  for (const Case& C : Cases) {
    Client.Delivered.clear();
    // Clears the writes of the case before, or the count of one below would fail from the second
    // case on.
    Device->ClearLog();
    Device->SetResponder([&](const Bytes&) { return TScriptedReply{C.Answer, 1ms, {}}; });
    Enqueue(Query);
    ASSERT_TRUE(WaitDelivered(1));
    EXPECT_EQ(Client.Delivered[0].Info.Reply, C.Expected);
    EXPECT_EQ(Client.Delivered[0].Info.ExceptionCode, C.Code);
    EXPECT_EQ(Client.Delivered[0].Info.Retries, 1u);
    EXPECT_EQ(Writes(), 1u);
  }
}

TEST_F(EngineFixture, ReplyFromAnotherAddressKeepsListeningInTheSameAttempt) {
  Device->SetResponder([&](const Bytes&) {
    // The stranger's frame, then after a silence longer than the interval, the real one.
    Device->ScheduleInput(Reply, 60ms);
    // Server 2 answers after 1 ms and the real reply follows at 60 ms, still inside the 100 ms
    // timeout. A foreign frame must neither end the attempt nor cause the query to be written
    // again.
    return TScriptedReply{WithCrc({0x02, 0x03, 0x02, 0x00, 0x00}), 1ms, {}};
  });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNormalReply);
  EXPECT_EQ(Client.Delivered[0].Info.Retries, 1u);
}

TEST_F(EngineFixture, EchoIsStrippedAloneOrTogetherWithTheReply) {
  Connection.SetEchoQueryBeforeReply(true);
  std::vector<Bytes> Received;
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData& Data) { Received.push_back(Data); });
  Open();
  // Echo alone, then the reply after a silence.
  Device->SetResponder([&](const Bytes& Written) {
    // Scheduled from inside the responder, so the 60 ms run from the write of the query.
    Device->ScheduleInput(Reply, 60ms);
    return TScriptedReply{Written, {}, {}};
  });
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  // Echo and reply in one frame.
  Device->SetResponder([&](const Bytes& Written) {
    Bytes Both = Written;
    // No silence separates the two parts, so 8 bytes of echo and 7 of reply arrive as one run of
    // 15. The echo has to be cut off by its content, as timing cannot tell them apart.
    Both.insert(Both.end(), Reply.begin(), Reply.end());
    return TScriptedReply{Both, {}, {}};
  });
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(2));
  for (const auto& D : Client.Delivered) EXPECT_EQ(D.Info.Reply, TServerReply::srNormalReply);
  // Frame events are pumped separately from deliveries, so two finished transactions do not yet
  // mean that both frames have been reported.
  ASSERT_TRUE(PumpUntil([&] { return Received.size() >= 2; }, 2s));
  // Only the replies appear: the echo is removed before the receive event sees the frame.
  EXPECT_EQ(Received, (std::vector<Bytes>{Reply, Reply}));
}

TEST_F(EngineFixture, AsciiEchoAndReplyInOneReadBothArrive) {
  Connection.SetTransmissionMode(TTransmissionMode::tmASCII);
  Connection.SetEchoQueryBeforeReply(true);
  Open();
  Device->SetResponder([&](const Bytes& Written) {
    Bytes Both = Written;
    // Written is already in line form, because the query is encoded when it is sent. The reply
    // must be brought into the same form before it is appended.
    const Bytes AsciiReply = LineForm(TTransmissionMode::tmASCII,
                                      WithErrorCheck(TTransmissionMode::tmASCII, {0x01, 0x03, 0x02, 0x12, 0x34}));
    Both.insert(Both.end(), AsciiReply.begin(), AsciiReply.end());
    return TScriptedReply{Both, {}, {}};
  });
  // Queued in binary form with the ASCII mode's own check byte; a CRC here would be wrong for this
  // mode.
  Enqueue(WithErrorCheck(TTransmissionMode::tmASCII, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNormalReply);
  EXPECT_EQ(Client.Delivered[0].Info.Retries, 1u);
}

TEST_F(EngineFixture, BroadcastIsWrittenOnceAndNeverDelivered) {
  Connection.SetMaxRetries(3);
  Connection.SetTurnaroundDelay(30);
  Open();
  const Bytes Broadcast = WithCrc({0x00, 0x06, 0x00, 0x01, 0x12, 0x34});
  // Lets the reply from address 0 match the client; otherwise the awaited custom query would be
  // dropped as well.
  Client.SetServerAddress(0);
  Device->SetResponder([&](const Bytes& Written) {
    // Answers function 3 only; the broadcast write gets an empty reply.
    return TScriptedReply{Written[1] == 0x03 ? WithCrc({0x00, 0x03, 0x02, 0x12, 0x34}) : Bytes{}, 1ms, {}};
  });
  Enqueue(Broadcast);
  Enqueue(WithCrc({0x00, 0x03, 0x00, 0x00, 0x00, 0x01}), true);  // a custom query to 0 is awaited
  ASSERT_TRUE(WaitDelivered(1));
  // Gives a wrongly delivered broadcast time to show up before the exact count is checked.
  PumpFor(100ms);
  ASSERT_EQ(Client.Delivered.size(), 1u);
  // IDs start at 0 and the broadcast took that one, so 1 is the custom query queued after it.
  EXPECT_EQ(Client.Delivered[0].Info.ID, 1u);
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNormalReply);
  const auto WriteLog = Device->Log(TScriptedOperation::Write);
  ASSERT_GE(WriteLog.size(), 2u);
  EXPECT_EQ(WriteLog[0].Data, Broadcast);
  EXPECT_GE(WriteLog[1].Time - WriteLog[0].EndTime, 30ms);                          // turnaround before the next query
  EXPECT_GE(Device->Log(TScriptedOperation::Wait).front().Time, WriteLog[1].Time);  // no receive for the broadcast
}

TEST_F(EngineFixture, ZeroReceiveTimeoutEndsEveryAttemptAtOnce) {
  Connection.SetReceiveTimeout(0);
  Connection.SetMaxRetries(2);
  // A good reply is ready after 1 ms, so srNone can only come from the zero timeout, which means
  // no waiting at all and not waiting without limit.
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Reply, 1ms, {}}; });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNone);
  EXPECT_EQ(Client.Delivered[0].Info.Retries, 2u);
  EXPECT_TRUE(Device->Log(TScriptedOperation::Wait).empty());
}

TEST_F(EngineFixture, QueueIsServedStrictlyInOrder) {
  Device->SetResponder([&](const Bytes& Written) {
    // The low byte of the count is sent back as the low byte of the value. A query for 3 registers
    // is answered with 0x0003, so Reply[4] ties each delivery to its own query.
    Bytes Answer = {Written[0], 0x03, 0x02, 0x00, Written[5]};
    return TScriptedReply{WithCrc(Answer), 2ms, {}};
  });
  Open();
  std::vector<Cardinal> Ids;
  // All six are queued before the test pumps anything, so the order seen below is that of the
  // queue.
  for (Byte N = 1; N <= 6; ++N) Ids.push_back(Enqueue(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, N})));
  ASSERT_TRUE(WaitDelivered(6));
  const auto WriteLog = Device->Log(TScriptedOperation::Write);
  ASSERT_EQ(WriteLog.size(), 6u);
  for (std::size_t I = 0; I < 6; ++I) {
    EXPECT_EQ(WriteLog[I].Data[5], I + 1);
    EXPECT_EQ(Client.Delivered[I].Info.ID, Ids[I]);
    EXPECT_EQ(Client.Delivered[I].Reply[4], I + 1);
    if (I > 0) {
      EXPECT_GE(WriteLog[I].Time, WriteLog[I - 1].EndTime);  // one at a time
    }
  }
}

TEST_F(EngineFixture, ReadressedOrDetachedClientGetsNothing) {
  // The 50 ms delay leaves time to change the client while its query is still on the line.
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Reply, 50ms, {}}; });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Write, 1, 2s));
  Client.SetServerAddress(2);  // while the query to 1 is on the line
  PumpFor(200ms);
  EXPECT_TRUE(Client.Delivered.empty());
  Client.SetServerAddress(1);
  Enqueue(Query);
  // The log is not cleared between the halves, so the second query is write number 2.
  ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Write, 2, 2s));
  // The second half does the same with detaching: the reply still arrives, but there is no longer
  // a client to hand it to.
  Client.SetConnection(nullptr);
  PumpFor(200ms);
  EXPECT_TRUE(Client.Delivered.empty());
}

TEST_F(EngineFixture, ServerAddressChangeDiscardsQueuedTransactions) {
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Reply, 40ms, {}}; });
  Open();
  for (int I = 0; I < 4; ++I) Enqueue(Query);
  ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Write, 1, 2s));
  // The worker has taken one of the four and is held by its 40 ms reply, so three remain. A
  // transaction on the line no longer counts as pending. A null client counts the whole queue.
  EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 3);
  EXPECT_EQ(Connection.CountPendingTransactions(&Client), 3);
  Client.SetServerAddress(7);
  EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 0);
  PumpFor(300ms);
  // The three discarded queries never reach the line, even after time enough to serve them.
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(EngineFixture, FramesPostedBeforeCloseAreStillReported) {
  std::vector<Bytes> Sent;
  Connection.SetOnFrameSend([&](TModbusConnection*, const TFrameData& Data) { Sent.push_back(Data); });
  // Nothing answers here, so Close has to wait until the attempt times out; 10 ms keeps that
  // short.
  Connection.SetReceiveTimeout(10);
  Open();
  Enqueue(Query);
  ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Write, 1, 2s));
  Connection.Close();  // waits for the transaction; its delivery is dropped, its frame is not
  // Pumped after Close, so the posted frame has to outlive the worker that posted it.
  EXPECT_TRUE(PumpUntil([&] { return !Sent.empty(); }, 2s));
  EXPECT_EQ(Sent.front(), Query);
  EXPECT_TRUE(Client.Delivered.empty());
}

TEST_F(EngineFixture, FrameHandlerAssignedLateDoesNotSeeEarlierFrames) {
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Reply, 1ms, {}}; });
  Open();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  int Frames = 0;
  Connection.SetOnFrameSend([&](TModbusConnection*, const TFrameData&) { ++Frames; });
  // Gives any leftover event of the earlier query a chance to reach the new handler before the
  // count is checked.
  PumpFor(50ms);
  EXPECT_EQ(Frames, 0);
}

TEST_F(EngineFixture, HandlerErrorIsReportedOnceAndLaterFramesStillArrive) {
  TReportCatcher Reports;
  int Frames = 0;
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData&) {
    // The counter goes up before the throw, so only the first frame fails and the second passes
    // through the same handler.
    if (Frames++ == 0) throw std::runtime_error("handler failed");
  });
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Reply, 1ms, {}}; });
  Open();
  Enqueue(Query);
  Enqueue(Query);
  // Both transactions are still delivered, so an error in a frame handler does not disturb the
  // client's outcome.
  EXPECT_TRUE(WaitDelivered(2));
  EXPECT_TRUE(PumpUntil([&] { return Frames >= 2; }, 2s));
  EXPECT_EQ(Reports.Messages(), std::vector<std::string>{"handler failed"});
}

TEST_F(EngineFixture, ServerModeClosingFiresInvalidFrameDiscardOnce) {
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  int Discards = 0;
  Connection.SetOnInvalidFrameDiscard([&](TComponent*) { ++Discards; });
  Open();
  PumpFor(50ms);
  EXPECT_EQ(Discards, 0);
  Connection.Close();
  // Checked without pumping, so the event has to have fired by the time Close returns.
  EXPECT_EQ(Discards, 1);
}

TEST_F(EngineFixture, ServerModeAnswersThroughServersAndNeverAnswersBroadcasts) {
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  struct Answering : TModbusServer {
    using TModbusServer::TModbusServer;
    std::vector<Byte> Seen;
    // Fills the reply whatever was asked, broadcasts included. Keeping quiet on a broadcast is
    // therefore left to the connection, and that is what the write count below tests.
    void ProcessTransaction(TModbusTransaction& T) override {
      Seen.push_back(T.Info.Address);
      T.ReplyBuffer().PutBlock(Reply.data(), static_cast<int>(Reply.size()));
    }
  };
  Answering First, Second;
  First.SetConnection(&Connection);
  Second.SetConnection(&Connection);
  Second.SetAddress(2);
  Open();
  // Address 0 reaches both servers, one call each.
  Device->ScheduleInput(WithCrc({0x00, 0x06, 0x00, 0x01, 0x00, 0x01}));
  ASSERT_TRUE(PumpUntil([&] { return First.Seen.size() == 1 && Second.Seen.size() == 1; }, 2s));
  Device->ScheduleInput(WithCrc({0x09, 0x03, 0x00, 0x00, 0x00, 0x01}), 40ms);  // nobody's
  // 40 ms after the frame for address 9, a silence long enough for the two to be read as separate
  // frames.
  Device->ScheduleInput(Query, 80ms);
  ASSERT_TRUE(PumpUntil([&] { return First.Seen.size() == 2; }, 2s));
  ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Write, 1, 2s));
  PumpFor(50ms);
  const auto WriteLog = Device->Log(TScriptedOperation::Write);
  ASSERT_EQ(WriteLog.size(), 1u);  // only the query for server 1 was answered
  EXPECT_EQ(WriteLog[0].Data, Reply);
  // The transaction carries the address from the frame, not the server's own, so the broadcast
  // shows up as 0. Neither the query for 9 nor the one for 1 reached this server.
  EXPECT_EQ(Second.Seen, std::vector<Byte>{0});
}

TEST_F(EngineFixture, MonitorCapturesFrames) {
  Connection.SetConnectionMode(TConnectionMode::cmMonitor);
  struct Capture {
    Byte Address, Command;
    Bytes Data;
  };
  std::vector<Capture> Captured;
  int Discards = 0;
  Connection.SetOnInspectCapturedFrame([&](TModbusConnection*, Byte A, Byte C, const TFrameData& D) {
    Captured.push_back({A, C, D});
  });
  Connection.SetOnInvalidFrameDiscard([&](TComponent*) { ++Discards; });
  Open();
  Device->ScheduleInput(Query);
  Device->ScheduleInput({0x01, 0x02, 0x03}, 50ms);  // garbage
  // The shortest frame used here: address, function and CRC with no data between them. It still
  // counts as valid and is captured with an empty data block.
  Device->ScheduleInput(WithCrc({0x05, 0x07}), 100ms);
  ASSERT_TRUE(PumpUntil([&] { return Captured.size() == 2 && Discards == 1; }, 3s));
  EXPECT_EQ(Captured[0].Address, 1);
  EXPECT_EQ(Captured[0].Command, 3);
  // Address, function and CRC are taken off, which leaves 4 of the query's 8 bytes.
  EXPECT_EQ(Captured[0].Data, (Bytes{0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Captured[1].Address, 5);
  EXPECT_TRUE(Captured[1].Data.empty());
  PumpFor(30ms);
  EXPECT_TRUE(Device->Log(TScriptedOperation::Purge).empty());  // the next frames are not thrown away
  Connection.Close();  // its last discard reaches the handler while the locals live
}

// The two capture events fire for the same frame, the long-standing one first; a handler that
// frees the connection there ends the delivery.
TEST(MonitorEvents, FreeingTheConnectionInTheFirstCaptureEventSkipsTheSecond) {
  // Allocated by hand because the event handler deletes it; a local or an owning pointer would
  // free it a second time.
  auto* Doomed = new TModbusConnection;
  TScriptedSerialDevice* Scripted = VantrelTest::UseScriptedDevice(*Doomed);
  Doomed->SetConnectionMode(TConnectionMode::cmMonitor);
  bool First = false;
  bool Second = false;
  Doomed->SetOnInspectCapturedFrame([&](TModbusConnection* C, Byte, Byte, const TFrameData&) {
    First = true;
    // Doomed dangles from here on, so the rest of the test looks only at the local flags.
    delete C;
  });
  Doomed->SetOnCapturedFrame([&](TModbusConnection*, const TInspectCapturedFrameEventArgs&) { Second = true; });
  Doomed->Open();
  ASSERT_TRUE(Scripted->WaitForLog(TScriptedOperation::Wait, 1, 2s));
  Scripted->ScheduleInput(Query);
  ASSERT_TRUE(PumpUntil([&] { return First; }, 3s));
  // Keeps pumping so that a second event, were it still on its way, would be seen.
  PumpFor(50ms);
  EXPECT_FALSE(Second);
}

TEST_F(EngineFixture, RtsToggleFramesTheWriteAndHoldsAfterTheLastByte) {
  Connection.SetFlowControl(TFlowControl::fcRtsToggle);
  Connection.SetRTSHoldDelay(5);
  // At 1 ms a byte the 8-byte query needs about 8 ms to leave, which makes the end of transmission
  // differ clearly from the start of the write.
  Device->SetByteTime(1ms);
  Open();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  const auto Log = Device->Log();
  std::vector<TScriptedLogEntry> Relevant;
  for (const auto& E : Log) {
    if (E.Operation == TScriptedOperation::SetRTS || E.Operation == TScriptedOperation::Write) Relevant.push_back(E);
  }
  // RTS up, one write, RTS down. No responder is set, so delivery comes with the timeout, and
  // exactly three entries also mean a single attempt.
  ASSERT_EQ(Relevant.size(), 3u);
  EXPECT_EQ(Relevant[0].Operation, TScriptedOperation::SetRTS);
  EXPECT_TRUE(Relevant[0].Value);
  EXPECT_EQ(Relevant[1].Operation, TScriptedOperation::Write);
  EXPECT_EQ(Relevant[2].Operation, TScriptedOperation::SetRTS);
  EXPECT_FALSE(Relevant[2].Value);
  // Measured from the end of transmission, because dropping RTS while bytes are still leaving
  // would cut off the frame.
  EXPECT_GE(Relevant[2].Time - Relevant[1].TransmitEnd, 5ms);
  EXPECT_FALSE(Device->RTS());
}

TEST_F(EngineFixture, RtsCtsWriteGivesUpAfterSendTimeoutWhenCtsStaysLow) {
  Connection.SetFlowControl(TFlowControl::fcRtsCts);
  Connection.SetSendTimeout(60);
  Device->SetCTS(false);
  Open();
  const auto Start = Clock::now();
  Enqueue(Query);
  ASSERT_TRUE(WaitDelivered(1));
  const auto Elapsed = Clock::now() - Start;
  EXPECT_EQ(Client.Delivered[0].Info.Reply, TServerReply::srNone);
  EXPECT_GE(Elapsed, 60ms);
  // A generous upper bound that only catches a write hanging on CTS, without depending on exact
  // timing.
  EXPECT_LT(Elapsed, 3s);
  EXPECT_TRUE(Device->Log(TScriptedOperation::Wait).empty());  // no receive after a failed write
}

TEST_F(EngineFixture, PortErrorFreesTheTransactionAndTheLoopGoesOn) {
  TReportCatcher Reports;
  Device->SetResponder([&](const Bytes&) { return TScriptedReply{Reply, 1ms, {}}; });
  Open();
  // Opening has already used up the loop's first wait, so the failure hits the receive of the
  // first query.
  Device->FailNext(TScriptedOperation::Wait, EBADF);
  Enqueue(Query);
  Enqueue(Query);
  // This one delivery belongs to the second query, which shows that the worker survived the error.
  ASSERT_TRUE(WaitDelivered(1));
  PumpFor(100ms);
  EXPECT_EQ(Client.Delivered.size(), 1u);  // the failed one is freed, not delivered
  // The port error surfaces as one report, so a lost transaction does not go unnoticed.
  EXPECT_EQ(Reports.Messages().size(), 1u);
}

TEST_F(EngineFixture, DestroyingWithQueuedWorkEndsCleanly) {
  // A connection of its own, since the fixture's must live until the test has ended.
  auto Doomed = std::make_unique<TModbusConnection>();
  auto Scripted = std::make_unique<TScriptedSerialDevice>();
  Scripted->SetResponder([](const Bytes&) { return TScriptedReply{Reply, 1ms, {}}; });
  Doomed->SetDevice(std::move(Scripted));
  Doomed->SetOnFrameSend([](TModbusConnection*, const TFrameData&) {});
  Doomed->SetReceiveTimeout(20);
  // Outlives the connection on purpose: the connection's destructor has to detach its clients,
  // which the null check below confirms.
  RecordingClient Mine;
  Mine.SetConnection(Doomed.get());
  Doomed->Open();
  for (int I = 0; I < 5; ++I) {
    auto T = std::make_unique<TModbusTransaction>(256);
    T->QueryBuffer().PutBlock(Query.data(), static_cast<int>(Query.size()));
    T->Info.Address = 1;
    TConnectionAccess::EnqueueTransaction(*Doomed, std::move(T), &Mine);
  }
  const auto Start = Clock::now();
  // Destroyed while active and with work still queued, so the destructor has to stop the worker by
  // itself. The 3 s bound catches a shutdown that hangs.
  Doomed.reset();  // messages still queued for it are dropped with their objects
  EXPECT_LT(Clock::now() - Start, 3s);
  EXPECT_EQ(Mine.Connection(), nullptr);
  // Pumps after the connection is gone, so a message that still referred to it would be handled
  // here.
  PumpFor(50ms);
  EXPECT_TRUE(Mine.Delivered.empty());
}
