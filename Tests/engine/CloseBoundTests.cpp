// Closing ends every wait of the worker at once, whatever the timeouts, retries and pauses:
// a close in the middle of a transaction makes no further attempt and returns quickly.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/Pump.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;
using VantrelTest::WithCrc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Cardinal Longest = 0xFFFFFFFEu;  // the longest finite wait
// Far above what a close takes (a few milliseconds), far below any of the waits it cuts short.
constexpr auto CloseBound = 1s;

struct TBoundCase {
  const char* Name;
  std::function<void(TModbusConnection&, TScriptedSerialDevice&)> Arrange;
  // What the client or the connection sends; it must be under way when the close comes.
  std::function<void(TModbusConnection&, TModbusClient&)> Send;
};

void ReadOne(TModbusConnection&, TModbusClient& Client) { Client.ReadHoldingRegisters(0, 1); }

const std::vector<Byte> Reply = WithCrc({0x01, 0x03, 0x02, 0x12, 0x34});

TScriptedReply Answer(const std::vector<Byte>&) { return {Reply, 1ms, {}}; }

}  // namespace

TEST(CloseBound, ClientCloseCutsEveryWaitShortAndMakesNoFurtherAttempt) {
  const TBoundCase Cases[] = {
      {"dead server, longest timeout, most retries",
       [](TModbusConnection& C, TScriptedSerialDevice&) {
         C.SetReceiveTimeout(Longest);
         C.SetMaxRetries(0xFFFFFFFFu);
       },
       ReadOne},
      {"a talker to another server restarts the wait every 50 ms",
       [](TModbusConnection& C, TScriptedSerialDevice& D) {
         C.SetReceiveTimeout(1000);
         C.SetMaxRetries(0xFFFFFFFFu);
         for (int I = 1; I <= 100; ++I) D.ScheduleInput(WithCrc({0x02, 0x03, 0x02, 0x00, 0x00}), I * 50ms);
       },
       ReadOne},
      {"refetch pause after an answered attempt",
       [](TModbusConnection& C, TScriptedSerialDevice& D) {
         C.SetRefetchDelay(Longest);
         D.SetResponder(Answer);
       },
       ReadOne},
      {"turnaround pause after a broadcast",
       [](TModbusConnection& C, TScriptedSerialDevice&) { C.SetTurnaroundDelay(Longest); },
       [](TModbusConnection& C, TModbusClient&) { C.WriteSingleRegister(0, 1, nullptr); }},
      {"RTS held after the write",
       [](TModbusConnection& C, TScriptedSerialDevice& D) {
         C.SetFlowControl(TFlowControl::fcRtsToggle);
         C.SetRTSHoldDelay(Longest);
         D.SetResponder(Answer);
       },
       ReadOne},
      {"CTS never raised, longest send timeout",
       [](TModbusConnection& C, TScriptedSerialDevice& D) {
         C.SetFlowControl(TFlowControl::fcRtsCts);
         C.SetSendTimeout(Longest);
         D.SetCTS(false);
       },
       ReadOne},
  };
  for (const TBoundCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TModbusConnection Connection;
    TScriptedSerialDevice* Device = VantrelTest::UseScriptedDevice(Connection);
    TModbusClient Client;
    Client.SetConnection(&Connection);
    int Delivered = 0;
    Client.SetOnTransactionProcessed([&](TModbusClient*, const TTransactionInfo&, Byte, bool) { ++Delivered; });
    Case.Arrange(Connection, *Device);
    Connection.Open();
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
    Case.Send(Connection, Client);
    PumpFor(200ms);  // deep inside the wait by now
    const auto Start = Clock::now();
    Connection.Close();
    EXPECT_LT(Clock::now() - Start, CloseBound);
    EXPECT_FALSE(Connection.Active());
    const auto Attempts = Device->Log(TScriptedOperation::Write).size();
    EXPECT_LE(Attempts, 1u);
    PumpFor(100ms);
    EXPECT_EQ(Delivered, 0);  // the transaction was freed without notice
  }
}

TEST(CloseBound, ServerAndMonitorCloseWhileWaitingForever) {
  for (const TConnectionMode Mode : {TConnectionMode::cmServer, TConnectionMode::cmMonitor}) {
    TModbusConnection Connection;
    TScriptedSerialDevice* Device = VantrelTest::UseScriptedDevice(Connection);
    Connection.SetConnectionMode(Mode);
    Connection.Open();
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
    PumpFor(50ms);
    const auto Start = Clock::now();
    Connection.Close();
    EXPECT_LT(Clock::now() - Start, CloseBound);
  }
}

// The demo's case: a handler of one connection (here a served query) closes another one that
// is in the middle of a long receive.
TEST(CloseBound, HandlerOfAnotherConnectionClosesALongReceive) {
  TModbusConnection Polling;
  TScriptedSerialDevice* PollingDevice = VantrelTest::UseScriptedDevice(Polling);
  Polling.SetReceiveTimeout(Longest);
  Polling.SetMaxRetries(0xFFFFFFFFu);
  TModbusClient Client;
  Client.SetConnection(&Polling);

  TModbusConnection Serving;
  TScriptedSerialDevice* ServingDevice = VantrelTest::UseScriptedDevice(Serving);
  Serving.SetConnectionMode(TConnectionMode::cmServer);
  TModbusServer Server;
  Server.SetConnection(&Serving);
  Clock::duration Took{};
  bool Closed = false;
  Server.SetOnAcceptCommand([&](TModbusServer*, Byte, bool& Accept) {
    Accept = false;
    const auto Start = Clock::now();
    Polling.Close();
    Took = Clock::now() - Start;
    Closed = true;
  });

  Polling.Open();
  Serving.Open();
  ASSERT_TRUE(PollingDevice->WaitForLog(TScriptedOperation::Wait, 1, 2s));
  ASSERT_TRUE(ServingDevice->WaitForLog(TScriptedOperation::Wait, 1, 2s));
  Client.ReadHoldingRegisters(0, 1);
  PumpFor(200ms);
  ServingDevice->ScheduleInput(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(PumpUntil([&] { return Closed; }, 5s));
  EXPECT_LT(Took, CloseBound);
  EXPECT_FALSE(Polling.Active());
  EXPECT_TRUE(Serving.Active());
}
