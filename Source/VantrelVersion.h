// The suite's version text, as programs built on it show it.
#pragma once

namespace Vantrel {

inline constexpr const char* VantrelVersion = "2.42 (December 27, 2013)";

}  // namespace Vantrel
