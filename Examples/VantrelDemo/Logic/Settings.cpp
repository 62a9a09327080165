// The settings file "VantrelDemo.dat": LoadSettings and SaveSettings of the demo window.
#include <cstdint>

#include "Logic/VantrelDemoMain.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

constexpr const char* General = "General";
constexpr const char* Connection = "ModbusConnection1";
constexpr const char* Client = "ModbusClient1";
constexpr const char* Server = "ModbusServer1";

// Integers are stored as signed 32-bit numbers: unsigned values above 2^31 - 1 go negative.
std::int32_t Stored(Cardinal Value) { return static_cast<std::int32_t>(Value); }
Cardinal Unstored(std::int32_t Value) { return static_cast<Cardinal>(Value); }

}  // namespace

void TVantrelDemoMain::LoadSettings(TIniFile& aIniFile) {
  FLoadRefusals.clear();
  // A refused value keeps the property as it was; the keys after it still load.
  const auto Apply = [this](auto&& Setter) {
    try {
      Setter();
    } catch (const std::exception&) {
      FLoadRefusals.push_back(std::current_exception());
    }
  };
  auto& C = ModbusConnection1;
  const auto Integer = [&](const char* Key, std::int32_t Default) {
    return aIniFile.ReadInteger(Connection, Key, Default);
  };
  const auto Boolean = [&](const char* Key, bool Default) { return aIniFile.ReadBool(Connection, Key, Default); };
  const auto Ordinal = [&](const char* Key, auto Default) {
    return SettingFromOrdinal<decltype(Default)>(Integer(Key, SettingOrdinal(Default)));
  };

  fLogTransactionsToFile = aIniFile.ReadBool(General, "LogTransactionsToFile", false);
  Apply([&] { C.SetBaudRate(Ordinal("BaudRate", TBaudRate::br19200)); });
  if (C.BaudRate() == TBaudRate::brCustom) {
    Apply([&] { C.SetCustomBaudRate(Unstored(Integer("CustomBaudRate", 19200))); });
  }
  Apply([&] { C.SetConnectionMode(Ordinal("ConnectionMode", TConnectionMode::cmClient)); });
  Apply([&] { C.SetDataBits(Ordinal("DataBits", TDataBits::db8)); });
  Apply([&] { C.SetDTREnabled(Boolean("DTREnabled", true)); });
  Apply([&] { C.SetEchoQueryBeforeReply(Boolean("EchoQueryBeforeReply", false)); });
  Apply([&] { C.SetFlowControl(Ordinal("FlowControl", TFlowControl::fcNone)); });
  Apply([&] { C.SetMaxRetries(Unstored(Integer("MaxRetries", 1))); });
  Apply([&] { C.SetParity(Ordinal("Parity", TParityScheme::psEven)); });
  Apply([&] { C.SetPort(aIniFile.ReadString(Connection, "Port", "COM1")); });
  Apply([&] { C.SetReceiveTimeout(Unstored(Integer("ReceiveTimeout", 1000))); });
  Apply([&] { C.SetRefetchDelay(Unstored(Integer("RefetchDelay", 0))); });
  Apply([&] { C.SetRTSEnabled(Boolean("RTSEnabled", true)); });
  Apply([&] { C.SetRTSHoldDelay(Unstored(Integer("RTSHoldDelay", 0))); });
  Apply([&] { C.SetSendTimeout(Unstored(Integer("SendTimeout", 1000))); });
  Apply([&] { C.SetSilentInterval(Unstored(Integer("SilentInterval", 4))); });
  Apply([&] { C.SetStopBits(Ordinal("StopBits", TStopBits::sb1)); });
  Apply([&] { C.SetThreadPriority(Ordinal("ThreadPriority", TThreadPriority::tpNormal)); });
  Apply([&] { C.SetTransmissionMode(Ordinal("TransmissionMode", TTransmissionMode::tmRTU)); });
  Apply([&] { C.SetTurnaroundDelay(Unstored(Integer("TurnaroundDelay", 100))); });
  Apply([&] { ModbusClient1.SetServerAddress(aIniFile.ReadInteger(Client, "ServerAddress", 1)); });
  Apply([&] { ModbusServer1.SetAddress(aIniFile.ReadInteger(Server, "Address", 1)); });
}

void TVantrelDemoMain::SaveSettings(TIniFile& aIniFile) {
  const auto& C = ModbusConnection1;
  const auto Integer = [&](const char* Key, std::int32_t Value) { aIniFile.WriteInteger(Connection, Key, Value); };
  const auto Boolean = [&](const char* Key, bool Value) { aIniFile.WriteBool(Connection, Key, Value); };
  const auto Ordinal = [&](const char* Key, auto Value) { Integer(Key, SettingOrdinal(Value)); };

  aIniFile.WriteBool(General, "LogTransactionsToFile", fLogTransactionsToFile);
  Ordinal("BaudRate", C.BaudRate());
  if (C.BaudRate() == TBaudRate::brCustom) {
    Integer("CustomBaudRate", Stored(C.CustomBaudRate()));
  }
  Ordinal("ConnectionMode", C.ConnectionMode());
  Ordinal("DataBits", C.DataBits());
  Boolean("DTREnabled", C.DTREnabled());
  Boolean("EchoQueryBeforeReply", C.EchoQueryBeforeReply());
  Ordinal("FlowControl", C.FlowControl());
  Integer("MaxRetries", Stored(C.MaxRetries()));
  Ordinal("Parity", C.Parity());
  aIniFile.WriteString(Connection, "Port", C.Port());
  Integer("ReceiveTimeout", Stored(C.ReceiveTimeout()));
  Integer("RefetchDelay", Stored(C.RefetchDelay()));
  Boolean("RTSEnabled", C.RTSEnabled());
  Integer("RTSHoldDelay", Stored(C.RTSHoldDelay()));
  Integer("SendTimeout", Stored(C.SendTimeout()));
  Integer("SilentInterval", Stored(C.SilentInterval()));
  Ordinal("StopBits", C.StopBits());
  Ordinal("ThreadPriority", C.ThreadPriority());
  Ordinal("TransmissionMode", C.TransmissionMode());
  Integer("TurnaroundDelay", Stored(C.TurnaroundDelay()));
  aIniFile.WriteInteger(Client, "ServerAddress", ModbusClient1.ServerAddress());
  aIniFile.WriteInteger(Server, "Address", ModbusServer1.Address());
}

}  // namespace VantrelDemo
