// The simulated lines the round-trip benchmark measures on: the server's replies (checked with
// a bitwise CRC written here, not the library's table), the pacing arithmetic, and whole
// transactions of libmodbus's RTU client through the simulator.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "LineSimulator.h"
#include "SimulatedServer.h"

using namespace VantrelBench;
using namespace std::chrono_literals;

namespace {

std::uint16_t BitwiseCrc(const TBytes& Data) {
  std::uint16_t Crc = 0xFFFF;
  for (const std::uint8_t B : Data) {
    Crc ^= B;
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc & 1) ? static_cast<std::uint16_t>((Crc >> 1) ^ 0xA001) : Crc >> 1;
  }
  return Crc;
}

TBytes WithCrc(TBytes Frame) {
  const std::uint16_t Crc = BitwiseCrc(Frame);
  Frame.push_back(static_cast<std::uint8_t>(Crc & 0xFF));
  Frame.push_back(static_cast<std::uint8_t>(Crc >> 8));
  return Frame;
}

TBytes Registers(std::size_t Line, std::uint8_t Function, std::uint16_t Start, int Count) {
  TBytes Reply = {1, Function, static_cast<std::uint8_t>(2 * Count)};
  for (int I = 0; I < Count; ++I) {
    std::uint16_t Value = SimulatedRegister(Line, static_cast<std::uint16_t>(Start + I));
    if (Function == 4) Value = static_cast<std::uint16_t>(~Value);
    Reply.push_back(static_cast<std::uint8_t>(Value >> 8));
    Reply.push_back(static_cast<std::uint8_t>(Value & 0xFF));
  }
  return WithCrc(Reply);
}

}  // namespace

TEST(SimulatedServer, AnswersReadsAndRefusesTheRest) {
  TBytes BadCrc = WithCrc({1, 3, 0, 0, 0, 10});
  BadCrc.back() ^= 0x01;
  const struct {
    const char* Name;
    TBytes Query;
    std::size_t Line;
    TBytes Reply;  // empty: no answer
  } Cases[] = {
      // The query's CRC as published with the protocol's examples: C5 CD.
      {"read 10 holding", {1, 3, 0, 0, 0, 10, 0xC5, 0xCD}, 0, Registers(0, 3, 0, 10)},
      {"read holding on another line", WithCrc({1, 3, 0x00, 0x10, 0, 2}), 5, Registers(5, 3, 0x10, 2)},
      {"read input registers", WithCrc({1, 4, 0x12, 0x34, 0, 3}), 2, Registers(2, 4, 0x1234, 3)},
      {"read 125, the most", WithCrc({1, 3, 0, 0, 0, 125}), 1, Registers(1, 3, 0, 125)},
      {"the last register", WithCrc({1, 3, 0xFF, 0xFF, 0, 1}), 0, Registers(0, 3, 0xFFFF, 1)},
      {"past the last register", WithCrc({1, 3, 0xFF, 0xFF, 0, 2}), 0, WithCrc({1, 0x83, 2})},
      {"count 0", WithCrc({1, 3, 0, 0, 0, 0}), 0, WithCrc({1, 0x83, 3})},
      {"count 126", WithCrc({1, 4, 0, 0, 0, 126}), 0, WithCrc({1, 0x84, 3})},
      {"a read one byte too long", WithCrc({1, 3, 0, 0, 0, 1, 0}), 0, WithCrc({1, 0x83, 3})},
      {"write single register", WithCrc({1, 6, 0, 1, 0, 5}), 0, WithCrc({1, 0x86, 1})},
      {"bad CRC", BadCrc, 0, {}},
      {"another server", WithCrc({2, 3, 0, 0, 0, 1}), 0, {}},
      {"broadcast", WithCrc({0, 3, 0, 0, 0, 1}), 0, {}},
      {"too short", {1, 3, 0}, 0, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(AnswerFrame(C.Query, 1, C.Line), C.Reply);
  }
  EXPECT_NE(SimulatedRegister(0, 7), SimulatedRegister(1, 7));
  EXPECT_NE(SimulatedRegister(0, 7), SimulatedRegister(0, 8));
}

TEST(LineSimulator, HandsRepliesOverInSlicesAndTheLastByteWhenAcross) {
  const Clock::time_point S{};
  const auto C = 100us, Slice = 1000us;
  const struct {
    const char* Name;
    std::size_t Length, Handed;
    Clock::duration LastSinceStart, Slice;
    Clock::duration Expected;  // since S
  } Cases[] = {
      {"first slice", 25, 0, 0us, Slice, 1000us},
      {"second slice", 25, 10, 1000us, Slice, 2000us},
      {"the last byte, before the slice ends", 25, 20, 2000us, Slice, 2500us},
      {"a reply shorter than a slice", 5, 0, 0us, Slice, 500us},
      {"a late handover keeps to the ticks", 25, 3, 1700us, Slice, 2000us},
      {"no slices: the next byte", 25, 7, 700us, 0us, 800us},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    EXPECT_EQ(NextHandover(S, K.Length, K.Handed, S + K.LastSinceStart, C, K.Slice), S + K.Expected);
  }
  EXPECT_EQ(NextHandover(S, 25, 25, S + 2500us, C, Slice), Clock::time_point::max());
  // A reply that starts between ticks: its first slice on the next tick.
  EXPECT_EQ(NextHandover(S + 300us, 25, 0, S + 300us, C, Slice), S + 1000us);
  EXPECT_EQ(NextHandover(S + 950us, 25, 0, S + 950us, C, Slice), S + 2000us);
  EXPECT_EQ(BytesAcross(S + 1ms, S, C, 25), 0u);
  EXPECT_EQ(BytesAcross(S, S + 999us, C, 25), 9u);
  EXPECT_EQ(BytesAcross(S, S + 1000us, C, 25), 10u);
  EXPECT_EQ(BytesAcross(S, S + 1s, C, 25), 25u);
}

namespace {

// 9600 bit/s 8E1: a character is 1.146 ms, the t3.5 4.01 ms, long against a loaded machine.
TLineSettings SlowLine(std::size_t Threads = 1) {
  TLineSettings Settings;
  Settings.BitRate = 9600;
  Settings.InterFrameDelay = 4010us;
  Settings.Threads = Threads;
  return Settings;
}

struct TLibmodbusClient {
  modbus_t* Context;
  explicit TLibmodbusClient(const std::string& Path, int Address = 1, int TimeoutUs = 1000000)
      : Context(modbus_new_rtu(Path.c_str(), 9600, 'E', 8, 1)) {
    modbus_set_slave(Context, Address);
    modbus_set_response_timeout(Context, static_cast<std::uint32_t>(TimeoutUs / 1000000),
                                static_cast<std::uint32_t>(TimeoutUs % 1000000));
    EXPECT_EQ(modbus_connect(Context), 0) << modbus_strerror(errno);
  }
  ~TLibmodbusClient() {
    modbus_close(Context);
    modbus_free(Context);
  }
  TLibmodbusClient(const TLibmodbusClient&) = delete;
  TLibmodbusClient& operator=(const TLibmodbusClient&) = delete;
};

}  // namespace

TEST(LineSimulator, AnswersLibmodbusOnEachLineAtTheLinesPace) {
  const auto Begin = Clock::now();
  const TLineSimulator Simulator(3, SlowLine(2));
  for (std::size_t Line = 0; Line < Simulator.Lines(); ++Line) {
    SCOPED_TRACE(Line);
    TLibmodbusClient Client(Simulator.Path(Line));
    std::uint16_t Values[10] = {};
    const auto Start = Clock::now();
    ASSERT_EQ(modbus_read_registers(Client.Context, 40, 10, Values), 10) << modbus_strerror(errno);
    const auto Took = Clock::now() - Start;
    for (int I = 0; I < 10; ++I) EXPECT_EQ(Values[I], SimulatedRegister(Line, static_cast<std::uint16_t>(40 + I)));
    // Query (8 bytes), the server's t3.5, reply (25 bytes): 33 characters of 1.146 ms and 4 ms.
    EXPECT_GE(Took, 41ms);
    EXPECT_LT(Took, 1s);
    ASSERT_EQ(modbus_read_input_registers(Client.Context, 7, 1, Values), 1) << modbus_strerror(errno);
    EXPECT_EQ(Values[0], static_cast<std::uint16_t>(~SimulatedRegister(Line, 7)));
    EXPECT_EQ(modbus_write_register(Client.Context, 1, 5), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(Simulator.Counts(Line).Replies, 3);
  }
  TLibmodbusClient Stranger(Simulator.Path(0), 2, 300000);
  std::uint16_t Value = 0;
  EXPECT_EQ(modbus_read_registers(Stranger.Context, 0, 1, &Value), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(Simulator.Counts(0).Unanswered, 1);
  // What the benchmark reports of the simulator's own work, summed over its two threads.
  const TSimulatorUsage Usage = Simulator.UsageBetween(Begin, Clock::now());
  EXPECT_EQ(Usage.Replies, 9);
  EXPECT_GE(Usage.Wakeups, 9);
  EXPECT_GT(Usage.CpuSeconds, 0);
}

TEST(LineSimulator, AFrameEndsAtASilenceOfItsT35) {
  const TBytes Query = WithCrc({1, 3, 0, 0, 0, 1});
  const struct {
    const char* Name;
    std::chrono::milliseconds Gap;  // between the query's two halves, as written
    long Replies, Unanswered;
  } Cases[] = {
      // At 1200 bit/s the first half takes 37 ms to cross and the t3.5 is 32 ms: a pause of up
      // to about 58 ms as written still joins the halves, one of 60 ms or more splits them.
      {"a short pause inside the frame", 1ms, 1, 0},
      {"a pause longer than the t3.5 splits it", 150ms, 0, 2},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TLineSettings Settings;
    Settings.BitRate = 1200;
    Settings.InterFrameDelay = 32084us;
    const TLineSimulator Simulator(1, Settings);
    const int Handle = ::open(Simulator.Path(0).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(Handle, 0);
    ASSERT_EQ(::write(Handle, Query.data(), 4), 4);
    std::this_thread::sleep_for(C.Gap);
    ASSERT_EQ(::write(Handle, Query.data() + 4, 4), 4);
    // Well past the query, the t3.5 and the 7 bytes of a reply (about 170 ms).
    const auto Until = Clock::now() + 2s;
    while (Simulator.Counts(0).Replies + Simulator.Counts(0).Unanswered < C.Replies + C.Unanswered &&
           Clock::now() < Until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Simulator.Counts(0).Replies, C.Replies);
    EXPECT_EQ(Simulator.Counts(0).Unanswered, C.Unanswered);
    ::close(Handle);
  }
}
