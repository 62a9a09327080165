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

using TExceptionReportHandler = std::function<void(std::exception_ptr)>;

// An empty handler restores the default, which writes the message to standard error.
// Returns the handler that was installed before.
TExceptionReportHandler SetExceptionReportHandler(TExceptionReportHandler Handler);
// Shows Error through the current handler unless it is an EAbort. Never throws.
void ReportException(std::exception_ptr Error);

}  // namespace Vantrel
