// A server on a server-mode connection answers queries that the far end of the virtual
// null-modem sends, in RTU and ASCII, and shrugs off bad traffic in between.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/ItemMap.h"
#include "support/Pump.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::LineForm;
using VantrelTest::PumpUntil;
using VantrelTest::WithErrorCheck;

namespace {

using Bytes = std::vector<Byte>;
constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;
constexpr TTransmissionMode ASCII = TTransmissionMode::tmASCII;

Byte Hi(int Value) { return static_cast<Byte>((Value >> 8) & 0xFF); }
Byte Lo(int Value) { return static_cast<Byte>(Value & 0xFF); }

Bytes Pdu4(Byte Command, int First, int Second) { return {Command, Hi(First), Lo(First), Hi(Second), Lo(Second)}; }

class ServerEndToEnd : public ::testing::TestWithParam<TTransmissionMode>, protected VantrelTest::TItemMap {
 protected:
  void SetUp() override {
    Mode = GetParam();
    Serve(Server);

    Conn.SetOnFrameReceive([this](TModbusConnection*, const TFrameData&) { ++Received; });
    Conn.SetOnFrameSend([this](TModbusConnection*, const TFrameData&) { ++Sent; });
    Conn.SetOnInvalidFrameDiscard([this](TComponent*) { ++Discarded; });
    Conn.SetPort(Line.NearPath());
    Conn.SetConnectionMode(TConnectionMode::cmServer);
    Conn.SetTransmissionMode(Mode);
    Server.SetConnection(&Conn);
    Conn.Open();
    // The loop purges the port as it starts: probe until a query gets through, then start clean.
    bool Up = false;
    for (int Probe = 0; Probe < 5 && !Up; ++Probe) {
      const int Before = Sent;
      Line.FarWrite(LineForm(Mode, Frame(Pdu4(0x04, 0, 1))));
      Up = PumpUntil([&] { return Sent > Before; }, 1s);
    }
    ASSERT_TRUE(Up);
    VantrelTest::PumpFor(100ms);
    (void)Line.FarReadFrame(500ms);
    Received = Sent = Discarded = 0;
  }

  void TearDown() override { Conn.Close(); }

  Bytes Frame(const Bytes& Pdu, Byte Address = 1) const {
    Bytes Data{Address};
    Data.insert(Data.end(), Pdu.begin(), Pdu.end());
    return WithErrorCheck(Mode, Data);
  }

  // Sends one query from the far end and returns what came back on the line.
  Bytes Exchange(const Bytes& Pdu) {
    const int Before = Sent;
    Line.FarWrite(LineForm(Mode, Frame(Pdu)));
    if (!PumpUntil([&] { return Sent > Before; }, 5s)) return {};
    return Line.FarReadFrame(3s);
  }

  // Sends raw line bytes that must not be answered, then a query that must be: since frames
  // are served in order, the first bytes back are those of the second one's reply.
  void SendUnanswered(const Bytes& Raw, Word Probe) {
    const int Before = Received;
    Line.FarWrite(Raw);
    // Taken off the line: the probe cannot run into it.
    ASSERT_TRUE(PumpUntil([&] { return Received > Before; }, 5s));
    ASSERT_EQ(Exchange(Pdu4(0x04, Probe, 1)), Normal({0x04, 2, Hi(1000 + Probe), Lo(1000 + Probe)}));
  }

  Bytes Normal(const Bytes& Pdu) const { return LineForm(Mode, Frame(Pdu)); }
  Bytes Exception(Byte Command, Byte Code) const {
    return LineForm(Mode, Frame({static_cast<Byte>(Command | 0x80), Code}));
  }

  TTransmissionMode Mode = RTU;
  TVirtualNullModem Line;
  TModbusConnection Conn;
  TModbusServer Server;
  int Received = 0;
  int Sent = 0;
  int Discarded = 0;
};

std::string ModeName(const ::testing::TestParamInfo<TTransmissionMode>& Info) {
  return Info.param == RTU ? "RTU" : "ASCII";
}

}  // namespace

TEST_P(ServerEndToEnd, AnswersEverySupportedCommand) {
  EXPECT_EQ(Exchange({0x10, 0, 10, 0, 3, 6, 0, 111, 0, 222, 0x01, 0x4D}), Normal(Pdu4(0x10, 10, 3)));
  EXPECT_EQ(Exchange(Pdu4(0x03, 10, 3)), Normal({0x03, 6, 0, 111, 0, 222, 0x01, 0x4D}));
  EXPECT_EQ(Exchange(Pdu4(0x06, 12, LargestValue + 1)), Exception(0x06, 3));
  EXPECT_EQ(Exchange(Pdu4(0x06, 12, 4242)), Normal(Pdu4(0x06, 12, 4242)));
  EXPECT_EQ(Holding[12], 4242);

  EXPECT_EQ(Exchange({0x0F, 0, 0, 0, 10, 2, 0b1000'0101, 0b10}), Normal(Pdu4(0x0F, 0, 10)));
  EXPECT_EQ(Exchange(Pdu4(0x05, 1, 0xFF00)), Normal(Pdu4(0x05, 1, 0xFF00)));
  EXPECT_EQ(Exchange(Pdu4(0x01, 0, 10)), Normal({0x01, 2, 0b1000'0111, 0b10}));
  EXPECT_EQ(Exchange(Pdu4(0x02, 0, 3)), Normal({0x02, 1, 0b101}));
  EXPECT_EQ(Exchange(Pdu4(0x04, 98, 2)), Normal({0x04, 4, Hi(1098), Lo(1098), Hi(1099), Lo(1099)}));

  EXPECT_EQ(Exchange(Pdu4(0x03, 99, 2)), Exception(0x03, 2));
  EXPECT_EQ(Exchange(Pdu4(0x03, 0, 126)), Exception(0x03, 3));
  EXPECT_EQ(Exchange({0x07}), Exception(0x07, 1));
  EXPECT_EQ(Discarded, 0);
}

TEST_P(ServerEndToEnd, BadTrafficIsNeverAnsweredAndGoodQueriesStillAre) {
  std::mt19937 Rng(0xBAD5EEDu);
  auto Random = [&](int N) { return static_cast<int>(Rng() % static_cast<unsigned>(N)); };
  int Broadcasts = 0;
  for (int Round = 0; Round < 40; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    const Word Addr = static_cast<Word>(Random(Items));
    switch (Round % 5) {
      case 0: {  // broken error check
        Bytes F = Frame(Pdu4(0x03, Addr, 1));
        F.back() = static_cast<Byte>(F.back() ^ (1 + Random(255)));
        SendUnanswered(LineForm(Mode, F), Addr);
        break;
      }
      case 1: {  // noise; in ASCII inside a frame, since bytes outside one are skipped silently
        Bytes Noise(static_cast<std::size_t>(1 + Random(40)));
        for (Byte& B : Noise) B = static_cast<Byte>(Mode == RTU ? Rng() : "0123456789ABCDEF"[Random(16)]);
        if (Mode == ASCII) {
          Noise.insert(Noise.begin(), ':');
          Noise.push_back('\r');
          Noise.push_back('\n');
        }
        SendUnanswered(Noise, Addr);
        break;
      }
      case 2:  // another server's query
        SendUnanswered(LineForm(Mode, Frame(Pdu4(0x03, Addr, 1), static_cast<Byte>(2 + Random(246)))), Addr);
        break;
      case 3:  // a broadcast write: stored, never answered
        SendUnanswered(LineForm(Mode, Frame(Pdu4(0x06, Addr, 7000 + Round), 0)), Addr);
        ++Broadcasts;
        ASSERT_EQ(Holding[Addr], 7000 + Round);
        break;
      default:  // a broadcast read, whose reply is never sent either
        SendUnanswered(LineForm(Mode, Frame(Pdu4(0x01, Addr, 1), 0)), Addr);
        break;
    }
  }
  // One reply per probe, none for the bad traffic.
  EXPECT_EQ(Sent, 40);
  EXPECT_GE(Discarded, 8);
  EXPECT_EQ(Broadcasts, 8);
}

INSTANTIATE_TEST_SUITE_P(, ServerEndToEnd, ::testing::Values(RTU, ASCII), ModeName);
