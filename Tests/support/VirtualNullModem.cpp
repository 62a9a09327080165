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
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Vantrel {

namespace {

using Clock = TVirtualNullModem::Clock;
using TBytes = TVirtualNullModem::TBytes;

// Beyond these a line without a listener loses bytes, as a real one does.
constexpr std::size_t FAR_OUTPUT_LIMIT = 64 * 1024;
constexpr std::size_t CAPTURE_LIMIT = 1024 * 1024;

[[noreturn]] void ThrowLastError(const char* What) { throw std::system_error(errno, std::system_category(), What); }

void MakeRaw(int Handle) {
  termios Term{};
  if (::tcgetattr(Handle, &Term) != 0) ThrowLastError("tcgetattr");
  ::cfmakeraw(&Term);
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
  const int Flags = ::fcntl(Pty.Master.Get(), F_GETFL);
  if (Flags < 0 || ::fcntl(Pty.Master.Get(), F_SETFL, Flags | O_NONBLOCK) != 0) ThrowLastError("fcntl");
  if (::grantpt(Pty.Master.Get()) != 0 || ::unlockpt(Pty.Master.Get()) != 0) ThrowLastError("unlockpt");
  char Name[128];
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

void Append(TBytes& Target, const TBytes& Source, std::size_t From, std::size_t To) {
  Target.insert(Target.end(), Source.begin() + static_cast<std::ptrdiff_t>(From),
                Source.begin() + static_cast<std::ptrdiff_t>(To));
}

}  // namespace

TVirtualNullModem::TVirtualNullModem() {
  TPseudoTerminal Near = OpenPseudoTerminal();
  TPseudoTerminal Far = OpenPseudoTerminal();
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
}

void TVirtualNullModem::Wake() {
  const std::uint64_t One = 1;
  while (::write(FWakeEvent.Get(), &One, sizeof One) < 0 && errno == EINTR) {
  }
}

void TVirtualNullModem::FarWrite(const TBytes& Bytes) {
  {
    std::lock_guard Lock(FLock);
    EnqueueFarTransfer(Bytes, Clock::now());
  }
  Wake();
}

void TVirtualNullModem::FarWriteWithGaps(const std::vector<TBytes>& Chunks, Clock::duration Gap) {
  {
    std::lock_guard Lock(FLock);
    if (FUnplugged) return;
    const auto Now = Clock::now();
    bool First = true;
    for (const TBytes& Chunk : Chunks) {
      if (Chunk.empty()) continue;
      FToNear.Items.push_back(TItem{Chunk, Now, First ? Clock::duration{} : Gap});
      First = false;
    }
  }
  Wake();
}

bool TVirtualNullModem::WaitNearDelivered(Clock::duration Timeout) {
  const auto Until = Clock::now() + Timeout;
  for (;;) {
    {
      std::lock_guard Lock(FLock);
      if (FToNear.Items.empty() && FNearOutput.empty()) return true;
    }
    if (Clock::now() >= Until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TBytes TVirtualNullModem::FarRead(Clock::duration Timeout) {
  TLock Lock(FLock);
  FChanged.wait_for(Lock, Timeout, [this] { return !FCaptured.empty(); });
  return std::exchange(FCaptured, {});
}

TBytes TVirtualNullModem::FarReadFrame(Clock::duration Timeout, Clock::duration Silence) {
  TLock Lock(FLock);
  if (!FChanged.wait_for(Lock, Timeout, [this] { return !FCaptured.empty(); })) return {};
  const auto Limit = Clock::now() + Timeout;
  TBytes Frame;
  for (;;) {
    Append(Frame, FCaptured, 0, FCaptured.size());
    FCaptured.clear();
    const auto Until = std::min(Clock::now() + Silence, Limit);
    if (Clock::now() >= Limit || !FChanged.wait_until(Lock, Until, [this] { return !FCaptured.empty(); })) return Frame;
  }
}

TBytes TVirtualNullModem::FarReadCount(std::size_t Count, Clock::duration Timeout) {
  TLock Lock(FLock);
  FChanged.wait_for(Lock, Timeout, [&] { return FCaptured.size() >= Count; });
  const std::size_t Taken = std::min(Count, FCaptured.size());
  TBytes Result(FCaptured.begin(), FCaptured.begin() + static_cast<std::ptrdiff_t>(Taken));
  FCaptured.erase(FCaptured.begin(), FCaptured.begin() + static_cast<std::ptrdiff_t>(Taken));
  return Result;
}

void TVirtualNullModem::SetResponder(TResponder Responder, Clock::duration Delay) {
  std::lock_guard Lock(FLock);
  FResponder = std::move(Responder);
  FResponderDelay = Delay;
}

void TVirtualNullModem::SetFaults(const TFaults& Faults) {
  std::lock_guard Lock(FLock);
  FFaults = Faults;
}

void TVirtualNullModem::SetEcho(std::size_t BytesPerChunk) {
  std::lock_guard Lock(FLock);
  FEchoBytes = BytesPerChunk;
}

void TVirtualNullModem::SetPacing(std::uint32_t BitRate, int BitsPerCharacter) {
  {
    std::lock_guard Lock(FLock);
    FCharacterTime = BitRate == 0 ? Clock::duration{}
                                  : std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(1.0 * BitsPerCharacter / BitRate));
  }
  Wake();
}

void TVirtualNullModem::Unplug() {
  TLock Lock(FLock);
  FUnplugRequested = true;
  Wake();
  if (!FChanged.wait_for(Lock, std::chrono::seconds(5), [this] { return FUnplugged; }))
    throw std::runtime_error("the null-modem bridge did not unplug");
}

void TVirtualNullModem::EnqueueFarTransfer(TBytes Data, Clock::time_point NotBefore) {
  if (FUnplugged) return;
  std::size_t ChunkSize = 0;
  Clock::duration Gap{};
  if (FFaults.Transfers != 0) {
    const TFaults& Faults = FFaults;
    // Corrupted before the drop, so that both positions refer to the bytes as sent.
    if (Faults.CorruptIndex >= 0 && static_cast<std::size_t>(Faults.CorruptIndex) < Data.size())
      Data[static_cast<std::size_t>(Faults.CorruptIndex)] ^= Faults.CorruptMask;
    if (Faults.DropCount > 0 && Faults.DropIndex < Data.size()) {
      const std::size_t End = std::min(Data.size(), Faults.DropIndex + Faults.DropCount);
      Data.erase(Data.begin() + static_cast<std::ptrdiff_t>(Faults.DropIndex),
                 Data.begin() + static_cast<std::ptrdiff_t>(End));
    }
    NotBefore += Faults.Delay;
    ChunkSize = Faults.ChunkSize;
    Gap = Faults.ChunkGap;
    if (FFaults.Transfers > 0) --FFaults.Transfers;
  }
  if (ChunkSize == 0) ChunkSize = std::max<std::size_t>(Data.size(), 1);
  for (std::size_t From = 0; From < Data.size(); From += ChunkSize) {
    TItem Item;
    Item.Data.assign(Data.begin() + static_cast<std::ptrdiff_t>(From),
                     Data.begin() + static_cast<std::ptrdiff_t>(std::min(Data.size(), From + ChunkSize)));
    Item.NotBefore = NotBefore;
    Item.Gap = From == 0 ? Clock::duration{} : Gap;
    FToNear.Items.push_back(std::move(Item));
  }
}

template <typename TDeliver>
Clock::time_point TVirtualNullModem::Release(TLine& Line, Clock::time_point Now, TDeliver Deliver,
                                             std::vector<TBytes>* Completed) {
  const bool Paced = FCharacterTime > Clock::duration::zero();
  while (!Line.Items.empty()) {
    TItem& Item = Line.Items.front();
    if (!Line.Started) {
      const auto Start = std::max(Item.NotBefore, Line.FreeAt + Item.Gap);
      if (Start > Now) return Start;
      Line.Started = true;
      Line.ItemStart = Start;
      Line.Sent = 0;
    }
    // A byte is across once its last bit is.
    std::size_t Due = Item.Data.size();
    if (Paced) Due = std::min<std::size_t>(Due, static_cast<std::size_t>((Now - Line.ItemStart) / FCharacterTime));
    if (Due > Line.Sent) {
      Deliver(Item.Data, Line.Sent, Due);
      Line.Sent = Due;
    }
    if (Line.Sent < Item.Data.size()) return Line.ItemStart + FCharacterTime * static_cast<Clock::rep>(Line.Sent + 1);
    // The real time of the last byte, so that a gap is never shorter than asked for.
    Line.FreeAt = Now;
    Line.Started = false;
    if (Completed != nullptr) Completed->push_back(std::move(Item.Data));
    Line.Items.pop_front();
  }
  return Clock::time_point::max();
}

void TVirtualNullModem::FlushOutput(const TFileDescriptor& Master, TBytes& Pending) {
  while (!Pending.empty()) {
    if (!Master.IsValid()) {
      Pending.clear();
      return;
    }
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

bool TVirtualNullModem::ReadMaster(const TFileDescriptor& Master, bool Near, Clock::time_point Now) {
  std::uint8_t Buffer[4096];
  for (;;) {
    const ssize_t Count = ::read(Master.Get(), Buffer, sizeof Buffer);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0 && errno == EAGAIN) return true;
    if (Count <= 0) return false;
    TBytes Data(Buffer, Buffer + Count);
    if (Near)
      FToFar.Items.push_back(TItem{std::move(Data), Now, {}});
    else
      EnqueueFarTransfer(std::move(Data), Now);
  }
}

void TVirtualNullModem::DisconnectNear() {
  FNearMaster.Reset();
  FNearSlave.Reset();
  FNearOutput.clear();
  FToNear = TLine{};
  FUnplugged = true;
  FChanged.notify_all();
}

void TVirtualNullModem::Run() {
  const auto DeliverToFar = [this](const TBytes& Data, std::size_t From, std::size_t To) {
    Append(FCaptured, Data, From, To);
    if (FCaptured.size() > CAPTURE_LIMIT)
      FCaptured.erase(FCaptured.begin(), FCaptured.end() - static_cast<std::ptrdiff_t>(CAPTURE_LIMIT));
    const std::size_t Room = FAR_OUTPUT_LIMIT - std::min(FAR_OUTPUT_LIMIT, FFarOutput.size());
    Append(FFarOutput, Data, From, std::min(To, From + Room));
    if (FEchoBytes > From && FNearMaster.IsValid()) Append(FNearOutput, Data, From, std::min(To, FEchoBytes));
  };
  const auto DeliverToNear = [this](const TBytes& Data, std::size_t From, std::size_t To) {
    if (FNearMaster.IsValid()) Append(FNearOutput, Data, From, To);
  };

  TLock Lock(FLock);
  while (!FStopping) {
    if (FUnplugRequested && !FUnplugged) DisconnectNear();
    const auto Now = Clock::now();
    std::vector<TBytes> Arrived;
    const auto Next =
        std::min(Release(FToFar, Now, DeliverToFar, &Arrived), Release(FToNear, Now, DeliverToNear, nullptr));
    FlushOutput(FNearMaster, FNearOutput);
    FlushOutput(FFarMaster, FFarOutput);
    FChanged.notify_all();

    if (!Arrived.empty() && FResponder) {
      const TResponder Responder = FResponder;
      const auto AnswerAt = Now + FResponderDelay;
      Lock.unlock();
      std::vector<TBytes> Answers;
      for (const TBytes& Sent : Arrived) {
        try {
          Answers.push_back(Responder(Sent));
        } catch (const std::exception& Error) {
          ADD_FAILURE() << "null-modem responder threw: " << Error.what();
        }
      }
      Lock.lock();
      for (TBytes& Answer : Answers) EnqueueFarTransfer(std::move(Answer), AnswerAt);
      continue;  // an answer may be due at once
    }

    pollfd Fds[3];
    nfds_t Count = 0;
    Fds[Count++] = {FWakeEvent.Get(), POLLIN, 0};
    const auto Watch = [&](const TFileDescriptor& Master, const TBytes& Pending) {
      if (!Master.IsValid()) return -1;
      Fds[Count] = {Master.Get(), static_cast<short>(POLLIN | (Pending.empty() ? 0 : POLLOUT)), 0};
      return static_cast<int>(Count++);
    };
    const int NearIndex = Watch(FNearMaster, FNearOutput);
    const int FarIndex = Watch(FFarMaster, FFarOutput);
    // Rounded up: waking before a byte is due would only spin.
    int TimeoutMs = -1;
    if (Next != Clock::time_point::max()) {
      const auto Left = std::max(Next - Clock::now(), Clock::duration::zero());
      TimeoutMs =
          static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(Left).count(), 60000));
    }
    Lock.unlock();
    const int Ready = ::poll(Fds, Count, TimeoutMs);
    const int PollError = errno;
    Lock.lock();
    if (Ready < 0 && PollError != EINTR) {
      ADD_FAILURE() << "null-modem bridge: poll failed, errno " << PollError;
      return;
    }
    if (Ready <= 0) continue;
    if (Fds[0].revents & POLLIN) {
      std::uint64_t Value;
      (void)!::read(FWakeEvent.Get(), &Value, sizeof Value);
    }
    const auto Received = Clock::now();
    const auto Serve = [&](int Index, TFileDescriptor& Master, bool Near) {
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
