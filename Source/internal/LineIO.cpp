#include "internal/LineIO.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace Vantrel {

TLineIO::TLineIO(ISerialDevice& Device, TLineHost& Host, const TFrameCodec& Codec, bool Sniffing, bool RtsToggle)
    : FDevice(Device), FHost(Host), FCodec(Codec), FSniffing(Sniffing), FRtsToggle(RtsToggle) {}

void TLineIO::Purge() {
  FCarryCount = 0;  // as stale as what the driver holds
  FDevice.Purge();
}

bool TLineIO::WaitForData(Cardinal Milliseconds) {
  if (FStopRequested.load()) {
    return false;
  }
  return FCarryCount > 0 || FDevice.WaitForCharacter(Milliseconds) == TWaitResult::Data;
}

int TLineIO::ReadAvailable(Byte* Buffer, int Count) {
  if (Count <= 0) {
    return 0;
  }
  if (FCarryCount == 0) {
    const int Read = FDevice.ReadAvailable(Buffer, Count);
    FReadDrained = Read < Count;
    // The driver hands over at once what came in one after the other.
    FReadFirstByte = Clock::now() - std::max(Read - 1, 0) * FCharacterTime;
    return Read;
  }
  const int Taken = std::min(Count, FCarryCount);
  std::memcpy(Buffer, FCarry.data(), static_cast<std::size_t>(Taken));
  FCarryCount -= Taken;
  std::memmove(FCarry.data(), FCarry.data() + Taken, static_cast<std::size_t>(FCarryCount));
  FReadFirstByte = FCarryTime;
  FCarryTime += Taken * FCharacterTime;
  FReadDrained = false;  // the driver was not asked
  return Taken;
}

void TLineIO::Unread(const Byte* Bytes, int Count, Clock::time_point FirstByteTime) {
  FCarryTime = FirstByteTime;
  // They came before whatever is still carried. Never more than was read out of it or out of
  // one receive buffer, so the room is always there; the clamp only guards that.
  Count = std::clamp(Count, 0, static_cast<int>(FCarry.size()) - FCarryCount);
  std::memmove(FCarry.data() + Count, FCarry.data(), static_cast<std::size_t>(FCarryCount));
  std::memcpy(FCarry.data(), Bytes, static_cast<std::size_t>(Count));
  FCarryCount += Count;
}

int TLineIO::ReceiveByRule(TReceiveRule Rule, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  FTiming = FHost.LineTiming();
  FCharacterTime = std::chrono::microseconds(FTiming.CharacterTimeUs);
  FIntactLength = 0;
  return Rule(*this, Buffer, Capacity, Timeout, Sizer);
}

int TLineIO::ReceiveFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  int DataSize = ReceiveByRule(FCodec.Receive, Buffer, Capacity, Timeout, Sizer);
  if (FIntactLength == 0) {
    FHost.PreprocessIncomingFrame(Buffer, Capacity, DataSize);
  } else {
    // A handler that touches the frame leaves it to be checked again.
    std::array<Byte, MaxLineSize> Seen;
    const int SeenSize = std::min(DataSize, static_cast<int>(Seen.size()));
    std::memcpy(Seen.data(), Buffer, static_cast<std::size_t>(SeenSize));
    FHost.PreprocessIncomingFrame(Buffer, Capacity, DataSize);
    if (DataSize != SeenSize || std::memcmp(Seen.data(), Buffer, static_cast<std::size_t>(SeenSize)) != 0) {
      FIntactLength = 0;
    }
  }
  // A handler must not make the frame claim more than the buffer holds.
  return std::clamp(DataSize, 0, Capacity);
}

bool TLineIO::PauseForBytes(int Count, Cardinal& Wait, Clock::time_point Deadline) {
  // Shorter waits are left to the wait for data, which wakes about as soon.
  constexpr auto Shortest = std::chrono::microseconds(500);
  // The pause ends before the last bytes are due, and the wait for data takes them as they
  // come: timed to their due time it would end late by the wake-ups before and after it,
  // and every reply would be seen that much later.
  const auto Margin = 2 * FCharacterTime + std::chrono::microseconds(400);
  const auto Start = Clock::now();
  const auto Longest = std::chrono::milliseconds(Wait);
  const auto Until = std::min(Start + std::min<Clock::duration>(Count * FCharacterTime - Margin, Longest), Deadline);
  if (Until - Start < Shortest) {
    return false;
  }
  {
    std::unique_lock Lock(FStopLock);
    FStopSignal.wait_until(Lock, Until, [this] { return FStopRequested.load(); });
  }
  const auto Left = Longest - (Clock::now() - Start);
  Wait = Left > Clock::duration::zero()
             ? static_cast<Cardinal>(std::chrono::ceil<std::chrono::milliseconds>(Left).count())
             : 0;
  return true;
}

TLineIO::Clock::time_point TLineIO::FrameDeadline(int Capacity) const {
  // The longest frame the buffer takes when every gap between its characters is just within
  // the silent interval: such a frame is whole, so only what runs longer is cut.
  const auto PerCharacter = FCharacterTime + std::chrono::milliseconds(FTiming.SilentIntervalMs);
  return Clock::now() + static_cast<long long>(Capacity) * PerCharacter;
}

void TLineIO::Pause(Cardinal Milliseconds) {
  if (Milliseconds == 0) {
    return;
  }
  std::unique_lock Lock(FStopLock);
  FStopSignal.wait_for(Lock, std::chrono::milliseconds(Milliseconds), [this] { return FStopRequested.load(); });
}

void TLineIO::Stop() {
  {
    std::lock_guard Lock(FStopLock);
    FStopRequested.store(true);
  }
  FStopSignal.notify_all();
  FDevice.SignalBreak();
}

void TLineIO::WaitInterFrameDelay() {
  const auto Earliest = FLastLineActivity + std::chrono::microseconds(FHost.LineTiming().InterFrameDelayUs);
  // One sleep is not enough on Windows: it counts whole milliseconds cut down, and so ended up
  // to one early, sending the next frame inside the t3.5.
  for (auto Now = Clock::now(); Now < Earliest; Now = Clock::now()) {
#ifdef _WIN32
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(Earliest - Now));
#else
    std::this_thread::sleep_for(Earliest - Now);
#endif
  }
}

bool TLineIO::WriteFrame(const Byte* Buffer, int Count, Cardinal Timeout) {
  if (FHost.FrameEndByLength() && FHost.KeepInterFrameDelay()) {
    WaitInterFrameDelay();
  }
  FHost.BeforeFrameSend();
  if (FRtsToggle) {
    FDevice.SetRTS(true);
  }
  const bool Written = FDevice.Write(Buffer, Count, Timeout) == Count;
  FDevice.Drain(Timeout);
  FLastLineActivity = Clock::now();
  if (FRtsToggle) {
    Pause(FHost.RTSHoldDelay());
    FDevice.SetRTS(false);
  }
  FHost.AfterFrameSend();
  return Written;
}

}  // namespace Vantrel
