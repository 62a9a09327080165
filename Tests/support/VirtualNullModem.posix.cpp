/*
 * Makes the line from two pseudo-terminal pairs and runs the bridge thread that joins them. Run
 * alternates between a round of Advance and a poll on both masters and an event descriptor; input
 * goes through ReadMaster to Arrived, and output leaves through FlushOutput. The lock is open
 * during the poll, which is when test threads get in to queue bytes or change settings, and Wake
 * ends the poll early. The thread starts last in the constructor, since it uses the descriptors at
 * once, and is joined before the link is removed.
 */
#include "support/VirtualNullModem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "port/PosixCustomRate.h"

namespace Vantrel {

namespace {

using Clock = TVirtualNullModem::Clock;
using TBytes = TVirtualNullModem::TBytes;

// Call straight after the failing function, before anything else can overwrite errno.
[[noreturn]] void ThrowLastError(const char* What) { throw std::system_error(errno, std::system_category(), What); }

void MakeRaw(int Handle) {
  termios Term{};
  if (::tcgetattr(Handle, &Term) != 0) ThrowLastError("tcgetattr");
  ::cfmakeraw(&Term);
  // CLOCAL ignores the modem control lines and CREAD turns the receiver on; cfmakeraw sets
  // neither.
  Term.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(Handle, TCSANOW, &Term) != 0) ThrowLastError("tcsetattr");
}

struct TPseudoTerminal {
  TFileDescriptor Master;
  TFileDescriptor Slave;
  std::string Path;
};

TPseudoTerminal OpenPseudoTerminal() {
  TPseudoTerminal Pty;
  Pty.Master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!Pty.Master.IsValid()) ThrowLastError("posix_openpt");
  // The bridge writes with the lock held and reads until EAGAIN, so a blocking master would stall
  // every caller.
  const int Flags = ::fcntl(Pty.Master.Get(), F_GETFL);
  if (Flags < 0 || ::fcntl(Pty.Master.Get(), F_SETFL, Flags | O_NONBLOCK) != 0) ThrowLastError("fcntl");
  if (::grantpt(Pty.Master.Get()) != 0 || ::unlockpt(Pty.Master.Get()) != 0) ThrowLastError("unlockpt");
  char Name[128];
  // The error comes back as the return value, so it is put into errno for ThrowLastError.
  if (const int Error = ::ptsname_r(Pty.Master.Get(), Name, sizeof Name); Error != 0) {
    errno = Error;
    ThrowLastError("ptsname_r");
  }
  Pty.Path = Name;
  Pty.Slave.Reset(::open(Name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!Pty.Slave.IsValid()) ThrowLastError("open");
  // Raw from the start: no line discipline may translate or swallow a byte.
  MakeRaw(Pty.Slave.Get());
  MakeRaw(Pty.Master.Get());
  return Pty;
}

void PointLink(const std::string& Link, const std::string& Target) {
  // symlink fails when the name exists. On the first call there is nothing to remove, and that
  // result is ignored.
  std::remove(Link.c_str());
  if (::symlink(Target.c_str(), Link.c_str()) != 0) ThrowLastError("symlink");
}

}  // namespace

TVirtualNullModem::TVirtualNullModem() {
  TPseudoTerminal Near = OpenPseudoTerminal();
  TPseudoTerminal Far = OpenPseudoTerminal();
  // An array, because mkdtemp writes the unique name over the X characters. Each object thus gets
  // a folder of its own.
  char Folder[] = "/tmp/vantrel-line-XXXXXX";
  if (::mkdtemp(Folder) == nullptr) ThrowLastError("mkdtemp");
  FLinkFolder = Folder;
  FNearLinkPath = FLinkFolder + "/near";
  PointLink(FNearLinkPath, Near.Path);
  FNearPath = Near.Path;
  FFarPath = Far.Path;
  FNearMaster = std::move(Near.Master);
  FNearSlave = std::move(Near.Slave);
  FFarMaster = std::move(Far.Master);
  FFarSlave = std::move(Far.Slave);
  FWakeEvent.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!FWakeEvent.IsValid()) ThrowLastError("eventfd");
  FBridge = std::thread([this] { Run(); });
}

TVirtualNullModem::~TVirtualNullModem() {
  {
    std::lock_guard Lock(FLock);
    FStopping = true;
  }
  Wake();
  FBridge.join();
  // The link goes first, as a folder can only be removed when empty.
  std::remove(FNearLinkPath.c_str());
  std::remove(FLinkFolder.c_str());
}

void TVirtualNullModem::Replug() {
  // Opened before taking the lock, so that the bridge is not held up meanwhile.
  TPseudoTerminal Near = OpenPseudoTerminal();
  {
    std::lock_guard Lock(FLock);
    if (!FUnplugged) throw std::logic_error("the near side is still plugged in");
    // Done before any member changes: if it throws, the line simply stays unplugged.
    PointLink(FNearLinkPath, Near.Path);
    FNearPath = Near.Path;
    FNearMaster = std::move(Near.Master);
    FNearSlave = std::move(Near.Slave);
    // Both flags must be reset, or the next Advance would disconnect the new line straight away.
    FUnplugRequested = false;
    FUnplugged = false;
  }
  // The running poll does not include the new master; waking makes Run build its list anew.
  Wake();
}

// Asks the bridge's own slave: terminal settings belong to the device, so it shows what the code
// under test set through its handle. Nullopt while unplugged, when that slave is closed.
std::optional<TVirtualNullModem::TLineSettings> TVirtualNullModem::ReadNearSettings() const {
  termios Term{};
  if (!FNearSlave.IsValid() || ::tcgetattr(FNearSlave.Get(), &Term) != 0) return std::nullopt;
  TLineSettings Settings;
  // Through termios2, which also knows rates that have no B-constant.
  Settings.BitRate = PosixCustomRate::OutputRate(FNearSlave.Get());
  // A pseudo-terminal drops PARENB and the character size; the input parity check that goes
  // with a parity stays, and so does PARODD. Data bits read as 8.
  const bool Parity = (Term.c_cflag & PARENB) != 0 || (Term.c_iflag & INPCK) != 0;
  Settings.Parity = !Parity ? 'N' : (Term.c_cflag & PARODD) != 0 ? 'O' : 'E';
  Settings.StopBits = (Term.c_cflag & CSTOPB) != 0 ? 2 : 1;
  const tcflag_t Size = Term.c_cflag & CSIZE;
  Settings.DataBits = Size == CS5 ? 5 : Size == CS6 ? 6 : Size == CS7 ? 7 : 8;
  return Settings;
}

// Takes no lock, so RequestDisconnect can call it while holding one. The event counter keeps a
// wake that comes before the poll, and several wakes merge into one.
void TVirtualNullModem::Wake() {
  const std::uint64_t One = 1;
  while (::write(FWakeEvent.Get(), &One, sizeof One) < 0 && errno == EINTR) {
  }
}

void TVirtualNullModem::FlushOutput(TMaster& Master, TBytes& Pending) {
  while (!Pending.empty()) {
    if (!Master.IsValid()) {
      Pending.clear();
      return;
    }
    // May take only part of the bytes. The loop goes on until the terminal is full; the rest stays
    // in Pending, for which Run then requests POLLOUT.
    const ssize_t Written = ::write(Master.Get(), Pending.data(), Pending.size());
    if (Written > 0) {
      Pending.erase(Pending.begin(), Pending.begin() + Written);
    } else if (Written < 0 && errno == EINTR) {
      continue;
    } else {
      if (Written < 0 && errno != EAGAIN) Pending.clear();  // the line is gone
      return;
    }
  }
}

// Reads until nothing is left. Each read is passed on as a transfer of its own, so a long message
// may be split and have faults applied to each part.
bool TVirtualNullModem::ReadMaster(TMaster& Master, bool Near, Clock::time_point Now) {
  std::uint8_t Buffer[4096];
  for (;;) {
    const ssize_t Count = ::read(Master.Get(), Buffer, sizeof Buffer);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0 && errno == EAGAIN) return true;
    if (Count <= 0) return false;
    Arrived(Near, TBytes(Buffer, Buffer + Count), Now);
  }
}

void TVirtualNullModem::DisconnectNear() {
  // The link goes before the master closes, so whoever notices the hang-up no longer finds it.
  if (FRemoveLink) std::remove(FNearLinkPath.c_str());
  FNearMaster.Reset();
  FNearSlave.Reset();
  FNearOutput.clear();
  // Also clears the timing of a half-sent item, so a replugged line starts afresh.
  FToNear = TLine{};
  FUnplugged = true;
  FChanged.notify_all();
}

void TVirtualNullModem::Run() {
  TLock Lock(FLock);
  while (!FStopping) {
    Clock::time_point Next;
    if (Advance(Lock, Next)) continue;

    pollfd Fds[3];
    nfds_t Count = 0;
    Fds[Count++] = {FWakeEvent.Get(), POLLIN, 0};
    const auto Watch = [&](const TFileDescriptor& Master, const TBytes& Pending) {
      if (!Master.IsValid()) return -1;
      // POLLOUT only while bytes are pending: a terminal with room is always writable, and the
      // poll would never sleep.
      Fds[Count] = {Master.Get(), static_cast<short>(POLLIN | (Pending.empty() ? 0 : POLLOUT)), 0};
      return static_cast<int>(Count++);
    };
    const int NearIndex = Watch(FNearMaster, FNearOutput);
    const int FarIndex = Watch(FFarMaster, FFarOutput);
    // Rounded up: waking before a byte is due would only spin.
    int TimeoutMs = -1;
    if (Next != Clock::time_point::max()) {
      // A due time already past must give 0, as poll takes a negative timeout for no limit. With
      // 0.3 ms left it waits 1 ms; the cap of 60000 only causes an extra round.
      const auto Left = std::max(Next - Clock::now(), Clock::duration::zero());
      TimeoutMs =
          static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(Left).count(), 60000));
    }
    Lock.unlock();
    const int Ready = ::poll(Fds, Count, TimeoutMs);
    // Saved at once, because taking the lock may change errno.
    const int PollError = errno;
    Lock.lock();
    if (Ready < 0 && PollError != EINTR) {
      ADD_FAILURE() << "null-modem bridge: poll failed, errno " << PollError;
      return;
    }
    if (Ready <= 0) continue;
    // Reading sets the counter back to zero; otherwise every later poll would return immediately.
    if (Fds[0].revents & POLLIN) {
      std::uint64_t Value;
      (void)!::read(FWakeEvent.Get(), &Value, sizeof Value);
    }
    const auto Received = Clock::now();
    const auto Serve = [&](int Index, TFileDescriptor& Master, bool Near) {
      // A master that Replug put in during the poll was not watched: its index is -1, and it waits
      // for the next round.
      if (Index < 0 || !Master.IsValid()) return;
      const short Events = Fds[Index].revents;
      // A master hangs up only when no slave is open, which our own slave prevents; should it
      // happen all the same, closing it keeps the bridge from spinning.
      const bool Alive =
          (Events & POLLIN) ? ReadMaster(Master, Near, Received) : !(Events & (POLLHUP | POLLERR | POLLNVAL));
      if (!Alive) Master.Reset();
    };
    Serve(NearIndex, FNearMaster, true);
    Serve(FarIndex, FFarMaster, false);
  }
}

}  // namespace Vantrel
