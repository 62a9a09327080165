// The suite's one exception class and the routines that raise it.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace Vantrel {

class EVantrelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replaces each "%d" of Format with the next argument, in order.
std::string FormatMessage(const char* Format, std::initializer_list<long long> Args);

[[noreturn]] void RaiseVantrelError(const char* Message);
[[noreturn]] void RaiseVantrelErrorFmt(const char* Format, std::initializer_list<long long> Args);
[[noreturn]] void RaiseInternalError();

}  // namespace Vantrel
