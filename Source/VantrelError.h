// The suite's one exception class and the routines that raise it.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Vantrel {

class EVantrelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An EVantrelError whose cause is a refusal of the operating system, kept as its error code.
class EVantrelSystemError : public EVantrelError {
 public:
  EVantrelSystemError(const std::string& Message, std::error_code Code) : EVantrelError(Message), FCode(Code) {}
  const std::error_code& code() const noexcept { return FCode; }

 private:
  std::error_code FCode;
};

// Replaces each "%d" of Format with the next argument, in order.
std::string FormatMessage(const char* Format, std::initializer_list<long long> Args);

[[noreturn]] void RaiseVantrelError(const char* Message);
[[noreturn]] void RaiseVantrelErrorFmt(const char* Format, std::initializer_list<long long> Args);
[[noreturn]] void RaiseInternalError();

}  // namespace Vantrel
