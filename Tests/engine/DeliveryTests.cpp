// Outcomes reach only the client that asked, under the address it asked with, and a client
// may free itself from inside its own events.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "support/Pump.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;
using VantrelTest::WithCrc;

namespace {

// Replies to any query for server 1 after a while, so that requests stay in flight.
struct DeliveryFixture : ::testing::Test {
  TModbusConnection Connection;
  TScriptedSerialDevice* Device = VantrelTest::UseScriptedDevice(Connection);

  void Open() {
    Device->SetResponder([](const std::vector<Byte>& Query) {
      return TScriptedReply{WithCrc({Query[0], 0x03, 0x02, 0x12, 0x34}), 150ms, {}};
    });
    Connection.Open();
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
  }

  // True once the query has been written: the worker has taken the request off the queue.
  bool OnTheLine(std::size_t Writes) { return Device->WaitForLog(TScriptedOperation::Write, Writes, 2s); }
};

int GEvents = 0;
TModbusClient* GSelfFreeing = nullptr;

}  // namespace

TEST_F(DeliveryFixture, ANewClientAtTheAddressOfAFreedOneGetsNothingOfItsRequests) {
  Open();
  // The same storage for both clients, so that the second has exactly the first's address.
  alignas(TModbusClient) unsigned char Storage[sizeof(TModbusClient)];
  auto* Old = new (Storage) TModbusClient;
  Old->SetConnection(&Connection);
  int Marker = 0;
  Old->ReadHoldingRegisters(0, 1, &Marker);
  Old->ReadHoldingRegisters(0, 1, &Marker);  // one on the line, one queued
  ASSERT_TRUE(OnTheLine(1));
  Old->~TModbusClient();

  auto* New = new (Storage) TModbusClient;
  ASSERT_EQ(static_cast<void*>(New), static_cast<void*>(Old));
  New->SetConnection(&Connection);
  std::vector<TTransactionInfo> Seen;
  New->SetOnTransactionProcessed(
      [&](TModbusClient*, const TTransactionInfo& Info, Byte, bool) { Seen.push_back(Info); });
  ASSERT_TRUE(OnTheLine(2));
  PumpFor(500ms);
  EXPECT_TRUE(Seen.empty());
  const Cardinal Own = New->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }, 5s));
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].ID, Own);
  EXPECT_EQ(Seen[0].UserData, nullptr);
  New->~TModbusClient();
}

TEST_F(DeliveryFixture, AnAddressChangedAndChangedBackDropsWhatWasInFlight) {
  Open();
  TModbusClient Client;
  Client.SetConnection(&Connection);
  std::vector<Cardinal> Seen;
  Client.SetOnTransactionProcessed(
      [&](TModbusClient*, const TTransactionInfo& Info, Byte, bool) { Seen.push_back(Info.ID); });
  Client.ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(OnTheLine(1));
  Client.SetServerAddress(2);
  Client.SetServerAddress(1);
  PumpFor(500ms);
  EXPECT_TRUE(Seen.empty());
  const Cardinal After = Client.ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }, 5s));
  EXPECT_EQ(Seen, std::vector<Cardinal>{After});
}

// Run under ASan, a use of the freed client after its handler returns is reported.
TEST_F(DeliveryFixture, AClientMayFreeItselfInsideItsOwnEvents) {
  Open();
  TModbusClient Witness;  // a second client, to see delivery go on afterwards
  Witness.SetConnection(&Connection);
  int WitnessEvents = 0;
  Witness.SetOnTransactionProcessed([&](TModbusClient*, const TTransactionInfo&, Byte, bool) { ++WitnessEvents; });
  enum class TWhere { ReplyEvent, TransactionProcessed };
  for (const TWhere Where : {TWhere::ReplyEvent, TWhere::TransactionProcessed}) {
    GEvents = 0;
    GSelfFreeing = new TModbusClient;
    GSelfFreeing->SetConnection(&Connection);
    GSelfFreeing->SetMaxConsecutiveTimeouts(5);  // counting touches the client after the events
    auto FreeSelf = [] {
      ++GEvents;
      delete GSelfFreeing;
      GSelfFreeing = nullptr;
    };
    if (Where == TWhere::ReplyEvent) {
      GSelfFreeing->SetOnHoldingRegistersRead(
          [FreeSelf](TModbusClient*, const TTransactionInfo&, Word, Word, const TRegValues&) { FreeSelf(); });
    } else {
      GSelfFreeing->SetOnTransactionProcessed(
          [FreeSelf](TModbusClient*, const TTransactionInfo&, Byte, bool) { FreeSelf(); });
    }
    GSelfFreeing->ReadHoldingRegisters(0, 1);
    Witness.ReadHoldingRegisters(0, 1);
    const int Before = WitnessEvents;
    ASSERT_TRUE(PumpUntil([&] { return WitnessEvents > Before; }, 5s));
    EXPECT_EQ(GEvents, 1);
    EXPECT_EQ(GSelfFreeing, nullptr);
    EXPECT_EQ(Connection.ClientCount(), 1);
  }
}
