// Catches what the central exception report is given, from any thread, while it lives.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "Framework/ExceptionReport.h"

namespace VantrelTest {

// The installed handler captures this object's address, which is why copying is deleted.
class TReportCatcher {
 public:
  TReportCatcher() {
    FPrevious = Vantrel::SetExceptionReportHandler([this](std::exception_ptr Error) {
      std::string Text = "an exception of unknown type";
      try {
        // Rethrowing is how the text is reached through an exception_ptr; it is done before
        // locking, so the lock covers just the append.
        std::rethrow_exception(Error);
      } catch (const std::exception& E) {
        Text = E.what();
      } catch (...) {
      }
      std::lock_guard Lock(FLock);
      FMessages.push_back(std::move(Text));
    });
  }
  // Puts back the handler found at construction, so catchers whose lives overlap must end in
  // reverse order.
  ~TReportCatcher() { Vantrel::SetExceptionReportHandler(FPrevious); }
  TReportCatcher(const TReportCatcher&) = delete;
  TReportCatcher& operator=(const TReportCatcher&) = delete;

  std::vector<std::string> Messages() const {
    std::lock_guard Lock(FLock);
    return FMessages;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FMessages;
  Vantrel::TExceptionReportHandler FPrevious;
};

}  // namespace VantrelTest
