#include "Logic/ModbusConnectionEditor.h"

#include "Logic/FieldChecks.h"
#include "Logic/IntegerText.h"
#include "SettingOrdinals.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

constexpr long long MaxCardinal = 4294967295LL;

template <class E>
int Ordinal(E Value) {
  return SettingOrdinal(Value);
}

void Check(TConnectionEditField Field, const std::string& Text, long long Lowest) {
  long long Number = 0;
  const std::string Error = EditValueError(Text, Lowest, MaxCardinal, Number);
  if (!Error.empty()) {
    throw EConnectionEditError(Field, Error);
  }
}

Cardinal Number(const std::string& Text) {
  const auto Value = ParseInt64(Text);
  if (!Value) {
    throw EConvertError("'" + Text + "' is not a valid integer value");
  }
  return static_cast<Cardinal>(*Value);
}

bool IsClient(const TConnectionEditValues& Values) {
  return Values.ConnectionMode == Ordinal(TConnectionMode::cmClient);
}

}  // namespace

const TLineDefaults RTUDefaults{Ordinal(TDataBits::db8), Ordinal(TParityScheme::psEven), Ordinal(TStopBits::sb1),
                                Ordinal(TTransmissionMode::tmRTU), "4"};
const TLineDefaults ASCIIDefaults{Ordinal(TDataBits::db7), Ordinal(TParityScheme::psEven), Ordinal(TStopBits::sb1),
                                  Ordinal(TTransmissionMode::tmASCII), "1000"};

TConnectionEditValues ConnectionEditValues(const TModbusConnection& Connection) {
  TConnectionEditValues Values;
  Values.Port = Connection.Port();
  Values.BaudRate = Ordinal(Connection.BaudRate());
  Values.CustomBaudRate = std::to_string(Connection.CustomBaudRate());
  Values.EchoQueryBeforeReply = Connection.EchoQueryBeforeReply();
  Values.DataBits = Ordinal(Connection.DataBits());
  Values.Parity = Ordinal(Connection.Parity());
  Values.StopBits = Ordinal(Connection.StopBits());
  Values.FlowControl = Ordinal(Connection.FlowControl());
  Values.RTSHoldDelay = std::to_string(Connection.RTSHoldDelay());
  Values.DTREnabled = Connection.DTREnabled();
  Values.RTSEnabled = Connection.RTSEnabled();
  Values.TransmissionMode = Ordinal(Connection.TransmissionMode());
  Values.SilentInterval = std::to_string(Connection.SilentInterval());
  Values.ConnectionMode = Ordinal(Connection.ConnectionMode());
  Values.ThreadPriority = Ordinal(Connection.ThreadPriority());
  Values.RefetchDelay = std::to_string(Connection.RefetchDelay());
  Values.SendTimeout = std::to_string(Connection.SendTimeout());
  Values.ReceiveTimeout = std::to_string(Connection.ReceiveTimeout());
  Values.MaxRetries = std::to_string(Connection.MaxRetries());
  Values.TurnaroundDelay = std::to_string(Connection.TurnaroundDelay());
  return Values;
}

TFlowControlLook FlowControlLook(int FlowControl) {
  const bool RtsToggle = FlowControl == Ordinal(TFlowControl::fcRtsToggle);
  const bool RtsCts = FlowControl == Ordinal(TFlowControl::fcRtsCts);
  return {RtsToggle, FlowControl != Ordinal(TFlowControl::fcDtrDsr), !RtsToggle && !RtsCts};
}

std::string SilentIntervalCaption(int TransmissionMode) {
  const bool Rtu = TransmissionMode == Ordinal(TTransmissionMode::tmRTU);
  return std::string("Silent &Interval [") + (Rtu ? "character times" : "ms") + "]:";
}

TConnectionModeLook ConnectionModeLook(int ConnectionMode) {
  return {ConnectionMode == Ordinal(TConnectionMode::cmClient), ConnectionMode != Ordinal(TConnectionMode::cmMonitor)};
}

void ValidateSerialPage(TConnectionEditValues& Values) {
  if (Values.BaudRate == CustomBaudRateIndex) {
    Check(TConnectionEditField::CustomBaudRateEdit, Values.CustomBaudRate, 0);
  }
  Values.EchoEnabled = IsClient(Values);
  Check(TConnectionEditField::RTSHoldDelayEdit, Values.RTSHoldDelay, 0);
  Check(TConnectionEditField::SilentIntervalEdit, Values.SilentInterval, 0);
}

void ValidateTransactionPage(const TConnectionEditValues& Values) {
  if (IsClient(Values)) {
    Check(TConnectionEditField::RefetchDelayEdit, Values.RefetchDelay, 0);
  }
  Check(TConnectionEditField::SendTimeoutEdit, Values.SendTimeout, 0);
  Check(TConnectionEditField::ReceiveTimeoutEdit, Values.ReceiveTimeout, 0);
  if (IsClient(Values)) {
    Check(TConnectionEditField::MaxRetriesEdit, Values.MaxRetries, 1);
    Check(TConnectionEditField::TurnaroundDelayEdit, Values.TurnaroundDelay, 0);
  }
}

bool ConnectionNeedsReopen(const TModbusConnection& Connection, const TConnectionEditValues& Values) {
  if (!Connection.Active() || Connection.IsDesigning()) {
    return false;
  }
  return Values.Port != Connection.Port() || Values.FlowControl != Ordinal(Connection.FlowControl()) ||
         Values.DTREnabled != Connection.DTREnabled() || Values.RTSEnabled != Connection.RTSEnabled() ||
         Values.TransmissionMode != Ordinal(Connection.TransmissionMode()) ||
         Values.ConnectionMode != Ordinal(Connection.ConnectionMode());
}

void ApplyConnectionEditValues(TModbusConnection& Connection, const TConnectionEditValues& Values) {
  Connection.SetPort(Values.Port);
  Connection.SetBaudRate(SettingFromOrdinal<TBaudRate>(Values.BaudRate));
  if (Values.BaudRate == CustomBaudRateIndex) {
    Connection.SetCustomBaudRate(Number(Values.CustomBaudRate));
  }
  Connection.SetEchoQueryBeforeReply(Values.EchoQueryBeforeReply);
  Connection.SetDataBits(SettingFromOrdinal<TDataBits>(Values.DataBits));
  Connection.SetParity(SettingFromOrdinal<TParityScheme>(Values.Parity));
  Connection.SetStopBits(SettingFromOrdinal<TStopBits>(Values.StopBits));
  Connection.SetFlowControl(SettingFromOrdinal<TFlowControl>(Values.FlowControl));
  Connection.SetRTSHoldDelay(Number(Values.RTSHoldDelay));
  Connection.SetDTREnabled(Values.DTREnabled);
  Connection.SetRTSEnabled(Values.RTSEnabled);
  Connection.SetTransmissionMode(SettingFromOrdinal<TTransmissionMode>(Values.TransmissionMode));
  Connection.SetSilentInterval(Number(Values.SilentInterval));
  const auto Mode = SettingFromOrdinal<TConnectionMode>(Values.ConnectionMode);
  Connection.SetConnectionMode(Mode);
  Connection.SetThreadPriority(SettingFromOrdinal<TThreadPriority>(Values.ThreadPriority));
  if (Mode == TConnectionMode::cmClient) {
    Connection.SetRefetchDelay(Number(Values.RefetchDelay));
  }
  if (Mode != TConnectionMode::cmMonitor) {
    Connection.SetSendTimeout(Number(Values.SendTimeout));
  }
  if (Mode == TConnectionMode::cmClient) {
    Connection.SetReceiveTimeout(Number(Values.ReceiveTimeout));
    Connection.SetMaxRetries(Number(Values.MaxRetries));
    Connection.SetTurnaroundDelay(Number(Values.TurnaroundDelay));
  }
}

bool EditModbusConnection(TModbusConnection& Connection,
                          const std::function<bool(TConnectionEditValues&)>& ShowDialog) {
  TConnectionEditValues Values = ConnectionEditValues(Connection);
  if (!ShowDialog(Values)) {
    return false;
  }
  const bool Reopen = ConnectionNeedsReopen(Connection, Values);
  if (Reopen) {
    Connection.Close();
  }
  std::exception_ptr ApplyError;
  try {
    ApplyConnectionEditValues(Connection, Values);
  } catch (...) {
    ApplyError = std::current_exception();
  }
  if (Reopen) {
    Connection.Open();
  }
  if (ApplyError) {
    std::rethrow_exception(ApplyError);
  }
  return true;
}

}  // namespace VantrelDemo
