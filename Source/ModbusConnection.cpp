// The connection: settings, lifecycle, registration, the queue and the main-thread delivery.
#include "ModbusConnection.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "Framework/ExceptionReport.h"
#include "VantrelMessages.h"
#include "internal/EntryList.h"
#include "internal/LineTiming.h"
#include "internal/TransactionThread.h"

namespace Vantrel {

// The enum value is the index into Rates, so the table must keep the order of TBaudRate. br9600
// has index 6 and gives 9600; brCustom has index 15, one past the last of the 15 entries, and
// gives 0.
Cardinal BaudRateValue(TBaudRate Rate) {
  static constexpr Cardinal Rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                       19200, 38400, 56000, 57600, 115200, 128000, 256000};
  const auto Index = static_cast<std::size_t>(Rate);
  return Index < std::size(Rates) ? Rates[Index] : 0;
}

TModbusConnection::TModbusConnection(TComponent* AOwner)
    : TComponent(AOwner), FInternalWindow(std::make_unique<TMailbox>()), FDevice(CreateSerialDevice()) {}

// The watch for a lost port is stopped before the close. Close runs user handlers that may throw,
// and an exception leaving a destructor would end the program, so it is caught and reported
// instead.
TModbusConnection::~TModbusConnection() {
  Destroying();
  StopReopenWatch();
  try {
    Close();
  } catch (...) {
    ReportException(std::current_exception());
  }
  // Messages still queued for the connection are dropped with their objects.
  FInternalWindow.reset();
}

// ---- Lifecycle ---------------------------------------------------------------------------

void TModbusConnection::SetActive(bool Value) {
  // While the component is being loaded its other settings may not be in place yet, so the wish is
  // stored and Loaded carries it out.
  if (IsLoading()) {
    FStreamedActive = Value;
    return;
  }
  if (!Value && FPortAway && FOpenPath.empty()) {
    // Closed by hand while away: nothing is reopened any more.
    StopReopenWatch();
  }
  // Opening an open connection or closing a closed one ends here, with no event fired.
  if (Value == FActive) {
    return;
  }
  if (Value) {
    // An exception from the OnBeforeOpen handler or from OpenDevice leaves FActive false, and a
    // reopen watch that is running goes on, because it is stopped only after the port has opened.
    DoBeforeOpen();
    OpenDevice();
    // Back, whether reopened or opened by hand.
    StopReopenWatch();
    try {
      DoAfterOpen();
    } catch (...) {
      // A connection that is not Active must not keep its port and thread.
      CloseDevice();
      throw;
    }
    // Set last: while the OnAfterOpen handler runs, Active() is still false and CheckActive
    // raises, so a request cannot be queued from there.
    FActive = true;
  } else {
    // FActive stays true until the close ends, so a Close called from one of the close handlers
    // gets past the equality test above and is stopped here.
    if (FClosing) {
      return;
    }
    // Its destructor clears both flags at the end of the scope, after DoAfterClose, so both close
    // handlers run with FActive and FClosing set.
    struct TClosing {
      bool& Active;
      bool& Closing;
      ~TClosing() {
        Active = false;
        Closing = false;
      }
    } Closing{FActive, FClosing};
    FClosing = true;
    DoBeforeClose();
    CloseDevice();
    DoAfterClose();
  }
}

// FStreamedActive takes effect here. A port that cannot be opened is reported rather than thrown,
// so it does not break off the loading of the owner's other components.
void TModbusConnection::Loaded() {
  TComponent::Loaded();
  try {
    SetActive(FStreamedActive);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

// Opens or attaches the port, then sets it up and starts the worker last. A failure after the port
// is open goes through CloseDevice, so the caller gets either a running connection or an exception
// and a closed port.
void TModbusConnection::OpenDevice() {
  if (FHookExistingPort) {
    const TPortHandle Handle = DoGetHookedPortHandle();
    // TPortHandle may be wider than int, so a value above the int range is refused before the cast
    // can change it. INVALID_HANDLE_VALUE, which also comes back when no handler is set, is
    // refused as well.
    if (Handle == INVALID_HANDLE_VALUE || Handle > static_cast<TPortHandle>(std::numeric_limits<int>::max()) ||
        !FDevice->Attach(static_cast<int>(Handle))) {
      RaiseVantrelError(Messages::SCouldNotOpenPort);
    }
  } else if (errno = 0; !FDevice->Open(FOpenPath.empty() ? FPort : FOpenPath)) {
    // Copied at once, since building the message below may change errno. It was cleared before the
    // call, so 0 here means that no system reason was left and none is added to the text.
    const int Error = errno;
    // Missing, busy or forbidden: the user needs to know which.
    std::string Message = std::string(Messages::SCouldNotOpenPort) + " " + FPort;
    // The path is added only where it differs from the port's name, so a port given as a path is
    // not shown twice.
    if (const std::string Path = PortNameToPath(FPort); Path != FPort) {
      Message += " (" + Path + ")";
    }
    const std::error_code Code(Error, std::system_category());
    if (Error != 0) {
      Message += ": " + Code.message();
    }
    throw EVantrelSystemError(Message, Code);
  }
  try {
    // The size setters store any int, so a negative size comes to light here, at opening; zero
    // passes this test.
    if (FInputBufferSize < 0 || FOutputBufferSize < 0) {
      throw std::out_of_range("Range check error");
    }
    if (!FDevice->SetQueueSizes(FInputBufferSize, FOutputBufferSize)) {
      RaiseVantrelError(Messages::SFailedToInitBuffers);
    }
    // Line settings and timing must be in place before the worker starts, because it works with
    // both from its first frame.
    ApplyCommState();
    UpdateRealSilentInterval();
    // Counted before the worker exists, so nothing the worker does can fall under the number of
    // the previous open.
    ++FOpenGeneration;
    // Noted while the port is present, because its name may lead nowhere once it is lost. During a
    // reopen FOpenPath is the path really opened, so it goes before FPort. A hooked port was not
    // opened by name and has no path to note.
    if (!FHookExistingPort) FReopenPath = StablePortPath(FOpenPath.empty() ? FPort : FOpenPath);
    FThread = std::make_unique<TTransactionThread>(*this);
    FThread->Start();
  } catch (...) {
    CloseDevice();
    throw;
  }
}

// Also cleans up after a half-finished open, hence the tests for a missing thread and a closed
// device. The worker is told to stop before the port it uses is closed.
void TModbusConnection::CloseDevice() {
  if (FThread) {
    FThread->Stop();
    if (FThread->InOwnSynchronizeCall()) {
      // A handler of the worker's own synchronous call is closing: the worker cannot end before
      // the handler returns, so it ends then, by itself, without touching this connection.
      TThread::Abandon(std::move(FThread));
    } else {
      FThread.reset();
    }
  }
  if (FDevice->IsOpen()) {
    FDevice->Close();
  }
}

TDeviceSettings TModbusConnection::DeviceSettings() const {
  TDeviceSettings Settings;
  // BaudRateValue gives 0 for brCustom, so the custom rate has to be chosen before the table is
  // asked. UpdateRealSilentInterval makes the same choice, and the two must agree or the timing
  // would not fit the line.
  Settings.BaudRate = FBaudRate == TBaudRate::brCustom ? FCustomBaudRate : BaudRateValue(FBaudRate);
  Settings.DataBits = FDataBits == TDataBits::db7 ? 7 : 8;
  // Converted by number, not by name: TDeviceParity must list its members in the order of
  // TParityScheme, where psEven is 2. The same holds for the flow control below.
  Settings.Parity = static_cast<TDeviceParity>(FParity);
  Settings.StopBits = FStopBits == TStopBits::sb1 ? 1 : 2;
  Settings.FlowControl = static_cast<TDeviceFlowControl>(FFlowControl);
  Settings.DTREnabled = FDTREnabled;
  Settings.RTSEnabled = FRTSEnabled;
  return Settings;
}

// Sends all the settings to the port, not just a changed one. With the port closed it does
// nothing, as OpenDevice calls it again at the next open.
void TModbusConnection::ApplyCommState() {
  if (!FDevice->IsOpen()) {
    return;
  }
  if (!FDevice->Configure(DeviceSettings())) {
    RaiseVantrelError(Messages::SFailedToUpdateDCB);
  }
}

// Derives the timing from the line settings. By default a character has 11 bits (start, 8 data,
// parity, stop), which at 19200 bit/s last about 573 microseconds, the initial value of
// FCharacterTimeUs. Whatever changes one of the inputs while the connection is open must call this
// again.
void TModbusConnection::UpdateRealSilentInterval() {
  TLineShape Line;
  Line.BitRate = FBaudRate == TBaudRate::brCustom ? FCustomBaudRate : BaudRateValue(FBaudRate);
  Line.DataBits = FDataBits == TDataBits::db7 ? 7u : 8u;
  Line.Parity = FParity != TParityScheme::psNone;
  Line.StopBits = FStopBits == TStopBits::sb1 ? 1u : 2u;
  const TLineTiming Timing =
      ComputeLineTiming(Line, FSilentInterval, FCodec->FrameEnd == TFrameEnd::feSilence, FMinSilentIntervalMs);
  // The lock is taken after the computation and covers the three stores together, so a reader
  // holding FLock cannot see values of two different settings mixed.
  std::unique_lock Lock(FLock);
  FRealSilentInterval = Timing.SilentIntervalMs;
  FInterFrameDelayUs = Timing.InterFrameDelayUs;
  FCharacterTimeUs = Timing.CharacterTimeUs;
}

// Copies the three values under one lock. Reading them one by one through the single getters could
// mix the timing before and after a change.
TLineTiming TModbusConnection::LineTiming() const {
  std::shared_lock Lock(FLock);
  return {.SilentIntervalMs = FRealSilentInterval,
          .InterFrameDelayUs = FInterFrameDelayUs,
          .CharacterTimeUs = FCharacterTimeUs};
}

Cardinal TModbusConnection::InterFrameDelay() const {
  std::shared_lock Lock(FLock);
  return FInterFrameDelayUs;
}

// Zero is refused before anything is stored. On a closed connection the new minimum counts from
// the next open, when OpenDevice computes the timing.
void TModbusConnection::SetMinSilentInterval(Cardinal Value) {
  if (Value == 0) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 4294967295LL});
  }
  FMinSilentIntervalMs = Value;
  if (CanApplyLive()) {
    UpdateRealSilentInterval();
  }
}

Cardinal TModbusConnection::RealSilentInterval() const {
  std::shared_lock Lock(FLock);
  return FRealSilentInterval;
}

// When false, the setters just store their value and OpenDevice applies it later.
bool TModbusConnection::CanApplyLive() const { return FActive && !IsLoading() && !IsDesigning(); }

// Not the exact opposite of CheckInactive: while loading or designing this one raises whatever
// FActive says, and CheckInactive passes.
void TModbusConnection::CheckActive() const {
  if (!FActive || IsLoading() || IsDesigning()) {
    RaiseVantrelError(Messages::SConnectionMustBeActive);
  }
}

void TModbusConnection::CheckInactive() const {
  if (FActive && !IsLoading() && !IsDesigning()) {
    RaiseVantrelError(Messages::SConnectionMustNotBeActive);
  }
}

// Takes over the device. A null pointer keeps the present one, because the other methods call
// FDevice without testing it.
void TModbusConnection::SetDevice(std::unique_ptr<ISerialDevice> Device) {
  CheckInactive();
  if (Device) {
    FDevice = std::move(Device);
  }
}

// ---- Settings ----------------------------------------------------------------------------

template <class T>
bool TModbusConnection::SetInactiveOnly(T& Field, const T& Value) {
  // The comparison comes before the check, so writing back the current value does not raise on an
  // open connection. A refused change throws before the assignment and leaves Field as it was.
  if (Field == Value) {
    return false;
  }
  CheckInactive();
  Field = Value;
  return true;
}

void TModbusConnection::SetConnectionMode(TConnectionMode Value) { SetInactiveOnly(FConnectionMode, Value); }
void TModbusConnection::SetDTREnabled(bool Value) { SetInactiveOnly(FDTREnabled, Value); }
void TModbusConnection::SetFlowControl(TFlowControl Value) { SetInactiveOnly(FFlowControl, Value); }
void TModbusConnection::SetHookExistingPort(bool Value) { SetInactiveOnly(FHookExistingPort, Value); }
void TModbusConnection::SetInputBufferSize(int Value) { SetInactiveOnly(FInputBufferSize, Value); }
void TModbusConnection::SetOutputBufferSize(int Value) { SetInactiveOnly(FOutputBufferSize, Value); }
void TModbusConnection::SetPort(const TSerialPort& Value) { SetInactiveOnly(FPort, Value); }
void TModbusConnection::SetRTSEnabled(bool Value) { SetInactiveOnly(FRTSEnabled, Value); }
void TModbusConnection::SetTransmissionMode(TTransmissionMode Value) {
  // Only a change touches the codec: a running worker reads it.
  if (SetInactiveOnly(FTransmissionMode, Value)) FCodec = &CodecFor(FTransmissionMode);
}

// The field is stored first because both calls below read it. The rate sets how long a character
// takes, so the timing must follow the port; data bits, parity and stop bits use the same steps
// for the same reason.
void TModbusConnection::SetBaudRate(TBaudRate Value) {
  FBaudRate = Value;
  if (CanApplyLive()) {
    ApplyCommState();
    UpdateRealSilentInterval();
  }
}

// Also switches FBaudRate to brCustom, since the custom value is ignored under a named rate. A
// later SetBaudRate with a named rate leaves the value stored but unused.
void TModbusConnection::SetCustomBaudRate(Cardinal Value) {
  FCustomBaudRate = Value;
  FBaudRate = TBaudRate::brCustom;
  if (CanApplyLive()) {
    ApplyCommState();
    UpdateRealSilentInterval();
  }
}

void TModbusConnection::SetDataBits(TDataBits Value) {
  FDataBits = Value;
  if (CanApplyLive()) {
    ApplyCommState();
    UpdateRealSilentInterval();
  }
}

void TModbusConnection::SetParity(TParityScheme Value) {
  FParity = Value;
  if (CanApplyLive()) {
    ApplyCommState();
    UpdateRealSilentInterval();
  }
}

void TModbusConnection::SetStopBits(TStopBits Value) {
  FStopBits = Value;
  if (CanApplyLive()) {
    ApplyCommState();
    UpdateRealSilentInterval();
  }
}

// Changes only how silence is judged, not the port itself, so ApplyCommState is not needed.
void TModbusConnection::SetSilentInterval(Cardinal Value) {
  FSilentInterval = Value;
  if (CanApplyLive()) {
    UpdateRealSilentInterval();
  }
}

void TModbusConnection::SetThreadPriority(TThreadPriority Value) {
  FThreadPriority = Value;
  if (CanApplyLive() && FThread) {
    FThread->SetPriority(Value);
  }
}

// Field is a reference on purpose: passed by value, it would be read by the caller before the lock
// is taken. FLock is shared with UpdateRealSilentInterval and must not be held already by the
// calling thread.
Cardinal TModbusConnection::LockedRead(const Cardinal& Field) const {
  std::shared_lock Lock(FLock);
  return Field;
}

void TModbusConnection::LockedWrite(Cardinal& Field, Cardinal Value) {
  std::unique_lock Lock(FLock);
  Field = Value;
}

TMaxRetries TModbusConnection::MaxRetries() const { return LockedRead(FMaxRetries); }
void TModbusConnection::SetMaxRetries(TMaxRetries Value) {
  // A Cardinal cannot exceed the upper bound, so zero is the one value to refuse; both bounds are
  // there for the message.
  if (Value == 0) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 4294967295LL});
  }
  LockedWrite(FMaxRetries, Value);
}
Cardinal TModbusConnection::ReceiveTimeout() const { return LockedRead(FReceiveTimeoutMs); }
void TModbusConnection::SetReceiveTimeout(Cardinal Value) { LockedWrite(FReceiveTimeoutMs, Value); }
Cardinal TModbusConnection::RefetchDelay() const { return LockedRead(FRefetchDelayMs); }
void TModbusConnection::SetRefetchDelay(Cardinal Value) { LockedWrite(FRefetchDelayMs, Value); }
Cardinal TModbusConnection::RTSHoldDelay() const { return LockedRead(FRTSHoldDelayMs); }
void TModbusConnection::SetRTSHoldDelay(Cardinal Value) { LockedWrite(FRTSHoldDelayMs, Value); }
Cardinal TModbusConnection::SendTimeout() const { return LockedRead(FSendTimeoutMs); }
void TModbusConnection::SetSendTimeout(Cardinal Value) { LockedWrite(FSendTimeoutMs, Value); }
Cardinal TModbusConnection::TurnaroundDelay() const { return LockedRead(FTurnaroundDelayMs); }
Cardinal TModbusConnection::ReopenInterval() const { return LockedRead(FReopenIntervalMs); }
// Zero also ends a watch that is already running. LockedWrite has released FLock by the time the
// watch is stopped. Another value is just stored; no watch is started here.
void TModbusConnection::SetReopenInterval(Cardinal Milliseconds) {
  LockedWrite(FReopenIntervalMs, Milliseconds);
  if (Milliseconds == 0) StopReopenWatch();
}
Cardinal TModbusConnection::LateReplyGuard() const { return LockedRead(FLateReplyGuardMs); }
void TModbusConnection::SetLateReplyGuard(Cardinal Milliseconds) { LockedWrite(FLateReplyGuardMs, Milliseconds); }
void TModbusConnection::SetTurnaroundDelay(Cardinal Value) { LockedWrite(FTurnaroundDelayMs, Value); }

void TModbusConnection::SetEchoQueryBeforeReply(bool Value) {
  std::unique_lock Lock(FLock);
  FEchoQueryBeforeReply.store(Value);
}

// ---- Events ------------------------------------------------------------------------------

void TModbusConnection::SetOnBeforeFrameSendAsync(TNotifyEvent Handler) {
  std::unique_lock Lock(FAsyncEventLock);
  FOnBeforeFrameSendAsync = std::move(Handler);
}

void TModbusConnection::SetOnAfterFrameSendAsync(TNotifyEvent Handler) {
  std::unique_lock Lock(FAsyncEventLock);
  FOnAfterFrameSendAsync = std::move(Handler);
}

void TModbusConnection::SetOnPreprocessIncomingFrame(TPreprocessIncomingFrameEvent Handler) {
  std::unique_lock Lock(FAsyncEventLock);
  FOnPreprocessIncomingFrame = std::move(Handler);
}

// The atomic flag tells whether a handler is set, so another thread can ask without touching the
// std::function, which has no lock of its own.
void TModbusConnection::SetOnFrameSend(TFrameDataEvent Handler) {
  FOnFrameSend = std::move(Handler);
  FHasFrameSendHandler.store(static_cast<bool>(FOnFrameSend));
}

void TModbusConnection::SetOnFrameReceive(TFrameDataEvent Handler) {
  FOnFrameReceive = std::move(Handler);
  FHasFrameReceiveHandler.store(static_cast<bool>(FOnFrameReceive));
}

void TModbusConnection::DoAfterClose() {
  if (FOnAfterClose) FOnAfterClose(this);
}

void TModbusConnection::DoAfterFrameSendAsync() {
  std::shared_lock Lock(FAsyncEventLock);
  if (FOnAfterFrameSendAsync) FOnAfterFrameSendAsync(this);
}

void TModbusConnection::DoAfterOpen() {
  if (FOnAfterOpen) FOnAfterOpen(this);
}

void TModbusConnection::DoBeforeClose() {
  if (FOnBeforeClose) FOnBeforeClose(this);
}

void TModbusConnection::DoBeforeFrameSendAsync() {
  std::shared_lock Lock(FAsyncEventLock);
  if (FOnBeforeFrameSendAsync) FOnBeforeFrameSendAsync(this);
}

void TModbusConnection::DoBeforeOpen() {
  if (FOnBeforeOpen) FOnBeforeOpen(this);
}

void TModbusConnection::DoInspectCapturedFrame(Byte ServerAddress, Byte CommandCode, const TFrameData& CommandData) {
  if (FOnInspectCapturedFrame) FOnInspectCapturedFrame(this, ServerAddress, CommandCode, CommandData);
}

void TModbusConnection::DoCapturedFrame(const TInspectCapturedFrameEventArgs& Args) {
  if (FOnCapturedFrame) FOnCapturedFrame(this, Args);
}

void TModbusConnection::DoFrameReceive(const TFrameData& Data) {
  if (FOnFrameReceive) FOnFrameReceive(this, Data);
}

void TModbusConnection::DoFrameSend(const TFrameData& Data) {
  if (FOnFrameSend) FOnFrameSend(this, Data);
}

// The handler fills in Handle by reference. Without a handler, or if it leaves Handle alone, the
// invalid value remains and OpenDevice refuses it.
TPortHandle TModbusConnection::DoGetHookedPortHandle() {
  TPortHandle Handle = INVALID_HANDLE_VALUE;
  if (FOnGetHookedPortHandle) FOnGetHookedPortHandle(this, Handle);
  return Handle;
}

void TModbusConnection::DoPortLost(const std::string& Reason) {
  if (FOnPortLost) FOnPortLost(this, Reason);
}

void TModbusConnection::DoInvalidFrameDiscard() {
  if (FOnInvalidFrameDiscard) FOnInvalidFrameDiscard(this);
}

// The handler may change the bytes in place and set a new DataSize by reference; Capacity tells it
// how much room the buffer has.
void TModbusConnection::DoPreprocessIncomingFrame(Byte* Buffer, int Capacity, int& DataSize) {
  std::shared_lock Lock(FAsyncEventLock);
  if (FOnPreprocessIncomingFrame) FOnPreprocessIncomingFrame(this, Buffer, Capacity, DataSize);
}

// ---- Clients, servers, queue -------------------------------------------------------------

void TModbusConnection::AddClient(const TClientEntry& Entry) {
  if (Entry.Client != nullptr && !HasEntry(FClientList, &TClientEntry::Client, Entry.Client)) {
    FClientList.push_back(Entry);
  }
}

void TModbusConnection::UnregisterClient(TModbusClient* Client) {
  std::erase_if(FClientList, [Client](const TClientEntry& E) { return E.Client == Client; });
}

void TModbusConnection::AddServer(const TServerEntry& Entry) {
  if (Entry.Server != nullptr && !HasEntry(FServerList, &TServerEntry::Server, Entry.Server)) {
    FServerList.push_back(Entry);
  }
}

void TModbusConnection::UnregisterServer(TModbusServer* Server) {
  std::erase_if(FServerList, [Server](const TServerEntry& E) { return E.Server == Server; });
}

// Entries are matched by the stored TComponent pointer, so AComponent needs no cast to a client or
// server type, a part of the object that may already be destroyed.
void TModbusConnection::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove) {
    // A destroyed client or server must never be reached through the lists.
    std::erase_if(FClientList, [AComponent](const TClientEntry& E) { return E.Component == AComponent; });
    std::erase_if(FServerList, [AComponent](const TServerEntry& E) { return E.Component == AComponent; });
  }
}

// The first ID is 0, and after the largest Cardinal the count starts again at 0. The counter is
// neither atomic nor locked, so calls must not overlap.
Cardinal TModbusConnection::GetNextUniqueID() { return FNextUniqueID++; }

// Transaction must not be null. If a check raises, the transaction is destroyed with the parameter
// and nothing has been queued.
void TModbusConnection::EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction,
                                           TModbusClient* AOriginator) {
  CheckActive();
  // Inside OnAfterClose the connection still reads active but its thread is gone.
  if (!FThread) {
    RaiseVantrelError(Messages::SConnectionMustBeActive);
  }
  Transaction->Originator = AOriginator;
  // A pointer alone cannot tell a client from a later one at the same address, so the link's
  // registration number at the time of queueing goes with it. It stays 0 when AOriginator is null
  // or not in the list.
  Transaction->OriginatorRegistration = 0;
  for (const TClientEntry& E : FClientList) {
    if (E.Client == AOriginator) {
      Transaction->OriginatorRegistration = E.Link->LinkRegistration();
    }
  }
  FThread->Enqueue(std::move(Transaction));
}

// Unlike EnqueueTransaction, an inactive connection is no error here: without a worker there is no
// queue, so the count is 0.
int TModbusConnection::CountPendingTo(int Address) const {
  if (!FActive || IsLoading() || IsDesigning() || !FThread) {
    return 0;
  }
  return FThread->CountPendingTransactions(Address);
}

// Does nothing, without raising, when the connection is inactive or in server or monitor mode.
void TModbusConnection::DiscardPendingTransactions(TModbusClient* Client) {
  if (!FActive || IsLoading() || IsDesigning() || !FThread || FConnectionMode != TConnectionMode::cmClient) {
    return;
  }
  FThread->DiscardPendingTransactions(Client);
}

// ---- Modem lines -------------------------------------------------------------------------

void TModbusConnection::ChangeDTR(bool AValue) {
  CheckActive();
  // Under fcDtrDsr the DTR line belongs to the flow control, and a change by hand would disturb
  // it.
  if (FFlowControl == TFlowControl::fcDtrDsr) {
    RaiseVantrelError(Messages::SInvalidFlowControl);
  }
  try {
    FDevice->SetDTR(AValue);
  } catch (const std::system_error&) {
    // The result of a hand-made line change is not checked.
  }
}

void TModbusConnection::ChangeRTS(bool AValue) {
  CheckActive();
  // fcRtsToggle and fcRtsCts both use RTS, so the line may be set by hand only under the other two
  // modes.
  if (FFlowControl != TFlowControl::fcNone && FFlowControl != TFlowControl::fcDtrDsr) {
    RaiseVantrelError(Messages::SInvalidFlowControl);
  }
  // As in ChangeDTR, a system_error from the device is dropped, while the two checks above still
  // raise.
  try {
    FDevice->SetRTS(AValue);
  } catch (const std::system_error&) {
  }
}

}  // namespace Vantrel
