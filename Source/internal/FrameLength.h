// Lengths of RTU frames told from their first bytes, so that a receive can end as soon as a
// frame is complete instead of waiting for the silence after it.
#pragma once

#include "ModbusBuffer.h"

namespace Vantrel {

// Results of the sizing functions besides a length.
inline constexpr int FrameLengthNeedMore = 0;  // more bytes are needed to tell
inline constexpr int FrameLengthUnknown = -1;  // this frame cannot be sized

// True when the last two of Length bytes are the CRC of those before them.
bool RtuCheckHolds(const Byte* Frame, int Length);

// The full length (error check included) of a reply to a query with function QueryCommand,
// from its first Count bytes.
int ExpectedReplyLength(const Byte* Data, int Count, Byte QueryCommand);

// The full length of a query, for the function codes a server answers.
int ExpectedQueryLength(const Byte* Data, int Count);

// Where, after stray bytes (a transceiver switching on, noise), a reply to a query of Address
// and Command begins: the first offset above 0 from which the bytes to the end of Data are
// one reply of that server (any address when AnyAddress) and function, sized by its first
// bytes, its CRC right. -1 when there is none.
int FindReplyAfterStrayBytes(const Byte* Data, int Count, Byte Address, Byte Command, bool AnyAddress);

// A frame found among bytes taken from a line where queries and replies alternate.
struct TSniffedFrame {
  int Start = 0;
  int Length = 0;
};
enum class TSniffResult {
  Found,    // Frame holds the first frame found
  Pending,  // Frame.Start is the first start where more bytes may still complete a frame
  None      // no start can hold a frame
};

// Looks for the first start, from From on, where the bytes sized as a query, a reply or an
// exception reply end with a valid CRC. Hint: the function code of a query seen just before
// (0: none), whose reply is then the likelier form. MoreToCome: bytes may still follow; when
// false, a frame that would need them is no frame. From moves past the starts that can never
// hold a frame, so that a buffer that grows is scanned once.
TSniffResult FindSniffedFrame(const Byte* Data, int Count, int& From, Byte Hint, bool MoreToCome, TSniffedFrame& Frame);

}  // namespace Vantrel
