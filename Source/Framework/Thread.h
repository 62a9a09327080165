// The worker-thread helper: a std::thread with a termination request, a priority and a wait
// that keeps serving the worker's synchronous calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Vantrel {

enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
 public:
  TThread();
  // Requests termination and waits for the end if the thread is still running.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }

  // Main thread: waits for Execute to end while running the synchronous calls made meanwhile.
  // Elsewhere it only joins.
  void WaitFor();

  // Main thread: true while one of this thread's synchronous calls is running further down the
  // stack. Waiting for the thread to end would never return then: Abandon it instead.
  bool InOwnSynchronizeCall() const;
  // Main thread: asks the thread to end and lets it free itself once it has. It must be blocked in
  // a synchronous call (InOwnSynchronizeCall()); when that returns, Synchronize raises EAbort, so
  // the thread touches nothing of its former owner again.
  static void Abandon(std::unique_ptr<TThread> Thread);
  bool Abandoned() const { return FAbandoned.load(); }
  // Abandoned threads that have not ended yet.
  static int AbandonedRunning();

  TThreadPriority Priority() const { return FPriority.load(); }
  // Applied as far as the system allows; a refused change is not an error.
  void SetPriority(TThreadPriority Value);

 protected:
  virtual void Execute() = 0;
  // Runs Call on the main thread; raises EAbort instead of returning once the thread was abandoned.
  void Synchronize(const std::function<void()>& Call);

 private:
  void Run();
  void ApplyPriority();
  // Per system (Thread.posix.cpp, Thread.win32.cpp): the calling thread's id, never 0, and a
  // priority change of a running thread, where a refusal is no error.
  static int NativeThreadId();
  static void ApplyNativePriority(int NativeId, TThreadPriority Priority);

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FAbandoned{false};
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::atomic<int> FNativeTid{0};  // 0 while the thread is not running
  std::mutex FPriorityLock;        // orders concurrent applies, so the latest value wins
};

}  // namespace Vantrel
