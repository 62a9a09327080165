// The worker thread of an open connection: the client, server and monitor loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "Framework/Thread.h"
#include "ModbusTransaction.h"
#include "internal/LineIO.h"

namespace Vantrel {

class TModbusClient;
class TModbusConnection;

// The thread owns the line it works on and is that line's host: it reads the connection's
// settings and fires its worker-thread events for it.
class TTransactionThread : public TThread, private TLineHost {
 public:
  // Start() runs the loop of the connection's mode.
  explicit TTransactionThread(TModbusConnection& AConnection);
  // Stops the loop and frees the queue (the transaction in progress too, without notice).
  ~TTransactionThread() override;

  // Any wait of the loop ends now, and no further attempt is made.
  void Stop();

  void Enqueue(std::unique_ptr<TModbusTransaction> Transaction);
  void DiscardPendingTransactions(TModbusClient* Client);
  // Queued transactions to Address; all of them when Address is negative.
  int CountPendingTransactions(int Address) const;

  TLineIO& Line() { return FLine; }

 protected:
  void Execute() override;
  // Relays the exception being handled to the main thread's report.
  virtual void HandleException();

 private:
  void ClientExecute();
  void ServerExecute();
  void MonitorExecute();
  // Reports the Size bytes at Offset of the input as one frame, captured or discarded;
  // Intact: its error check was seen to hold.
  void ReportMonitored(int Offset, int Size, TModbusBuffer& Frame, TFrameSizer& Sizer, bool Intact);
  // Reports the frames an RTU receive of Size bytes holds, and the bytes between them.
  void SplitMonitored(int Size, TModbusBuffer& Frame, TFrameSizer& Sizer);
  void BeginLoop();
  void ProcessClientTransaction(std::unique_ptr<TModbusTransaction> Transaction);
  // Posts the finished transactions held back while the next queries went out.
  void DeliverHeldBack();
  // The same once the burst is full or its oldest has waited long enough.
  void DeliverHeldBackIfDue();
  // Posts bytes the client loop received as a raw frame, after the held-back outcomes.
  void PostReceived(const Byte* Data, int Count);
  // Intact: the reply's error check was seen to hold while it was received.
  int ReceiveReply(int QueryCount, const TFrameSizer& Sizer, bool& Intact);
  std::unique_ptr<TModbusTransaction> PopTransaction();
  void SignalEvent();
  void WaitEvent();
  // The same, at most Timeout; false when it passed with no signal.
  bool WaitEventFor(std::chrono::milliseconds Timeout);
  // The port is gone: what is queued fails as lost, the main thread is told, and requests
  // queued later fail at once until the connection closes.
  void LostLoop();
  void FailAsLost(std::unique_ptr<TModbusTransaction> Transaction);
  // Before the write that follows a timed-out attempt: waits for the guard's quiet time and
  // drops what came (a late reply), so that it cannot pass for the next reply.
  void DropLateReplies();
  // A reply behind stray bytes (a transceiver switching on): the frame found at an offset,
  // whose error check holds and whose address and function answer the query, moved to the
  // front; the stray bytes are reported as a raw frame of their own. Returns the new size;
  // Intact is set when the error check of what it returns was seen to hold.
  int SkipStrayBytes(int Size, const TModbusTransaction& Transaction, bool& Intact);
  void ShowThreadException();

  // TLineHost
  TLineTiming LineTiming() const override;
  bool FrameEndByLength() const override;
  bool KeepInterFrameDelay() const override;
  Cardinal RTSHoldDelay() const override;
  void BeforeFrameSend() override;
  void AfterFrameSend() override;
  void PreprocessIncomingFrame(Byte* Buffer, int Capacity, int& DataSize) override;

  TModbusConnection& FConnection;
  TLineIO FLine;
  std::mutex FEventMutex;
  std::condition_variable FEventCondition;
  bool FEventSignalled = false;
  std::exception_ptr FException;
  int FInterimBufferSize;
  std::vector<Byte> FInputBuffer;
  std::vector<Byte> FOutputBuffer;
  TModbusTransaction* FRemoteTransaction = nullptr;
  // On the fast path the main thread's delivery work overlaps the next query's round trip, and
  // outcomes that finish close together reach it as one burst: one wake-up for all.
  std::vector<std::unique_ptr<TModbusTransaction>> FHeldBack;
  std::chrono::steady_clock::time_point FHeldSince;  // when the oldest held back finished
  // Set by a timed-out attempt: the next write waits for the late-reply guard first.
  bool FGuardPending = false;
  std::chrono::steady_clock::time_point FTimedOutAt;
  mutable std::mutex FQueueLock;
  std::deque<std::unique_ptr<TModbusTransaction>> FTransactionQueue;
};

}  // namespace Vantrel
