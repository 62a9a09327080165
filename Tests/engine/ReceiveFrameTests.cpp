// Frame-end detection on a real pseudo-terminal line, and faults of the line itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "internal/ConnectionAccess.h"
#include "internal/LineIO.h"
#include "port/SerialDevice.h"
#include "support/Pump.h"
#include "support/TestLine.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Bytes = std::vector<Byte>;
using Clock = std::chrono::steady_clock;

namespace {

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

// The test thread receives itself, on the line unit over a pseudo-terminal: no connection and
// no worker share the port.
struct LineFixture : ::testing::Test {
  TVirtualNullModem Line;
  std::unique_ptr<ISerialDevice> Device;
  VantrelTest::TTestLineHost Host;
  std::unique_ptr<TLineIO> Io;
  Byte Buffer[600] = {};

  void Open(TTransmissionMode Mode, Cardinal SilentInterval = 4) {
    Host.Timing = VantrelTest::TimingOf(Mode, SilentInterval);
    Io.reset();
    Device = CreateSerialDevice();
    ASSERT_TRUE(Device->Open(Line.NearPath()));
    ASSERT_TRUE(Device->Configure(TDeviceSettings{}));
    Io = std::make_unique<TLineIO>(*Device, Host, CodecFor(Mode), false, false);
  }

  Bytes Receive(Cardinal Timeout) {
    const int N = Io->ReceiveFrame(Buffer, Io->Codec().LineCapacity, Timeout);
    return Bytes(Buffer, Buffer + N);
  }

  bool Decodes(const Bytes& Frame) const {
    TModbusBuffer Decoded(Io->Codec().FrameCapacity);
    return Io->Codec().Decode(Frame.data(), static_cast<int>(Frame.size()), Decoded, Io->Codec().MinReplyFrameSize);
  }
};

struct Recorder : TModbusClient {
  using TModbusClient::TModbusClient;
  std::vector<TTransactionInfo> Delivered;
  void DoneTransaction(TModbusTransaction& T) override { Delivered.push_back(T.Info); }
};

}  // namespace

TEST_F(LineFixture, RtuFrameEndsAtTheFirstSilenceLongerThanTheInterval) {
  Open(TTransmissionMode::tmRTU);  // 19200 bit/s: 16 ms
  // Gaps of 4 ms stay inside one frame.
  std::thread Far([&] { Line.FarWriteWithGaps({{1, 2}, {3, 4}, {5, 6}}, 4ms); });
  EXPECT_EQ(Receive(1000), (Bytes{1, 2, 3, 4, 5, 6}));
  Far.join();
  // A gap of 60 ms ends the frame; the rest is the next frame.
  std::thread Far2([&] { Line.FarWriteWithGaps({{7, 8}, {9, 10}}, 60ms); });
  EXPECT_EQ(Receive(1000), (Bytes{7, 8}));
  EXPECT_EQ(Receive(1000), (Bytes{9, 10}));
  Far2.join();
}

// Every gap within the silent interval: the frame is whole however long it takes in all.
TEST_F(LineFixture, SlowFramesWhoseGapsAreWithinTheIntervalArriveWhole) {
  // RTU, 19200 bit/s 8E1, SilentInterval 60: 32 ms of silence ends a frame; 12 ms gaps don't.
  Open(TTransmissionMode::tmRTU, 60);
  ASSERT_EQ(Host.Timing.SilentIntervalMs, 32u);
  std::vector<Bytes> Rtu;
  for (int I = 0; I < 41; ++I) Rtu.push_back({static_cast<Byte>(I)});
  std::thread Far([&] { Line.FarWriteWithGaps(Rtu, 12ms); });
  EXPECT_EQ(Receive(1000).size(), 41u);
  Far.join();

  // ASCII, SilentInterval 500: characters 100 ms apart.
  Open(TTransmissionMode::tmASCII, 500);
  const Bytes Frame = Text(":01030000000AF2\r\n");
  std::vector<Bytes> Ascii;
  for (Byte B : Frame) Ascii.push_back({B});
  std::thread Far2([&] { Line.FarWriteWithGaps(Ascii, 100ms); });
  EXPECT_EQ(Receive(1000), Frame);
  Far2.join();
}

TEST_F(LineFixture, ZeroTimeoutReturnsAtOnceAndSilenceReturnsNothing) {
  Open(TTransmissionMode::tmRTU);
  auto Start = Clock::now();
  EXPECT_TRUE(Receive(0).empty());
  EXPECT_LT(Clock::now() - Start, 50ms);
  // Several rounds: a wait cut short by a coarse clock is only now and then short.
  for (int Round = 0; Round < 8; ++Round) {
    Start = Clock::now();
    EXPECT_TRUE(Receive(30).empty());
    EXPECT_GE(Clock::now() - Start, 30ms);
  }
}

TEST_F(LineFixture, RtuFrameLongerThanTheBufferIsCut) {
  Open(TTransmissionMode::tmRTU);
  Line.FarWrite(Bytes(300, 0x55));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Receive(1000).size(), 256u);
}

TEST_F(LineFixture, AsciiFrameIsCollectedFromTheColonAcrossChunks) {
  Open(TTransmissionMode::tmASCII);
  std::thread Far([&] { Line.FarWriteWithGaps({Text("xx:0103"), Text("0000"), Text("01FB\r\n")}, 5ms); });
  const Bytes Frame = Receive(1000);
  EXPECT_EQ(Frame, Text(":0103000001FB\r\n"));
  EXPECT_TRUE(Decodes(Frame));
  Far.join();
}

TEST_F(LineFixture, AsciiNewColonRestartsAndBytesAfterTheFrameWaitForTheNextReceive) {
  Open(TTransmissionMode::tmASCII);
  // Two frames in one read: the second must not be lost with the rest of the chunk.
  Line.FarWrite(Text(":01:0103000001FB\r\n:0106000A0001EE\r\nzz"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Receive(1000), Text(":0103000001FB\r\n"));
  EXPECT_EQ(Receive(1000), Text(":0106000A0001EE\r\n"));
  // Trailing noise never starts a frame; a purge forgets whatever is carried.
  EXPECT_TRUE(Receive(50).empty());
  Line.FarWrite(Text(":0103000001FB\r\n:01"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Receive(1000), Text(":0103000001FB\r\n"));
  Io->Purge();
  EXPECT_TRUE(Receive(50).empty());
}

TEST_F(LineFixture, AsciiBadCharacterAfterCrOrLongGapLeavesAFragment) {
  Open(TTransmissionMode::tmASCII);
  Line.FarWrite(Text(":01\rZ"));
  const Bytes Reset = Receive(1000);
  EXPECT_NE(Reset, Text(":01\r\n"));
  EXPECT_FALSE(Decodes(Reset));

  std::thread Far([&] { Line.FarWriteWithGaps({Text(":0103"), Text("000001FB\r\n")}, 80ms); });
  EXPECT_EQ(Receive(1000), Text(":0103"));  // the 80 ms gap outlasts the 16 ms interval
  Far.join();
  std::this_thread::sleep_for(20ms);
  Io->Purge();
}

TEST(LineFaults, FarSideVanishingMidTransactionEndsInBoundedTime) {
  auto Line = std::make_unique<TVirtualNullModem>();
  TModbusConnection Connection;
  Recorder Client;
  Client.SetConnection(&Connection);
  Connection.SetPort(Line->NearPath());
  Connection.SetReceiveTimeout(200);
  Connection.SetMaxRetries(2);
  Connection.Open();
  auto T = std::make_unique<TModbusTransaction>(256);
  const Byte Query[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  T->QueryBuffer().PutBlock(Query, 8);
  T->Info.Address = 1;
  TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client);
  ASSERT_FALSE(Line->FarRead(2s).empty());
  Line->Unplug();
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return !Client.Delivered.empty(); }, 5s));
  EXPECT_EQ(Client.Delivered[0].Reply, TServerReply::srPortLost);
  const auto Start = Clock::now();
  Connection.Close();
  EXPECT_LT(Clock::now() - Start, 2s);
}

TEST(LineFaults, ClosingWhileAReceiveIsPendingEndsPromptly) {
  for (auto Mode : {TConnectionMode::cmClient, TConnectionMode::cmServer, TConnectionMode::cmMonitor}) {
    TVirtualNullModem Line;
    TModbusConnection Connection;
    Recorder Client;
    Client.SetConnection(&Connection);
    Connection.SetPort(Line.NearPath());
    Connection.SetConnectionMode(Mode);
    Connection.SetReceiveTimeout(300);
    Connection.Open();
    if (Mode == TConnectionMode::cmClient) {
      auto T = std::make_unique<TModbusTransaction>(256);
      const Byte Query[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
      T->QueryBuffer().PutBlock(Query, 8);
      T->Info.Address = 1;
      TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client);
      ASSERT_FALSE(Line.FarRead(2s).empty());
    } else {
      Line.FarWrite({0x01, 0x02, 0x03});  // garbage on the line
      std::this_thread::sleep_for(50ms);
    }
    const auto Start = Clock::now();
    Connection.Close();
    // A client finishes its transaction (one receive timeout); the others break off at once.
    EXPECT_LT(Clock::now() - Start, 2s) << static_cast<int>(Mode);
    EXPECT_FALSE(Connection.Active());
  }
}
