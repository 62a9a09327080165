// The two receive rules: RTU by silence (or by the length a frame's first bytes tell), ASCII
// from ':' to CR LF.
#include "internal/FrameReceive.h"

#include <algorithm>
#include <cstring>

#include "internal/FrameLength.h"
#include "internal/LineIO.h"

namespace Vantrel {

namespace {

using Clock = TLineIO::Clock;

Clock::time_point ReceiveDeadline(Cardinal Timeout) {
  return Timeout == INFINITE_TIMEOUT ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(Timeout);
}

// A wait of at most Limit that ends by Deadline; 0 once the deadline has passed. Bytes that
// keep coming faster than the silent interval must not hold a receive open.
Cardinal WaitWithin(Cardinal Limit, Clock::time_point Deadline) {
  if (Deadline == Clock::time_point::max()) {
    return Limit;
  }
  const auto Now = Clock::now();
  if (Now >= Deadline) {
    return 0;
  }
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now).count();
  return static_cast<Cardinal>(std::min<long long>(Limit, Left));
}

// The frame a sizer expects among the bytes so far: where it starts (after the echo of the
// query, if any) and how long it will be, or no length while that cannot be told yet.
struct TSizedFrame {
  int Offset = 0;
  int Expected = FrameLengthNeedMore;
  int EchoLeft = 0;  // bytes of the echo still to come
};

TSizedFrame SizeFrame(const Byte* Buffer, int Count, const TFrameSizer& Sizer) {
  TSizedFrame Result;
  if (Sizer.Echo != nullptr &&
      std::memcmp(Buffer, Sizer.Echo, static_cast<std::size_t>(std::min(Count, Sizer.EchoCount))) == 0) {
    if (Count <= Sizer.EchoCount) {
      // The echo alone, or part of it: the reply is still to come.
      Result.Offset = Count;
      Result.EchoLeft = Sizer.EchoCount - Count;
      return Result;
    }
    Result.Offset = Sizer.EchoCount;
  }
  const Byte* Frame = Buffer + Result.Offset;
  const int Size = Count - Result.Offset;
  Result.Expected = Sizer.Kind == TFrameSizer::TKind::Reply ? ExpectedReplyLength(Frame, Size, Sizer.QueryCommand)
                                                            : ExpectedQueryLength(Frame, Size);
  return Result;
}

// How many bytes the frame Sizer expects still lacks; 0 while its length cannot be told.
int BytesStillToCome(const Byte* Buffer, int Count, const TFrameSizer& Sizer) {
  const TSizedFrame Sized = SizeFrame(Buffer, Count, Sizer);
  return Sized.EchoLeft > 0 ? Sized.EchoLeft : std::max(Sized.Expected - (Count - Sized.Offset), 0);
}

}  // namespace

int ReceiveBySilence(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  if (Timeout == 0 || !Line.WaitForData(Timeout)) {
    return 0;
  }
  Line.FReceiveMayContinue = false;
  int Received = Line.ReadAvailable(Buffer, Capacity);
  if (Received == 0) {
    return 0;
  }
  Line.FReceiveFirstByte = Line.FReadFirstByte;
  const auto Deadline = Line.FrameDeadline(Capacity);
  const bool Sized = Sizer != nullptr && Sizer->Kind != TFrameSizer::TKind::None && Line.FHost.FrameEndByLength();
  const Cardinal Interval = Line.FTiming.SilentIntervalMs;
  // A monitor takes a silence inside a sized frame for a pause of the delivery (an adapter's
  // latency timer) unless it lasts several silent intervals: should the frame have been cut,
  // what follows is found again after it anyway.
  const Cardinal PauseLimit = 4 * Interval;
  bool InSizedFrame = false;
  int ScanFrom = 0;  // sniffed frames: the starts before it hold none
  auto Complete = [&] {
    if (!Sized) {
      return false;
    }
    if (Sizer->Kind != TFrameSizer::TKind::Sniffed) {
      // Only an exact, intact frame ends early; anything else waits for the silence as usual.
      const TSizedFrame Frame = SizeFrame(Buffer, Received, *Sizer);
      const int Size = Received - Frame.Offset;
      if (Frame.Expected > 0 && Size == Frame.Expected && RtuCheckHolds(Buffer + Frame.Offset, Size)) {
        Line.FIntactOffset = Frame.Offset;
        Line.FIntactLength = Size;
        return true;
      }
      return false;
    }
    // Wherever it starts: after noise the capture finds its way back within a frame.
    TSniffedFrame Frame;
    const TSniffResult Result = FindSniffedFrame(Buffer, Received, ScanFrom, Sizer->QueryCommand, true, Frame);
    InSizedFrame = Result == TSniffResult::Pending;
    return Result == TSniffResult::Found;
  };
  // The wait reports bytes still held by the driver, so a full buffer must end the frame
  // (the rest stays in the driver until the next purge, or the next receive in monitor mode).
  bool Ended = false;
  while (Received < Capacity && !(Ended = Complete())) {
    Cardinal Wait = WaitWithin(InSizedFrame ? PauseLimit : Interval, Deadline);
    if (Wait == 0) {
      break;
    }
    // A reply of known length cannot come faster than the line carries it: sleeping through
    // the rest but its last bytes, a silent interval at most, wakes twice instead of at every
    // piece the driver hands over. Nothing in the driver afterwards means the line was quiet
    // all along, so a reply that claimed too much still ends one interval after its last byte.
    // Only a client's reply: nothing else follows it, whereas a server or a monitor must see
    // the silence.
    bool Paused = false;
    if (Sized && Sizer->Kind == TFrameSizer::TKind::Reply) {
      Paused = Line.PauseForBytes(BytesStillToCome(Buffer, Received, *Sizer), Wait, Deadline);
    }
    // A read that got less than it asked for emptied the driver: asking again would only
    // find it empty.
    auto ReadOn = [&] {
      const int Before = Received;
      int Read;
      while (Received < Capacity && (Read = Line.ReadAvailable(Buffer + Received, Capacity - Received)) > 0) {
        Received += Read;
        if (Line.FReadDrained) {
          break;
        }
      }
      return Received > Before;
    };
    // What came during the pause is read first: a wait would return at once for it.
    if (Paused && ReadOn()) {
      continue;
    }
    if (Wait == 0 || !Line.WaitForData(Wait)) {
      break;
    }
    (void)ReadOn();
  }
  Line.FReceiveMayContinue = Ended || Received == Capacity;
  Line.FLastLineActivity = Clock::now();
  return Received;
}

int ReceiveByLineEnd(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer*) {
  if (Timeout == 0) {
    return 0;
  }
  // A monitor reports every byte: those of no frame, and a frame cut short by the next ':',
  // come back as pieces of their own (which fail to decode).
  const bool Sniffing = Line.FSniffing;
  int State = 0;  // 0 waiting for ':', 1 in frame, 2 after CR, 3 complete, 4 bytes of no frame
  int Received = 0;

  // Reads what the driver holds and runs the scan over it; false when nothing was read.
  auto ReadChunk = [&]() -> bool {
    const int Read = Line.ReadAvailable(Buffer + Received, Capacity - Received);
    if (Read == 0) {
      return false;
    }
    const auto ChunkTime = Line.FReadFirstByte;
    const int ChunkStart = Received;
    auto TimeOf = [&](int I) { return ChunkTime + (I - ChunkStart) * Line.FCharacterTime; };
    int N = 0;
    int FrameStart = -1;
    const int End = Received + Read;
    for (int I = Received; I < End; ++I) {
      const Byte B = Buffer[I];
      if (B == ':') {
        if (Sniffing && State != 0) {
          State = 3;
          Line.Unread(Buffer + I, End - I, TimeOf(I));
          break;
        }
        State = 1;
        FrameStart = I;
        N = 1;
        Line.FReceiveFirstByte = TimeOf(I);
      } else if (State == 1 || State == 4) {
        ++N;
        if (B == '\r' && State == 1) {
          State = 2;
        }
      } else if (State == 2) {
        if (B == '\n') {
          State = 3;
          ++N;
          Line.Unread(Buffer + I + 1, End - I - 1, TimeOf(I + 1));  // the start of the next frame, perhaps
          break;
        }
        if (Sniffing) {
          ++N;
          State = B == '\r' ? 2 : 1;
        } else {
          State = 0;
          FrameStart = -1;
          N = 0;
        }
      } else if (Sniffing) {
        State = 4;
        FrameStart = I;
        N = 1;
        Line.FReceiveFirstByte = TimeOf(I);
      }
    }
    if (FrameStart >= 0) {
      std::memmove(Buffer, Buffer + FrameStart, static_cast<std::size_t>(N));
      Received = N;
    } else {
      Received += N;
    }
    return true;
  };

  // The ':' is a frame's first character: bytes before it are skipped, but the time they take
  // counts against the wait for it.
  const auto FirstCharacterDeadline = ReceiveDeadline(Timeout);
  while (State == 0) {
    const Cardinal Wait = WaitWithin(Timeout, FirstCharacterDeadline);
    if (Wait == 0 || !Line.WaitForData(Wait) || !ReadChunk()) {
      break;
    }
  }
  const Cardinal Interval = Line.FTiming.SilentIntervalMs;
  const auto Deadline = Line.FrameDeadline(Capacity);
  while (State == 1 || State == 2 || State == 4) {
    const Cardinal Wait = WaitWithin(Interval, Deadline);
    if (Wait == 0 || !Line.WaitForData(Wait) || !ReadChunk()) {
      break;
    }
  }
  Line.FLastLineActivity = Clock::now();
  return Received;
}

}  // namespace Vantrel
