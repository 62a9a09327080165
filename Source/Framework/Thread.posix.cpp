#include "Framework/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

namespace Vantrel {

namespace {

int NiceValue(TThreadPriority Priority) {
  switch (Priority) {
    case TThreadPriority::tpIdle:
      return 19;
    case TThreadPriority::tpLowest:
      return 10;
    case TThreadPriority::tpLower:
      return 5;
    case TThreadPriority::tpNormal:
      return 0;
    case TThreadPriority::tpHigher:
      return -5;
    case TThreadPriority::tpHighest:
      return -10;
    case TThreadPriority::tpTimeCritical:
      return -15;
  }
  return 0;
}

}  // namespace

int TThread::NativeThreadId() { return static_cast<int>(gettid()); }

void TThread::ApplyNativePriority(int NativeId, TThreadPriority Priority) {
  // Raising priority needs a privilege the process may lack; running on as before is fine.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(NativeId), NiceValue(Priority));
}

}  // namespace Vantrel
