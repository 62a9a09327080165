#include "port/Win32SerialDevice.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include "port/Deadline.h"

namespace Vantrel {

struct TWin32SerialDevice::TOverlappedState {
  HANDLE BreakEvent = nullptr;       // auto-reset: one signal ends one wait
  HANDLE OverlappedEvent = nullptr;  // manual-reset, for reads and writes
  OVERLAPPED Wait{};
  DWORD WaitMask = 0;
};

namespace {

// The system's own text for a Win32 error code.
class TWin32ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int Code) const override {
    char* Text = nullptr;
    const DWORD Length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(Code), 0, reinterpret_cast<char*>(&Text), 0, nullptr);
    std::string Result =
        Length != 0 && Text != nullptr ? std::string(Text, Length) : "Win32 error " + std::to_string(Code);
    if (Text != nullptr) ::LocalFree(Text);
    while (!Result.empty() && (Result.back() == '\n' || Result.back() == '\r' || Result.back() == ' '))
      Result.pop_back();
    return Result;
  }
};

const std::error_category& Win32Category() {
  static const TWin32ErrorCategory Category;
  return Category;
}

[[noreturn]] void ThrowLastError(const char* What) {
  throw std::system_error(static_cast<int>(::GetLastError()), Win32Category(), What);
}

// For the Win32 waits: INFINITE without a limit.
DWORD WaitMs(const TDeadline& Deadline) {
  return Deadline.Infinite() ? INFINITE : static_cast<DWORD>(Deadline.LeftMs(INFINITE - 1));
}

// What CreateFileW's failure means for the caller's message, which reads errno.
int ErrnoFor(DWORD Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EBUSY;  // a COM port that exists but is denied is held by someone else
    default:
      return EIO;
  }
}

std::wstring Widen(const std::string& Text) {
  if (Text.empty()) return {};
  const int Length = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Result(static_cast<std::size_t>(std::max(Length, 0)), L'\0');
  if (Length > 0) ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Length);
  return Result;
}

}  // namespace

std::string PortNameToPath(const std::string& PortName) {
  if (PortName.empty() || PortName.starts_with("\\\\")) return PortName;
  return "\\\\.\\" + PortName;
}

bool PortPresent(const std::string& PortName) {
  // A COM port has no node to look at: it is there when it opens.
  TWin32SerialDevice Probe;
  const bool Present = Probe.Open(PortName);
  Probe.Close();
  return Present;
}

std::string StablePortPath(const std::string& PortName, const std::string&) { return PortName; }

int TWin32SerialDevice::ReadAvailable(void* Buffer, int Count) {
  try {
    return ReadAvailableRaw(Buffer, Count);
  } catch (const std::system_error& Error) {
    if (!NoteRemoved(Error)) throw;
    return 0;
  }
}

int TWin32SerialDevice::Write(const void* Buffer, int Count, std::uint32_t TimeoutMs) {
  try {
    return WriteRaw(Buffer, Count, TimeoutMs);
  } catch (const std::system_error& Error) {
    if (!NoteRemoved(Error)) throw;
    return 0;
  }
}

// The errors a COM port gives once its adapter is unplugged.
bool TWin32SerialDevice::NoteRemoved(const std::system_error& Error) {
  switch (static_cast<DWORD>(Error.code().value())) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
      FLostReason = Error.code().message();
      return true;
    default:
      return false;
  }
}

std::unique_ptr<ISerialDevice> CreateSerialDevice() { return std::make_unique<TWin32SerialDevice>(); }

TWin32SerialDevice::TWin32SerialDevice() : FState(std::make_unique<TOverlappedState>()), FHandle(INVALID_HANDLE_VALUE) {
  FState->BreakEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  FState->OverlappedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FState->Wait.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FState->BreakEvent == nullptr || FState->OverlappedEvent == nullptr || FState->Wait.hEvent == nullptr) {
    const DWORD Error = ::GetLastError();
    for (HANDLE Event : {FState->BreakEvent, FState->OverlappedEvent, FState->Wait.hEvent})
      if (Event != nullptr) ::CloseHandle(Event);
    throw std::system_error(static_cast<int>(Error), Win32Category(), "CreateEventW");
  }
}

TWin32SerialDevice::~TWin32SerialDevice() {
  Close();
  ::CloseHandle(FState->BreakEvent);
  ::CloseHandle(FState->OverlappedEvent);
  ::CloseHandle(FState->Wait.hEvent);
}

bool TWin32SerialDevice::IsOpen() const { return FHandle != INVALID_HANDLE_VALUE; }

bool TWin32SerialDevice::Open(const std::string& PortName) {
  Close();
  if (PortName.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::wstring Path = Widen(PortNameToPath(PortName));
  const HANDLE Handle = ::CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoFor(::GetLastError());
    return false;
  }
  FHandle = Handle;
  FOwned = true;
  if (!PrepareHandle()) {
    const DWORD Error = ::GetLastError();
    Close();
    errno = ErrnoFor(Error);
    return false;
  }
  return true;
}

bool TWin32SerialDevice::Attach(int Handle) {
  Close();
  FHandle = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(Handle));
  FOwned = false;
  if (!PrepareHandle()) {
    Close();
    return false;
  }
  return true;
}

// Reads return at once with what the driver holds; waits report arriving characters.
bool TWin32SerialDevice::PrepareHandle() {
  COMMTIMEOUTS Timeouts{};
  Timeouts.ReadIntervalTimeout = MAXDWORD;
  return ::SetCommTimeouts(FHandle, &Timeouts) && ::SetCommMask(FHandle, EV_RXCHAR);
}

void TWin32SerialDevice::CancelWait() {
  if (!FWaitInProgress) return;
  // The wait may belong to another thread: CancelIo would not reach it. A new mask ends it too.
  if (!::CancelIoEx(FHandle, &FState->Wait)) ::SetCommMask(FHandle, EV_RXCHAR);
  // The record must not be reused while the driver may still write to it.
  if (::WaitForSingleObject(FState->Wait.hEvent, 1000) == WAIT_OBJECT_0) {
    DWORD Unused = 0;
    ::GetOverlappedResult(FHandle, &FState->Wait, &Unused, FALSE);
  }
  FWaitInProgress = false;
}

void TWin32SerialDevice::Close() {
  FLostReason.clear();
  if (FHandle == INVALID_HANDLE_VALUE) return;
  const DWORD SavedError = ::GetLastError();
  const int SavedErrno = errno;
  CancelWait();
  if (FOwned) ::CloseHandle(FHandle);
  FHandle = INVALID_HANDLE_VALUE;
  FOwned = false;
  ::SetLastError(SavedError);
  errno = SavedErrno;
}

bool TWin32SerialDevice::SetQueueSizes(int InputSize, int OutputSize) {
  if (InputSize < 0 || OutputSize < 0) {
    errno = EINVAL;
    return false;
  }
  if (FHandle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return ::SetupComm(FHandle, static_cast<DWORD>(InputSize), static_cast<DWORD>(OutputSize)) != 0;
}

bool TWin32SerialDevice::Configure(const TDeviceSettings& Settings) {
  if (FHandle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  if (!IsSupportedFraming(Settings)) {
    errno = EINVAL;
    return false;
  }
  DCB Dcb{};
  Dcb.DCBlength = sizeof Dcb;
  Dcb.BaudRate = Settings.BaudRate;
  Dcb.ByteSize = static_cast<BYTE>(Settings.DataBits);
  switch (Settings.Parity) {
    case TDeviceParity::None:
      Dcb.Parity = NOPARITY;
      break;
    case TDeviceParity::Odd:
      Dcb.Parity = ODDPARITY;
      break;
    case TDeviceParity::Even:
      Dcb.Parity = EVENPARITY;
      break;
  }
  Dcb.StopBits = Settings.StopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  Dcb.XonChar = 0x11;
  Dcb.XoffChar = 0x13;
  Dcb.fBinary = TRUE;
  Dcb.fParity = Settings.Parity != TDeviceParity::None;
  const TDeviceFlowControl Flow = Settings.FlowControl;
  Dcb.fOutxCtsFlow = Flow == TDeviceFlowControl::RtsCts;
  Dcb.fOutxDsrFlow = Flow == TDeviceFlowControl::DtrDsr;
  if (Flow == TDeviceFlowControl::RtsCts)
    Dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  else if (Settings.RTSEnabled && (Flow == TDeviceFlowControl::None || Flow == TDeviceFlowControl::DtrDsr))
    Dcb.fRtsControl = RTS_CONTROL_ENABLE;
  else
    Dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (Flow == TDeviceFlowControl::DtrDsr)
    Dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  else
    Dcb.fDtrControl = Settings.DTREnabled ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  if (!::SetCommState(FHandle, &Dcb)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

void TWin32SerialDevice::Purge() {
  if (FHandle == INVALID_HANDLE_VALUE) return;
  const DWORD SavedError = ::GetLastError();
  ::PurgeComm(FHandle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  ::SetLastError(SavedError);
}

unsigned long TWin32SerialDevice::InputQueued() const {
  COMSTAT Status{};
  DWORD Errors = 0;
  return ::ClearCommError(FHandle, &Errors, &Status) ? Status.cbInQue : 0;
}

// The driver's input queue decides, not the wait's event mask: Wine completes the wait with
// an empty mask when characters arrive, and a mask left over from characters that were read
// or purged since would report data that is not there.
TWaitResult TWin32SerialDevice::WaitForCharacterRaw(std::uint32_t Milliseconds) {
  if (FHandle == INVALID_HANDLE_VALUE) throw std::system_error(ERROR_INVALID_HANDLE, Win32Category(), "WaitCommEvent");
  const TDeadline Deadline(Milliseconds);
  for (;;) {
    if (::WaitForSingleObject(FState->BreakEvent, 0) == WAIT_OBJECT_0) return TWaitResult::Break;
    bool Completed = false;
    if (!FWaitInProgress) {
      OVERLAPPED& Wait = FState->Wait;
      const HANDLE Event = Wait.hEvent;
      Wait = OVERLAPPED{};
      Wait.hEvent = Event;
      ::ResetEvent(Event);
      FState->WaitMask = 0;
      if (::WaitCommEvent(FHandle, &FState->WaitMask, &Wait)) {
        Completed = true;
      } else if (::GetLastError() == ERROR_IO_PENDING) {
        FWaitInProgress = true;
      } else {
        ThrowLastError("WaitCommEvent");
      }
    }
    // Characters that came before the wait started do not complete it.
    if (!Completed && InputQueued() > 0) return TWaitResult::Data;
    if (!Completed) {
      const HANDLE Events[2] = {FState->Wait.hEvent, FState->BreakEvent};
      switch (::WaitForMultipleObjects(2, Events, FALSE, WaitMs(Deadline))) {
        case WAIT_OBJECT_0: {
          DWORD Unused = 0;
          if (::GetOverlappedResult(FHandle, &FState->Wait, &Unused, FALSE)) {
            FWaitInProgress = false;
            Completed = true;
          } else if (const DWORD Error = ::GetLastError(); Error == ERROR_OPERATION_ABORTED) {
            // A purge or a new mask ended the wait: nothing arrived, the next round starts anew.
            FWaitInProgress = false;
            FState->WaitMask = 0;
            Completed = true;
          } else if (Error != ERROR_IO_INCOMPLETE) {
            FWaitInProgress = false;
            ThrowLastError("GetOverlappedResult");
          }
          break;
        }
        case WAIT_OBJECT_0 + 1:
          return TWaitResult::Break;
        case WAIT_TIMEOUT:
          // The wait stays armed for the next call, or for this one if the timer woke early.
          if (Deadline.Passed()) return TWaitResult::Timeout;
          break;
        default:
          ThrowLastError("WaitForMultipleObjects");
      }
    }
    if (Completed && InputQueued() > 0) return TWaitResult::Data;
    if (Deadline.Passed()) return TWaitResult::Timeout;
    // A wait that completes with nothing to read must not turn this into a busy loop.
    if (Completed && ::WaitForSingleObject(FState->BreakEvent, std::min<DWORD>(1, WaitMs(Deadline))) == WAIT_OBJECT_0)
      return TWaitResult::Break;
  }
}

TWaitResult TWin32SerialDevice::WaitForCharacter(std::uint32_t Milliseconds) {
  if (!FLostReason.empty()) return TWaitResult::Lost;
  try {
    return WaitForCharacterRaw(Milliseconds);
  } catch (const std::system_error& Error) {
    if (!NoteRemoved(Error)) throw;
    return TWaitResult::Lost;
  }
}

void TWin32SerialDevice::SignalBreak() { ::SetEvent(FState->BreakEvent); }

// Reads no more than the driver's queue holds: Wine lets a read of an empty queue wait for
// data despite the immediate-return timeouts, where Windows returns 0 bytes.
int TWin32SerialDevice::ReadAvailableRaw(void* Buffer, int Count) {
  if (FHandle == INVALID_HANDLE_VALUE) throw std::system_error(ERROR_INVALID_HANDLE, Win32Category(), "ReadFile");
  auto* Bytes = static_cast<char*>(Buffer);
  int Done = 0;
  while (Done < Count) {
    const DWORD Queued = InputQueued();
    if (Queued == 0) break;
    OVERLAPPED Read{};
    Read.hEvent = FState->OverlappedEvent;
    ::ResetEvent(Read.hEvent);
    DWORD Got = 0;
    const DWORD Want = std::min<DWORD>(Queued, static_cast<DWORD>(Count - Done));
    if (!::ReadFile(FHandle, Bytes + Done, Want, &Got, &Read)) {
      if (::GetLastError() != ERROR_IO_PENDING) ThrowLastError("ReadFile");
      // Queued bytes complete a read at once; this bound only guards against a driver that
      // counted bytes it then did not deliver.
      if (::WaitForSingleObject(Read.hEvent, 1000) != WAIT_OBJECT_0) ::CancelIoEx(FHandle, &Read);
      if (!::GetOverlappedResult(FHandle, &Read, &Got, TRUE) && ::GetLastError() != ERROR_OPERATION_ABORTED)
        ThrowLastError("GetOverlappedResult");
    }
    if (Got == 0) break;
    Done += static_cast<int>(Got);
  }
  return Done;
}

int TWin32SerialDevice::WriteRaw(const void* Buffer, int Count, std::uint32_t TimeoutMs) {
  if (FHandle == INVALID_HANDLE_VALUE) throw std::system_error(ERROR_INVALID_HANDLE, Win32Category(), "WriteFile");
  if (Count <= 0) return 0;
  OVERLAPPED Request{};
  Request.hEvent = FState->OverlappedEvent;
  ::ResetEvent(Request.hEvent);
  DWORD Written = 0;
  if (::WriteFile(FHandle, Buffer, static_cast<DWORD>(Count), &Written, &Request)) return static_cast<int>(Written);
  if (::GetLastError() != ERROR_IO_PENDING) ThrowLastError("WriteFile");
  const HANDLE Events[2] = {Request.hEvent, FState->BreakEvent};
  const DWORD Result = ::WaitForMultipleObjects(2, Events, FALSE, TimeoutMs);
  if (Result == WAIT_OBJECT_0) {
    if (!::GetOverlappedResult(FHandle, &Request, &Written, FALSE)) ThrowLastError("GetOverlappedResult");
    return static_cast<int>(Written);
  }
  if (Result != WAIT_TIMEOUT && Result != WAIT_OBJECT_0 + 1) ThrowLastError("WaitForMultipleObjects");
  // Out of time, or the connection is closing: the frame is withdrawn. The request must be
  // finished before its record goes out of scope.
  ::CancelIoEx(FHandle, &Request);
  ::GetOverlappedResult(FHandle, &Request, &Written, TRUE);
  ::PurgeComm(FHandle, PURGE_TXABORT | PURGE_TXCLEAR);
  // The break was meant for the next character wait.
  if (Result == WAIT_OBJECT_0 + 1) ::SetEvent(FState->BreakEvent);
  return static_cast<int>(Written);
}

// FlushFileBuffers has no time limit, so it only runs once the driver's queue has emptied.
void TWin32SerialDevice::Drain(std::uint32_t TimeoutMs) {
  if (FHandle == INVALID_HANDLE_VALUE) return;
  const TDeadline Deadline(TimeoutMs);
  for (;;) {
    COMSTAT Status{};
    DWORD Errors = 0;
    if (!::ClearCommError(FHandle, &Errors, &Status)) ThrowLastError("ClearCommError");
    if (Status.cbOutQue == 0) break;
    if (Deadline.Passed()) return;
    if (::WaitForSingleObject(FState->BreakEvent, 1) == WAIT_OBJECT_0) {
      ::SetEvent(FState->BreakEvent);
      return;
    }
  }
  if (!::FlushFileBuffers(FHandle)) ThrowLastError("FlushFileBuffers");
}

void TWin32SerialDevice::ChangeModemLine(unsigned long Function) {
  if (FHandle == INVALID_HANDLE_VALUE)
    throw std::system_error(ERROR_INVALID_HANDLE, Win32Category(), "EscapeCommFunction");
  if (!::EscapeCommFunction(FHandle, Function)) ThrowLastError("EscapeCommFunction");
}

void TWin32SerialDevice::SetDTR(bool Value) { ChangeModemLine(Value ? SETDTR : CLRDTR); }

void TWin32SerialDevice::SetRTS(bool Value) { ChangeModemLine(Value ? SETRTS : CLRRTS); }

}  // namespace Vantrel
