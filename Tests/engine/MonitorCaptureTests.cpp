// A monitor on a busy line (the near side of the virtual null-modem, the far side playing an
// independent client and server): every frame captured once and in order, the bytes of no
// frame reported as invalid, each capture stamped with the time its first byte arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ModbusConnection.h"
#include "support/MonitorTraffic.h"
#include "support/Pump.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Bytes = std::vector<Byte>;
using Clock = std::chrono::steady_clock;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;

namespace {

constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;
constexpr TTransmissionMode ASCII = TTransmissionMode::tmASCII;
const Bytes Invalid{};  // how an invalid frame shows among the events

std::uint64_t Micros(Clock::time_point T) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(T.time_since_epoch()).count());
}

struct MonitorLine : ::testing::Test {
  TVirtualNullModem Line;
  TModbusConnection Monitor;
  TTransmissionMode Mode = RTU;
  std::vector<Bytes> Events;  // captured frames as address, code, data; Invalid for a discard
  std::vector<std::uint64_t> Times;
  int Inspected = 0;

  void Open(TTransmissionMode AMode, bool ByLength, Cardinal SilentInterval = 4) {
    Mode = AMode;
    Monitor.SetPort(Line.NearPath());
    Monitor.SetConnectionMode(TConnectionMode::cmMonitor);
    Monitor.SetTransmissionMode(Mode);
    Monitor.SetFrameEndByLength(ByLength);
    Monitor.SetSilentInterval(SilentInterval);
    Monitor.SetOnInspectCapturedFrame([this](TModbusConnection*, Byte, Byte, const TFrameData&) { ++Inspected; });
    Monitor.SetOnCapturedFrame([this](TModbusConnection*, const TInspectCapturedFrameEventArgs& Args) {
      Bytes Frame{Args.ServerAddress, Args.CommandCode};
      Frame.insert(Frame.end(), Args.CommandData.begin(), Args.CommandData.end());
      Events.push_back(Frame);
      Times.push_back(Args.TimeStampUs);
    });
    Monitor.SetOnInvalidFrameDiscard([this](TComponent*) { Events.push_back(Invalid); });
    Monitor.Open();
    // The loop purges as it starts; what the far side sends must come after that.
    PumpFor(100ms);
  }

  void TearDown() override { Monitor.Close(); }

  Bytes OnLine(const Bytes& Frame) const {
    return VantrelTest::LineForm(Mode, VantrelTest::WithErrorCheck(Mode, Frame));
  }

  std::vector<Bytes> OnLine(const std::vector<Bytes>& Frames) const {
    std::vector<Bytes> Out;
    for (const Bytes& F : Frames) Out.push_back(OnLine(F));
    return Out;
  }

  // The events once Count have come, and a little longer to show that no more follow.
  std::vector<Bytes> EventsAfter(std::size_t Count) {
    EXPECT_TRUE(Line.WaitNearDelivered(20s));
    EXPECT_TRUE(PumpUntil([&] { return Events.size() >= Count; }, 10s)) << Events.size() << " of " << Count;
    PumpFor(100ms);
    return Events;
  }
};

Bytes Concat(const std::vector<Bytes>& Parts) {
  Bytes All;
  for (const Bytes& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

// Chunks of at most Size bytes, as an adapter's latency timer hands a stream over.
std::vector<Bytes> Bursts(const Bytes& Stream, std::size_t Size) {
  std::vector<Bytes> Out;
  for (std::size_t I = 0; I < Stream.size(); I += Size) {
    Out.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(I),
                     Stream.begin() + static_cast<std::ptrdiff_t>(std::min(Stream.size(), I + Size)));
  }
  return Out;
}

}  // namespace

// Bytes read past a captured frame belong to the next frames: none may be thrown away.
TEST_F(MonitorLine, FramesDeliveredInBurstsAreAllCaptured) {
  struct Case {
    TTransmissionMode Mode;
    bool ByLength;
    Cardinal SilentInterval;
    std::size_t Burst;  // bytes a burst (0: all in one)
    std::chrono::milliseconds Gap;
  };
  const Case Cases[] = {
      {ASCII, false, 1000, 32, 16ms},  // a USB adapter's 16 ms latency timer
      {RTU, false, 4, 0, 0ms},         // gaps beyond the silence, delivered together
      // Pauses longer than the 16 ms silence, inside frames: sized frames still come whole.
      {RTU, true, 4, 24, 30ms},
  };
  const auto Traffic = VantrelTest::MonitorTraffic(20, 7);
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Mode == RTU ? "RTU" : "ASCII") + (C.ByLength ? " by length" : " by silence"));
    Events.clear();
    Open(C.Mode, C.ByLength, C.SilentInterval);
    const Bytes Stream = Concat(OnLine(Traffic));
    Line.FarWriteWithGaps(C.Burst == 0 ? std::vector<Bytes>{Stream} : Bursts(Stream, C.Burst), C.Gap);
    EXPECT_EQ(EventsAfter(Traffic.size()), Traffic);
    Monitor.Close();
  }
}

// At legal line timing the silence between frames is far below the 16 ms floor: only their
// lengths tell where they end.
TEST_F(MonitorLine, FramesAtTheShortestLegalGapsEndByLength) {
  struct Case {
    std::uint32_t BitRate;
    std::chrono::microseconds Gap;  // at least t3.5
  };
  const Case Cases[] = {{19200, 2100us}, {19200, 4ms}, {115200, 1800us}};
  const auto Traffic = VantrelTest::MonitorTraffic(12, 11);
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.BitRate) + " bit/s, gap " + std::to_string(C.Gap.count()) + " us");
    Events.clear();
    Monitor.SetBaudRate(C.BitRate == 19200 ? TBaudRate::br19200 : TBaudRate::br115200);
    Line.SetPacing(C.BitRate, 11);
    Open(RTU, true);
    Line.FarWriteWithGaps(OnLine(Traffic), C.Gap);
    EXPECT_EQ(EventsAfter(Traffic.size()), Traffic);
    Monitor.Close();
  }
}

// Nor is the silence after a frame waited for: with one of 1.5 s, each frame is captured
// long before it would end.
TEST_F(MonitorLine, FramesEndByLengthNotByTheSilenceAfterThem) {
  Monitor.SetMinSilentInterval(1500);
  Line.SetPacing(19200, 11);
  Open(RTU, true);
  const auto Traffic = VantrelTest::MonitorTraffic(3, 13);
  Line.FarWriteWithGaps(OnLine(Traffic), 4ms);
  ASSERT_TRUE(Line.WaitNearDelivered(5s));
  const auto Delivered = Clock::now();
  EXPECT_TRUE(PumpUntil([&] { return Events.size() >= Traffic.size(); }, 5s));
  EXPECT_LT(Clock::now() - Delivered, 1s);
  EXPECT_EQ(Events, Traffic);
}

// Noise before a frame and a frame cut in two: only their bytes are invalid, and the capture
// is back at the very next frame, whether frames end by length or merge in one receive.
TEST_F(MonitorLine, CaptureFindsItsWayBackAfterNoiseAndAfterACutFrame) {
  const auto Traffic = VantrelTest::MonitorTraffic(4, 3);
  const Bytes Noise{0x00, 0xFF, 0x13};
  for (const bool ByLength : {true, false}) {
    SCOPED_TRACE(ByLength ? "by length" : "one receive");
    Events.clear();
    Line.SetPacing(ByLength ? 19200 : 0, 11);
    Open(RTU, ByLength);
    std::vector<Bytes> Chunks = OnLine(Traffic);
    Chunks.insert(Chunks.begin(), Noise);
    Chunks[4].resize(4);  // the fourth frame cut short
    std::vector<Bytes> Expected(Traffic.begin(), Traffic.end());
    Expected.insert(Expected.begin(), Invalid);
    Expected[4] = Invalid;
    if (ByLength) {
      Line.FarWriteWithGaps(Chunks, 4ms);
    } else {
      Line.FarWrite(Concat(Chunks));
    }
    EXPECT_EQ(EventsAfter(Expected.size()), Expected);
    Monitor.Close();
  }
}

// A corrupt reply read together with its query is one invalid frame, as it is when read on
// its own, though its last bytes could start a frame.
TEST_F(MonitorLine, ACorruptReplyReadWithItsQueryIsOneInvalidFrame) {
  Open(RTU, true);
  const Bytes Query{0x01, 0x04, 0x00, 0x00, 0x00, 0x02};
  Bytes Spoiled = OnLine(Bytes{0x01, 0x04, 0x04, 0x00, 0x05, 0x01, 0x04});
  Spoiled.back() ^= 0x5A;
  const Bytes Next{0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  Line.FarWriteWithGaps({Concat({OnLine(Query), Spoiled}), OnLine(Next)}, 8ms);
  EXPECT_EQ(EventsAfter(3), (std::vector<Bytes>{Query, Invalid, Next}));
}

TEST_F(MonitorLine, AsciiBytesOfNoFrameAndAFrameCutByTheNextAreInvalid) {
  Open(ASCII, false, 1000);
  const Bytes First{0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
  const Bytes Second{0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02};
  const Bytes Cut = {':', '0', '1', '0', '3'};
  Line.FarWrite(Concat({{'x', 'y'}, OnLine(First), Cut, OnLine(Second)}));
  EXPECT_EQ(EventsAfter(4), (std::vector<Bytes>{Invalid, First, Invalid, Second}));
}

// Time stamps: the first byte's arrival on the steady clock, in order, with the line's gaps.
TEST_F(MonitorLine, TimeStampsKeepOrderAndShowTheGaps) {
  const auto Traffic = VantrelTest::MonitorTraffic(3, 5);  // 6 frames
  Line.SetPacing(19200, 11);
  Open(RTU, true);
  const auto Before = Clock::now();
  auto Frames = OnLine(Traffic);
  Line.FarWriteWithGaps({Frames[0], Frames[1]}, 60ms);
  ASSERT_TRUE(Line.WaitNearDelivered(5s));
  std::this_thread::sleep_for(200ms);
  Line.FarWrite(Concat({Frames[2], Frames[3], Frames[4], Frames[5]}));  // back to back
  EXPECT_EQ(EventsAfter(Traffic.size()), Traffic);
  const auto After = Clock::now();
  ASSERT_EQ(Times.size(), Traffic.size());
  EXPECT_EQ(Inspected, static_cast<int>(Traffic.size()));  // both events for every frame
  EXPECT_GE(Times.front(), Micros(Before));
  EXPECT_LE(Times.back(), Micros(After));
  for (std::size_t I = 1; I < Times.size(); ++I) EXPECT_LT(Times[I - 1], Times[I]) << I;
  // Half the pause: a loaded machine may notice the first frame late, never the gap gone.
  EXPECT_GE(Times[1] - Times[0], 30'000u);
  EXPECT_GE(Times[2] - Times[1], 100'000u);
  // Back to back: each frame starts about when the one before has crossed (11 bits a byte).
  const std::uint64_t FrameTime = (Frames[2].size() * 11 * 1'000'000) / 19200;
  EXPECT_GE(Times[3] - Times[2], FrameTime / 2);
  EXPECT_LE(Times[3] - Times[2], FrameTime * 2 + 20'000);
}
