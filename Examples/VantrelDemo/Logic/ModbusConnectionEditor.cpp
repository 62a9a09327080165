/*
 * Carries the settings of a connection through one edit. They are copied into plain ordinals and
 * texts, changed by a dialog callback, and written back through a table of steps, each with a
 * condition on the chosen mode. The page checks are separate functions that EditModbusConnection
 * does not call, so running them before confirming is up to the callback. Settings that an open
 * port does not take are handled by closing the connection before the steps run and opening it
 * again afterwards.
 */
#include "Logic/ModbusConnectionEditor.h"

#include "Logic/FieldChecks.h"
#include "Logic/IntegerText.h"
#include "SettingOrdinals.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

// Upper limit of every numeric edit, held in a wider type so that larger input can be compared and
// refused.
constexpr long long MaxCardinal = 4294967295LL;

template <class E>
int Ordinal(E Value) {
  return SettingOrdinal(Value);
}

// Only checks the text; the parsed number is dropped and Number parses the text again on applying.
// The thrown error carries the field, so the dialog knows which edit to focus.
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
  // The cast checks no range, so the limits 0 to MaxCardinal must have been enforced by the page
  // checks.
  return static_cast<Cardinal>(*Value);
}

bool IsClient(const TConnectionEditValues& Values) {
  return Values.ConnectionMode == Ordinal(TConnectionMode::cmClient);
}

}  // namespace

// The extern declarations in the header give these two constants external linkage; a const at
// namespace scope would otherwise be local to this file. The last member follows the unit of the
// mode: 4 is in character times, the 1000 of the ASCII set in milliseconds.
const TLineDefaults RTUDefaults{Ordinal(TDataBits::db8), Ordinal(TParityScheme::psEven), Ordinal(TStopBits::sb1),
                                Ordinal(TTransmissionMode::tmRTU), "4"};
const TLineDefaults ASCIIDefaults{Ordinal(TDataBits::db7), Ordinal(TParityScheme::psEven), Ordinal(TStopBits::sb1),
                                  Ordinal(TTransmissionMode::tmASCII), "1000"};

// EchoEnabled is not read from the connection; it keeps its default of true until
// ValidateSerialPage sets it.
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
  // RTS toggle gives {true, true, false}, RTS/CTS {false, true, false} and DTR/DSR {false, false,
  // true}: a line driven by the flow control cannot be set by hand.
  return {RtsToggle, FlowControl != Ordinal(TFlowControl::fcDtrDsr), !RtsToggle && !RtsCts};
}

std::string SilentIntervalCaption(int TransmissionMode) {
  const bool Rtu = TransmissionMode == Ordinal(TTransmissionMode::tmRTU);
  return std::string("Silent &Interval [") + (Rtu ? "character times" : "ms") + "]:";
}

TConnectionModeLook ConnectionModeLook(int ConnectionMode) {
  // Client mode gives {true, true}, monitor mode {false, false} and any other mode {false, true}.
  return {ConnectionMode == Ordinal(TConnectionMode::cmClient), ConnectionMode != Ordinal(TConnectionMode::cmMonitor)};
}

void ValidateSerialPage(TConnectionEditValues& Values) {
  // The custom rate is checked under the same condition as its step in ApplySteps, so a leftover
  // text in the hidden edit does not block the page.
  if (Values.BaudRate == CustomBaudRateIndex) {
    Check(TConnectionEditField::CustomBaudRateEdit, Values.CustomBaudRate, 0);
  }
  Values.EchoEnabled = IsClient(Values);
  Check(TConnectionEditField::RTSHoldDelayEdit, Values.RTSHoldDelay, 0);
  Check(TConnectionEditField::SilentIntervalEdit, Values.SilentInterval, 0);
}

void ValidateTransactionPage(const TConnectionEditValues& Values) {
  // Whatever text ApplySteps converts in a mode must be checked here or on the serial page for
  // that mode; keep the conditions in step when adding a setting.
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
  // A closed connection takes all settings as it is, and one being designed is never closed and
  // reopened for an edit.
  if (!Connection.Active() || Connection.IsDesigning()) {
    return false;
  }
  // A setting missing from this list, such as the baud rate, is applied while the port stays open.
  return Values.Port != Connection.Port() || Values.FlowControl != Ordinal(Connection.FlowControl()) ||
         Values.DTREnabled != Connection.DTREnabled() || Values.RTSEnabled != Connection.RTSEnabled() ||
         Values.TransmissionMode != Ordinal(Connection.TransmissionMode()) ||
         Values.ConnectionMode != Ordinal(Connection.ConnectionMode());
}

namespace {

using TConnection = TModbusConnection;
using TValues = TConnectionEditValues;

// One setting of the dialog: whether it applies to the values' mode, and how it is set.
struct TApplyStep {
  // Plain function pointers suffice because the lambdas in the table capture nothing, which also
  // lets the table be constexpr.
  bool (*AppliesTo)(const TValues&);
  void (*Set)(TConnection&, const TValues&);
};

bool Always(const TValues&) { return true; }
bool CustomRate(const TValues& V) { return V.BaudRate == CustomBaudRateIndex; }
bool ClientMode(const TValues& V) { return V.ConnectionMode == Ordinal(TConnectionMode::cmClient); }
bool NotMonitorMode(const TValues& V) { return V.ConnectionMode != Ordinal(TConnectionMode::cmMonitor); }

// In the dialog's order.
constexpr TApplyStep ApplySteps[] = {
    {.AppliesTo = Always, .Set = [](TConnection& C, const TValues& V) { C.SetPort(V.Port); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C, const TValues& V) { C.SetBaudRate(SettingFromOrdinal<TBaudRate>(V.BaudRate)); }},
    {.AppliesTo = CustomRate,
     .Set = [](TConnection& C, const TValues& V) { C.SetCustomBaudRate(Number(V.CustomBaudRate)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C, const TValues& V) { C.SetEchoQueryBeforeReply(V.EchoQueryBeforeReply); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C, const TValues& V) { C.SetDataBits(SettingFromOrdinal<TDataBits>(V.DataBits)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C, const TValues& V) { C.SetParity(SettingFromOrdinal<TParityScheme>(V.Parity)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C, const TValues& V) { C.SetStopBits(SettingFromOrdinal<TStopBits>(V.StopBits)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C,
               const TValues& V) { C.SetFlowControl(SettingFromOrdinal<TFlowControl>(V.FlowControl)); }},
    {.AppliesTo = Always, .Set = [](TConnection& C, const TValues& V) { C.SetRTSHoldDelay(Number(V.RTSHoldDelay)); }},
    {.AppliesTo = Always, .Set = [](TConnection& C, const TValues& V) { C.SetDTREnabled(V.DTREnabled); }},
    {.AppliesTo = Always, .Set = [](TConnection& C, const TValues& V) { C.SetRTSEnabled(V.RTSEnabled); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C,
               const TValues& V) { C.SetTransmissionMode(SettingFromOrdinal<TTransmissionMode>(V.TransmissionMode)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C, const TValues& V) { C.SetSilentInterval(Number(V.SilentInterval)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C,
               const TValues& V) { C.SetConnectionMode(SettingFromOrdinal<TConnectionMode>(V.ConnectionMode)); }},
    {.AppliesTo = Always,
     .Set = [](TConnection& C,
               const TValues& V) { C.SetThreadPriority(SettingFromOrdinal<TThreadPriority>(V.ThreadPriority)); }},
    {.AppliesTo = ClientMode,
     .Set = [](TConnection& C, const TValues& V) { C.SetRefetchDelay(Number(V.RefetchDelay)); }},
    {.AppliesTo = NotMonitorMode,
     .Set = [](TConnection& C, const TValues& V) { C.SetSendTimeout(Number(V.SendTimeout)); }},
    {.AppliesTo = ClientMode,
     .Set = [](TConnection& C, const TValues& V) { C.SetReceiveTimeout(Number(V.ReceiveTimeout)); }},
    {.AppliesTo = ClientMode, .Set = [](TConnection& C, const TValues& V) { C.SetMaxRetries(Number(V.MaxRetries)); }},
    {.AppliesTo = ClientMode,
     .Set = [](TConnection& C, const TValues& V) { C.SetTurnaroundDelay(Number(V.TurnaroundDelay)); }},
};

}  // namespace

void ApplyConnectionEditValues(TModbusConnection& Connection, const TConnectionEditValues& Values) {
  // Taken before the first step, as the source of the old value should a step be refused.
  const TConnectionEditValues Before = ConnectionEditValues(Connection);
  for (const TApplyStep& Step : ApplySteps) {
    // The condition looks at the new values, not at the connection's present mode: a switch to
    // client mode also writes the client settings in the same pass, after the mode itself.
    if (!Step.AppliesTo(Values)) {
      continue;
    }
    try {
      Step.Set(Connection, Values);
    } catch (...) {
      // A setter that the port refused may keep the refused value; it goes back, so that
      // what could not be applied is neither in use nor saved.
      try {
        // Only the failing setting goes back; steps already done stay applied and later ones are
        // not run. A second failure is swallowed here, so that the throw below passes on the first
        // error.
        Step.Set(Connection, Before);
      } catch (...) {
      }
      throw;
    }
  }
}

bool EditModbusConnection(TModbusConnection& Connection,
                          const std::function<bool(TConnectionEditValues&)>& ShowDialog) {
  TConnectionEditValues Values = ConnectionEditValues(Connection);
  if (!ShowDialog(Values)) {
    return false;
  }
  // Has to be decided before applying, since it compares the new values with the settings still in
  // the connection.
  const bool Reopen = ConnectionNeedsReopen(Connection, Values);
  if (Reopen) {
    Connection.Close();
  }
  std::exception_ptr ApplyError;
  try {
    ApplyConnectionEditValues(Connection, Values);
  } catch (...) {
    // The error is held back so that a connection closed above is opened again even when a setting
    // was refused.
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
