// The connection's port logic: frame receive (RTU by silence, ASCII from ':' to CR LF) and the
// write sequence with RTS toggling, written once against the device interface.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ModbusConnection.h"
#include "internal/FrameLength.h"

namespace Vantrel {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

void TModbusConnection::PurgePort() {
  FCarryCount = 0;  // as stale as what the driver holds
  FDevice->Purge();
}

bool TModbusConnection::WaitForData(Cardinal Milliseconds) {
  if (FStopRequested.load()) {
    return false;
  }
  return FCarryCount > 0 || FDevice->WaitForCharacter(Milliseconds) == TWaitResult::Data;
}

int TModbusConnection::ReadAvailable(Byte* Buffer, int Count) {
  if (Count <= 0) {
    return 0;
  }
  if (FCarryCount == 0) {
    const int Read = FDevice->ReadAvailable(Buffer, Count);
    // The driver hands over at once what came in one after the other.
    FReadFirstByte = Clock::now() - std::max(Read - 1, 0) * FReceiveCharacterTime;
    return Read;
  }
  const int Taken = std::min(Count, FCarryCount);
  std::memcpy(Buffer, FCarry.data(), static_cast<std::size_t>(Taken));
  FCarryCount -= Taken;
  std::memmove(FCarry.data(), FCarry.data() + Taken, static_cast<std::size_t>(FCarryCount));
  FReadFirstByte = FCarryTime;
  FCarryTime += Taken * FReceiveCharacterTime;
  return Taken;
}

void TModbusConnection::Unread(const Byte* Bytes, int Count) { Unread(Bytes, Count, Clock::now()); }

void TModbusConnection::Unread(const Byte* Bytes, int Count, Clock::time_point FirstByteTime) {
  FCarryTime = FirstByteTime;
  // They came before whatever is still carried. Never more than was read out of it or out of
  // one receive buffer, so the room is always there; the clamp only guards that.
  Count = std::clamp(Count, 0, static_cast<int>(FCarry.size()) - FCarryCount);
  std::memmove(FCarry.data() + Count, FCarry.data(), static_cast<std::size_t>(FCarryCount));
  std::memcpy(FCarry.data(), Bytes, static_cast<std::size_t>(Count));
  FCarryCount += Count;
}

int TModbusConnection::ReceiveFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  {
    std::shared_lock Lock(FLock);
    FReceiveCharacterTime = std::chrono::microseconds(FCharacterTimeUs);
  }
  int DataSize = FCodec->FrameEnd == TFrameEnd::feSilence ? ReceiveRTUFrame(Buffer, Capacity, Timeout, Sizer)
                                                          : ReceiveASCIIFrame(Buffer, Capacity, Timeout);
  DoPreprocessIncomingFrame(Buffer, Capacity, DataSize);
  // A handler must not make the frame claim more than the buffer holds.
  return std::clamp(DataSize, 0, Capacity);
}

Cardinal TModbusConnection::PauseForBytes(int Count, Cardinal Wait, Clock::time_point Deadline) {
  // Shorter waits are left to the wait for data, which wakes about as soon.
  constexpr auto Shortest = std::chrono::microseconds(500);
  const auto Start = Clock::now();
  const auto Longest = std::chrono::milliseconds(Wait);
  const auto Until = std::min(Start + std::min<Clock::duration>(Count * FReceiveCharacterTime, Longest), Deadline);
  if (Until - Start < Shortest) {
    return Wait;
  }
  {
    std::unique_lock Lock(FStopLock);
    FStopSignal.wait_until(Lock, Until, [this] { return FStopRequested.load(); });
  }
  const auto Left = Longest - (Clock::now() - Start);
  return Left > Clock::duration::zero()
             ? static_cast<Cardinal>(std::chrono::ceil<std::chrono::milliseconds>(Left).count())
             : 0;
}

bool TModbusConnection::FrameComplete(const Byte* Buffer, int Count, const TFrameSizer& Sizer) const {
  const TSizedFrame Sized = SizeFrame(Buffer, Count, Sizer);
  const Byte* Frame = Buffer + Sized.Offset;
  const int Size = Count - Sized.Offset;
  // Only an exact, intact frame ends early; anything else waits for the silence as usual.
  return Sized.Expected > 0 && Size == Sized.Expected && RtuCheckHolds(Frame, Size);
}

int TModbusConnection::BytesStillToCome(const Byte* Buffer, int Count, const TFrameSizer& Sizer) const {
  const TSizedFrame Sized = SizeFrame(Buffer, Count, Sizer);
  return Sized.EchoLeft > 0 ? Sized.EchoLeft : std::max(Sized.Expected - (Count - Sized.Offset), 0);
}

Clock::time_point TModbusConnection::FrameDeadline(int Capacity) const {
  Cardinal CharacterTime;
  Cardinal Interval;
  {
    std::shared_lock Lock(FLock);
    CharacterTime = FCharacterTimeUs;
    Interval = FRealSilentInterval;
  }
  // The longest frame the buffer takes when every gap between its characters is just within
  // the silent interval: such a frame is whole, so only what runs longer is cut.
  const auto PerCharacter = std::chrono::microseconds(CharacterTime) + std::chrono::milliseconds(Interval);
  return Clock::now() + static_cast<long long>(Capacity) * PerCharacter;
}

int TModbusConnection::ReceiveRTUFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  if (Timeout == 0 || !WaitForData(Timeout)) {
    return 0;
  }
  FReceiveMayContinue = false;
  int Received = ReadAvailable(Buffer, Capacity);
  if (Received == 0) {
    return 0;
  }
  FReceiveFirstByte = FReadFirstByte;
  const auto Deadline = FrameDeadline(Capacity);
  const bool Sized = Sizer != nullptr && Sizer->Kind != TFrameSizer::TKind::None && FrameEndByLength();
  const Cardinal Interval = RealSilentInterval();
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
      return FrameComplete(Buffer, Received, *Sizer);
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
    // the rest, a silent interval at most, wakes once instead of at every piece the driver
    // hands over. Nothing in the driver afterwards means the line was quiet all along, so a
    // reply that claimed too much still ends one interval after its last byte. Only a client's
    // reply: nothing else follows it, whereas a server or a monitor must see the silence.
    if (Sized && Sizer->Kind == TFrameSizer::TKind::Reply) {
      Wait = PauseForBytes(BytesStillToCome(Buffer, Received, *Sizer), Wait, Deadline);
    }
    if (!WaitForData(Wait)) {
      break;
    }
    int Read;
    while (Received < Capacity && (Read = ReadAvailable(Buffer + Received, Capacity - Received)) > 0) {
      Received += Read;
    }
  }
  FReceiveMayContinue = Ended || Received == Capacity;
  FLastLineActivity = std::chrono::steady_clock::now();
  return Received;
}

int TModbusConnection::ReceiveASCIIFrame(Byte* Buffer, int Capacity, Cardinal Timeout) {
  if (Timeout == 0) {
    return 0;
  }
  // A monitor reports every byte: those of no frame, and a frame cut short by the next ':',
  // come back as pieces of their own (which fail to decode).
  const bool Sniffing = FConnectionMode == TConnectionMode::cmMonitor;
  int State = 0;  // 0 waiting for ':', 1 in frame, 2 after CR, 3 complete, 4 bytes of no frame
  int Received = 0;

  // Reads what the driver holds and runs the scan over it; false when nothing was read.
  auto ReadChunk = [&]() -> bool {
    const int Read = ReadAvailable(Buffer + Received, Capacity - Received);
    if (Read == 0) {
      return false;
    }
    const auto ChunkTime = FReadFirstByte;
    const int ChunkStart = Received;
    auto TimeOf = [&](int I) { return ChunkTime + (I - ChunkStart) * FReceiveCharacterTime; };
    int N = 0;
    int FrameStart = -1;
    const int End = Received + Read;
    for (int I = Received; I < End; ++I) {
      const Byte B = Buffer[I];
      if (B == ':') {
        if (Sniffing && State != 0) {
          State = 3;
          Unread(Buffer + I, End - I, TimeOf(I));
          break;
        }
        State = 1;
        FrameStart = I;
        N = 1;
        FReceiveFirstByte = TimeOf(I);
      } else if (State == 1 || State == 4) {
        ++N;
        if (B == '\r' && State == 1) {
          State = 2;
        }
      } else if (State == 2) {
        if (B == '\n') {
          State = 3;
          ++N;
          Unread(Buffer + I + 1, End - I - 1, TimeOf(I + 1));  // the start of the next frame, perhaps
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
        FReceiveFirstByte = TimeOf(I);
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
    if (Wait == 0 || !WaitForData(Wait) || !ReadChunk()) {
      break;
    }
  }
  const Cardinal Interval = RealSilentInterval();
  const auto Deadline = FrameDeadline(Capacity);
  while (State == 1 || State == 2 || State == 4) {
    const Cardinal Wait = WaitWithin(Interval, Deadline);
    if (Wait == 0 || !WaitForData(Wait) || !ReadChunk()) {
      break;
    }
  }
  FLastLineActivity = std::chrono::steady_clock::now();
  return Received;
}

void TModbusConnection::WaitInterFrameDelay() {
  const auto Earliest = FLastLineActivity + std::chrono::microseconds(InterFrameDelay());
  if (std::chrono::steady_clock::now() < Earliest) {
    std::this_thread::sleep_until(Earliest);
  }
}

bool TModbusConnection::WriteFrame(const Byte* Buffer, int Count, Cardinal Timeout) {
  if (FrameEndByLength() && KeepInterFrameDelay()) {
    WaitInterFrameDelay();
  }
  DoBeforeFrameSendAsync();
  const bool Toggle = FFlowControl == TFlowControl::fcRtsToggle;
  if (Toggle) {
    FDevice->SetRTS(true);
  }
  const bool Written = FDevice->Write(Buffer, Count, Timeout) == Count;
  FDevice->Drain(Timeout);
  FLastLineActivity = std::chrono::steady_clock::now();
  if (Toggle) {
    PauseUnlessClosing(RTSHoldDelay());
    FDevice->SetRTS(false);
  }
  DoAfterFrameSendAsync();
  return Written;
}

}  // namespace Vantrel
