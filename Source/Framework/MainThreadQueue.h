// The process-wide main-thread queue: per-object mailboxes for posted messages, synchronous
// calls from workers, and a wake-up hook for a host event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace Vantrel {

using TPostedMessage = std::function<void()>;

// A destination for posted messages, owned by one object on the main thread. Destroying it
// drops (and frees) the messages still queued for it.
class TMailbox {
 public:
  TMailbox();
  ~TMailbox();
  TMailbox(const TMailbox&) = delete;
  TMailbox& operator=(const TMailbox&) = delete;
  std::uint64_t Id() const { return FId; }

 private:
  std::uint64_t FId;
};

namespace MainThread {

// The thread that first touched the queue (program start-up does) is the main thread.
bool IsMainThread();

// From any thread: queues Message for Mailbox; it runs on the main thread in posting order.
void Post(const TMailbox& Mailbox, TPostedMessage Message);

// From a worker: blocks until the main thread has run Call and rethrows what it raised.
// On the main thread it runs Call at once.
void Synchronize(const std::function<void()>& Call);

// Main thread: true while a synchronous call made by Caller is running (perhaps further down
// this thread's stack). Waiting for Caller to end would then never return.
bool IsRunningSynchronizeCallOf(std::thread::id Caller);

// Main thread only (elsewhere it throws std::logic_error): runs the messages and synchronous
// calls pending now, in order. Returns how many ran.
int ProcessMessages();

// Main thread only: waits up to Timeout for something to be pending. True when it is.
bool WaitForWork(std::chrono::milliseconds Timeout);

// Main thread only (elsewhere it throws std::logic_error), for a program without an event loop
// of its own: runs the pending messages, then waits for more, until Done() holds or Deadline
// has passed. Done is checked after each round and at least every 20 ms, so that a flag set
// by a signal handler or another thread is seen soon. True when Done held.
bool PumpUntil(const std::function<bool()>& Done, std::chrono::steady_clock::time_point Deadline);
bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout);

// Main thread only (elsewhere it throws std::logic_error): runs only pending synchronous
// calls (used while waiting for a worker). Posted messages stay queued, in order.
int ProcessSynchronizeCalls();

// Main thread only: waits up to Timeout until a synchronous call is pending or Until() holds.
// Until is checked under the queue lock; whoever makes it true calls WakeMainThread() after.
// True when a synchronous call is pending.
bool WaitForSynchronizeCall(std::chrono::milliseconds Timeout, const std::function<bool()>& Until);

// From any thread: makes the waiting main thread check its wait condition again.
void WakeMainThread();

// Called whenever work is queued, on the thread that queued it (a worker, or the main thread),
// with no lock of the queue held: it must only tell the host's event loop to call
// ProcessMessages soon, and must not block.
void SetWakeUpHook(std::function<void()> Hook);

}  // namespace MainThread
}  // namespace Vantrel
