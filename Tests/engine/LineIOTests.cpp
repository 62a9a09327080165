// The line unit on the scripted device, with no connection: what a receive knows of the frame
// it returns, stopping, and the write sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/LineIO.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"
#include "support/TestLine.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Bytes = std::vector<Byte>;
using Clock = std::chrono::steady_clock;

namespace {

struct ScriptedLine : ::testing::Test {
  TScriptedSerialDevice Device;
  VantrelTest::TTestLineHost Host;

  void SetUp() override {
    ASSERT_TRUE(Device.Open("scripted"));
    // 115200 bit/s with a 1 ms silence, so that frames ended by silence cost little.
    Host.Timing = VantrelTest::TimingOf(TTransmissionMode::tmRTU, 1, TLineShape{.BitRate = 115200}, 1);
  }
};

}  // namespace

// A frame ended by its length has had its CRC checked, and says so, so that decoding does not
// check it again; a frame ended by silence, a wrong CRC or a handler that rewrites the bytes
// leave it to the decode.
TEST_F(ScriptedLine, OnlyAFrameEndedByItsLengthIsKnownIntact) {
  const Bytes Query = VantrelTest::WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x01});
  const Bytes Reply = VantrelTest::WithCrc({0x11, 0x03, 0x02, 0x00, 0x2A});
  Bytes BadCheck = Reply;
  BadCheck.back() ^= 0x01;
  Bytes EchoAndReply = Query;
  EchoAndReply.insert(EchoAndReply.end(), Reply.begin(), Reply.end());
  enum class THandler { None, ReadsOnly, Rewrites };
  const struct {
    const char* Name;
    bool ByLength;
    bool Echo;
    Bytes Input;
    THandler Handler;
    int IntactOffset;  // -1: not intact
  } Cases[] = {
      {"ended by length", true, false, Reply, THandler::None, 0},
      {"ended by silence", false, false, Reply, THandler::None, -1},
      {"wrong CRC", true, false, BadCheck, THandler::None, -1},
      {"behind its echo", true, true, EchoAndReply, THandler::None, static_cast<int>(Query.size())},
      {"a handler that only reads", true, false, Reply, THandler::ReadsOnly, 0},
      {"a handler that rewrites a byte", true, false, Reply, THandler::Rewrites, -1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Host.ByLength = C.ByLength;
    Host.Preprocess = [&C](Byte* Buffer, int, int& Size) {
      if (C.Handler == THandler::Rewrites && Size > 3) Buffer[3] ^= 0xFF;
    };
    TLineIO Line(Device, Host, RTUCodec, false, false);
    TFrameSizer Sizer{.Kind = TFrameSizer::TKind::Reply, .QueryCommand = 0x03};
    if (C.Echo) {
      Sizer.Echo = Query.data();
      Sizer.EchoCount = static_cast<int>(Query.size());
    }
    Device.ScheduleInput(C.Input, 1ms);
    Byte Buffer[256];
    const int Size = Line.ReceiveFrame(Buffer, 256, 1000, &Sizer);
    ASSERT_EQ(Size, static_cast<int>(C.Input.size()));
    const int Length = Size - std::max(C.IntactOffset, 0);
    EXPECT_EQ(Line.FrameIntact(std::max(C.IntactOffset, 0), Length), C.IntactOffset >= 0);
    // Never anything but the frame the receive saw whole.
    EXPECT_FALSE(Line.FrameIntact(0, Size - 1));
  }
}

// A reply of known length coming a byte at a time is slept through instead of woken for at
// every byte, and the sleep ends before its last bytes are due, so that the wait for data
// takes them as they come: a sleep timed to their due time ends late by its own wake-ups.
TEST_F(ScriptedLine, AReplyOfKnownLengthIsSleptThroughUpToItsLastBytes) {
  Host.Timing = VantrelTest::TimingOf(TTransmissionMode::tmRTU, 4, TLineShape{.BitRate = 1200});
  Host.ByLength = true;
  TLineIO Line(Device, Host, RTUCodec, false, false);
  Bytes Reply = {0x11, 0x03, 0x0A};
  for (Byte I = 0; I < 10; ++I) Reply.push_back(I);
  Reply = VantrelTest::WithCrc(Reply);
  const auto Character = std::chrono::microseconds(Host.Timing.CharacterTimeUs);
  Device.ClearLog();
  const auto Scheduled = Clock::now();
  Device.ScheduleInput(Reply, 1ms, Character);
  const auto LastByteDue = Scheduled + 1ms + static_cast<int>(Reply.size() - 1) * Character;
  TFrameSizer Sizer{.Kind = TFrameSizer::TKind::Reply, .QueryCommand = 0x03};
  Byte Buffer[256];
  ASSERT_EQ(Line.ReceiveFrame(Buffer, 256, 2000, &Sizer), static_cast<int>(Reply.size()));
  EXPECT_TRUE(Line.FrameIntact(0, static_cast<int>(Reply.size())));
  const auto Waits = Device.Log(TScriptedOperation::Wait);
  ASSERT_FALSE(Waits.empty());
  EXPECT_LE(Waits.size(), Reply.size() / 2);  // one a byte without the sleep
  // The last wait was for the last byte, not one before the sleep.
  EXPECT_GE(Waits.back().EndTime, LastByteDue);
}

TEST_F(ScriptedLine, StopEndsAPauseAndEveryLaterWaitAtOnce) {
  TLineIO Line(Device, Host, RTUCodec, false, false);
  std::thread Sleeper([&] { Line.Pause(10000); });
  std::this_thread::sleep_for(20ms);
  const auto Start = Clock::now();
  Line.Stop();
  Sleeper.join();
  EXPECT_LT(Clock::now() - Start, 2s);
  Device.ScheduleInput({0x01, 0x02});
  const auto Again = Clock::now();
  EXPECT_FALSE(Line.WaitForData(5000));
  Byte Buffer[16];
  EXPECT_EQ(Line.ReceiveFrame(Buffer, 16, 5000), 0);
  EXPECT_LT(Clock::now() - Again, 2s);
}

// With RTS toggling: RTS up before the bytes, down after they left and the hold time passed,
// the host told before and after; and the t3.5 kept after the line's last byte.
TEST_F(ScriptedLine, WriteKeepsTheInterFrameDelayAndTogglesRtsAroundTheBytes) {
  Host.Timing = VantrelTest::TimingOf(TTransmissionMode::tmRTU, 4, TLineShape{.BitRate = 1200});
  Host.ByLength = true;
  Host.RtsHold = 5;
  ASSERT_GT(Host.Timing.InterFrameDelayUs, 20000u);  // 3.5 characters at 1200 bit/s
  TLineIO Line(Device, Host, RTUCodec, false, true);
  Device.ScheduleInput({0x55});
  Byte Buffer[16];
  ASSERT_EQ(Line.ReceiveFrame(Buffer, 16, 1000), 1);
  const auto ReceiveEnd = Clock::now();
  Device.ClearLog();
  const Bytes Frame = VantrelTest::WithCrc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03});
  ASSERT_TRUE(Line.WriteFrame(Frame.data(), static_cast<int>(Frame.size()), 1000));
  EXPECT_EQ(Host.BeforeSends, 1);
  EXPECT_EQ(Host.AfterSends, 1);
  EXPECT_EQ(Device.WrittenBytes(), Frame);
  const auto Log = Device.Log();
  std::vector<TScriptedOperation> Order;
  for (const auto& E : Log) Order.push_back(E.Operation);
  ASSERT_EQ(Order, (std::vector<TScriptedOperation>{TScriptedOperation::SetRTS, TScriptedOperation::Write,
                                                    TScriptedOperation::Drain, TScriptedOperation::SetRTS}));
  EXPECT_TRUE(Log[0].Value);
  EXPECT_FALSE(Log[3].Value);
  EXPECT_GE(Log[3].Time - Log[2].EndTime, 5ms);
  // The t3.5 counts from the receive's end (the line's last activity it saw).
  EXPECT_GE(Log[1].Time - ReceiveEnd, std::chrono::microseconds(Host.Timing.InterFrameDelayUs) - 1ms);
}
