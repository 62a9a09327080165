// The primitive operations of a serial port. The connection's framing and timing logic is
// written once against this interface; POSIX, Win32 and scripted (test) devices implement it.
// Each system has its own source file; the build picks the one for the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Vantrel {

enum class TDeviceParity { None, Odd, Even };
enum class TDeviceFlowControl { None, RtsToggle, RtsCts, DtrDsr };

struct TDeviceSettings {
  std::uint32_t BaudRate = 19200;
  int DataBits = 8;  // 7 or 8
  TDeviceParity Parity = TDeviceParity::Even;
  int StopBits = 1;  // 1 or 2
  TDeviceFlowControl FlowControl = TDeviceFlowControl::None;
  bool DTREnabled = true;  // DTR raised while open (not with DtrDsr, where it is the handshake)
  bool RTSEnabled = true;  // RTS raised while open (with None and DtrDsr only)
};

// The framings every device accepts: 7 or 8 data bits, 1 or 2 stop bits, a rate above 0.
inline bool IsSupportedFraming(const TDeviceSettings& Settings) {
  return (Settings.DataBits == 7 || Settings.DataBits == 8) && (Settings.StopBits == 1 || Settings.StopBits == 2) &&
         Settings.BaudRate != 0;
}

// Start bit, data bits, parity bit and stop bits: one character's bits on the line.
inline int BitsPerCharacter(const TDeviceSettings& Settings) {
  return 1 + Settings.DataBits + (Settings.Parity == TDeviceParity::None ? 0 : 1) + Settings.StopBits;
}

// Lost: the port is gone (device removed, a hang-up that persists); LostReason() says why.
enum class TWaitResult { Data, Break, Timeout, Lost };

inline constexpr std::uint32_t INFINITE_TIMEOUT = 0xFFFFFFFFu;

class ISerialDevice {
 public:
  virtual ~ISerialDevice() = default;

  // Opens the named port exclusively. False (errno kept) when it cannot be opened.
  virtual bool Open(const std::string& PortName) = 0;
  // Uses a descriptor (a HANDLE on Windows) opened elsewhere; Close() then leaves it open.
  virtual bool Attach(int Handle) = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;

  // Advisory driver queue sizes. False when refused.
  virtual bool SetQueueSizes(int InputSize, int OutputSize) = 0;
  // Rate, framing, flow control and line states in one step. False when refused.
  virtual bool Configure(const TDeviceSettings& Settings) = 0;
  // Empties both driver queues.
  virtual void Purge() = 0;

  // Waits up to Milliseconds (INFINITE_TIMEOUT: no limit) for a received character or a break.
  // Throws std::system_error on failure.
  virtual TWaitResult WaitForCharacter(std::uint32_t Milliseconds) = 0;
  // Any thread: makes the current or the next wait return Break once.
  virtual void SignalBreak() = 0;
  // What the driver holds now, at most Count bytes; never blocks.
  virtual int ReadAvailable(void* Buffer, int Count) = 0;
  // Writes Count bytes within TimeoutMs; on time-out the transmit queue is flushed and the
  // short count returned.
  virtual int Write(const void* Buffer, int Count, std::uint32_t TimeoutMs) = 0;
  // Waits until the written bytes have left the port or TimeoutMs has passed.
  virtual void Drain(std::uint32_t TimeoutMs) = 0;

  // Why the port was found gone, once a wait has reported Lost or a read or write met an error
  // that only a removed device gives; empty while it is there. Cleared by Open and Attach.
  virtual std::string LostReason() const { return {}; }
  // True when waits can report Lost: an idle client then looks at the port now and then, so
  // that a loss is told while nothing is sent.
  virtual bool CanReportLoss() const { return false; }

  // Modem lines. Setters throw std::system_error when the line cannot be changed.
  virtual void SetDTR(bool Value) = 0;
  virtual void SetRTS(bool Value) = 0;
};

// Maps a port name to a device path. POSIX: "/..." is a path, "COMn" is /dev/ttyS(n-1),
// anything else is taken under /dev/. Windows: the name in the device namespace, "\\.\COMn".
std::string PortNameToPath(const std::string& PortName);

// True when the port looks present, so that opening it may succeed (it may still be busy).
bool PortPresent(const std::string& PortName);
// A path that names the same device after it is unplugged and plugged in again: on Linux its
// link in ByIdFolder (/dev/serial/by-id), where one points to it; otherwise the port's own path.
std::string StablePortPath(const std::string& PortName, const std::string& ByIdFolder = "/dev/serial/by-id");

std::unique_ptr<ISerialDevice> CreatePosixSerialDevice();
// The device of the system the library was built for.
std::unique_ptr<ISerialDevice> CreateSerialDevice();

}  // namespace Vantrel
