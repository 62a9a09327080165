// The settings file "VantrelDemo.dat": LoadSettings and SaveSettings of the demo window.
#include <cstdint>
#include <string>
#include <type_traits>

#include "Logic/VantrelDemoMain.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

constexpr const char* General = "General";
constexpr const char* Connection = "ModbusConnection1";
constexpr const char* Client = "ModbusClient1";
constexpr const char* Server = "ModbusServer1";
constexpr const char* View = "View";

// An ordinal of the View section: 0 to Count - 1, else refused.
template <typename T>
T ViewOrdinal(TIniFile& aIniFile, const char* Key, int Count) {
  // A missing key reads as 0, the first enumerator. The range test comes before the cast, so no
  // value without an enumerator gets into the view: with Count 7, 6 is taken and 7 is refused with
  // the range 0 to 6 in the message.
  const std::int32_t Value = aIniFile.ReadInteger(View, Key, 0);
  if (Value < 0 || Value >= Count) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {0, Count - 1});
  }
  return static_cast<T>(Value);
}

// Integers are stored as signed 32-bit numbers: unsigned values above 2^31 - 1 go negative.
std::int32_t Stored(Cardinal Value) { return static_cast<std::int32_t>(Value); }
// Undoes Stored: 3000000000 is written as -1294967296 and comes back as 3000000000. A -1 typed
// into the file therefore reaches a setter as 4294967295, and it is up to the setter to accept or
// refuse it.
Cardinal Unstored(std::int32_t Value) { return static_cast<Cardinal>(Value); }

}  // namespace

// Reads each key and hands it to the property's setter, collecting refusals instead of stopping at
// the first. The list is cleared at the start, so LoadReport describes the latest load alone.
void TVantrelDemoMain::LoadSettings(TIniFile& aIniFile) {
  FLoadRefusals.clear();
  // Copied because LoadReport runs without access to the ini file.
  FLoadFileName = aIniFile.FileName();
  FLoadReadError = aIniFile.ReadError();
  // A refused value keeps the property as it was; the keys after it still load.
  const auto Apply = [&](const char* Section, const char* Key, const std::string& Default, auto&& Setter) {
    try {
      // The setter callback both reads the key and assigns it, so a failed conversion and a value
      // the property rejects end up in the same catch.
      Setter();
    } catch (const std::exception& E) {
      // The key is read again as plain text, so the report shows what the file holds and not a
      // converted number.
      FLoadRefusals.push_back({Section, Key, aIniFile.ReadString(Section, Key, ""), Default, E.what()});
    }
  };
  auto& C = ModbusConnection1;
  const auto Integer = [&](const char* Key, std::int32_t Default) {
    return aIniFile.ReadInteger(Connection, Key, Default);
  };
  const auto Boolean = [&](const char* Key, bool Default) { return aIniFile.ReadBool(Connection, Key, Default); };
  // The type of Default selects the enumeration to convert to, so passing the right default is
  // what makes the ordinal check fit the property.
  const auto Ordinal = [&](const char* Key, auto Default) {
    return SettingFromOrdinal<decltype(Default)>(Integer(Key, SettingOrdinal(Default)));
  };
  // One connection key: its default as the file would hold it, and how it is applied.
  const auto Key = [&](const char* Name, auto Default, auto&& Setter) {
    // Text for the report only: an enumeration appears as its ordinal, true as "1", a number in
    // decimal and the port name as it is. bool counts as arithmetic, hence its own branch before
    // that one.
    std::string DefaultText;
    if constexpr (std::is_enum_v<decltype(Default)>) {
      DefaultText = std::to_string(SettingOrdinal(Default));
    } else if constexpr (std::is_same_v<decltype(Default), bool>) {
      DefaultText = Default ? "1" : "0";
    } else if constexpr (std::is_arithmetic_v<decltype(Default)>) {
      DefaultText = std::to_string(Default);
    } else {
      DefaultText = Default;
    }
    // The same Default feeds both the report text and the fallback for a missing key, so the two
    // cannot drift apart.
    Apply(Connection, Name, DefaultText, [&] { Setter(Default); });
  };

  fLogTransactionsToFile = aIniFile.ReadBool(General, "LogTransactionsToFile", false);
  Key("BaudRate", TBaudRate::br19200, [&](auto D) { C.SetBaudRate(Ordinal("BaudRate", D)); });
  // Must follow BaudRate, since it asks the property just loaded and not the file. With a standard
  // rate the custom key is not read and the property keeps its number. SaveSettings writes the key
  // under the same condition.
  if (C.BaudRate() == TBaudRate::brCustom) {
    Key("CustomBaudRate", 19200, [&](auto D) { C.SetCustomBaudRate(Unstored(Integer("CustomBaudRate", D))); });
  }
  Key("ConnectionMode", TConnectionMode::cmClient, [&](auto D) { C.SetConnectionMode(Ordinal("ConnectionMode", D)); });
  Key("DataBits", TDataBits::db8, [&](auto D) { C.SetDataBits(Ordinal("DataBits", D)); });
  Key("DTREnabled", true, [&](auto D) { C.SetDTREnabled(Boolean("DTREnabled", D)); });
  Key("EchoQueryBeforeReply", false, [&](auto D) { C.SetEchoQueryBeforeReply(Boolean("EchoQueryBeforeReply", D)); });
  Key("FlowControl", TFlowControl::fcNone, [&](auto D) { C.SetFlowControl(Ordinal("FlowControl", D)); });
  Key("MaxRetries", 1, [&](auto D) { C.SetMaxRetries(Unstored(Integer("MaxRetries", D))); });
  Key("Parity", TParityScheme::psEven, [&](auto D) { C.SetParity(Ordinal("Parity", D)); });
  Key("Port", std::string("COM1"), [&](const auto& D) { C.SetPort(aIniFile.ReadString(Connection, "Port", D)); });
  Key("ReceiveTimeout", 1000, [&](auto D) { C.SetReceiveTimeout(Unstored(Integer("ReceiveTimeout", D))); });
  Key("RefetchDelay", 0, [&](auto D) { C.SetRefetchDelay(Unstored(Integer("RefetchDelay", D))); });
  Key("RTSEnabled", true, [&](auto D) { C.SetRTSEnabled(Boolean("RTSEnabled", D)); });
  Key("RTSHoldDelay", 0, [&](auto D) { C.SetRTSHoldDelay(Unstored(Integer("RTSHoldDelay", D))); });
  Key("SendTimeout", 1000, [&](auto D) { C.SetSendTimeout(Unstored(Integer("SendTimeout", D))); });
  Key("SilentInterval", 4, [&](auto D) { C.SetSilentInterval(Unstored(Integer("SilentInterval", D))); });
  Key("StopBits", TStopBits::sb1, [&](auto D) { C.SetStopBits(Ordinal("StopBits", D)); });
  Key("ThreadPriority", TThreadPriority::tpNormal, [&](auto D) { C.SetThreadPriority(Ordinal("ThreadPriority", D)); });
  Key("TransmissionMode", TTransmissionMode::tmRTU,
      [&](auto D) { C.SetTransmissionMode(Ordinal("TransmissionMode", D)); });
  Key("TurnaroundDelay", 100, [&](auto D) { C.SetTurnaroundDelay(Unstored(Integer("TurnaroundDelay", D))); });
  // These calls bypass Key, so the default stands twice, as text for the report and as the number
  // to read; change both together.
  Apply(Client, "ServerAddress", "1",
        [&] { ModbusClient1.SetServerAddress(aIniFile.ReadInteger(Client, "ServerAddress", 1)); });
  Apply(Server, "Address", "1", [&] { ModbusServer1.SetAddress(aIniFile.ReadInteger(Server, "Address", 1)); });
  // Reset before reading: a refused ordinal raises before the assignment, so the view falls back
  // to unsigned, high word first, and not to whatever was shown earlier.
  FValueView = {};
  Apply(View, "ValueFormat", "0",
        [&] { FValueView.Format = ViewOrdinal<TValueFormat>(aIniFile, "ValueFormat", ValueFormatCount); });
  Apply(View, "WordOrder", "0",
        [&] { FValueView.Order = ViewOrdinal<TWordOrder>(aIniFile, "WordOrder", WordOrderCount); });
}

// Writes the View section, which SaveSettings leaves out; saving everything that LoadSettings
// reads takes both calls.
void TVantrelDemoMain::SaveViewSettings(TIniFile& aIniFile) {
  aIniFile.WriteInteger(View, "ValueFormat", static_cast<std::int32_t>(FValueView.Format));
  aIniFile.WriteInteger(View, "WordOrder", static_cast<std::int32_t>(FValueView.Order));
}

// An empty result means there is nothing to tell the user. A read error hides the refusals,
// because the values then did not come from the file.
std::string TVantrelDemoMain::LoadReport() const {
  if (!FLoadReadError.empty()) {
    return FLoadReadError + ".\nThe default settings are used, and the file is left as it is.";
  }
  if (FLoadRefusals.empty()) {
    return "";
  }
  std::string Text = "Some values in \"" + FLoadFileName + "\" were refused; each keeps its default:";
  for (const auto& Refusal : FLoadRefusals) {
    // One line per refusal; ValueFormat=9, for example, starts "[View] ValueFormat=9: " and ends
    // "(default 0)".
    Text += "\n[" + Refusal.Section + "] " + Refusal.Key + "=" + Refusal.Value + ": " + Refusal.Reason + " (default " +
            Refusal.Default + ")";
  }
  return Text;
}

// The counterpart of LoadSettings: section names, key names and encodings must match it, or a
// saved value comes back as the default. Unsigned properties go through Stored and enumerations
// through SettingOrdinal.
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
