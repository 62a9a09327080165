// The connection: one serial port, its settings, its worker thread, the frame operations of
// the transmission mode and the delivery of results to the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionLinks.h"
#include "FrameCodec.h"
#include "Framework/Component.h"
#include "Framework/MainThreadQueue.h"
#include "Framework/Thread.h"
#include "ModbusBuffer.h"
#include "ModbusTransaction.h"
#include "port/SerialDevice.h"

namespace Vantrel {

class TModbusClient;
class TModbusServer;
class TTransactionThread;
class TConnectionAccess;
struct TFrameSizer;
struct TLineTiming;

enum class TBaudRate {
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000,
  brCustom
};
enum class TConnectionMode { cmClient, cmServer, cmMonitor };
enum class TDataBits { db7, db8 };
enum class TFlowControl { fcNone, fcRtsToggle, fcRtsCts, fcDtrDsr };
enum class TParityScheme { psNone, psOdd, psEven };
enum class TStopBits { sb1, sb2 };
using TMaxRetries = Cardinal;
using TSerialPort = std::string;

// A port handle supplied by OnGetHookedPortHandle: a file descriptor here.
using TPortHandle = std::uintptr_t;
inline constexpr TPortHandle INVALID_HANDLE_VALUE = ~TPortHandle{0};

// The rate a named TBaudRate member stands for; 0 for brCustom.
Cardinal BaudRateValue(TBaudRate Rate);

class TModbusConnection;

using TNotifyEvent = std::function<void(TComponent* Sender)>;
using TFrameDataEvent = std::function<void(TModbusConnection* Sender, const TFrameData& Data)>;
using TGetHookedPortHandleEvent = std::function<void(TModbusConnection* Sender, TPortHandle& HookHandle)>;
using TPreprocessIncomingFrameEvent =
    std::function<void(TModbusConnection* Sender, Byte* Buffer, int Capacity, int& DataSize)>;
using TInspectCapturedFrameEvent =
    std::function<void(TModbusConnection* Sender, Byte ServerAddress, Byte CommandCode, const TFrameData& CommandData)>;

struct TInspectCapturedFrameEventArgs {
  Byte CommandCode = 0;
  TFrameData CommandData;
  Byte ServerAddress = 0;
  // When the frame's first byte arrived: steady-clock microseconds (std::chrono::steady_clock's
  // epoch), so that differences show the gaps and response times on the line.
  std::uint64_t TimeStampUs = 0;
};

// The port went away (Reason: why, in words); the connection is inactive by then.
using TPortLostEvent = std::function<void(TModbusConnection* Sender, const std::string& Reason)>;

// A captured frame with everything known of it; fired right after OnInspectCapturedFrame.
using TCapturedFrameEvent = std::function<void(TModbusConnection* Sender, const TInspectCapturedFrameEventArgs& Args)>;

class TModbusConnection : public TComponent {
 public:
  explicit TModbusConnection(TComponent* AOwner = nullptr);
  ~TModbusConnection() override;

  // ---- Lifecycle -------------------------------------------------------------------------
  bool Active() const { return FActive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  void Loaded() override;

  // ---- Settings --------------------------------------------------------------------------
  TBaudRate BaudRate() const { return FBaudRate; }
  void SetBaudRate(TBaudRate Value);
  TConnectionMode ConnectionMode() const { return FConnectionMode; }
  void SetConnectionMode(TConnectionMode Value);
  Cardinal CustomBaudRate() const { return FCustomBaudRate; }
  void SetCustomBaudRate(Cardinal BitsPerSecond);
  TDataBits DataBits() const { return FDataBits; }
  void SetDataBits(TDataBits Value);
  bool DTREnabled() const { return FDTREnabled; }
  void SetDTREnabled(bool Value);
  bool EchoQueryBeforeReply() const { return FEchoQueryBeforeReply.load(); }
  void SetEchoQueryBeforeReply(bool Value);
  TFlowControl FlowControl() const { return FFlowControl; }
  void SetFlowControl(TFlowControl Value);
  bool HookExistingPort() const { return FHookExistingPort; }
  void SetHookExistingPort(bool Value);
  int InputBufferSize() const { return FInputBufferSize; }
  void SetInputBufferSize(int Value);
  TMaxRetries MaxRetries() const;
  void SetMaxRetries(TMaxRetries Value);
  int OutputBufferSize() const { return FOutputBufferSize; }
  void SetOutputBufferSize(int Value);
  TParityScheme Parity() const { return FParity; }
  void SetParity(TParityScheme Value);
  const TSerialPort& Port() const { return FPort; }
  void SetPort(const TSerialPort& Value);
  Cardinal ReceiveTimeout() const;
  void SetReceiveTimeout(Cardinal Milliseconds);
  Cardinal RefetchDelay() const;
  void SetRefetchDelay(Cardinal Milliseconds);
  bool RTSEnabled() const { return FRTSEnabled; }
  void SetRTSEnabled(bool Value);
  Cardinal RTSHoldDelay() const;
  void SetRTSHoldDelay(Cardinal Milliseconds);
  Cardinal SendTimeout() const;
  void SetSendTimeout(Cardinal Milliseconds);
  Cardinal SilentInterval() const { return FSilentInterval; }
  // Character times in RTU (the silence that ends a frame), milliseconds in ASCII (the longest
  // gap inside a frame).
  void SetSilentInterval(Cardinal CharacterTimesOrMilliseconds);
  TStopBits StopBits() const { return FStopBits; }
  void SetStopBits(TStopBits Value);
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority Value);
  TTransmissionMode TransmissionMode() const { return FTransmissionMode; }
  void SetTransmissionMode(TTransmissionMode Value);
  Cardinal TurnaroundDelay() const;
  void SetTurnaroundDelay(Cardinal Milliseconds);

  // Milliseconds of silence that end an RTU frame (or the longest gap inside an ASCII one).
  Cardinal RealSilentInterval() const;

  // On: an RTU receive ends as soon as the frame its first bytes announce is complete, and the
  // Modbus t3.5 is kept before every write. Off (default): frames end only by silence.
  bool FrameEndByLength() const { return FFrameEndByLength.load(); }
  void SetFrameEndByLength(bool Value) { FFrameEndByLength.store(Value); }
  // The least RealSilentInterval in milliseconds (16 by default; at least 1).
  Cardinal MinSilentInterval() const { return FMinSilentIntervalMs; }
  void SetMinSilentInterval(Cardinal Milliseconds);
  // With FrameEndByLength: keep the t3.5 before every write (default). A virtual line with no
  // electrical timing (a pseudo-terminal, a USB link to a gateway) may do without it.
  bool KeepInterFrameDelay() const { return FKeepInterFrameDelay.load(); }
  void SetKeepInterFrameDelay(bool Value) { FKeepInterFrameDelay.store(Value); }
  // The Modbus t3.5 of the current line settings, in microseconds.
  Cardinal InterFrameDelay() const;
  // The settings as the port device takes them (bit rate, framing, flow control, line states).
  TDeviceSettings DeviceSettings() const;

  // A lost port is opened again every Milliseconds once it is back (0: never, the default),
  // found by its /dev/serial/by-id link where it has one. Not for a hooked port.
  Cardinal ReopenInterval() const;
  void SetReopenInterval(Cardinal Milliseconds);
  // True from a port's loss until it is open again or the connection is opened or closed by hand.
  bool PortAway() const { return FPortAway; }
  // After a request timed out, the next write waits until the line has been quiet this long,
  // and drops what came meanwhile: a late reply is never taken for another request's (0: off).
  Cardinal LateReplyGuard() const;
  void SetLateReplyGuard(Cardinal Milliseconds);
  // Late replies (or noise) the guard dropped since the connection was created.
  std::uint64_t LateRepliesDropped() const { return FLateRepliesDropped.load(); }

  // Replaces the port device (inactive only); tests use an in-memory one.
  void SetDevice(std::unique_ptr<ISerialDevice> Device);

  // ---- Events ----------------------------------------------------------------------------
  const TNotifyEvent& OnAfterClose() const { return FOnAfterClose; }
  void SetOnAfterClose(TNotifyEvent Handler) { FOnAfterClose = std::move(Handler); }
  const TNotifyEvent& OnAfterOpen() const { return FOnAfterOpen; }
  void SetOnAfterOpen(TNotifyEvent Handler) { FOnAfterOpen = std::move(Handler); }
  const TNotifyEvent& OnBeforeClose() const { return FOnBeforeClose; }
  void SetOnBeforeClose(TNotifyEvent Handler) { FOnBeforeClose = std::move(Handler); }
  const TNotifyEvent& OnBeforeOpen() const { return FOnBeforeOpen; }
  void SetOnBeforeOpen(TNotifyEvent Handler) { FOnBeforeOpen = std::move(Handler); }
  // The three worker-thread events: their handlers run on the worker thread.
  void SetOnBeforeFrameSendAsync(TNotifyEvent Handler);
  void SetOnAfterFrameSendAsync(TNotifyEvent Handler);
  void SetOnPreprocessIncomingFrame(TPreprocessIncomingFrameEvent Handler);
  const TGetHookedPortHandleEvent& OnGetHookedPortHandle() const { return FOnGetHookedPortHandle; }
  void SetOnGetHookedPortHandle(TGetHookedPortHandleEvent Handler) { FOnGetHookedPortHandle = std::move(Handler); }
  const TFrameDataEvent& OnFrameSend() const { return FOnFrameSend; }
  void SetOnFrameSend(TFrameDataEvent Handler);
  const TFrameDataEvent& OnFrameReceive() const { return FOnFrameReceive; }
  void SetOnFrameReceive(TFrameDataEvent Handler);
  const TInspectCapturedFrameEvent& OnInspectCapturedFrame() const { return FOnInspectCapturedFrame; }
  void SetOnInspectCapturedFrame(TInspectCapturedFrameEvent Handler) { FOnInspectCapturedFrame = std::move(Handler); }
  const TCapturedFrameEvent& OnCapturedFrame() const { return FOnCapturedFrame; }
  void SetOnCapturedFrame(TCapturedFrameEvent Handler) { FOnCapturedFrame = std::move(Handler); }
  const TPortLostEvent& OnPortLost() const { return FOnPortLost; }
  void SetOnPortLost(TPortLostEvent Handler) { FOnPortLost = std::move(Handler); }
  const TNotifyEvent& OnInvalidFrameDiscard() const { return FOnInvalidFrameDiscard; }
  void SetOnInvalidFrameDiscard(TNotifyEvent Handler) { FOnInvalidFrameDiscard = std::move(Handler); }

  // ---- Clients, servers, transactions ----------------------------------------------------
  int ClientCount() const { return static_cast<int>(FClientList.size()); }
  TModbusClient* Clients(int Index) const { return FClientList.at(static_cast<std::size_t>(Index)).Client; }
  int ServerCount() const { return static_cast<int>(FServerList.size()); }
  TModbusServer* Servers(int Index) const { return FServerList.at(static_cast<std::size_t>(Index)).Server; }
  // Called by the client's and server's Connection setters; defined with them, whose headers
  // this one does not include.
  void RegisterClient(TModbusClient* Client);
  void UnregisterClient(TModbusClient* Client);
  void RegisterServer(TModbusServer* Server);
  void UnregisterServer(TModbusServer* Server);

  Cardinal GetNextUniqueID();
  // The last step of every client request: the queue owns the transaction from here on.
  void EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction, TModbusClient* AOriginator);
  // Defined with the client.
  int CountPendingTransactions(TModbusClient* Client) const;
  void DiscardPendingTransactions(TModbusClient* Client);

  void CheckActive() const;
  void CheckInactive() const;

  void ChangeDTR(bool AValue);
  void ChangeRTS(bool AValue);

  // Broadcast writes (address 0, no reply, no event).
  Cardinal WriteSingleCoil(Word BitAddr, bool BitValue, void* UserData);
  Cardinal WriteSingleRegister(Word RegAddr, Word RegValue, void* UserData);
  Cardinal WriteMultipleCoils(Word StartBit, std::span<const bool> BitValues, void* UserData);
  // A bit list (TBitValues); a template so that a braced list still means the span form.
  template <std::same_as<std::vector<bool>> Bits>
  Cardinal WriteMultipleCoils(Word StartBit, const Bits& BitValues, void* UserData) {
    return WriteMultipleCoilList(StartBit, BitValues, UserData);
  }
  Cardinal WriteMultipleRegisters(Word StartReg, std::span<const Word> RegValues, void* UserData);

  // Hands a received query to the local servers (main thread).
  void ProcessRemoteTransaction(TModbusTransaction& Transaction);

  // ---- Frame operations ------------------------------------------------------------------
  // Buffer sizes of the transmission mode, and the line forms of a frame; each goes through
  // the mode's codec.
  int ErrorCheckSize() const { return FCodec->ErrorCheckSize; }
  int TransactionBufferCapacity() const { return FCodec->FrameCapacity; }
  int InterimBufferSize() const { return FCodec->LineCapacity; }
  int MinQueryFrameSize() const { return FCodec->MinQueryFrameSize; }
  int MinReplyFrameSize() const { return FCodec->MinReplyFrameSize; }
  int HeaderSize() const { return FCodec->HeaderSize; }
  int MinRawFrameSize() const { return FCodec->LineSize(MinFrameSize()); }
  // Defined with the client and the server.
  void EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) const;
  void EmitHeader(const TModbusServer* Server, TModbusBuffer& Buffer) const;
  void EmitErrorCheck(TModbusBuffer& Buffer) const { FCodec->EmitErrorCheck(Buffer); }
  int EncodeFrame(TModbusBuffer& Buffer, Byte* Output, int OutputCapacity) const {
    return FCodec->Encode(Buffer, Output, OutputCapacity);
  }
  bool DecodeFrame(const Byte* Input, TModbusBuffer& Buffer, int Count) const {
    return FCodec->Decode(Input, Count, Buffer, MinFrameSize());
  }
  // The same, saying why a frame failed.
  TDecodeResult DecodeFrameResult(const Byte* Input, TModbusBuffer& Buffer, int Count) const {
    return FCodec->DecodeResult(Input, Count, Buffer, MinFrameSize());
  }
  bool VerifyErrorCheck(TModbusBuffer& Buffer) const { return FCodec->VerifyErrorCheck(Buffer); }
  Byte GetFrameAddress(TModbusBuffer& Buffer) const;
  Byte GetFrameCommand(TModbusBuffer& Buffer) const;
  void GetFrameException(TModbusBuffer& Buffer, TServerException& Exception, Byte& ExceptionCode) const;
  bool AddressesMatch(TModbusBuffer& Query, TModbusBuffer& Reply) const;
  bool CheckReplyAddress(TModbusBuffer& Query, TModbusBuffer& Reply, bool Promiscuous) const;
  bool CheckReplyCommand(TModbusBuffer& Query, TModbusBuffer& Reply) const;
  bool IsExceptionReply(TModbusBuffer& Reply) const;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  virtual void DoAfterClose();
  virtual void DoAfterFrameSendAsync();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoBeforeFrameSendAsync();
  virtual void DoBeforeOpen();
  virtual void DoInspectCapturedFrame(Byte ServerAddress, Byte CommandCode, const TFrameData& CommandData);
  virtual void DoCapturedFrame(const TInspectCapturedFrameEventArgs& Args);
  virtual void DoFrameReceive(const TFrameData& Data);
  virtual void DoFrameSend(const TFrameData& Data);
  virtual TPortHandle DoGetHookedPortHandle();
  virtual void DoInvalidFrameDiscard();
  virtual void DoPreprocessIncomingFrame(Byte* Buffer, int Capacity, int& DataSize);
  virtual void DoPortLost(const std::string& Reason);

 private:
  // The rooms that work through the connection: the worker on the line, the client and the
  // server (the codec, the broadcast queue), and the library's tests.
  friend class TTransactionThread;
  friend class TModbusClient;
  friend class TModbusServer;
  friend class TConnectionAccess;

  // ---- Frame operations of the worker, the client and the server ---------------------------
  const TFrameCodec& Codec() const { return *FCodec; }
  static constexpr int CMaxInterimBufferSize = MaxLineSize;
  // DecodeFrame; Intact: the receive already saw the error check hold, so it is not computed again.
  bool DecodeReceived(const Byte* Input, TModbusBuffer& Buffer, int Count, bool Intact) const {
    return (Intact ? FCodec->DecodeIntact(Input, Count, Buffer, MinFrameSize())
                   : FCodec->DecodeResult(Input, Count, Buffer, MinFrameSize())) == TDecodeResult::Ok;
  }
  // Classifies Count received bytes against the transaction's query; decodes into its reply
  // buffer and fills Info.Reply (and the exception fields).
  TServerReply ClassifyReply(const Byte* Input, int Count, TModbusTransaction& Transaction, bool Intact = false) const;

  // ---- Port access: forwarders to the worker's line while open (nothing while closed) ------
  void PurgePort();
  bool WaitForData(Cardinal Milliseconds);
  int ReadAvailable(Byte* Buffer, int Count);
  int ReceiveFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer = nullptr);
  int ReceiveRTUFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer = nullptr);
  int ReceiveASCIIFrame(Byte* Buffer, int Capacity, Cardinal Timeout);
  bool WriteFrame(const Byte* Buffer, int Count, Cardinal Timeout);
  // The line's timing as the settings stand (read under the lock).
  TLineTiming LineTiming() const;

  Cardinal WriteMultipleCoilList(Word StartBit, const std::vector<bool>& BitValues, void* UserData);
  Cardinal EnqueueBroadcast(std::unique_ptr<TModbusTransaction> Transaction);
  // Inactive-only settings: the same value is always accepted. True when the value changed.
  template <class T>
  bool SetInactiveOnly(T& Field, const T& Value);
  void OpenDevice();
  void CloseDevice();
  // Worker thread: tells the main thread, which closes the connection and reports the loss.
  void PostPortLost(std::string Reason);
  void HandlePortLost(const std::string& Reason, std::uint64_t Generation);
  // While the port is away: a thread that looks for it every ReopenInterval, and the main
  // thread's attempt to open it again.
  void StartReopenWatch();
  void StopReopenWatch();
  void HandleReopen();
  void CountLateReply() { FLateRepliesDropped.fetch_add(1); }
  void ApplyCommState();
  void UpdateRealSilentInterval();
  bool CanApplyLive() const;
  // The least frame the connection mode takes in: a reply, a query or either.
  int MinFrameSize() const;
  Cardinal LockedRead(const Cardinal& Field) const;
  void LockedWrite(Cardinal& Field, Cardinal Value);

  // Worker-thread side of the hidden window.
  void PostTransactionDone(std::unique_ptr<TModbusTransaction> Transaction);
  void PostFrame(const Byte* Data, int Count, bool Sent);
  void PostCapturedFrame(std::unique_ptr<TInspectCapturedFrameEventArgs> Args);
  // Main-thread handlers of the posted messages.
  void HandleTransactionDone();
  void HandleFrameData(const TFrameData& Data, bool Sent);
  void HandleCapturedFrame(const TInspectCapturedFrameEventArgs& Args);
  TClientLink* FindOriginator(const TModbusTransaction& Transaction) const;
  TServerLink* FindServer(Byte Address) const;
  // Registration of what the public Register operations were given, converted where its type is known.
  struct TClientEntry {
    TModbusClient* Client;
    const TComponent* Component;
    TClientLink* Link;
  };
  struct TServerEntry {
    TModbusServer* Server;
    const TComponent* Component;
    TServerLink* Link;
  };
  void AddClient(const TClientEntry& Entry);
  void AddServer(const TServerEntry& Entry);
  // Queued transactions to Address; all of them when Address is negative.
  int CountPendingTo(int Address) const;

  bool FActive = false;
  bool FStreamedActive = false;
  bool FClosing = false;              // a close is under way: a nested Close has nothing left to do
  std::uint64_t FOpenGeneration = 0;  // counts opens, so a loss reported late is told from a new one
  bool FPortAway = false;
  std::string FReopenPath;  // the lost port's stable path; opened instead of Port while non-empty
  std::string FOpenPath;    // set for the duration of a reopen
  std::thread FReopenThread;
  std::mutex FReopenLock;
  std::condition_variable FReopenSignal;
  bool FReopenStop = false;
  std::atomic<std::uint64_t> FLateRepliesDropped{0};
  std::vector<TClientEntry> FClientList;
  std::vector<TServerEntry> FServerList;
  mutable std::shared_mutex FLock;
  Cardinal FNextUniqueID = 0;
  Cardinal FRealSilentInterval = 0;
  std::unique_ptr<TTransactionThread> FThread;
  std::unique_ptr<TMailbox> FInternalWindow;
  // Finished transactions waiting for delivery, oldest first: a ring that only grows, so that
  // posting one allocates nothing.
  std::mutex FDoneLock;
  std::vector<std::unique_ptr<TModbusTransaction>> FDoneRing;
  std::size_t FDoneHead = 0;
  std::size_t FDoneCount = 0;
  std::unique_ptr<ISerialDevice> FDevice;

  TBaudRate FBaudRate = TBaudRate::br19200;
  TConnectionMode FConnectionMode = TConnectionMode::cmClient;
  Cardinal FCustomBaudRate = 19200;
  TDataBits FDataBits = TDataBits::db8;
  bool FDTREnabled = true;
  std::atomic<bool> FEchoQueryBeforeReply{false};
  TFlowControl FFlowControl = TFlowControl::fcNone;
  bool FHookExistingPort = false;
  int FInputBufferSize = 1024;
  TMaxRetries FMaxRetries = 1;
  int FOutputBufferSize = 1024;
  TParityScheme FParity = TParityScheme::psEven;
  TSerialPort FPort = "COM1";
  Cardinal FReceiveTimeoutMs = 1000;
  Cardinal FRefetchDelayMs = 0;
  bool FRTSEnabled = true;
  Cardinal FRTSHoldDelayMs = 0;
  Cardinal FSendTimeoutMs = 1000;
  Cardinal FSilentInterval = 4;
  TStopBits FStopBits = TStopBits::sb1;
  TThreadPriority FThreadPriority = TThreadPriority::tpNormal;
  TTransmissionMode FTransmissionMode = TTransmissionMode::tmRTU;
  const TFrameCodec* FCodec = &RTUCodec;
  Cardinal FTurnaroundDelayMs = 100;
  Cardinal FReopenIntervalMs = 0;    // under FLock
  Cardinal FLateReplyGuardMs = 200;  // under FLock
  std::atomic<bool> FFrameEndByLength{false};
  std::atomic<bool> FKeepInterFrameDelay{true};
  Cardinal FMinSilentIntervalMs = 16;
  Cardinal FInterFrameDelayUs = 1750;  // microseconds, under FLock
  Cardinal FCharacterTimeUs = 573;     // microseconds a character takes on the line, under FLock

  TNotifyEvent FOnAfterClose, FOnAfterOpen, FOnBeforeClose, FOnBeforeOpen, FOnInvalidFrameDiscard;
  TPortLostEvent FOnPortLost;
  TGetHookedPortHandleEvent FOnGetHookedPortHandle;
  TFrameDataEvent FOnFrameSend, FOnFrameReceive;
  std::atomic<bool> FHasFrameSendHandler{false};
  std::atomic<bool> FHasFrameReceiveHandler{false};
  TInspectCapturedFrameEvent FOnInspectCapturedFrame;
  TCapturedFrameEvent FOnCapturedFrame;
  // The worker-thread events are swapped under their own lock, never together with FLock.
  mutable std::shared_mutex FAsyncEventLock;
  TNotifyEvent FOnBeforeFrameSendAsync, FOnAfterFrameSendAsync;
  TPreprocessIncomingFrameEvent FOnPreprocessIncomingFrame;
};

}  // namespace Vantrel
