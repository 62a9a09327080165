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
  FConnection.FDevice->SignalBreak();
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
  FConnection.PostPortLost();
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
  FConnection.PurgePort();
  // Also consumes a break left over from an earlier close.
  (void)FConnection.WaitForData(FConnection.RealSilentInterval());
}

void TTransactionThread::ClientExecute() {
  BeginLoop();
  const bool WatchLine = FConnection.FDevice->CanReportLoss();
  while (!Terminated()) {
    if (!WatchLine) {
      WaitEvent();
    } else if (!WaitEventFor(CLineCheck)) {
      // Idle: only a wait on the port itself tells that it went away.
      if (FConnection.FDevice->WaitForCharacter(0) == TWaitResult::Lost) {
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
      if (FConnection.LineLost()) {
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

void TTransactionThread::DeliverHeldBackIfDue() {
  if (!FHeldBack.empty() &&
      (FHeldBack.size() >= CBurst || std::chrono::steady_clock::now() - FHeldSince >= CLongestHeld)) {
    DeliverHeldBack();
  }
}

int TTransactionThread::ReceiveReply(int QueryCount, const TFrameSizer& Sizer) {
  Byte* Input = FInputBuffer.data();
  Cardinal Timeout = FConnection.ReceiveTimeout();
  // Held-back outcomes wait for a reply only while it comes at once.
  if (!FHeldBack.empty() && !FConnection.WaitForData(CLongestHeldMs)) {
    DeliverHeldBack();
    if (Timeout != INFINITE_TIMEOUT && Timeout > CLongestHeldMs) Timeout -= CLongestHeldMs;
  }
  int Size = FConnection.ReceiveFrame(Input, FInterimBufferSize, Timeout, &Sizer);
  if (FConnection.EchoQueryBeforeReply() && Size >= QueryCount &&
      std::memcmp(Input, FOutputBuffer.data(), static_cast<std::size_t>(QueryCount)) == 0) {
    if (Size == QueryCount) {
      TFrameSizer ReplyOnly = Sizer;  // the echo is behind us now
      ReplyOnly.Echo = nullptr;
      Size = FConnection.ReceiveFrame(Input, FInterimBufferSize, FConnection.ReceiveTimeout(), &ReplyOnly);
    } else {
      Size -= QueryCount;
      std::memmove(Input, Input + QueryCount, static_cast<std::size_t>(Size));
    }
  }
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
    FConnection.PurgePort();
    const bool Written = FConnection.WriteFrame(FOutputBuffer.data(), Count, FConnection.SendTimeout());
    // Nothing held back waits through a pause.
    if (Broadcast || !Written || FConnection.RefetchDelay() > 0) {
      DeliverHeldBack();
    } else {
      DeliverHeldBackIfDue();
    }
    if (Written) {
      if (Broadcast) {
        FConnection.PauseUnlessClosing(FConnection.TurnaroundDelay());
        Info.Reply = TServerReply::srNormalReply;
      } else {
        do {
          int Size = ReceiveReply(Count, Sizer);
          if (!Transaction->Custom) {
            Size = SkipStrayBytes(Size, *Transaction);
          }
          FConnection.PostFrame(FInputBuffer.data(), Size, false);
          FConnection.ClassifyReply(FInputBuffer.data(), Size, *Transaction);
        } while (Info.Reply == TServerReply::srUnexpectedReply && !Terminated() && !FConnection.LineLost());
        // Only a wait that ended unanswered leaves a reply that may still come.
        if (Info.Reply == TServerReply::srNone && FConnection.ReceiveTimeout() > 0) {
          FGuardPending = true;
          FTimedOutAt = std::chrono::steady_clock::now();
        }
      }
    }
    if (FConnection.LineLost()) {
      Info.Reply = TServerReply::srPortLost;
      break;
    }
    FConnection.PauseUnlessClosing(FConnection.RefetchDelay());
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
    if (!FConnection.WaitForData(Wait)) {
      break;
    }
    const int Read = FConnection.ReadAvailable(Input + Dropped, FInterimBufferSize - Dropped);
    Any = Any || Read > 0;
    Dropped += Read;
    if (Dropped == FInterimBufferSize) {
      FConnection.PostFrame(Input, Dropped, false);
      Dropped = 0;
    }
    QuietSince = Clock::now();
    if (QuietSince >= Limit || FConnection.LineLost()) {
      break;
    }
  }
  FConnection.PostFrame(Input, Dropped, false);
  if (Any) {
    FConnection.CountLateReply();
  }
}

int TTransactionThread::SkipStrayBytes(int Size, const TModbusTransaction& Transaction) {
  Byte* Input = FInputBuffer.data();
  if (!FConnection.Codec().SizesByContent || Size <= FConnection.MinReplyFrameSize() || RtuCheckHolds(Input, Size)) {
    return Size;
  }
  const Byte* Query = Transaction.QueryBuffer().StartPtr();
  const int Offset = FindReplyAfterStrayBytes(Input, Size, Query[0], Query[1], Transaction.Promiscuous);
  if (Offset < 0) {
    return Size;
  }
  FConnection.PostFrame(Input, Offset, false);
  std::memmove(Input, Input + Offset, static_cast<std::size_t>(Size - Offset));
  return Size - Offset;
}

void TTransactionThread::ServerExecute() {
  auto Transaction = std::make_unique<TModbusTransaction>(FConnection.TransactionBufferCapacity());
  TFrameSizer Sizer;
  Sizer.Kind = TFrameSizer::TKind::Query;
  BeginLoop();
  while (!Terminated()) {
    try {
      const int Size = FConnection.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize, INFINITE_TIMEOUT, &Sizer);
      if (FConnection.LineLost()) {
        LostLoop();
        return;
      }
      FConnection.PostFrame(FInputBuffer.data(), Size, false);
      if (!FConnection.DecodeFrame(FInputBuffer.data(), Transaction->QueryBuffer(), Size)) {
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
        FConnection.PurgePort();
        (void)FConnection.WriteFrame(FOutputBuffer.data(), Count, FConnection.SendTimeout());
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
      const int Size = FConnection.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize, INFINITE_TIMEOUT, &Sizer);
      if (FConnection.LineLost()) {
        LostLoop();
        return;
      }
      if (Sized) {
        SplitMonitored(Size, Frame, Sizer);
      } else {
        ReportMonitored(0, Size, Frame, Sizer);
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
    ReportMonitored(0, Size, Frame, Sizer);  // one frame whatever its function code, or nothing
    return;
  }
  // Frames merged, cut or behind noise: each frame found is reported, and each run of bytes
  // that belongs to none as one invalid frame.
  const bool MoreToCome = FConnection.FReceiveMayContinue;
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
      ReportMonitored(Cursor, Kept - Cursor, Frame, Sizer);
    }
    if (Result == TSniffResult::Found) {
      ReportMonitored(Found.Start, Found.Length, Frame, Sizer);
      Cursor = Found.Start + Found.Length;
    } else {
      // The start of a frame still arriving. Never all of a full buffer: every frame fits in
      // one, so its start would be sized by now.
      if (Result == TSniffResult::Pending) {
        FConnection.Unread(Input + Kept, Size - Kept,
                           FConnection.FReceiveFirstByte + Kept * FConnection.FReceiveCharacterTime);
      }
      break;
    }
  }
}

void TTransactionThread::ReportMonitored(int Offset, int Size, TModbusBuffer& Frame, TFrameSizer& Sizer) {
  const Byte* Input = FInputBuffer.data() + Offset;
  FConnection.PostFrame(Input, Size, false);
  if (!FConnection.DecodeFrame(Input, Frame, Size)) {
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
  const auto FirstByte = FConnection.FReceiveFirstByte + Offset * FConnection.FReceiveCharacterTime;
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
