// An in-memory serial device for tests that need exact timing or modem lines: inbound bytes
// arrive on a schedule, sent bytes take a configurable time to leave, every call is logged with
// its steady-clock time. Thread-safe: a worker may use it while the test scripts it.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "port/SerialDevice.h"

namespace Vantrel {

enum class TScriptedOperation {
  Open,
  Attach,
  Close,
  SetQueueSizes,
  Configure,
  Purge,
  Wait,
  Read,
  Write,
  Drain,
  SetDTR,
  SetRTS,
  SignalBreak
};

struct TScriptedLogEntry {
  using TimePoint = std::chrono::steady_clock::time_point;

  TScriptedOperation Operation = TScriptedOperation::Open;
  TimePoint Time;                  // when the call began
  TimePoint EndTime;               // when it returned
  std::string PortName;            // Open
  TDeviceSettings Settings;        // Configure
  std::vector<std::uint8_t> Data;  // Write: the bytes sent; Read: the bytes returned
  bool Value = false;              // SetDTR, SetRTS: the level; Open, Attach, Configure, SetQueueSizes: result
  std::int64_t Count = 0;          // Write: bytes asked for; Wait, Drain: the limit in milliseconds
  TWaitResult WaitResult = TWaitResult::Timeout;  // Wait
  TimePoint TransmitEnd;                          // Write: when its last byte has left
};

// What a responder sends back: Data arrives Delay after the written bytes have left, one byte
// every Spacing.
struct TScriptedReply {
  std::vector<std::uint8_t> Data;
  std::chrono::steady_clock::duration Delay{};
  std::chrono::steady_clock::duration Spacing{};
};

class TScriptedSerialDevice final : public ISerialDevice {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the writing thread, no lock held, with the bytes of each completed write.
  using TResponder = std::function<TScriptedReply(const std::vector<std::uint8_t>& Written)>;

  TScriptedSerialDevice() = default;
  TScriptedSerialDevice(const TScriptedSerialDevice&) = delete;
  TScriptedSerialDevice& operator=(const TScriptedSerialDevice&) = delete;

  bool Open(const std::string& PortName) override;
  bool Attach(int Handle) override;
  bool IsOpen() const override;
  void Close() override;
  bool SetQueueSizes(int InputSize, int OutputSize) override;
  bool Configure(const TDeviceSettings& Settings) override;
  void Purge() override;
  TWaitResult WaitForCharacter(std::uint32_t Milliseconds) override;
  void SignalBreak() override;
  int ReadAvailable(void* Buffer, int Count) override;
  int Write(const void* Buffer, int Count, std::uint32_t TimeoutMs) override;
  void Drain(std::uint32_t TimeoutMs) override;
  void SetDTR(bool Value) override;
  void SetRTS(bool Value) override;

  // Bytes that arrive Delay from now, one every Spacing.
  void ScheduleInput(const std::vector<std::uint8_t>& Bytes, Clock::duration Delay = {}, Clock::duration Spacing = {});
  // Time each written byte takes to leave the line (0: instantly).
  void SetByteTime(Clock::duration PerByte);
  void SetCTS(bool Value);
  void SetDSR(bool Value);
  void SetResponder(TResponder Responder);
  // The next Times calls of Operation fail with Error (Times < 0: every call). Open, Attach,
  // Configure and SetQueueSizes return false; Read and Write return 0 for EIO (a hung-up line)
  // and throw otherwise; Wait, SetDTR and SetRTS throw. Times == 0 cancels.
  void FailNext(TScriptedOperation Operation, int Error = EIO, int Times = 1);

  std::vector<TScriptedLogEntry> Log() const;
  std::vector<TScriptedLogEntry> Log(TScriptedOperation Operation) const;
  void ClearLog();
  // Waits up to Timeout until the log holds Count entries of Operation.
  bool WaitForLog(TScriptedOperation Operation, std::size_t Count, Clock::duration Timeout) const;
  // Every byte written since the log was cleared, in order.
  std::vector<std::uint8_t> WrittenBytes() const;
  bool DTR() const;
  bool RTS() const;
  TDeviceSettings Settings() const;
  // Scheduled bytes not read yet, arrived or not.
  std::size_t PendingInput() const;

 private:
  struct TInbound {
    Clock::time_point At;
    std::uint8_t Value;
  };
  struct TFailure {
    int Error;
    int Times;
  };
  using TLock = std::unique_lock<std::mutex>;

  // The error to fail this call with, or 0.
  int TakeFailure(TScriptedOperation Operation);
  void Record(TScriptedLogEntry&& Entry);
  void ScheduleLocked(const std::vector<std::uint8_t>& Bytes, Clock::time_point Start, Clock::duration Spacing);
  bool ArrivedLocked(Clock::time_point Now) const;
  // Waits until Ready() holds or Deadline (max: none) passes; Ready is checked first.
  template <typename TPredicate>
  bool WaitLocked(TLock& Lock, Clock::time_point Deadline, TPredicate Ready);

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FOpen = false;
  bool FBreak = false;
  bool FDTR = false;
  bool FRTS = false;
  bool FCTS = true;
  bool FDSR = true;
  TDeviceSettings FSettings;
  Clock::duration FByteTime{};
  Clock::time_point FTransmitEnd;
  std::vector<TInbound> FInbound;  // ordered by arrival
  std::map<TScriptedOperation, TFailure> FFailures;
  TResponder FResponder;
  std::vector<TScriptedLogEntry> FLog;
};

}  // namespace Vantrel
