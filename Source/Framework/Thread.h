// The worker-thread helper: a std::thread with a termination request, a priority and a wait
// that keeps serving the worker's synchronous calls.
#pragma once

#include <atomic>
#include <functional>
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

  TThreadPriority Priority() const { return FPriority.load(); }
  // Applied as far as the system allows; a refused change is not an error.
  void SetPriority(TThreadPriority Value);

 protected:
  virtual void Execute() = 0;
  static void Synchronize(const std::function<void()>& Call);

 private:
  void Run();
  void ApplyPriority();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::atomic<int> FNativeTid{0};  // 0 while the thread is not running
  std::mutex FPriorityLock;        // orders concurrent applies, so the latest value wins
};

}  // namespace Vantrel
