/*
 * Checks the settings of a connection that has not been opened: their defaults, the links between
 * them, and which calls an inactive connection refuses. It also covers conversion of stored
 * integers to enum values and address limits of client and server, where a bad value has to raise
 * an error and leave the old setting in place. Each test makes its own objects, so no settings
 * carry over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "SettingOrdinals.h"
#include "VantrelVersion.h"
#include "internal/ConnectionAccess.h"
#include "support/ErrorOf.h"

using namespace Vantrel;

TEST(ConnectionSettings, Defaults) {
  TModbusConnection C;
  EXPECT_FALSE(C.Active());
  EXPECT_EQ(C.Port(), "COM1");
  EXPECT_EQ(C.BaudRate(), TBaudRate::br19200);
  EXPECT_EQ(C.CustomBaudRate(), 19200u);
  EXPECT_EQ(C.Parity(), TParityScheme::psEven);
  EXPECT_EQ(C.DataBits(), TDataBits::db8);
  EXPECT_EQ(C.StopBits(), TStopBits::sb1);
  EXPECT_EQ(C.FlowControl(), TFlowControl::fcNone);
  EXPECT_EQ(C.TransmissionMode(), TTransmissionMode::tmRTU);
  EXPECT_EQ(C.ConnectionMode(), TConnectionMode::cmClient);
  EXPECT_EQ(C.MaxRetries(), 1u);
  EXPECT_EQ(C.ReceiveTimeout(), 1000u);
  EXPECT_EQ(C.SendTimeout(), 1000u);
  EXPECT_EQ(C.TurnaroundDelay(), 100u);
  EXPECT_EQ(C.RefetchDelay(), 0u);
  EXPECT_EQ(C.RTSHoldDelay(), 0u);
  EXPECT_EQ(C.SilentInterval(), 4u);
  EXPECT_EQ(C.InputBufferSize(), 1024);
  EXPECT_EQ(C.OutputBufferSize(), 1024);
  // Differs from SilentInterval, which is 4 by default: the real interval still reads 0 on a
  // connection that has not been opened.
  EXPECT_EQ(C.RealSilentInterval(), 0u);
  EXPECT_TRUE(C.DTREnabled());
  EXPECT_TRUE(C.RTSEnabled());
  EXPECT_FALSE(C.EchoQueryBeforeReply());
  EXPECT_FALSE(C.HookExistingPort());
  EXPECT_EQ(C.ThreadPriority(), TThreadPriority::tpNormal);
}

TEST(ConnectionSettings, CustomBaudRateSelectsCustom) {
  TModbusConnection C;
  C.SetCustomBaudRate(9600);
  // The custom rate switches BaudRate to brCustom by itself, even for 9600, which also exists as a
  // named rate.
  EXPECT_EQ(C.BaudRate(), TBaudRate::brCustom);
  EXPECT_EQ(C.CustomBaudRate(), 9600u);
}

TEST(ConnectionSettings, MaxRetriesRefusesZero) {
  TModbusConnection C;
  C.SetMaxRetries(3);
  try {
    // Zero lies below the minimum of 1, and the upper bound in the message is the largest 32-bit
    // unsigned value. FAIL is reached if nothing is thrown; the check after the handler shows that
    // the earlier 3 survives.
    C.SetMaxRetries(0);
    FAIL();
  } catch (const EVantrelError& E) {
    EXPECT_STREQ(E.what(), "Value must be between 1 and 4294967295");
  }
  EXPECT_EQ(C.MaxRetries(), 3u);
}

TEST(ConnectionSettings, ChecksOfAnInactiveConnection) {
  TModbusConnection C;
  EXPECT_NO_THROW(TConnectionAccess::CheckInactive(C));
  try {
    TConnectionAccess::CheckActive(C);
    FAIL();
  } catch (const EVantrelError& E) {
    EXPECT_STREQ(E.what(), "Connection MUST be active for the requested action to be performed");
  }
  // Counting and discarding accept an inactive connection and a null client, giving 0 and doing
  // nothing visible. Changing a line or queuing a transaction needs the connection active and
  // throws.
  EXPECT_EQ(C.CountPendingTransactions(nullptr), 0);
  EXPECT_NO_THROW(C.DiscardPendingTransactions(nullptr));
  EXPECT_THROW(C.ChangeDTR(true), EVantrelError);
  EXPECT_THROW(TConnectionAccess::EnqueueTransaction(C, std::make_unique<TModbusTransaction>(256), nullptr),
               EVantrelError);
}

TEST(ConnectionSettings, IdsCountUpFromZero) {
  TModbusConnection C;
  EXPECT_EQ(C.GetNextUniqueID(), 0u);
  EXPECT_EQ(C.GetNextUniqueID(), 1u);
  EXPECT_EQ(C.GetNextUniqueID(), 2u);
}

TEST(BaudRates, NamedRatesInMemberOrder) {
  // Indexed by the ordinal of TBaudRate, so a member inserted in the enum shifts every later rate.
  // The last entry belongs to brCustom, which has no fixed rate and gives 0.
  const Cardinal Expected[] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                               19200, 38400, 56000, 57600, 115200, 128000, 256000, 0};
  for (int I = 0; I <= static_cast<int>(TBaudRate::brCustom); ++I) {
    EXPECT_EQ(BaudRateValue(static_cast<TBaudRate>(I)), Expected[I]);
  }
}

// Settings files store ordinals and addresses as plain integers; none may wrap into range.
TEST(StoredSettings, OrdinalsAndAddressesOutOfRangeAreRefused) {
  using VantrelTest::ErrorOf;
  EXPECT_EQ(SettingFromOrdinal<TBaudRate>(15), TBaudRate::brCustom);
  EXPECT_EQ(SettingFromOrdinal<TConnectionMode>(2), TConnectionMode::cmMonitor);
  EXPECT_EQ(SettingFromOrdinal<TThreadPriority>(6), TThreadPriority::tpTimeCritical);
  EXPECT_EQ(SettingOrdinal(TParityScheme::psEven), 2);
  // The first bad ordinal is one past the last member. 0x100000000 has 32 zero low bits, so
  // narrowing it to int before the range check would turn it into the valid ordinal 0.
  const std::pair<std::function<void()>, const char*> Refused[] = {
      {[] { SettingFromOrdinal<TBaudRate>(16); }, "Value must be between 0 and 15"},
      {[] { SettingFromOrdinal<TBaudRate>(-1); }, "Value must be between 0 and 15"},
      {[] { SettingFromOrdinal<TConnectionMode>(99); }, "Value must be between 0 and 2"},
      {[] { SettingFromOrdinal<TDataBits>(2); }, "Value must be between 0 and 1"},
      {[] { SettingFromOrdinal<TFlowControl>(4); }, "Value must be between 0 and 3"},
      {[] { SettingFromOrdinal<TParityScheme>(3); }, "Value must be between 0 and 2"},
      {[] { SettingFromOrdinal<TStopBits>(0x100000000LL); }, "Value must be between 0 and 1"},
      {[] { SettingFromOrdinal<TTransmissionMode>(2); }, "Value must be between 0 and 1"},
      {[] { SettingFromOrdinal<TThreadPriority>(7); }, "Value must be between 0 and 6"},
  };
  for (const auto& [Call, Message] : Refused) {
    EXPECT_EQ(ErrorOf(Call), Message);
  }

  TModbusClient Client;
  Client.SetServerAddress(0);
  // Narrowed to a byte first, 257 would become 1 and -1 would become 255, both valid client
  // addresses. The check must see the full integer.
  EXPECT_EQ(ErrorOf([&] { Client.SetServerAddress(257); }), "Value must be between 0 and 255");
  EXPECT_EQ(ErrorOf([&] { Client.SetServerAddress(-1); }), "Value must be between 0 and 255");
  EXPECT_EQ(Client.ServerAddress(), 0);
  TModbusServer Server;
  Server.SetAddress(5);
  // A server address has the narrower range 1 to 247, without the broadcast address 0 that the
  // client accepts.
  EXPECT_EQ(ErrorOf([&] { Server.SetAddress(257); }), "Value must be between 1 and 247");
  EXPECT_EQ(Server.Address(), 5);
}

TEST(StoredSettings, VersionText) { EXPECT_STREQ(VantrelVersion, "2.42 (December 27, 2013)"); }
