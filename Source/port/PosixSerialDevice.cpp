#include "port/PosixSerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "port/Deadline.h"
#include "port/PosixCustomRate.h"

namespace Vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// For poll(): -1 without a limit.
int PollMs(const TDeadline& Deadline) { return Deadline.Infinite() ? -1 : static_cast<int>(Deadline.LeftMs(INT_MAX)); }

[[noreturn]] void ThrowSystemError(int Error, const char* What) {
  throw std::system_error(Error, std::system_category(), What);
}

[[noreturn]] void ThrowLastError(const char* What) { ThrowSystemError(errno, What); }

// Keeps errno across calls whose failure the caller deliberately ignores.
class TErrnoGuard {
 public:
  TErrnoGuard() : FSaved(errno) {}
  ~TErrnoGuard() { errno = FSaved; }
  TErrnoGuard(const TErrnoGuard&) = delete;
  TErrnoGuard& operator=(const TErrnoGuard&) = delete;

 private:
  int FSaved;
};

struct TStandardRate {
  std::uint32_t Rate;
  speed_t Code;
};

constexpr TStandardRate STANDARD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};

const speed_t* FindStandardRate(std::uint32_t Rate) {
  for (const TStandardRate& Entry : STANDARD_RATES)
    if (Entry.Rate == Rate) return &Entry.Code;
  return nullptr;
}

double CharacterMicroseconds(const TDeviceSettings& Settings) {
  return BitsPerCharacter(Settings) * 1e6 / Settings.BaudRate;
}

void SleepAtMost(Clock::duration Step, const TDeadline& Deadline) {
  std::this_thread::sleep_for(std::min(Step, Deadline.Left()));
}

// How long a hang-up must last before the port counts as lost: a far end that closes and
// opens again at once must not make the line flap.
constexpr auto LostAfterHangUp = std::chrono::milliseconds(50);
// While hung up, how often a wait looks whether the hang-up is over.
constexpr auto HangUpRecheck = std::chrono::milliseconds(10);

bool IsPtyMaster(int Handle) {
  unsigned int Index = 0;
  return ::ioctl(Handle, TIOCGPTN, &Index) == 0;
}

// The device node of the descriptor was removed (an unplugged adapter, a closed pty pair).
bool NodeRemoved(int Handle) {
  char Link[64];
  std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Handle);
  char Target[512];
  const ssize_t Length = ::readlink(Link, Target, sizeof Target - 1);
  if (Length <= 0) return false;
  constexpr std::string_view Deleted = " (deleted)";
  const std::string_view Name(Target, static_cast<std::size_t>(Length));
  return Name.size() > Deleted.size() && Name.substr(Name.size() - Deleted.size()) == Deleted;
}

bool IsRemovedDeviceError(int Error) { return Error == ENXIO || Error == ENODEV; }

// Bytes the driver holds for reading; 0 when it cannot tell (hung up).
int BytesWaiting(int Handle) {
  TErrnoGuard Guard;
  int Count = 0;
  return ::ioctl(Handle, FIONREAD, &Count) == 0 ? Count : 0;
}

// Waits for a modem input line. True when it is up or the port has no modem lines (then the
// write itself decides); false when the limit passed first.
// Whether a break is signalled, without taking it: the next wait for a character takes it.
bool BreakPending(int BreakEvent) {
  pollfd Fd{BreakEvent, POLLIN, 0};
  return ::poll(&Fd, 1, 0) > 0 && (Fd.revents & POLLIN);
}

bool WaitForModemLine(int Handle, int Line, const TDeadline& Deadline, int BreakEvent) {
  constexpr auto STEP = std::chrono::milliseconds(2);
  for (;;) {
    int Status = 0;
    if (::ioctl(Handle, TIOCMGET, &Status) != 0) return true;
    if (Status & Line) return true;
    if (Deadline.Passed() || BreakPending(BreakEvent)) return false;
    SleepAtMost(STEP, Deadline);
  }
}

}  // namespace

std::string PortNameToPath(const std::string& PortName) {
  if (PortName.empty()) return {};
  if (PortName.front() == '/') return PortName;
  std::string_view Name = PortName;
  // Stored settings may carry the device-namespace form of a port name.
  if (Name.starts_with("\\\\.\\")) Name.remove_prefix(4);
  const auto IsDigit = [](char C) { return std::isdigit(static_cast<unsigned char>(C)) != 0; };
  if (Name.size() > 3 && Name.size() <= 12 &&
      std::equal(Name.begin(), Name.begin() + 3, "COM",
                 [](char A, char B) { return std::toupper(static_cast<unsigned char>(A)) == B; }) &&
      Name[3] != '0' && std::all_of(Name.begin() + 3, Name.end(), IsDigit)) {
    const unsigned long long Number = std::stoull(std::string(Name.substr(3)));
    return "/dev/ttyS" + std::to_string(Number - 1);
  }
  return "/dev/" + std::string(Name);
}

bool PortPresent(const std::string& PortName) {
  const std::string Path = PortNameToPath(PortName);
  return !Path.empty() && ::access(Path.c_str(), F_OK) == 0;
}

std::string StablePortPath(const std::string& PortName, const std::string& ByIdFolder) {
  const std::string Path = PortNameToPath(PortName);
  std::error_code Error;
  const std::filesystem::path Device = std::filesystem::canonical(Path, Error);
  if (Error || Path.rfind(ByIdFolder + "/", 0) == 0) return Path;
  for (const auto& Entry : std::filesystem::directory_iterator(ByIdFolder, Error)) {
    std::error_code LinkError;
    if (Entry.is_symlink(LinkError) && std::filesystem::canonical(Entry.path(), LinkError) == Device && !LinkError) {
      return Entry.path().string();
    }
  }
  return Path;
}

std::unique_ptr<ISerialDevice> CreatePosixSerialDevice() { return std::make_unique<TPosixSerialDevice>(); }

std::unique_ptr<ISerialDevice> CreateSerialDevice() { return CreatePosixSerialDevice(); }

TPosixSerialDevice::TPosixSerialDevice() : FBreakEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!FBreakEvent.IsValid()) ThrowLastError("eventfd");
}

TPosixSerialDevice::~TPosixSerialDevice() { Close(); }

bool TPosixSerialDevice::Open(const std::string& PortName) {
  Close();
  const std::string Path = PortNameToPath(PortName);
  if (Path.empty()) {
    errno = ENOENT;
    return false;
  }
  int Handle;
  do {
    Handle = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (Handle < 0 && errno == EINTR);
  TFileDescriptor Port(Handle);
  if (!Port.IsValid()) return false;
  // The lock comes first: TIOCEXCL set by a loser of the race would stay on the winner's line.
  // It is also what keeps root out, whom TIOCEXCL does not stop.
  if (::flock(Port.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return false;
  }
  if (::ioctl(Port.Get(), TIOCEXCL) != 0) return false;
  FOwnedHandle = std::move(Port);
  FHandle = FOwnedHandle.Get();
  FIsPtyMaster = IsPtyMaster(FHandle);
  return true;
}

bool TPosixSerialDevice::Attach(int Handle) {
  Close();
  const int Flags = ::fcntl(Handle, F_GETFL);
  if (Flags < 0) return false;
  if (!(Flags & O_NONBLOCK) && ::fcntl(Handle, F_SETFL, Flags | O_NONBLOCK) != 0) return false;
  FHandle = Handle;
  FAttachedFlags = Flags;
  FIsPtyMaster = IsPtyMaster(FHandle);
  return true;
}

void TPosixSerialDevice::Close() {
  if (FHandle < 0) return;
  TErrnoGuard Guard;
  if (FOwnedHandle.IsValid()) {
    // The exclusive flag belongs to the terminal, not to our descriptor: another open one
    // would keep it alive and lock the next non-root opener out.
    ::ioctl(FHandle, TIOCNXCL);
    ::flock(FHandle, LOCK_UN);
    FOwnedHandle.Reset();
  } else {
    ::fcntl(FHandle, F_SETFL, FAttachedFlags);
  }
  FHandle = -1;
  FNoLineStatus = false;
  FAttachedFlags = -1;
  FHungUpSince = {};
  FLostReason.clear();
  FIsPtyMaster = false;
}

bool TPosixSerialDevice::SetQueueSizes(int InputSize, int OutputSize) {
  if (InputSize < 0 || OutputSize < 0) {
    errno = EINVAL;
    return false;
  }
  if (FHandle < 0) {
    errno = EBADF;
    return false;
  }
  return true;  // Linux has no way to size the driver queues.
}

bool TPosixSerialDevice::Configure(const TDeviceSettings& Settings) {
  if (FHandle < 0) {
    errno = EBADF;
    return false;
  }
  if (!IsSupportedFraming(Settings)) {
    errno = EINVAL;
    return false;
  }
  if (!ApplyTermios(Settings)) return false;
  {
    std::lock_guard Lock(FSettingsLock);
    FSettings = Settings;
  }
  ApplyLineStates(Settings);
  return true;
}

bool TPosixSerialDevice::IsPseudoTerminal() const {
  TErrnoGuard Guard;
  int Status = 0;
  return ::ioctl(FHandle, TIOCMGET, &Status) != 0 && errno == ENOTTY;
}

bool TPosixSerialDevice::ApplyTermios(const TDeviceSettings& Settings) {
  termios Term{};
  if (::tcgetattr(FHandle, &Term) != 0) return false;
  cfmakeraw(&Term);
  Term.c_iflag &= ~(IXOFF | IXANY | IGNPAR | INPCK);
  Term.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  Term.c_cflag |= CLOCAL | CREAD | (Settings.DataBits == 7 ? CS7 : CS8);
  if (Settings.Parity != TDeviceParity::None) {
    Term.c_cflag |= PARENB;
    Term.c_iflag |= INPCK;
    if (Settings.Parity == TDeviceParity::Odd) Term.c_cflag |= PARODD;
  }
  if (Settings.StopBits == 2) Term.c_cflag |= CSTOPB;
  if (Settings.FlowControl == TDeviceFlowControl::RtsCts) Term.c_cflag |= CRTSCTS;

  const speed_t* Code = FindStandardRate(Settings.BaudRate);
  if (Code == nullptr) {
    PosixCustomRate::TTermiosFlags Flags;
    Flags.IFlag = Term.c_iflag;
    Flags.OFlag = Term.c_oflag;
    Flags.CFlag = Term.c_cflag;
    Flags.LFlag = Term.c_lflag;
    Flags.Line = Term.c_line;
    std::copy_n(Term.c_cc, PosixCustomRate::KERNEL_NCCS, Flags.ControlChars);
    if (PosixCustomRate::Apply(FHandle, Flags, Settings.BaudRate) != 0) return false;
    // The driver reports the rate its divisor really gives; too far off, the line is useless.
    const std::uint32_t Actual = PosixCustomRate::OutputRate(FHandle);
    if (Actual == 0) return false;
    if (std::abs(static_cast<double>(Actual) - Settings.BaudRate) > Settings.BaudRate * 0.05) {
      errno = EINVAL;
      return false;
    }
    return true;
  }

  if (::cfsetspeed(&Term, *Code) != 0) return false;
  if (::tcsetattr(FHandle, TCSANOW, &Term) == 0) return true;
  // A pseudo-terminal drops character size and parity; when nothing else changed, the C library
  // reports EINVAL although the line is as configured as it can be.
  if (errno != EINVAL || !IsPseudoTerminal()) return false;
  termios Actual{};
  if (::tcgetattr(FHandle, &Actual) != 0) return false;
  constexpr tcflag_t DROPPED = CSIZE | PARENB;
  const bool Matches = (Actual.c_cflag & ~DROPPED) == (Term.c_cflag & ~DROPPED) && Actual.c_iflag == Term.c_iflag &&
                       Actual.c_oflag == Term.c_oflag && Actual.c_lflag == Term.c_lflag &&
                       ::cfgetospeed(&Actual) == ::cfgetospeed(&Term);
  if (!Matches) errno = EINVAL;
  return Matches;
}

void TPosixSerialDevice::ApplyLineStates(const TDeviceSettings& Settings) {
  // Failures are ignored: pseudo-terminals have no modem lines, and the port works without them.
  const auto TryLine = [this](int Line, bool Value) { ::ioctl(FHandle, Value ? TIOCMBIS : TIOCMBIC, &Line); };
  TErrnoGuard Guard;
  TryLine(TIOCM_DTR, Settings.DTREnabled || Settings.FlowControl == TDeviceFlowControl::DtrDsr);
  switch (Settings.FlowControl) {
    case TDeviceFlowControl::None:
    case TDeviceFlowControl::DtrDsr:
      TryLine(TIOCM_RTS, Settings.RTSEnabled);
      break;
    case TDeviceFlowControl::RtsToggle:
      TryLine(TIOCM_RTS, false);
      break;
    case TDeviceFlowControl::RtsCts:
      break;  // the driver drives RTS
  }
}

void TPosixSerialDevice::Purge() {
  if (FHandle < 0) return;
  TErrnoGuard Guard;
  ::tcflush(FHandle, TCIOFLUSH);
}

TWaitResult TPosixSerialDevice::WaitForCharacter(std::uint32_t Milliseconds) {
  if (FHandle < 0) ThrowSystemError(EBADF, "WaitForCharacter");
  if (!FLostReason.empty()) return TWaitResult::Lost;
  const TDeadline Deadline(Milliseconds);
  bool HungUp = false;
  for (;;) {
    pollfd Fds[2] = {{FBreakEvent.Get(), POLLIN, 0}, {FHandle, POLLIN, 0}};
    // A hung-up port stays readable forever; polling it again at once would spin, so while it
    // is hung up only the break is waited for, and the port looked at again now and then.
    int Timeout = PollMs(Deadline);
    if (HungUp) {
      const int Recheck = static_cast<int>(HangUpRecheck.count());
      Timeout = Timeout < 0 ? Recheck : std::min(Timeout, Recheck);
    }
    const int Result = ::poll(Fds, HungUp ? 1 : 2, Timeout);
    if (Result < 0) {
      if (errno != EINTR) ThrowLastError("poll");
    } else if (Fds[0].revents & POLLIN) {
      std::uint64_t Value;
      if (::read(FBreakEvent.Get(), &Value, sizeof Value) == sizeof Value) return TWaitResult::Break;
    } else if (!HungUp && Fds[1].revents != 0) {
      const short Events = Fds[1].revents;
      if (Events & POLLNVAL) ThrowSystemError(EBADF, "poll");
      // A hung-up terminal reports POLLIN too, with nothing to read.
      if (!(Events & (POLLHUP | POLLERR)) || BytesWaiting(FHandle) > 0) {
        FHungUpSince = {};
        return TWaitResult::Data;
      }
      HungUp = true;
      if (PortGone()) return TWaitResult::Lost;
      continue;
    } else if (!HungUp) {
      FHungUpSince = {};
    }
    if (Deadline.Passed()) return TWaitResult::Timeout;
    if (HungUp) {
      if (PortGone()) return TWaitResult::Lost;
      HungUp = false;  // look again: the hang-up may be over
    }
  }
}

bool TPosixSerialDevice::PortGone() {
  if (FIsPtyMaster) return false;
  const auto Now = Clock::now();
  if (FHungUpSince == Clock::time_point{}) FHungUpSince = Now;
  if (NodeRemoved(FHandle)) {
    FLostReason = "device removed";
  } else if (Now - FHungUpSince >= LostAfterHangUp) {
    FLostReason = "hang-up";
  }
  return !FLostReason.empty();
}

void TPosixSerialDevice::SignalBreak() {
  const std::uint64_t One = 1;
  while (::write(FBreakEvent.Get(), &One, sizeof One) < 0 && errno == EINTR) {
  }
}

int TPosixSerialDevice::ReadAvailable(void* Buffer, int Count) {
  if (FHandle < 0) ThrowSystemError(EBADF, "read");
  auto* Bytes = static_cast<char*>(Buffer);
  int Done = 0;
  while (Done < Count) {
    const ssize_t Result = ::read(FHandle, Bytes + Done, static_cast<std::size_t>(Count - Done));
    if (Result > 0) {
      Done += static_cast<int>(Result);
      if (Result < Count - (Done - static_cast<int>(Result))) break;  // a short read drained the driver
    } else if (Result == 0) {
      break;  // end of file: the far side of a pseudo-terminal is gone
    } else if (errno == EAGAIN || errno == EIO) {
      break;  // EIO: hung up, which is not a read error but an empty line (a wait tells loss)
    } else if (IsRemovedDeviceError(errno)) {
      FLostReason = std::error_code(errno, std::system_category()).message();
      break;
    } else if (errno != EINTR) {
      ThrowLastError("read");
    }
  }
  return Done;
}

int TPosixSerialDevice::Write(const void* Buffer, int Count, std::uint32_t TimeoutMs) {
  if (FHandle < 0) ThrowSystemError(EBADF, "write");
  if (Count <= 0) return 0;
  const TDeadline Deadline(TimeoutMs);
  const TDeviceFlowControl FlowControl = CurrentSettings().FlowControl;
  if (FlowControl == TDeviceFlowControl::DtrDsr && !WaitForModemLine(FHandle, TIOCM_DSR, Deadline, FBreakEvent.Get()))
    return 0;
  // The driver holds bytes back while CTS is low; waiting here lets a time-out leave the frame
  // unsent instead of stuck in the queue.
  if (FlowControl == TDeviceFlowControl::RtsCts && !WaitForModemLine(FHandle, TIOCM_CTS, Deadline, FBreakEvent.Get()))
    return 0;
  const auto* Bytes = static_cast<const char*>(Buffer);
  int Done = 0;
  while (Done < Count) {
    const ssize_t Result = ::write(FHandle, Bytes + Done, static_cast<std::size_t>(Count - Done));
    if (Result > 0) {
      Done += static_cast<int>(Result);
      continue;
    }
    if (Result < 0 && errno == EINTR) continue;
    if (Result < 0 && errno == EIO) return Done;  // hung up
    if (Result < 0 && IsRemovedDeviceError(errno)) {
      FLostReason = std::error_code(errno, std::system_category()).message();
      return Done;
    }
    if (Result < 0 && errno != EAGAIN) ThrowLastError("write");
    pollfd Fds[2] = {{FHandle, POLLOUT, 0}, {FBreakEvent.Get(), POLLIN, 0}};
    const int Ready = ::poll(Fds, 2, PollMs(Deadline));
    if (Ready < 0 && errno != EINTR) ThrowLastError("poll");
    const pollfd& Fd = Fds[0];
    if (Ready > 0 && !(Fd.revents & POLLOUT)) {
      if (Fd.revents & POLLNVAL) ThrowSystemError(EBADF, "poll");
      if (!(Fds[1].revents & POLLIN)) return Done;  // error or hang-up without room: no write can succeed
    }
    // A break (the connection is closing) ends a stalled write like its time limit.
    if ((Ready == 0 && Deadline.Passed()) || (Fds[1].revents & POLLIN)) {
      TErrnoGuard Guard;
      ::tcflush(FHandle, TCOFLUSH);
      return Done;
    }
  }
  return Done;
}

void TPosixSerialDevice::Drain(std::uint32_t TimeoutMs) {
  if (FHandle < 0) return;
  TErrnoGuard Guard;
  const TDeadline Deadline(TimeoutMs);
  const double CharacterUs = CharacterMicroseconds(CurrentSettings());
  for (;;) {
    int Pending = 0;
    if (::ioctl(FHandle, TIOCOUTQ, &Pending) != 0) return;
    if (Pending <= 0) {
      // The queue is empty before the last character has left the shift register.
      unsigned int LineStatus = 0;
      if (FNoLineStatus) return;
      if (::ioctl(FHandle, TIOCSERGETLSR, &LineStatus) != 0) {
        FNoLineStatus = true;  // asked once per open; the answer doesn't change
        return;
      }
      if (LineStatus & TIOCSER_TEMT) return;
      Pending = 1;
    }
    if (Deadline.Passed() || BreakPending(FBreakEvent.Get())) return;
    const double StepUs = std::clamp(Pending * CharacterUs, 200.0, 20000.0);
    SleepAtMost(std::chrono::microseconds(static_cast<std::int64_t>(StepUs)), Deadline);
  }
}

TDeviceSettings TPosixSerialDevice::CurrentSettings() const {
  std::lock_guard Lock(FSettingsLock);
  return FSettings;
}

void TPosixSerialDevice::ChangeModemLine(int Line, bool Value) {
  if (FHandle < 0) ThrowSystemError(EBADF, "modem line");
  if (::ioctl(FHandle, Value ? TIOCMBIS : TIOCMBIC, &Line) != 0) ThrowLastError(Value ? "TIOCMBIS" : "TIOCMBIC");
}

void TPosixSerialDevice::SetDTR(bool Value) { ChangeModemLine(TIOCM_DTR, Value); }

void TPosixSerialDevice::SetRTS(bool Value) { ChangeModemLine(TIOCM_RTS, Value); }

}  // namespace Vantrel
