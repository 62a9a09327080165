// The line's own room: everything the worker thread does on the port. Waits that a close can
// break off, reads with bytes given back, the frame receive by the codec's rule, the write
// with RTS toggling and the t3.5 before it. It knows the device, the codec and what its host
// tells it; no connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "FrameCodec.h"
#include "internal/LineTiming.h"
#include "port/SerialDevice.h"

namespace Vantrel {

// What a receive may know of the frame it waits for, to end it as soon as it is complete.
struct TFrameSizer {
  // Sniffed: a frame on a line the connection only listens to, query or reply.
  enum class TKind { None, Reply, Query, Sniffed };
  TKind Kind = TKind::None;
  // Reply: the function code of the query. Sniffed: that of a query seen just before (0: none).
  Byte QueryCommand = 0;
  const Byte* Echo = nullptr;  // Reply: the query as sent, when the line echoes it first
  int EchoCount = 0;
};

// What the line asks of whoever runs it: settings that may change while it is open, and the
// worker-thread events around a write and after a receive.
class TLineHost {
 public:
  // The timing of the current line settings (read once a receive or write).
  virtual TLineTiming LineTiming() const = 0;
  virtual bool FrameEndByLength() const = 0;
  virtual bool KeepInterFrameDelay() const = 0;
  virtual Cardinal RTSHoldDelay() const = 0;
  virtual void BeforeFrameSend() = 0;
  virtual void AfterFrameSend() = 0;
  // May rewrite the received bytes and their count.
  virtual void PreprocessIncomingFrame(Byte* Buffer, int Capacity, int& DataSize) = 0;

 protected:
  ~TLineHost() = default;
};

class TLineIO {
 public:
  using Clock = std::chrono::steady_clock;

  // Sniffing: a monitor's line, where ASCII bytes of no frame are reported too.
  TLineIO(ISerialDevice& Device, TLineHost& Host, const TFrameCodec& Codec, bool Sniffing, bool RtsToggle);
  TLineIO(const TLineIO&) = delete;
  TLineIO& operator=(const TLineIO&) = delete;

  // ---- Port access -------------------------------------------------------------------------
  // Forgets what the driver holds and what was given back.
  void Purge();
  // True when a byte is there; false at once while stopping.
  bool WaitForData(Cardinal Milliseconds);
  int ReadAvailable(Byte* Buffer, int Count);
  // Gives bytes back to be read first by the next ReadAvailable, with the time the first of
  // them arrived.
  void Unread(const Byte* Bytes, int Count, Clock::time_point FirstByteTime);
  void Unread(const Byte* Bytes, int Count) { Unread(Bytes, Count, Clock::now()); }
  // One frame by the codec's rule, then the host's preprocessing; its length (0: none).
  int ReceiveFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer = nullptr);
  // One frame by the rule given, with the timing as it stands and nothing after it.
  using TReceiveRule = int (*)(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);
  int ReceiveByRule(TReceiveRule Rule, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);
  // True when all Count bytes were written.
  bool WriteFrame(const Byte* Buffer, int Count, Cardinal Timeout);
  // Sleeps up to Milliseconds, less once stopping.
  void Pause(Cardinal Milliseconds);
  // Every wait ends now, and the device's pending wait is broken off.
  void Stop();

  // ---- What the latest receive knew --------------------------------------------------------
  // It ended with bytes perhaps still to come (its buffer full, or a frame complete by its
  // length), not by silence.
  bool MayContinue() const { return FReceiveMayContinue; }
  // When its first byte arrived, and the time a character took then.
  Clock::time_point FirstByteTime() const { return FReceiveFirstByte; }
  std::chrono::microseconds CharacterTime() const { return FCharacterTime; }
  // True when bytes Offset to Offset + Length of it are one frame whose error check the
  // receive saw hold (a frame ended by its length), so that decoding need not check it again.
  bool FrameIntact(int Offset, int Length) const {
    return FIntactLength > 0 && Offset == FIntactOffset && Length == FIntactLength;
  }

  // ---- Loss --------------------------------------------------------------------------------
  // The device found the port gone.
  bool Lost() const { return !FDevice.LostReason().empty(); }
  std::string LostReason() const { return FDevice.LostReason(); }
  bool CanReportLoss() const { return FDevice.CanReportLoss(); }
  // Looks at the port without waiting: true when it is gone.
  bool CheckLost() { return FDevice.WaitForCharacter(0) == TWaitResult::Lost; }

  const TFrameCodec& Codec() const { return FCodec; }

 private:
  friend int ReceiveBySilence(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);
  friend int ReceiveByLineEnd(TLineIO& Line, Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer);

  // Sleeps, unless stopping, while all but the last of Count bytes cross the line, when that
  // is long enough to save wake-ups; no longer than Wait milliseconds, never past Deadline.
  // True when it slept; Wait keeps what is left of it.
  bool PauseForBytes(int Count, Cardinal& Wait, Clock::time_point Deadline);
  // When a frame that started now must be over: noise may not hold a receive open for longer.
  Clock::time_point FrameDeadline(int Capacity) const;
  void WaitInterFrameDelay();

  ISerialDevice& FDevice;
  TLineHost& FHost;
  const TFrameCodec& FCodec;
  const bool FSniffing;
  const bool FRtsToggle;
  // Set while stopping: every wait ends at once.
  std::mutex FStopLock;
  std::condition_variable FStopSignal;
  std::atomic<bool> FStopRequested{false};
  // The timing as the latest receive started.
  TLineTiming FTiming;
  std::chrono::microseconds FCharacterTime{};
  // When the line last carried a byte of ours or the peer's.
  Clock::time_point FLastLineActivity{};
  // Bytes read past the end of a frame, handed to the next receive before the driver's (an
  // echo and its reply often arrive in one read).
  std::array<Byte, MaxLineSize> FCarry{};
  int FCarryCount = 0;
  // For time stamps: when the first carried byte arrived, when the first byte of the latest
  // read did, and when the first byte of the latest receive did.
  Clock::time_point FCarryTime{};
  Clock::time_point FReadFirstByte{};
  Clock::time_point FReceiveFirstByte{};
  // The latest read took less than asked of the driver, which therefore held no more then.
  bool FReadDrained = false;
  bool FReceiveMayContinue = false;
  // The frame of the latest receive whose error check held (length 0: none).
  int FIntactOffset = 0;
  int FIntactLength = 0;
};

}  // namespace Vantrel
