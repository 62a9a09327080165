// The serial port device on Windows: overlapped reads, writes and character waits, an
// auto-reset event as the break signal. <windows.h> stays out of this header: its macros
// (INVALID_HANDLE_VALUE among them) clash with the suite's names.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "port/SerialDevice.h"

namespace Vantrel {

class TWin32SerialDevice final : public ISerialDevice {
 public:
  // Throws std::system_error when the events cannot be created.
  TWin32SerialDevice();
  ~TWin32SerialDevice() override;
  TWin32SerialDevice(const TWin32SerialDevice&) = delete;
  TWin32SerialDevice& operator=(const TWin32SerialDevice&) = delete;

  bool Open(const std::string& PortName) override;
  // Handle is a HANDLE opened for overlapped I/O; Close() leaves it open.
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

  // The port's HANDLE, INVALID_HANDLE_VALUE when closed.
  void* Handle() const { return FHandle; }
  std::string LostReason() const override { return FLostReason; }
  bool CanReportLoss() const override { return true; }

 private:
  TWaitResult WaitForCharacterRaw(std::uint32_t Milliseconds);
  int ReadAvailableRaw(void* Buffer, int Count);
  int WriteRaw(const void* Buffer, int Count, std::uint32_t TimeoutMs);
  // True (and the reason kept) when Error is one a removed port gives.
  bool NoteRemoved(const std::system_error& Error);
  std::string FLostReason;
  struct TOverlappedState;

  bool PrepareHandle();
  unsigned long InputQueued() const;
  void CancelWait();
  void ChangeModemLine(unsigned long Function);

  std::unique_ptr<TOverlappedState> FState;
  void* FHandle;
  bool FOwned = false;
  bool FWaitInProgress = false;  // a character wait started and not yet completed
};

}  // namespace Vantrel
