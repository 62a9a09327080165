// The connection options dialog without widgets: what it shows of a connection, the checks of
// its two pages, which changes need the port reopened, and the order in which it applies them.
#pragma once

#include <functional>
#include <string>

#include "Vantrel.h"

namespace VantrelDemo {

// The numeric edits of the dialog, named as their controls.
enum class TConnectionEditField {
  CustomBaudRateEdit,
  RTSHoldDelayEdit,
  SilentIntervalEdit,
  RefetchDelayEdit,
  SendTimeoutEdit,
  ReceiveTimeoutEdit,
  MaxRetriesEdit,
  TurnaroundDelayEdit
};

// A page check failed; Field is the edit that gets the focus.
class EConnectionEditError : public Vantrel::EVantrelError {
 public:
  EConnectionEditError(TConnectionEditField AField, const std::string& Message)
      : Vantrel::EVantrelError(Message), Field(AField) {}
  TConnectionEditField Field;
};

inline constexpr int CustomBaudRateIndex = 15;
inline constexpr int SerialCommPage = 0;
inline constexpr int TransactionMgmtPage = 1;

// What the dialog's controls hold: selections as ordinals, numbers as the edits' texts.
struct TConnectionEditValues {
  std::string Port;
  int BaudRate = 0;
  std::string CustomBaudRate;
  bool EchoQueryBeforeReply = false;
  bool EchoEnabled = true;
  int DataBits = 0;
  int Parity = 0;
  int StopBits = 0;
  int FlowControl = 0;
  std::string RTSHoldDelay;
  bool DTREnabled = false;
  bool RTSEnabled = false;
  int TransmissionMode = 0;
  std::string SilentInterval;
  int ConnectionMode = 0;
  int ThreadPriority = 0;
  std::string RefetchDelay;
  std::string SendTimeout;
  std::string ReceiveTimeout;
  std::string MaxRetries;
  std::string TurnaroundDelay;
};

// The controls filled from the connection; numbers in unsigned decimal.
TConnectionEditValues ConnectionEditValues(const Vantrel::TModbusConnection& Connection);

// ---- What the selections enable, show and name ---------------------------------------------------
inline bool CustomBaudRateVisible(int BaudRate) { return BaudRate == CustomBaudRateIndex; }
struct TFlowControlLook {
  bool RTSHoldDelayEnabled;
  bool DTREnabledEnabled;
  bool RTSEnabledEnabled;
};
TFlowControlLook FlowControlLook(int FlowControl);
// "Silent &Interval [character times]:" for RTU, "[ms]" for ASCII.
std::string SilentIntervalCaption(int TransmissionMode);
inline bool DefaultsButtonsEnabled(int ActivePage) { return ActivePage == SerialCommPage; }
struct TConnectionModeLook {
  bool ClientEditsEnabled;  // refetch delay, receive timeout, retries, turnaround delay
  bool SendTimeoutEnabled;
};
TConnectionModeLook ConnectionModeLook(int ConnectionMode);

// What a defaults button selects; the rest of the dialog stays as it is.
struct TLineDefaults {
  int DataBits;
  int Parity;
  int StopBits;
  int TransmissionMode;
  const char* SilentInterval;
};
extern const TLineDefaults RTUDefaults;
extern const TLineDefaults ASCIIDefaults;

// ---- Checks (the first error found is raised as EConnectionEditError) ------------------------------
// Also sets EchoEnabled: the echo box is enabled exactly in client mode.
void ValidateSerialPage(TConnectionEditValues& Values);
void ValidateTransactionPage(const TConnectionEditValues& Values);

// ---- Applying ---------------------------------------------------------------------------------------
// True when the connection is active and one of the settings it takes only while inactive
// differs: port (exact text), flow control, DTR, RTS, transmission mode, connection mode.
bool ConnectionNeedsReopen(const Vantrel::TModbusConnection& Connection, const TConnectionEditValues& Values);
// Writes every setting in the dialog's order; those of other connection modes keep their
// values. A refused setting gets its old value back and stops it there.
void ApplyConnectionEditValues(Vantrel::TModbusConnection& Connection, const TConnectionEditValues& Values);

// Fills the values from the connection, lets ShowDialog edit them (true: confirmed), then
// closes the connection when needed, applies and reopens it. An error from applying or
// reopening goes to the caller after the reopen; one from reopening wins.
bool EditModbusConnection(Vantrel::TModbusConnection& Connection,
                          const std::function<bool(TConnectionEditValues&)>& ShowDialog);

}  // namespace VantrelDemo
