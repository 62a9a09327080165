/*
 * Builds the message texts and throws them as EVantrelError, the internal error by way of the
 * plain raise.
 */
#include "VantrelError.h"

#include "VantrelMessages.h"

namespace Vantrel {

std::string FormatMessage(const char* Format, std::initializer_list<long long> Args) {
  std::string Result;
  auto Next = Args.begin();
  for (const char* P = Format; *P != '\0'; ++P) {
    // Once the arguments run out, a further "%d" is copied literally; surplus arguments are
    // ignored.
    if (P[0] == '%' && P[1] == 'd' && Next != Args.end()) {
      Result += std::to_string(*Next++);
      ++P;
    } else {
      Result += *P;
    }
  }
  return Result;
}

void RaiseVantrelError(const char* Message) { throw EVantrelError(Message); }

void RaiseVantrelErrorFmt(const char* Format, std::initializer_list<long long> Args) {
  throw EVantrelError(FormatMessage(Format, Args));
}

void RaiseInternalError() { RaiseVantrelError(Messages::SInternalError); }

}  // namespace Vantrel
