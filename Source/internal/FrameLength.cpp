/*
 * Sizes RTU frames from their leading bytes and confirms them by CRC. The function table supplies
 * a length rule for query and reply, which LengthByRule turns into a full length, or into one of
 * the two special results. The two searches build on this: one looks for a known reply behind
 * stray bytes, the other for a frame of either direction in a growing capture.
 */
#include "FrameLength.h"

#include <utility>

#include "ModbusCommands.h"

namespace Vantrel {

namespace {

constexpr int CrcSize = 2;

// Address, function code and exception code.
constexpr int ExceptionFrameLength = 3;
constexpr int MaxRtuFrame = 256;

// The full length of a frame sized by Rule, from its first Count bytes.
int LengthByRule(const TFrameLengthRule& Rule, const Byte* Data, int Count) {
  switch (Rule.Kind) {
    case TFrameLengthRule::TKind::Fixed:
      return Rule.Value + CrcSize;
    case TFrameLengthRule::TKind::ByteCounted:
      // Rule.Value is the index of the byte count. With index 2 and a count of 4 the frame has 2 +
      // 1 + 4 + 2 = 9 bytes.
      return Count <= Rule.Value ? FrameLengthNeedMore : Rule.Value + 1 + Data[Rule.Value] + CrcSize;
    case TFrameLengthRule::TKind::Unknown:
      break;
  }
  return FrameLengthUnknown;
}

}  // namespace

bool RtuCheckHolds(const Byte* Frame, int Length) {
  // The CRC travels low byte first.
  return Length >= CrcSize &&
         CRC16({Frame, static_cast<std::size_t>(Length - CrcSize)}) == (Frame[Length - 2] | (Frame[Length - 1] << 8));
}

int ExpectedReplyLength(const Byte* Data, int Count, Byte QueryCommand) {
  if (Count < 2) {
    return FrameLengthNeedMore;
  }
  const Byte Command = Data[1];
  // Tested before the table lookup, as an exception reply has the same length for every function.
  if (Command == (QueryCommand | ExceptionFlag)) {
    return ExceptionFrameLength + CrcSize;
  }
  const TFunctionInfo* Info = FindFunction(Command);
  if (Command != QueryCommand || Info == nullptr) {
    return FrameLengthUnknown;
  }
  return LengthByRule(Info->Reply, Data, Count);
}

int ExpectedQueryLength(const Byte* Data, int Count) {
  if (Count < 2) {
    return FrameLengthNeedMore;
  }
  const TFunctionInfo* Info = FindFunction(Data[1]);
  return Info == nullptr ? FrameLengthUnknown : LengthByRule(Info->Query, Data, Count);
}

int FindReplyAfterStrayBytes(const Byte* Data, int Count, Byte Address, Byte Command, bool AnyAddress) {
  // Stops where the shortest reply, 5 bytes, no longer fits: 8 bytes allow offsets 1 to 3.
  for (int Offset = 1; Offset + ExceptionFrameLength + CrcSize <= Count; ++Offset) {
    const Byte* Frame = Data + Offset;
    const int Rest = Count - Offset;
    // The mask drops the exception flag, so an exception reply to Command is considered too.
    if ((!AnyAddress && Frame[0] != Address) || (Frame[1] & FunctionCodeMask) != Command) {
      continue;
    }
    // The reply must end where the bytes do: anything after it would be a fault of its own.
    if (ExpectedReplyLength(Frame, Rest, Command) == Rest && RtuCheckHolds(Frame, Rest)) {
      return Offset;
    }
  }
  return -1;
}

TSniffResult FindSniffedFrame(const Byte* Data, int Count, int& From, Byte Hint, bool MoreToCome,
                              TSniffedFrame& Frame) {
  for (int Start = From; Start < Count; ++Start) {
    const Byte* At = Data + Start;
    const int Size = Count - Start;
    bool Waiting = Size < 2;
    if (!Waiting) {
      const Byte Command = At[1];
      int Forms[2] = {FrameLengthUnknown, ExceptionFrameLength + CrcSize};  // query, reply
      if ((Command & ExceptionFlag) == 0) {
        Forms[0] = ExpectedQueryLength(At, Size);
        Forms[1] = ExpectedReplyLength(At, Size, Command);
        // The first form with a valid CRC wins, so the likelier one is tried first.
        if (Hint != 0 && Command == Hint) {
          std::swap(Forms[0], Forms[1]);
        }
      }
      for (const int Length : Forms) {
        if (Length == FrameLengthNeedMore || Length > Size) {
          // A byte count can claim more than RTU allows: index 2 and count 255 give 260 bytes.
          // Such a form is not waited for.
          Waiting = Waiting || Length <= MaxRtuFrame;
        } else if (Length > 0 && RtuCheckHolds(At, Length)) {
          From = Start;
          Frame = {Start, Length};
          return TSniffResult::Found;
        }
      }
    }
    // An earlier start that may still complete holds back the later ones.
    if (Waiting && MoreToCome) {
      From = Start;
      Frame = {Start, 0};
      return TSniffResult::Pending;
    }
    From = Start + 1;
  }
  return TSniffResult::None;
}

}  // namespace Vantrel
