#include "Framework/Thread.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "Framework/ExceptionReport.h"
#include "Framework/MainThreadQueue.h"

namespace Vantrel {

namespace {

std::atomic<int> GAbandonedRunning{0};

// Only bounds the wait: a finishing worker or a new synchronous call ends it early.
constexpr std::chrono::milliseconds CWaitSlice{50};

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  if (FThread.joinable()) {
    Terminate();
    WaitFor();
  }
}

void TThread::Start() {
  if (FThread.joinable()) throw std::logic_error("Thread already started");
  // The starting thread, not the worker, must become the main thread if nobody claimed it yet.
  (void)MainThread::IsMainThread();
  FFinished.store(false);
  FThread = std::thread(&TThread::Run, this);
}

void TThread::WaitFor() {
  if (!FThread.joinable()) return;
  if (MainThread::IsMainThread()) {
    auto HasFinished = [this] { return FFinished.load(); };
    while (!HasFinished()) {
      MainThread::ProcessSynchronizeCalls();
      MainThread::WaitForSynchronizeCall(CWaitSlice, HasFinished);
    }
  }
  FThread.join();
}

void TThread::SetPriority(TThreadPriority Value) {
  FPriority.store(Value);
  if (FNativeTid.load() != 0) ApplyPriority();
}

void TThread::Synchronize(const std::function<void()>& Call) {
  try {
    MainThread::Synchronize(Call);
  } catch (...) {
    if (Abandoned()) throw EAbort();
    throw;
  }
  if (Abandoned()) throw EAbort();
}

bool TThread::InOwnSynchronizeCall() const {
  return FThread.joinable() && MainThread::IsRunningSynchronizeCallOf(FThread.get_id());
}

void TThread::Abandon(std::unique_ptr<TThread> Thread) {
  if (!Thread) return;
  if (!Thread->InOwnSynchronizeCall())
    throw std::logic_error("Only a thread blocked in its synchronous call can be abandoned");
  GAbandonedRunning.fetch_add(1);
  Thread->Terminate();
  Thread->FThread.detach();
  // Still blocked in its call, so it cannot have read the flag yet: it frees itself when it ends.
  Thread.release()->FAbandoned.store(true);
}

int TThread::AbandonedRunning() { return GAbandonedRunning.load(); }

void TThread::Run() {
  {
    std::lock_guard Guard(FPriorityLock);
    FNativeTid.store(NativeThreadId());
  }
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    ReportException(std::current_exception());
  }
  {
    // The id may be reused by another thread once this one ends.
    std::lock_guard Guard(FPriorityLock);
    FNativeTid.store(0);
  }
  FFinished.store(true);
  MainThread::WakeMainThread();
  if (FAbandoned.load()) {
    delete this;
    GAbandonedRunning.fetch_sub(1);
  }
}

void TThread::ApplyPriority() {
  std::lock_guard Guard(FPriorityLock);
  const int Tid = FNativeTid.load();
  if (Tid == 0) return;
  ApplyNativePriority(Tid, FPriority.load());
}

}  // namespace Vantrel
