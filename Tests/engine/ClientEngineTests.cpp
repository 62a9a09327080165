// The client and the connection's broadcast writes through the real queue and worker, on the
// scripted device: what is written, what is reported, and what a change of address drops.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "VantrelMessages.h"
#include "support/ErrorOf.h"
#include "support/Pump.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"
#include "unit/ClientFixture.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using ClientTest::EventRecord;
using ClientTest::RecordEvents;
using VantrelTest::ErrorOf;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;

namespace {

using Bytes = std::vector<Byte>;
using VantrelTest::WithCrc;

// Drives the client through the connection's own queue and worker, with only the serial device
// scripted. Without a responder the device leaves queries unanswered, so several tests rely on
// timeouts of 100 ms.
struct ClientEngine : ::testing::Test {
  TModbusConnection Connection;
  TModbusClient Client;
  TScriptedSerialDevice* Device = nullptr;
  std::vector<EventRecord> Events;

  // The scripted device has to be in place before the connection is opened. The turnaround delay
  // is kept short because it is spent after every broadcast.
  ClientEngine() {
    Device = VantrelTest::UseScriptedDevice(Connection);
    Connection.SetReceiveTimeout(100);
    Connection.SetTurnaroundDelay(20);
    Client.SetConnection(&Connection);
    RecordEvents(Client, Events);
  }

  // The logged Wait shows that the worker has reached its loop. Clearing the log afterwards makes
  // the write counts below start from the test's own requests.
  void Open(TTransmissionMode Mode = TTransmissionMode::tmRTU) {
    Connection.SetTransmissionMode(Mode);
    Connection.Open();
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
    Device->ClearLog();
  }

  // Counts writes since the log was last cleared, as WaitWrites does.
  std::size_t Writes() const { return Device->Log(TScriptedOperation::Write).size(); }
  bool WaitWrites(std::size_t Count) { return Device->WaitForLog(TScriptedOperation::Write, Count, 3s); }
};

}  // namespace

TEST_F(ClientEngine, QueryIsWrittenInTheLineFormOfEachMode) {
  // The byte count 0x14 is 20: ten registers of two bytes, filled by the loop with the values 1 to
  // 10.
  Bytes Reply = {0x01, 0x03, 0x14};
  for (Byte I = 1; I <= 10; ++I) Reply.insert(Reply.end(), {0x00, I});
  Device->SetResponder([&](const Bytes& Written) {
    // A leading colon marks an ASCII query, which gets no answer here; only its written form is
    // checked.
    return TScriptedReply{Written[0] == ':' ? Bytes{} : WithCrc(Reply), 1ms, {}};
  });
  Open(TTransmissionMode::tmRTU);
  Client.ReadHoldingRegisters(0, 10);
  ASSERT_TRUE(WaitWrites(1));
  // The last two bytes are the CRC, low byte first.
  EXPECT_EQ(Device->WrittenBytes(), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }, 3s));
  EXPECT_EQ(Events[0].Text, "HoldingRegistersRead 0 10 [0001 0002 0003 0004 0005 0006 0007 0008 0009 000A]");
  EXPECT_EQ(Events[0].Info.Reply, TServerReply::srNormalReply);

  // The mode is changed between Close and the next Open.
  Connection.Close();
  Open(TTransmissionMode::tmASCII);
  Client.ReadHoldingRegisters(0, 10);
  ASSERT_TRUE(WaitWrites(1));
  // F2 is the LRC, the two's complement of the byte sum: 01 + 03 + 0A is 0E, and 100 - 0E is F2 in
  // hex.
  const std::string Line = ":01030000000AF2\r\n";
  EXPECT_EQ(Device->WrittenBytes(), Bytes(Line.begin(), Line.end()));
}

TEST_F(ClientEngine, BroadcastWritesAreSentOnceAndNeverReported) {
  const std::array<bool, 9> Coils = {true, false, true, true, false, false, false, false, true};
  const std::array<Word, 2> Regs = {0x000A, 0x0102};
  EXPECT_EQ(ErrorOf([&] { Connection.WriteSingleRegister(1, 0x1234, nullptr); }), Messages::SConnectionMustBeActive);
  // Three attempts are allowed so that a broadcast wrongly repeated would show as more than one
  // write.
  Connection.SetMaxRetries(3);
  Open();
  int Marker = 0;
  struct Case {
    std::function<Cardinal()> Send;
    Bytes Frame;
  };
  const Case Cases[] = {
      {[&] { return Connection.WriteSingleRegister(1, 0x1234, &Marker); },
       {0x00, 0x06, 0x00, 0x01, 0x12, 0x34, 0xD4, 0xAC}},
      {[&] { return Connection.WriteSingleCoil(5, true, nullptr); }, WithCrc({0x00, 0x05, 0x00, 0x05, 0xFF, 0x00})},
      {[&] { return Connection.WriteMultipleCoils(10, Coils, nullptr); },
       WithCrc({0x00, 0x0F, 0x00, 0x0A, 0x00, 0x09, 0x02, 0x0D, 0x01})},
      {[&] { return Connection.WriteMultipleRegisters(1, Regs, nullptr); },
       WithCrc({0x00, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02})},
      // The client's requests share the connection's ID sequence.
      {[&] { return Client.ReadCoils(0, 1); }, WithCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x01})},
  };
  Cardinal Id = 0;
  for (const Case& C : Cases) {
    // Cleared before the send, so that entry 0 of the log is this case's write.
    Device->ClearLog();
    const Cardinal Expected = Id++;
    EXPECT_EQ(C.Send(), Expected);
    ASSERT_TRUE(WaitWrites(1));
    // Outlasts the 20 ms turnaround delay, leaving time for a surplus write to appear.
    PumpFor(60ms);
    EXPECT_EQ(Device->Log(TScriptedOperation::Write)[0].Data, C.Frame);
    // Only broadcasts, whose first byte is address 0, are held to one write; the client's
    // unanswered read is repeated.
    if (C.Frame[0] == 0) {
      EXPECT_EQ(Writes(), 1u) << "broadcast " << Expected;
    }
  }
  // The same checks as the client's requests; nothing is queued when they refuse.
  const std::unique_ptr<bool[]> Many(new bool[1977]());
  // A plain array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool. 1977 is one more than the limit.
  const std::vector<Word> NoRegs;
  EXPECT_EQ(ErrorOf([&] { Connection.WriteMultipleCoils(0, std::span<const bool>(Many.get(), 1977), nullptr); }),
            "Discrete i/o count must be between 1 and 1976");
  EXPECT_EQ(ErrorOf([&] { Connection.WriteMultipleRegisters(0, NoRegs, nullptr); }),
            "Register count must be between 1 and 123");
  // The start index itself is in range, but two registers from 65535 would run past the last one.
  EXPECT_EQ(ErrorOf([&] { Connection.WriteMultipleRegisters(65535, Regs, nullptr); }),
            "Starting register index is invalid (65535)");
  // Only the client's own request is reported; the refusals took no ID.
  ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }, 3s));
  // Pumps on after the read's two events so that a late report of a broadcast would be caught by
  // the count.
  PumpFor(100ms);
  ASSERT_EQ(Events.size(), 2u);
  // The four broadcasts took IDs 0 to 3, and the three refused calls took none, so the next
  // request gets 5.
  EXPECT_EQ(Events[0].Info.ID, 4u);
  EXPECT_EQ(Events[0].Info.Retries, 3u);
  EXPECT_EQ(Client.ReadCoils(0, 1), 5u);
}

TEST_F(ClientEngine, RequestsOfAClientAtAddressZeroAreBroadcasts) {
  Connection.SetMaxRetries(3);
  Client.SetMaxConsecutiveTimeouts(0);
  // Even a reply that carries address 0 must not turn the broadcast into a reported transaction.
  Device->SetResponder([](const Bytes&) { return TScriptedReply{WithCrc({0x00, 0x01, 0x01, 0x01}), 1ms, {}}; });
  Open();
  Client.SetServerAddress(0);
  Client.ReadCoils(0, 1);
  ASSERT_TRUE(WaitWrites(1));
  // Twice the receive timeout, long enough for a second attempt or a timeout to show.
  PumpFor(200ms);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 0u);
}

// Queued requests are dropped on a change of address; the one on the line is not reported.
TEST_F(ClientEngine, ChangingTheServerAddressDropsEarlierRequests) {
  Connection.SetReceiveTimeout(300);
  Open();
  for (int I = 0; I < 3; ++I) Client.ReadCoils(static_cast<Word>(I), 1);
  // The first request must have left the queue before counting: it is on the line, and the other
  // two are pending.
  ASSERT_TRUE(WaitWrites(1));
  EXPECT_EQ(Connection.CountPendingTransactions(&Client), 2);
  Client.SetServerAddress(2);
  // A null client counts the pending transactions of the whole connection.
  EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 0);
  PumpFor(1s);  // the request on the line has ended and been delivered by now
  EXPECT_TRUE(Events.empty());
  // The two dropped requests never reached the line.
  EXPECT_EQ(Writes(), 1u);

  // Installed only now, so the request sent to the old address stayed unanswered. This reply comes
  // from address 2, the new one.
  Device->SetResponder([](const Bytes&) { return TScriptedReply{WithCrc({0x02, 0x01, 0x01, 0x01}), 1ms, {}}; });
  Client.ReadCoils(7, 1);
  ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }, 3s));
  EXPECT_EQ(Events[0].Text, "CoilsRead 7 1 1");
  EXPECT_EQ(Events[0].Info.Address, 2);
}
