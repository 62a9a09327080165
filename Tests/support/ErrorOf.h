// What a call raised, for tests that compare messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "VantrelError.h"

namespace VantrelTest {

// The message of the TError that Call raised, or "" when it raised nothing. Anything else
// goes on up and fails the test.
template <typename TError = Vantrel::EVantrelError>
std::string ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const TError& E) {
    return E.what();
  }
  return "";
}

}  // namespace VantrelTest
