/*
 * Simulates a serial line in memory, with one mutex over its state and one condition variable for
 * its waits. Each device call stamps a log entry on entry, takes the lock, applies its effect and
 * records the entry as it finishes, so the log runs in order of completion. Inbound bytes sit in a
 * queue sorted by arrival time; scheduled input and responder replies feed it, and waits and reads
 * look at its front. Writes do not sleep for the transmission: they move forward the time at which
 * the line falls idle, which Drain then waits for.
 */
#include "support/ScriptedSerialDevice.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>

namespace Vantrel {

namespace {

using Clock = TScriptedSerialDevice::Clock;

// Stands for no time limit; the waiting loops test for it and use a plain wait instead of a timed
// one.
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

Clock::time_point DeadlineAfter(Clock::time_point Start, std::uint32_t Milliseconds) {
  return Milliseconds == INFINITE_TIMEOUT ? NO_DEADLINE : Start + std::chrono::milliseconds(Milliseconds);
}

TScriptedLogEntry Begin(TScriptedOperation Operation) {
  TScriptedLogEntry Entry;
  Entry.Operation = Operation;
  Entry.Time = Clock::now();
  return Entry;
}

[[noreturn]] void ThrowError(int Error, const char* What) {
  throw std::system_error(Error, std::system_category(), What);
}

}  // namespace

// Needs FLock held. A positive Times counts down and the entry goes at zero, so with Times 2 two
// calls fail and the third gets 0; a negative Times is left in place.
int TScriptedSerialDevice::TakeFailure(TScriptedOperation Operation) {
  const auto Found = FFailures.find(Operation);
  if (Found == FFailures.end()) return 0;
  const int Error = Found->second.Error;
  if (Found->second.Times > 0 && --Found->second.Times == 0) FFailures.erase(Found);
  return Error;
}

// Needs FLock held. The notification wakes WaitForLog, but also calls blocked on the line, so
// every waiter has to test its own condition again.
void TScriptedSerialDevice::Record(TScriptedLogEntry&& Entry) {
  Entry.EndTime = Clock::now();
  FLog.push_back(std::move(Entry));
  FChanged.notify_all();
}

// Looking at the front is enough because FInbound is kept sorted by arrival time.
bool TScriptedSerialDevice::ArrivedLocked(Clock::time_point Now) const {
  return !FInbound.empty() && FInbound.front().At <= Now;
}

template <typename TPredicate>
bool TScriptedSerialDevice::WaitLocked(TLock& Lock, Clock::time_point Deadline, TPredicate Ready) {
  for (;;) {
    if (Ready()) return true;
    if (Deadline == NO_DEADLINE) {
      FChanged.wait(Lock);
    } else if (FChanged.wait_until(Lock, Deadline) == std::cv_status::timeout) {
      // The condition may have come true just as time ran out, so it gets a last look.
      return Ready();
    }
  }
}

bool TScriptedSerialDevice::Open(const std::string& PortName) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Open);
  Entry.PortName = PortName;
  TLock Lock(FLock);
  if (const int Error = TakeFailure(TScriptedOperation::Open)) {
    Record(std::move(Entry));
    // Set after the entry is recorded, so that logging cannot disturb the errno the caller reads.
    errno = Error;
    return false;
  }
  FOpen = true;
  Entry.Value = true;
  Record(std::move(Entry));
  return true;
}

bool TScriptedSerialDevice::Attach(int Handle) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Attach);
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::Attach);
  if (Error == 0 && Handle < 0) Error = EBADF;
  Entry.Value = Error == 0;
  // A failed attach leaves a device that was already open as it was.
  FOpen = FOpen || Entry.Value;
  Record(std::move(Entry));
  if (Error != 0) errno = Error;
  return Error == 0;
}

bool TScriptedSerialDevice::IsOpen() const {
  std::lock_guard Lock(FLock);
  return FOpen;
}

// Leaves scheduled input, settings and scripted failures in place. A wait already in progress is
// not ended by this; data, a break or its time limit ends it.
void TScriptedSerialDevice::Close() {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Close);
  TLock Lock(FLock);
  FOpen = false;
  Record(std::move(Entry));
}

bool TScriptedSerialDevice::SetQueueSizes(int InputSize, int OutputSize) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::SetQueueSizes);
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::SetQueueSizes);
  // A scripted failure takes precedence over the argument check, and that over the open check. The
  // sizes themselves are not kept.
  if (Error == 0 && (InputSize < 0 || OutputSize < 0)) Error = EINVAL;
  if (Error == 0 && !FOpen) Error = EBADF;
  Entry.Value = Error == 0;
  Record(std::move(Entry));
  if (Error != 0) errno = Error;
  return Error == 0;
}

bool TScriptedSerialDevice::Configure(const TDeviceSettings& Settings) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Configure);
  Entry.Settings = Settings;
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::Configure);
  if (Error == 0 && !FOpen) Error = EBADF;
  if (Error == 0 && ((Settings.DataBits != 7 && Settings.DataBits != 8) ||
                     (Settings.StopBits != 1 && Settings.StopBits != 2) || Settings.BaudRate == 0))
    Error = EINVAL;
  if (Error == 0) {
    // Reached only for accepted settings, so a rejected call keeps the earlier settings and line
    // levels.
    FSettings = Settings;
    // The same line states as the POSIX device.
    FDTR = Settings.DTREnabled || Settings.FlowControl == TDeviceFlowControl::DtrDsr;
    switch (Settings.FlowControl) {
      case TDeviceFlowControl::None:
      case TDeviceFlowControl::DtrDsr:
        FRTS = Settings.RTSEnabled;
        break;
      case TDeviceFlowControl::RtsToggle:
        FRTS = false;
        break;
      case TDeviceFlowControl::RtsCts:
        FRTS = true;  // the driver raises it while it can receive
        break;
    }
  }
  Entry.Value = Error == 0;
  Record(std::move(Entry));
  if (Error != 0) errno = Error;
  return Error == 0;
}

void TScriptedSerialDevice::Purge() {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Purge);
  TLock Lock(FLock);
  const auto Now = Clock::now();
  const auto FirstFuture =
      std::find_if(FInbound.begin(), FInbound.end(), [Now](const TInbound& Item) { return Item.At > Now; });
  // Drops only what has arrived by now; bytes scheduled for later still come.
  FInbound.erase(FInbound.begin(), FirstFuture);
  // Cuts off a transmission in progress, so Drain has nothing left to wait for; an end already
  // past stays.
  FTransmitEnd = std::min(FTransmitEnd, Now);
  Record(std::move(Entry));
}

TWaitResult TScriptedSerialDevice::WaitForCharacter(std::uint32_t Milliseconds) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Wait);
  Entry.Count = Milliseconds;
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::Wait);
  if (Error == 0 && !FOpen) Error = EBADF;
  if (Error != 0) {
    Record(std::move(Entry));
    ThrowError(Error, "WaitForCharacter");
  }
  const auto Deadline = DeadlineAfter(Entry.Time, Milliseconds);
  for (;;) {
    const auto Now = Clock::now();
    // A break wins over waiting data and is used up here. One signalled before the call ends the
    // next wait at once.
    if (FBreak) {
      FBreak = false;
      Entry.WaitResult = TWaitResult::Break;
      break;
    }
    // Tested before the limit, so a limit of 0 still reports bytes that are already there. The
    // bytes stay queued for ReadAvailable.
    if (ArrivedLocked(Now)) {
      Entry.WaitResult = TWaitResult::Data;
      break;
    }
    if (Now >= Deadline) {
      Entry.WaitResult = TWaitResult::Timeout;
      break;
    }
    // Sleeps until the limit or the next arrival, whichever is first: with a limit of 50 ms and a
    // byte due in 20, it wakes at 20 and returns Data.
    const auto WakeAt = FInbound.empty() ? Deadline : std::min(Deadline, FInbound.front().At);
    if (WakeAt == NO_DEADLINE) {
      FChanged.wait(Lock);
    } else {
      FChanged.wait_until(Lock, WakeAt);
    }
  }
  const TWaitResult Result = Entry.WaitResult;
  Record(std::move(Entry));
  return Result;
}

void TScriptedSerialDevice::SignalBreak() {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::SignalBreak);
  TLock Lock(FLock);
  FBreak = true;
  Record(std::move(Entry));
}

int TScriptedSerialDevice::ReadAvailable(void* Buffer, int Count) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Read);
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::Read);
  if (Error == 0 && !FOpen) Error = EBADF;
  // EIO does not throw: it falls through with no data and the call returns 0.
  if (Error != 0 && Error != EIO) {
    Record(std::move(Entry));
    ThrowError(Error, "read");
  }
  if (Error == 0) {
    // Arrival is judged at the start of the call, so bytes falling due while it runs are left for
    // the next read.
    const auto Now = Entry.Time;
    while (static_cast<int>(Entry.Data.size()) < Count && ArrivedLocked(Now)) {
      Entry.Data.push_back(FInbound.front().Value);
      FInbound.erase(FInbound.begin());
    }
  }
  if (!Entry.Data.empty()) std::memcpy(Buffer, Entry.Data.data(), Entry.Data.size());
  const int Done = static_cast<int>(Entry.Data.size());
  Record(std::move(Entry));
  return Done;
}

int TScriptedSerialDevice::Write(const void* Buffer, int Count, std::uint32_t TimeoutMs) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Write);
  Entry.Count = Count;
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::Write);
  if (Error == 0 && !FOpen) Error = EBADF;
  if (Error != 0 && Error != EIO) {
    Record(std::move(Entry));
    ThrowError(Error, "write");
  }
  const auto Deadline = DeadlineAfter(Entry.Time, TimeoutMs);
  bool Ready = Error == 0 && Count > 0;
  // A handshake line held low past the time limit, or a break: the frame is flushed unsent.
  if (Ready && FSettings.FlowControl == TDeviceFlowControl::RtsCts)
    Ready = WaitLocked(Lock, Deadline, [this] { return FCTS || FBreak; }) && FCTS;
  if (Ready && FSettings.FlowControl == TDeviceFlowControl::DtrDsr)
    Ready = WaitLocked(Lock, Deadline, [this] { return FDSR || FBreak; }) && FDSR;
  if (!Ready) {
    Record(std::move(Entry));
    return 0;
  }
  const auto Now = Clock::now();
  const auto* Bytes = static_cast<const std::uint8_t*>(Buffer);
  Entry.Data.assign(Bytes, Bytes + Count);
  // A frame queues behind the one still leaving, or starts now on an idle line. At 1 ms a byte, 8
  // bytes written at 0 end at 8, and 4 more written at 2 end at 12.
  FTransmitEnd = std::max(FTransmitEnd, Now) + FByteTime * Count;
  Entry.TransmitEnd = FTransmitEnd;
  // Works on a copy with the lock released, so the responder may call this device and SetResponder
  // may replace it meanwhile.
  if (TResponder Responder = FResponder) {
    Lock.unlock();
    const TScriptedReply Reply = Responder(Entry.Data);
    Lock.lock();
    // Counts from this write's own end, since FTransmitEnd may have moved while unlocked. With an
    // end at 8 ms, Delay 5 and Spacing 1, the reply arrives at 13, 14 and so on.
    ScheduleLocked(Reply.Data, Entry.TransmitEnd + Reply.Delay, Reply.Spacing);
  }
  Record(std::move(Entry));
  return Count;
}

// Takes no scripted failure and does not ask for an open device.
void TScriptedSerialDevice::Drain(std::uint32_t TimeoutMs) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::Drain);
  Entry.Count = TimeoutMs;
  TLock Lock(FLock);
  const auto Deadline = DeadlineAfter(Entry.Time, TimeoutMs);
  for (;;) {
    const auto Now = Clock::now();
    if (Now >= FTransmitEnd || Now >= Deadline) break;
    // The end time is read afresh on each pass, so a Purge releases a waiting Drain and a further
    // write prolongs it.
    FChanged.wait_until(Lock, std::min(FTransmitEnd, Deadline));
  }
  Record(std::move(Entry));
}

void TScriptedSerialDevice::SetDTR(bool Value) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::SetDTR);
  Entry.Value = Value;
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::SetDTR);
  if (Error == 0 && !FOpen) Error = EBADF;
  if (Error == 0) FDTR = Value;
  Record(std::move(Entry));
  // Thrown after recording, so the log shows the level asked for even where FDTR did not change.
  if (Error != 0) ThrowError(Error, "SetDTR");
}

void TScriptedSerialDevice::SetRTS(bool Value) {
  TScriptedLogEntry Entry = Begin(TScriptedOperation::SetRTS);
  Entry.Value = Value;
  TLock Lock(FLock);
  int Error = TakeFailure(TScriptedOperation::SetRTS);
  if (Error == 0 && !FOpen) Error = EBADF;
  if (Error == 0) FRTS = Value;
  Record(std::move(Entry));
  if (Error != 0) ThrowError(Error, "SetRTS");
}

void TScriptedSerialDevice::ScheduleLocked(const std::vector<std::uint8_t>& Bytes, Clock::time_point Start,
                                           Clock::duration Spacing) {
  for (std::size_t Index = 0; Index < Bytes.size(); ++Index) {
    const TInbound Item{Start + Spacing * static_cast<int>(Index), Bytes[Index]};
    // After every byte due at the same time, so that equal times keep their order.
    const auto Position = std::upper_bound(FInbound.begin(), FInbound.end(), Item.At,
                                           [](Clock::time_point At, const TInbound& Other) { return At < Other.At; });
    FInbound.insert(Position, Item);
  }
  // A waiter may be sleeping towards a later byte or its limit and must work out its wake time
  // again.
  FChanged.notify_all();
}

void TScriptedSerialDevice::ScheduleInput(const std::vector<std::uint8_t>& Bytes, Clock::duration Delay,
                                          Clock::duration Spacing) {
  // Taken before the lock, so time spent waiting for it does not add to Delay.
  const auto Now = Clock::now();
  std::lock_guard Lock(FLock);
  ScheduleLocked(Bytes, Now + Delay, Spacing);
}

void TScriptedSerialDevice::SetByteTime(Clock::duration PerByte) {
  std::lock_guard Lock(FLock);
  // Applies to later writes; frames already under way keep their end time.
  FByteTime = PerByte;
}

void TScriptedSerialDevice::SetCTS(bool Value) {
  std::lock_guard Lock(FLock);
  FCTS = Value;
  // Wakes a Write held back by the RtsCts handshake.
  FChanged.notify_all();
}

void TScriptedSerialDevice::SetDSR(bool Value) {
  std::lock_guard Lock(FLock);
  FDSR = Value;
  FChanged.notify_all();
}

void TScriptedSerialDevice::SetResponder(TResponder Responder) {
  std::lock_guard Lock(FLock);
  FResponder = std::move(Responder);
}

void TScriptedSerialDevice::FailNext(TScriptedOperation Operation, int Error, int Times) {
  std::lock_guard Lock(FLock);
  if (Times == 0)
    FFailures.erase(Operation);
  else
    FFailures[Operation] = TFailure{Error, Times};
}

std::vector<TScriptedLogEntry> TScriptedSerialDevice::Log() const {
  std::lock_guard Lock(FLock);
  return FLog;
}

std::vector<TScriptedLogEntry> TScriptedSerialDevice::Log(TScriptedOperation Operation) const {
  std::lock_guard Lock(FLock);
  std::vector<TScriptedLogEntry> Result;
  std::copy_if(FLog.begin(), FLog.end(), std::back_inserter(Result),
               [Operation](const TScriptedLogEntry& Entry) { return Entry.Operation == Operation; });
  return Result;
}

void TScriptedSerialDevice::ClearLog() {
  std::lock_guard Lock(FLock);
  FLog.clear();
}

// Counts calls that have finished, as entries are added at their end; a wait still blocked is not
// included. ClearLog starts the count again, and a Count of 0 succeeds at once.
bool TScriptedSerialDevice::WaitForLog(TScriptedOperation Operation, std::size_t Count, Clock::duration Timeout) const {
  TLock Lock(FLock);
  return FChanged.wait_for(Lock, Timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               FLog.begin(), FLog.end(),
               [Operation](const TScriptedLogEntry& Entry) { return Entry.Operation == Operation; })) >= Count;
  });
}

std::vector<std::uint8_t> TScriptedSerialDevice::WrittenBytes() const {
  std::lock_guard Lock(FLock);
  std::vector<std::uint8_t> Result;
  // Failed or flushed writes are logged with empty Data and so add nothing.
  for (const TScriptedLogEntry& Entry : FLog)
    if (Entry.Operation == TScriptedOperation::Write) Result.insert(Result.end(), Entry.Data.begin(), Entry.Data.end());
  return Result;
}

bool TScriptedSerialDevice::DTR() const {
  std::lock_guard Lock(FLock);
  return FDTR;
}

bool TScriptedSerialDevice::RTS() const {
  std::lock_guard Lock(FLock);
  return FRTS;
}

TDeviceSettings TScriptedSerialDevice::Settings() const {
  std::lock_guard Lock(FLock);
  return FSettings;
}

std::size_t TScriptedSerialDevice::PendingInput() const {
  std::lock_guard Lock(FLock);
  return FInbound.size();
}

}  // namespace Vantrel
