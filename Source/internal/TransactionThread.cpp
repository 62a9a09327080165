#include "internal/TransactionThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Framework/ExceptionReport.h"
#include "Framework/MainThreadQueue.h"
#include "ModbusCommands.h"
#include "ModbusConnection.h"
#include "VantrelMessages.h"
#include "internal/FrameLength.h"

namespace Vantrel {

namespace {

bool IsFinalReply(TServerReply Reply) { return Reply > TServerReply::srUnexpectedReply; }

// How often an idle client looks at its port, so that a loss is reported while nothing is sent.
constexpr auto CLineCheck = std::chrono::milliseconds(25);

// Outcomes held back for one burst: at most this many, none for longer than this.
constexpr std::size_t CBurst = 16;
constexpr Cardinal CLongestHeldMs = 1;
constexpr auto CLongestHeld = std::chrono::milliseconds(CLongestHeldMs);

}  // namespace

TTransactionThread::TTransactionThread(TModbusConnection& AConnection)
    : FConnection(AConnection),
      FLine(*AConnection.FDevice, *this, AConnection.Codec(),
            AConnection.ConnectionMode() == TConnectionMode::cmMonitor,
            AConnection.FlowControl() == TFlowControl::fcRtsToggle),
      FInterimBufferSize(AConnection.InterimBufferSize()),
      FInputBuffer(static_cast<std::size_t>(FInterimBufferSize)),
      FOutputBuffer(static_cast<std::size_t>(FInterimBufferSize)) {
  FHeldBack.reserve(CBurst);
  SetPriority(AConnection.ThreadPriority());
}

TTransactionThread::~TTransactionThread() {
  // An abandoned thread frees itself, and its connection may be gone by then.
  if (!Abandoned()) {
    Stop();
    WaitFor();
  }
  std::lock_guard Lock(FQueueLock);
  FTransactionQueue.clear();
}

void TTransactionThread::Stop() {
  Terminate();
  SignalEvent();
  FLine.Stop();
}

TLineTiming TTransactionThread::LineTiming() const { return FConnection.LineTiming(); }
bool TTransactionThread::FrameEndByLength() const { return FConnection.FrameEndByLength(); }
bool TTransactionThread::KeepInterFrameDelay() const { return FConnection.KeepInterFrameDelay(); }
Cardinal TTransactionThread::RTSHoldDelay() const { return FConnection.RTSHoldDelay(); }
void TTransactionThread::BeforeFrameSend() { FConnection.DoBeforeFrameSendAsync(); }
void TTransactionThread::AfterFrameSend() { FConnection.DoAfterFrameSendAsync(); }
void TTransactionThread::PreprocessIncomingFrame(Byte* Buffer, int Capacity, int& DataSize) {
  FConnection.DoPreprocessIncomingFrame(Buffer, Capacity, DataSize);
}

void TTransactionThread::Enqueue(std::unique_ptr<TModbusTransaction> Transaction) {
  {
    std::lock_guard Lock(FQueueLock);
    FTransactionQueue.push_back(std::move(Transaction));
  }
  SignalEvent();
}

void TTransactionThread::DiscardPendingTransactions(TModbusClient* Client) {
  std::lock_guard Lock(FQueueLock);
  if (Client == nullptr) {
    FTransactionQueue.clear();
    return;
  }
  for (auto It = FTransactionQueue.end(); It != FTransactionQueue.begin();) {
    --It;
    if ((*It)->Originator == Client) {
      It = FTransactionQueue.erase(It);
    }
  }
}

int TTransactionThread::CountPendingTransactions(int Address) const {
  std::lock_guard Lock(FQueueLock);
  if (Address < 0) {
    return static_cast<int>(FTransactionQueue.size());
  }
  return static_cast<int>(std::count_if(FTransactionQueue.begin(), FTransactionQueue.end(),
                                        [Address](const auto& T) { return T->Info.Address == Address; }));
}

std::unique_ptr<TModbusTransaction> TTransactionThread::PopTransaction() {
  std::lock_guard Lock(FQueueLock);
  if (FTransactionQueue.empty()) {
    return nullptr;
  }
  auto Transaction = std::move(FTransactionQueue.front());
  FTransactionQueue.pop_front();
  return Transaction;
}

void TTransactionThread::SignalEvent() {
  {
    std::lock_guard Lock(FEventMutex);
    FEventSignalled = true;
  }
  FEventCondition.notify_one();
}

void TTransactionThread::WaitEvent() {
  std::unique_lock Lock(FEventMutex);
  FEventCondition.wait(Lock, [this] { return FEventSignalled; });
  FEventSignalled = false;  // auto-reset
}

bool TTransactionThread::WaitEventFor(std::chrono::milliseconds Timeout) {
  std::unique_lock Lock(FEventMutex);
  if (!FEventCondition.wait_for(Lock, Timeout, [this] { return FEventSignalled; })) {
    return false;
  }
  FEventSignalled = false;
  return true;
}

void TTransactionThread::FailAsLost(std::unique_ptr<TModbusTransaction> Transaction) {
  if (Transaction->Info.Address == 0 && !Transaction->Custom) {
    return;  // a broadcast has no outcome to deliver
  }
  Transaction->Info.Reply = TServerReply::srPortLost;
  Transaction->ReplyBuffer().SetSize(0);
  FConnection.PostTransactionDone(std::move(Transaction));
}

void TTransactionThread::LostLoop() {
  DeliverHeldBack();
  while (auto Transaction = PopTransaction()) {
    FailAsLost(std::move(Transaction));
  }
  // After the outcomes, so that they reach their clients while the connection is still open.
  FConnection.PostPortLost(FLine.LostReason());
  while (!Terminated()) {
    WaitEvent();
    while (auto Transaction = PopTransaction()) {
      FailAsLost(std::move(Transaction));
    }
  }
}

void TTransactionThread::Execute() {
  try {
    switch (FConnection.ConnectionMode()) {
      case TConnectionMode::cmClient:
        ClientExecute();
        break;
      case TConnectionMode::cmServer:
        ServerExecute();
        break;
      case TConnectionMode::cmMonitor:
        MonitorExecute();
        break;
      default:
        RaiseInternalError();
    }
  } catch (...) {
    HandleException();
  }
}

void TTransactionThread::HandleException() {
  FException = std::current_exception();
  try {
    std::rethrow_exception(FException);
  } catch (const EAbort&) {
  } catch (...) {
    Synchronize([this] { ShowThreadException(); });
  }
  FException = nullptr;
}

void TTransactionThread::ShowThreadException() { ReportException(FException); }

void TTransactionThread::BeginLoop() {
  FLine.Purge();
  // Also consumes a break left over from an earlier close.
  (void)FLine.WaitForData(FConnection.RealSilentInterval());
}

void TTransactionThread::ClientExecute() {
  BeginLoop();
  const bool WatchLine = FLine.CanReportLoss();
  while (!Terminated()) {
    if (!WatchLine) {
      WaitEvent();
    } else if (!WaitEventFor(CLineCheck)) {
      // Idle: only a wait on the port itself tells that it went away.
      if (FLine.CheckLost()) {
        LostLoop();
        return;
      }
      continue;
    }
    while (!Terminated()) {
      auto Transaction = PopTransaction();
      if (!Transaction) {
        break;
      }
      try {
        ProcessClientTransaction(std::move(Transaction));
      } catch (...) {
        HandleException();
      }
      if (FLine.Lost()) {
        LostLoop();
        return;
      }
    }
    if (!Terminated()) {
      DeliverHeldBack();
    }
  }
}

void TTransactionThread::DeliverHeldBack() {
  for (auto& Transaction : FHeldBack) {
    FConnection.PostTransactionDone(std::move(Transaction));
  }
  FHeldBack.clear();
}

void TTransactionThread::PostReceived(const Byte* Data, int Count) {
  // A received frame is told after the outcomes that came before it.
  if (Count > 0 && FConnection.FHasFrameReceiveHandler.load()) {
    DeliverHeldBack();
  }
  FConnection.PostFrame(Data, Count, false);
}

void TTransactionThread::DeliverHeldBackIfDue() {
  if (!FHeldBack.empty() &&
      (FHeldBack.size() >= CBurst || std::chrono::steady_clock::now() - FHeldSince >= CLongestHeld)) {
    DeliverHeldBack();
  }
}

int TTransactionThread::ReceiveReply(int QueryCount, const TFrameSizer& Sizer, bool& Intact) {
  Byte* Input = FInputBuffer.data();
  Cardinal Timeout = FConnection.ReceiveTimeout();
  // Held-back outcomes wait for a reply only while it comes at once.
  if (!FHeldBack.empty() && !FLine.WaitForData(CLongestHeldMs)) {
    DeliverHeldBack();
    if (Timeout != INFINITE_TIMEOUT && Timeout > CLongestHeldMs) Timeout -= CLongestHeldMs;
  }
  int Size = FLine.ReceiveFrame(Input, FInterimBufferSize, Timeout, &Sizer);
  int Offset = 0;
  if (FConnection.EchoQueryBeforeReply() && Size >= QueryCount &&
      std::memcmp(Input, FOutputBuffer.data(), static_cast<std::size_t>(QueryCount)) == 0) {
    if (Size == QueryCount) {
      TFrameSizer ReplyOnly = Sizer;  // the echo is behind us now
      ReplyOnly.Echo = nullptr;
      Size = FLine.ReceiveFrame(Input, FInterimBufferSize, FConnection.ReceiveTimeout(), &ReplyOnly);
    } else {
      Offset = QueryCount;
      Size -= QueryCount;
      std::memmove(Input, Input + QueryCount, static_cast<std::size_t>(Size));
    }
  }
  Intact = FLine.FrameIntact(Offset, Size);
  return Size;
}

void TTransactionThread::ProcessClientTransaction(std::unique_ptr<TModbusTransaction> Transaction) {
  TTransactionInfo& Info = Transaction->Info;
  const bool Broadcast = Info.Address == 0 && !Transaction->Custom;
  Info.Retries = 0;
  const int Count = FConnection.EncodeFrame(Transaction->QueryBuffer(), FOutputBuffer.data(), FInterimBufferSize);
  TFrameSizer Sizer;
  if (!Transaction->Custom && Count >= 2) {
    Sizer.Kind = TFrameSizer::TKind::Reply;
    Sizer.QueryCommand = Transaction->QueryBuffer().StartPtr()[1];
    if (FConnection.EchoQueryBeforeReply()) {
      Sizer.Echo = FOutputBuffer.data();
      Sizer.EchoCount = Count;
    }
  }
  // Frame messages must not overtake the held-back delivery.
  if (FConnection.FHasFrameSendHandler.load()) {
    DeliverHeldBack();
  }
  do {
    Info.Reply = TServerReply::srNone;
    ++Info.Retries;
    if (FGuardPending) {
      DropLateReplies();
    }
    FConnection.PostFrame(FOutputBuffer.data(), Count, true);
    FLine.Purge();
    const bool Written = FLine.WriteFrame(FOutputBuffer.data(), Count, FConnection.SendTimeout());
    // Nothing held back waits through a pause.
    if (Broadcast || !Written || FConnection.RefetchDelay() > 0) {
      DeliverHeldBack();
    } else {
      DeliverHeldBackIfDue();
    }
    if (Written) {
      if (Broadcast) {
        FLine.Pause(FConnection.TurnaroundDelay());
        Info.Reply = TServerReply::srNormalReply;
      } else {
        do {
          bool Intact = false;
          int Size = ReceiveReply(Count, Sizer, Intact);
          if (!Transaction->Custom && !Intact) {
            Size = SkipStrayBytes(Size, *Transaction, Intact);
          }
          PostReceived(FInputBuffer.data(), Size);
          FConnection.ClassifyReply(FInputBuffer.data(), Size, *Transaction, Intact);
        } while (Info.Reply == TServerReply::srUnexpectedReply && !Terminated() && !FLine.Lost());
        // Only a wait that ended unanswered leaves a reply that may still come.
        if (Info.Reply == TServerReply::srNone && FConnection.ReceiveTimeout() > 0) {
          FGuardPending = true;
          FTimedOutAt = std::chrono::steady_clock::now();
        }
      }
    }
    if (FLine.Lost()) {
      Info.Reply = TServerReply::srPortLost;
      break;
    }
    FLine.Pause(FConnection.RefetchDelay());
  } while (!IsFinalReply(Info.Reply) && FConnection.MaxRetries() > Info.Retries && !Terminated());
  if (Terminated()) {
    return;  // a closing connection drops outcomes at delivery anyway
  }
  if (!Broadcast) {
    if (FConnection.FrameEndByLength() && !FConnection.FHasFrameSendHandler.load()) {
      if (FHeldBack.empty()) FHeldSince = std::chrono::steady_clock::now();
      FHeldBack.push_back(std::move(Transaction));  // posted once the next query is on the line
    } else {
      DeliverHeldBack();
      FConnection.PostTransactionDone(std::move(Transaction));
    }
  }
}

void TTransactionThread::DropLateReplies() {
  using Clock = std::chrono::steady_clock;
  FGuardPending = false;
  const Cardinal Guard = FConnection.LateReplyGuard();
  if (Guard == 0) {
    return;
  }
  const auto GuardTime = std::chrono::milliseconds(Guard);
  // Noise that never stops must not hold the line: the guard ends by then in any case.
  const auto Limit = Clock::now() + GuardTime + std::chrono::milliseconds(FConnection.ReceiveTimeout());
  auto QuietSince = FTimedOutAt;
  Byte* Input = FInputBuffer.data();
  int Dropped = 0;
  bool Any = false;
  for (;;) {
    const auto Now = Clock::now();
    const auto Quiet = Now - QuietSince;
    const Cardinal Wait =
        Quiet >= GuardTime
            ? 0
            : static_cast<Cardinal>(std::chrono::ceil<std::chrono::milliseconds>(GuardTime - Quiet).count());
    if (!FLine.WaitForData(Wait)) {
      break;
    }
    const int Read = FLine.ReadAvailable(Input + Dropped, FInterimBufferSize - Dropped);
    Any = Any || Read > 0;
    Dropped += Read;
    if (Dropped == FInterimBufferSize) {
      PostReceived(Input, Dropped);
      Dropped = 0;
    }
    QuietSince = Clock::now();
    if (QuietSince >= Limit || FLine.Lost()) {
      break;
    }
  }
  PostReceived(Input, Dropped);
  if (Any) {
    FConnection.CountLateReply();
  }
}

int TTransactionThread::SkipStrayBytes(int Size, const TModbusTransaction& Transaction, bool& Intact) {
  Byte* Input = FInputBuffer.data();
  if (!FConnection.Codec().SizesByContent || Size <= FConnection.MinReplyFrameSize()) {
    return Size;
  }
  if (RtuCheckHolds(Input, Size)) {
    Intact = true;
    return Size;
  }
  const Byte* Query = Transaction.QueryBuffer().StartPtr();
  const int Offset = FindReplyAfterStrayBytes(Input, Size, Query[0], Query[1], Transaction.Promiscuous);
  if (Offset < 0) {
    return Size;
  }
  PostReceived(Input, Offset);
  std::memmove(Input, Input + Offset, static_cast<std::size_t>(Size - Offset));
  Intact = true;
  return Size - Offset;
}

void TTransactionThread::ServerExecute() {
  auto Transaction = std::make_unique<TModbusTransaction>(FConnection.TransactionBufferCapacity());
  TFrameSizer Sizer;
  Sizer.Kind = TFrameSizer::TKind::Query;
  BeginLoop();
  while (!Terminated()) {
    try {
      const int Size = FLine.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize, INFINITE_TIMEOUT, &Sizer);
      if (FLine.Lost()) {
        LostLoop();
        return;
      }
      FConnection.PostFrame(FInputBuffer.data(), Size, false);
      if (!FConnection.DecodeReceived(FInputBuffer.data(), Transaction->QueryBuffer(), Size,
                                      FLine.FrameIntact(0, Size))) {
        Synchronize([this] { FConnection.DoInvalidFrameDiscard(); });
        continue;
      }
      Transaction->Info.Address = FConnection.GetFrameAddress(Transaction->QueryBuffer());
      Transaction->ReplyBuffer().SetSize(0);
      FRemoteTransaction = Transaction.get();
      Synchronize([this] { FConnection.ProcessRemoteTransaction(*FRemoteTransaction); });
      FRemoteTransaction = nullptr;
      // A broadcast is never answered, and a query no local server holds leaves nothing to send.
      if (Transaction->Info.Address != 0 && Transaction->ReplyBuffer().Size() > 0) {
        const int Count = FConnection.EncodeFrame(Transaction->ReplyBuffer(), FOutputBuffer.data(), FInterimBufferSize);
        FConnection.PostFrame(FOutputBuffer.data(), Count, true);
        FLine.Purge();
        (void)FLine.WriteFrame(FOutputBuffer.data(), Count, FConnection.SendTimeout());
      }
    } catch (...) {
      FRemoteTransaction = nullptr;
      HandleException();
    }
  }
}

void TTransactionThread::MonitorExecute() {
  TModbusBuffer Frame(FConnection.TransactionBufferCapacity());
  TFrameSizer Sizer;
  Sizer.Kind = TFrameSizer::TKind::Sniffed;
  const bool Sized = FConnection.Codec().SizesByContent;
  BeginLoop();
  while (!Terminated()) {
    try {
      const int Size = FLine.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize, INFINITE_TIMEOUT, &Sizer);
      if (FLine.Lost()) {
        LostLoop();
        return;
      }
      if (Sized) {
        SplitMonitored(Size, Frame, Sizer);
      } else {
        ReportMonitored(0, Size, Frame, Sizer, false);
      }
      // No purge here: what follows on the line is the next frames.
    } catch (...) {
      HandleException();
    }
  }
}

void TTransactionThread::SplitMonitored(int Size, TModbusBuffer& Frame, TFrameSizer& Sizer) {
  const Byte* Input = FInputBuffer.data();
  if (Size == 0 || (Size >= FConnection.MinRawFrameSize() && RtuCheckHolds(Input, Size))) {
    ReportMonitored(0, Size, Frame, Sizer, Size > 0);  // one frame whatever its function code, or nothing
    return;
  }
  // Frames merged, cut or behind noise: each frame found is reported, and each run of bytes
  // that belongs to none as one invalid frame.
  const bool MoreToCome = FLine.MayContinue();
  int Cursor = 0;
  while (Cursor < Size) {
    int From = Cursor;
    TSniffedFrame Found;
    const TSniffResult Result = FindSniffedFrame(Input, Size, From, Sizer.QueryCommand, MoreToCome, Found);
    const int End = Result == TSniffResult::None ? Size : Found.Start;
    // Bytes of no frame before a start still arriving wait with it once a frame was reported:
    // should the start prove no frame, they and it are one invalid frame, as when they come on
    // their own. Before that they cannot, or a full buffer would never move on.
    const int Kept = Result == TSniffResult::Pending && Cursor > 0 ? Cursor : End;
    if (Kept > Cursor) {
      ReportMonitored(Cursor, Kept - Cursor, Frame, Sizer, false);
    }
    if (Result == TSniffResult::Found) {
      ReportMonitored(Found.Start, Found.Length, Frame, Sizer, true);
      Cursor = Found.Start + Found.Length;
    } else {
      // The start of a frame still arriving. Never all of a full buffer: every frame fits in
      // one, so its start would be sized by now.
      if (Result == TSniffResult::Pending) {
        FLine.Unread(Input + Kept, Size - Kept, FLine.FirstByteTime() + Kept * FLine.CharacterTime());
      }
      break;
    }
  }
}

void TTransactionThread::ReportMonitored(int Offset, int Size, TModbusBuffer& Frame, TFrameSizer& Sizer, bool Intact) {
  const Byte* Input = FInputBuffer.data() + Offset;
  FConnection.PostFrame(Input, Size, false);
  if (!FConnection.DecodeReceived(Input, Frame, Size, Intact)) {
    Synchronize([this] { FConnection.DoInvalidFrameDiscard(); });
    return;
  }
  auto Args = std::make_unique<TInspectCapturedFrameEventArgs>();
  const Byte* Data = Frame.StartPtr();
  Args->ServerAddress = Data[0];
  Args->CommandCode = Data[1];
  const int DataSize = Frame.Size() - 2 - FConnection.ErrorCheckSize();
  if (DataSize > 0) {
    Args->CommandData.assign(Data + 2, Data + 2 + DataSize);
  }
  const auto FirstByte = FLine.FirstByteTime() + Offset * FLine.CharacterTime();
  Args->TimeStampUs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(FirstByte.time_since_epoch()).count());
  // A frame that answers the query before it is a reply; one sized as a query makes the next
  // frame likely its reply.
  const Byte Command = Data[1];
  if (!FConnection.Codec().SizesByContent ||
      (Sizer.QueryCommand != 0 && (Command & FunctionCodeMask) == Sizer.QueryCommand)) {
    Sizer.QueryCommand = 0;
  } else {
    Sizer.QueryCommand =
        (Command & ExceptionFlag) == 0 && ExpectedQueryLength(Data, Frame.Size()) == Frame.Size() ? Command : Byte{0};
  }
  FConnection.PostCapturedFrame(std::move(Args));
}

}  // namespace Vantrel
