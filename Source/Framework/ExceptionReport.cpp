#include "Framework/ExceptionReport.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace Vantrel {

namespace {

std::mutex GHandlerLock;
// Shared so that a report in progress keeps its handler alive while another thread swaps it.
std::shared_ptr<const TExceptionReportHandler> GHandler;

void WriteToStandardError(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
  } catch (...) {
    std::fputs("Unknown exception\n", stderr);
  }
}

}  // namespace

TExceptionReportHandler SetExceptionReportHandler(TExceptionReportHandler Handler) {
  std::shared_ptr<const TExceptionReportHandler> New;
  if (Handler) New = std::make_shared<const TExceptionReportHandler>(std::move(Handler));
  {
    std::lock_guard Guard(GHandlerLock);
    GHandler.swap(New);
  }
  return New ? *New : TExceptionReportHandler();
}

void ReportException(std::exception_ptr Error) {
  if (!Error) return;
  try {
    try {
      std::rethrow_exception(Error);
    } catch (const EAbort&) {
      return;
    } catch (...) {
    }
    std::shared_ptr<const TExceptionReportHandler> Handler;
    {
      std::lock_guard Guard(GHandlerLock);
      Handler = GHandler;
    }
    if (Handler)
      (*Handler)(Error);
    else
      WriteToStandardError(Error);
  } catch (...) {
    // The report is the last resort: a failing handler has nowhere else to go.
  }
}

}  // namespace Vantrel
