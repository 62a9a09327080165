// The application's central exception report, replaceable by the host (the demo shows a box).
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>

namespace Vantrel {

// The silent-abort class: reported nowhere.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};

// Which thread calls it: the main thread for errors of posted messages, of component events
// and of a worker's loop (a worker relays those through a synchronous call, so the handler may
// close or free that worker's connection). Only an error that cannot reach the main thread (one
// escaping a worker's last line of defence, or a failing wake-up hook) is reported on the thread
// where it happened: a handler that shows a window must hand such a report over to its own
// main thread (MainThread::IsMainThread() tells).
using TExceptionReportHandler = std::function<void(std::exception_ptr)>;

// An empty handler restores the default, which writes the message to standard error.
// Returns the handler that was installed before.
TExceptionReportHandler SetExceptionReportHandler(TExceptionReportHandler Handler);
// Shows Error through the current handler unless it is an EAbort. Never throws.
void ReportException(std::exception_ptr Error);

}  // namespace Vantrel
