// Lengths of RTU frames told from their first bytes, so that a receive can end as soon as a
// frame is complete instead of waiting for the silence after it.
#pragma once

#include "ModbusBuffer.h"

namespace Vantrel {

// Results of the sizing functions besides a length.
inline constexpr int FrameLengthNeedMore = 0;   // more bytes are needed to tell
inline constexpr int FrameLengthUnknown = -1;   // this frame cannot be sized

// The full length (error check included) of a reply to a query with function QueryCommand,
// from its first Count bytes.
int ExpectedReplyLength(const Byte* Data, int Count, Byte QueryCommand);

// The full length of a query, for the function codes a server answers.
int ExpectedQueryLength(const Byte* Data, int Count);

}  // namespace Vantrel
