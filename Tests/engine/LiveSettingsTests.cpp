// Settings applied at once while the worker uses the port: under TSan, any unguarded hand-over
// between the main thread's setters and the worker's writes and drains is reported.
#include <gtest/gtest.h>

#include <chrono>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "support/Pump.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpUntil;
using VantrelTest::WithCrc;

TEST(LiveSettings, LineSettingsChangeWhileRequestsRun) {
  TVirtualNullModem Line;
  Line.SetResponder([](const TVirtualNullModem::TBytes&) { return WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}); });
  TModbusConnection Connection;
  Connection.SetPort(Line.NearPath());
  Connection.SetReceiveTimeout(500);
  TModbusClient Client;
  Client.SetConnection(&Connection);
  int Normal = 0;
  int Done = 0;
  Client.SetOnTransactionProcessed([&](TModbusClient*, const TTransactionInfo& Info, Byte, bool) {
    ++Done;
    if (Info.Reply == TServerReply::srNormalReply) ++Normal;
  });
  Connection.Open();
  constexpr int Requests = 40;
  for (int I = 0; I < Requests; ++I) Client.ReadHoldingRegisters(0, 1);
  int Flips = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        // A pseudo-terminal takes rates; parity and sizes are not its to keep.
        Connection.SetBaudRate(Flips % 2 == 0 ? TBaudRate::br9600 : TBaudRate::br19200);
        Connection.SetSilentInterval(4 + Flips % 3);
        ++Flips;
        return Done == Requests;
      },
      20s));
  EXPECT_GT(Flips, 1);
  EXPECT_EQ(Normal, Requests);
}
