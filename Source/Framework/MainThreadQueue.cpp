#include "Framework/MainThreadQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Framework/ExceptionReport.h"

namespace Vantrel {

namespace {

// A worker's call waiting on its own stack until the main thread has run it.
struct TSyncCall {
  const std::function<void()>* Call;
  std::exception_ptr Error;
  bool Done = false;
  std::thread::id Caller;
};

struct TEntry {
  std::uint64_t Seq = 0;
  std::uint64_t Mailbox = 0;
  TPostedMessage Message;
  TSyncCall* Sync = nullptr;
};

// A list, so that nodes move between the queue, a spare pool and local lists by splicing:
// no allocation per message once the pool is warm, and dropped messages leave the lock.
using TEntryList = std::list<TEntry>;

constexpr std::size_t CMaxSpareEntries = 256;

using THook = std::function<void()>;

struct TQueue {
  const std::thread::id MainThreadId = std::this_thread::get_id();
  std::atomic<std::uint64_t> NextMailboxId{1};  // 0 marks a synchronous call

  std::mutex Lock;
  std::condition_variable WorkArrived;
  std::condition_variable CallDone;
  TEntryList Entries;
  TEntryList Spare;
  std::uint64_t NextSeq = 1;
  std::size_t PendingSyncCalls = 0;
  std::shared_ptr<const THook> WakeUpHook;
  // Main thread only: the callers of the synchronous calls running now, innermost last.
  std::vector<std::thread::id> RunningCallers;

  // Lock held. Returns Done's node to the pool, or to Excess for freeing outside the lock.
  void Recycle(TEntryList& Done, TEntryList& Excess) {
    TEntryList& To = Spare.size() < CMaxSpareEntries ? Spare : Excess;
    To.splice(To.end(), Done);
  }
};

TQueue& Queue() {
  // Never destroyed: workers and static mailboxes may still use it during static teardown.
  static TQueue* const Instance = new TQueue;
  return *Instance;
}

void CallHook(const std::shared_ptr<const THook>& Hook) {
  if (!Hook || !*Hook) return;
  try {
    (*Hook)();
  } catch (...) {
    // The entry is queued already; a synchronous caller must still wait for it.
    ReportException(std::current_exception());
  }
}

void Enqueue(std::uint64_t Mailbox, TPostedMessage* Message, TSyncCall* Sync) {
  TQueue& Q = Queue();
  std::shared_ptr<const THook> Hook;
  {
    std::lock_guard Guard(Q.Lock);
    if (Q.Spare.empty())
      Q.Entries.emplace_back();
    else
      Q.Entries.splice(Q.Entries.end(), Q.Spare, Q.Spare.begin());
    TEntry& Entry = Q.Entries.back();
    Entry.Seq = Q.NextSeq++;
    Entry.Mailbox = Mailbox;
    Entry.Sync = Sync;
    if (Message != nullptr) Entry.Message.swap(*Message);
    if (Sync != nullptr) ++Q.PendingSyncCalls;
    Hook = Q.WakeUpHook;
  }
  Q.WorkArrived.notify_all();
  CallHook(Hook);
}

// Outside the lock.
void RunEntry(TQueue& Q, TEntry& Entry) {
  if (Entry.Sync != nullptr) {
    TSyncCall* Sync = Entry.Sync;
    Entry.Sync = nullptr;
    Q.RunningCallers.push_back(Sync->Caller);
    try {
      (*Sync->Call)();
    } catch (...) {
      Sync->Error = std::current_exception();
    }
    Q.RunningCallers.pop_back();
    {
      std::lock_guard Guard(Q.Lock);
      Sync->Done = true;  // the worker may free Sync from here on
    }
    Q.CallDone.notify_all();
    return;
  }
  TPostedMessage Message;
  Message.swap(Entry.Message);
  try {
    if (Message) Message();
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void RequireMainThread(const char* What) {
  if (!MainThread::IsMainThread()) throw std::logic_error(std::string(What) + " called off the main thread");
}

// Runs the entries queued before the call that match; later ones wait for the next round.
template <typename TMatch>
int ProcessPending(TMatch Match) {
  TQueue& Q = Queue();
  std::uint64_t Limit;
  {
    std::lock_guard Guard(Q.Lock);
    Limit = Q.NextSeq;
  }
  int Count = 0;
  TEntryList Current;
  for (;;) {
    TEntryList Excess;
    {
      std::lock_guard Guard(Q.Lock);
      Q.Recycle(Current, Excess);
      auto Found = Q.Entries.begin();
      while (Found != Q.Entries.end() && Found->Seq < Limit && !Match(*Found)) ++Found;
      if (Found == Q.Entries.end() || Found->Seq >= Limit) break;
      if (Found->Sync != nullptr) --Q.PendingSyncCalls;
      Current.splice(Current.end(), Q.Entries, Found);
    }
    RunEntry(Q, Current.front());
    ++Count;
  }
  return Count;
}

}  // namespace

TMailbox::TMailbox() : FId(Queue().NextMailboxId.fetch_add(1)) {}

TMailbox::~TMailbox() {
  TQueue& Q = Queue();
  TEntryList Dropped;
  {
    std::lock_guard Guard(Q.Lock);
    for (auto It = Q.Entries.begin(); It != Q.Entries.end();) {
      auto Next = std::next(It);
      if (It->Sync == nullptr && It->Mailbox == FId) Dropped.splice(Dropped.end(), Q.Entries, It);
      It = Next;
    }
  }
  // Dropped is freed here, outside the lock: the messages may own objects that do work.
}

namespace MainThread {

bool IsMainThread() { return std::this_thread::get_id() == Queue().MainThreadId; }

void Post(const TMailbox& Mailbox, TPostedMessage Message) { Enqueue(Mailbox.Id(), &Message, nullptr); }

void Synchronize(const std::function<void()>& Call) {
  if (IsMainThread()) {
    Call();
    return;
  }
  TSyncCall Sync{&Call, nullptr, false, std::this_thread::get_id()};
  Enqueue(0, nullptr, &Sync);
  TQueue& Q = Queue();
  {
    std::unique_lock Guard(Q.Lock);
    Q.CallDone.wait(Guard, [&Sync] { return Sync.Done; });
  }
  if (Sync.Error) std::rethrow_exception(Sync.Error);
}

bool IsRunningSynchronizeCallOf(std::thread::id Caller) {
  if (!IsMainThread()) return false;
  const auto& Callers = Queue().RunningCallers;
  return std::find(Callers.begin(), Callers.end(), Caller) != Callers.end();
}

int ProcessMessages() {
  RequireMainThread("ProcessMessages");
  return ProcessPending([](const TEntry&) { return true; });
}

int ProcessSynchronizeCalls() {
  RequireMainThread("ProcessSynchronizeCalls");
  {
    TQueue& Q = Queue();
    std::lock_guard Guard(Q.Lock);
    if (Q.PendingSyncCalls == 0) return 0;
  }
  return ProcessPending([](const TEntry& Entry) { return Entry.Sync != nullptr; });
}

bool WaitForWork(std::chrono::milliseconds Timeout) {
  TQueue& Q = Queue();
  std::unique_lock Guard(Q.Lock);
  return Q.WorkArrived.wait_for(Guard, Timeout, [&Q] { return !Q.Entries.empty(); });
}

bool PumpUntil(const std::function<bool()>& Done, std::chrono::steady_clock::time_point Deadline) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds Slice(20);
  for (;;) {
    ProcessMessages();
    if (Done()) {
      return true;
    }
    const auto Now = Clock::now();
    if (Now >= Deadline) {
      return false;
    }
    // Rounded up: a wait that ends before the deadline would only spin.
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now);
    WaitForWork(std::min(Left, Slice));
  }
}

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  return PumpUntil(Done, std::chrono::steady_clock::now() + Timeout);
}

bool WaitForSynchronizeCall(std::chrono::milliseconds Timeout, const std::function<bool()>& Until) {
  TQueue& Q = Queue();
  std::unique_lock Guard(Q.Lock);
  Q.WorkArrived.wait_for(Guard, Timeout, [&] { return Q.PendingSyncCalls > 0 || (Until && Until()); });
  return Q.PendingSyncCalls > 0;
}

void WakeMainThread() {
  TQueue& Q = Queue();
  // Taking the lock orders the waker's state change before the waiter's next check.
  { std::lock_guard Guard(Q.Lock); }
  Q.WorkArrived.notify_all();
}

void SetWakeUpHook(std::function<void()> Hook) {
  std::shared_ptr<const THook> New;
  if (Hook) New = std::make_shared<const THook>(std::move(Hook));
  TQueue& Q = Queue();
  {
    std::lock_guard Guard(Q.Lock);
    Q.WakeUpHook.swap(New);
  }
  // The previous hook is freed here, outside the lock.
}

}  // namespace MainThread
}  // namespace Vantrel
