// The serial port device on POSIX systems (Linux): termios, an eventfd as the break signal,
// poll() for every bounded wait.
#pragma once

#include <chrono>
#include <mutex>

#include "port/FileDescriptor.h"
#include "port/SerialDevice.h"

namespace Vantrel {

class TPosixSerialDevice final : public ISerialDevice {
 public:
  // Throws std::system_error when the break event cannot be created.
  TPosixSerialDevice();
  ~TPosixSerialDevice() override;
  TPosixSerialDevice(const TPosixSerialDevice&) = delete;
  TPosixSerialDevice& operator=(const TPosixSerialDevice&) = delete;

  bool Open(const std::string& PortName) override;
  bool Attach(int Handle) override;
  bool IsOpen() const override { return FHandle >= 0; }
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

  // The port's descriptor, -1 when closed.
  int Handle() const { return FHandle; }
  std::string LostReason() const override { return FLostReason; }
  bool CanReportLoss() const override { return true; }

 private:
  bool ApplyTermios(const TDeviceSettings& Settings);
  void ApplyLineStates(const TDeviceSettings& Settings);
  bool IsPseudoTerminal() const;
  // Called while hung up: true once the port counts as lost (FLostReason set).
  bool PortGone();
  void ChangeModemLine(int Line, bool Value);

  TFileDescriptor FBreakEvent;
  TFileDescriptor FOwnedHandle;  // invalid for an attached descriptor
  int FHandle = -1;
  int FAttachedFlags = -1;  // the attached descriptor's file status flags, restored on Close
  // Configure runs on the main thread while the worker writes and drains.
  TDeviceSettings CurrentSettings() const;
  mutable std::mutex FSettingsLock;
  TDeviceSettings FSettings;
  bool FNoLineStatus = false;
  // Worker side: when the current hang-up began (none: the epoch), and why the port is gone.
  std::chrono::steady_clock::time_point FHungUpSince{};
  std::string FLostReason;
  // A pseudo-terminal master hangs up whenever nobody holds its slave open: never a loss.
  bool FIsPtyMaster = false;  // the driver has no transmitter-empty report (ptys, most USB)
};

}  // namespace Vantrel
