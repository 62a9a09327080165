/*
 * Supplies the Windows side of TThread's priorities. A starting worker records its own id through
 * NativeThreadId, and ApplyPriority later hands that id back, to be turned into a Win32 level and
 * set through a short-lived handle.
 */
#include "Framework/Thread.h"

#include <windows.h>

namespace Vantrel {

namespace {

int PriorityLevel(TThreadPriority Priority) {
  switch (Priority) {
    case TThreadPriority::tpIdle:
      return THREAD_PRIORITY_IDLE;
    case TThreadPriority::tpLowest:
      return THREAD_PRIORITY_LOWEST;
    case TThreadPriority::tpLower:
      return THREAD_PRIORITY_BELOW_NORMAL;
    case TThreadPriority::tpNormal:
      return THREAD_PRIORITY_NORMAL;
    case TThreadPriority::tpHigher:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case TThreadPriority::tpHighest:
      return THREAD_PRIORITY_HIGHEST;
    case TThreadPriority::tpTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
  }
  return THREAD_PRIORITY_NORMAL;
}

}  // namespace

int TThread::NativeThreadId() { return static_cast<int>(::GetCurrentThreadId()); }

void TThread::ApplyNativePriority(int NativeId, TThreadPriority Priority) {
  // SetThreadPriority needs no more than this access right. A failed open just returns, since a
  // refused change is not an error.
  const HANDLE Thread = ::OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(NativeId));
  if (Thread == nullptr) return;
  (void)::SetThreadPriority(Thread, PriorityLevel(Priority));
  ::CloseHandle(Thread);
}

}  // namespace Vantrel
