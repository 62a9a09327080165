#include "LineSimulator.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "SimulatedServer.h"
#include "port/FileDescriptor.h"

namespace VantrelBench {

using Vantrel::TFileDescriptor;

namespace {

constexpr std::size_t MaxFrame = 256;  // longer runs keep their last 256 bytes
constexpr auto SampleEvery = std::chrono::milliseconds(5);
constexpr auto LongestWait = std::chrono::milliseconds(100);

std::string ProcText(const char* Path) {
  std::ifstream In(Path);
  std::string Text;
  std::getline(In, Text);
  return Text.empty() ? "?" : Text;
}

// Says which limit refused, when one did.
[[noreturn]] void ThrowLineError(const char* What, std::size_t Line) {
  const int Error = errno;
  std::string Text = "line " + std::to_string(Line) + ": " + What;
  if (Error == EMFILE || Error == ENFILE) {
    rlimit Limit{};
    ::getrlimit(RLIMIT_NOFILE, &Limit);
    Text += " (open files: RLIMIT_NOFILE is " + std::to_string(Limit.rlim_cur) + ")";
  } else if (Error == ENOSPC || Error == EIO) {
    Text += " (pseudo-terminals: " + ProcText("/proc/sys/kernel/pty/nr") + " in use, at most " +
            ProcText("/proc/sys/kernel/pty/max") + ")";
  }
  throw std::system_error(Error, std::system_category(), Text);
}

void MakeRaw(int Handle, std::size_t Line) {
  termios Term{};
  if (::tcgetattr(Handle, &Term) != 0) ThrowLineError("tcgetattr", Line);
  ::cfmakeraw(&Term);
  Term.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(Handle, TCSANOW, &Term) != 0) ThrowLineError("tcsetattr", Line);
}

double ThreadCpuSeconds() {
  timespec T{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

struct TFrame {
  TBytes Bytes;
  Clock::time_point Last;  // its last byte across
  TBytes Reply;            // the server's answer, should the frame end here
};

struct TReply {
  TBytes Bytes;
  Clock::time_point Start;
  std::size_t Handed = 0;
  Clock::time_point LastHandover;
};

struct TLine {
  std::size_t Index = 0;
  TFileDescriptor Master;
  TFileDescriptor Slave;  // keeps the line up while no client has it open
  std::string Path;
  std::deque<TFrame> Incoming;  // toward the server, not yet ended by its t3.5
  Clock::time_point FarFreeAt;
  std::deque<TReply> Outgoing;  // toward the client
  Clock::time_point NearFreeAt;
  Clock::time_point Due = Clock::time_point::max();  // when the loop must look at it next
  bool DueEndsReply = false;                         // then the last byte of a reply goes
  std::atomic<long> Replies{0}, Unanswered{0}, Dropped{0};
};

struct TSample {
  Clock::time_point At;
  TSimulatorUsage Usage;
};

}  // namespace

Clock::time_point NextHandover(Clock::time_point Start, std::size_t Length, std::size_t Handed,
                               Clock::time_point LastHandover, Clock::duration Character, Clock::duration Slice) {
  if (Handed >= Length) return Clock::time_point::max();
  const auto Across = [&](std::size_t Bytes) { return Start + Character * static_cast<Clock::rep>(Bytes); };
  auto Next = std::max(Across(Handed + 1), LastHandover + Clock::duration(1));
  if (Slice > Clock::duration::zero()) {
    const auto Since = Next.time_since_epoch();
    Next = Clock::time_point((Since + Slice - Clock::duration(1)) / Slice * Slice);
  }
  return std::min(Next, Across(Length));
}

std::size_t BytesAcross(Clock::time_point Start, Clock::time_point Now, Clock::duration Character, std::size_t Length) {
  if (Now <= Start) return 0;
  return std::min(Length, static_cast<std::size_t>((Now - Start) / Character));
}

// One thread's share of the lines, served from one epoll loop.
class TLoop {
 public:
  TLoop(std::vector<TLine*> Lines, const TLineSettings& Settings, Clock::duration Character)
      : FLines(std::move(Lines)),
        FDelay(Settings.InterFrameDelay),
        FSlice(Settings.Slice),
        FCharacter(Character),
        FAddress(Settings.Address) {
    FEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    FStop.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!FEpoll.IsValid() || !FStop.IsValid()) ThrowLineError("epoll", FLines.empty() ? 0 : FLines.front()->Index);
    Watch(FStop.Get(), nullptr);
    for (TLine* Line : FLines) Watch(Line->Master.Get(), Line);
    FThread = std::thread([this] { Run(); });
  }
  ~TLoop() {
    const std::uint64_t One = 1;
    (void)!::write(FStop.Get(), &One, sizeof One);
    FThread.join();
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  TSimulatorUsage UsageAt(Clock::time_point At) const {
    std::lock_guard Lock(FSamplesLock);
    if (FSamples.empty()) return {};
    const auto After = std::lower_bound(FSamples.begin(), FSamples.end(), At,
                                        [](const TSample& S, Clock::time_point T) { return S.At < T; });
    if (After == FSamples.begin()) return After->Usage;
    if (After == FSamples.end()) return FSamples.back().Usage;
    const TSample& A = *(After - 1);
    const TSample& B = *After;
    const double F = std::chrono::duration<double>(At - A.At) / std::chrono::duration<double>(B.At - A.At);
    const auto Between = [F](auto X, auto Y) { return X + (Y - X) * F; };
    return {Between(A.Usage.CpuSeconds, B.Usage.CpuSeconds),
            static_cast<long>(Between(static_cast<double>(A.Usage.Wakeups), static_cast<double>(B.Usage.Wakeups))),
            static_cast<long>(Between(static_cast<double>(A.Usage.Replies), static_cast<double>(B.Usage.Replies))),
            Between(A.Usage.LateSeconds, B.Usage.LateSeconds)};
  }

 private:
  void Watch(int Handle, TLine* Line) {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.ptr = Line;
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, Handle, &Event) != 0) ThrowLineError("epoll_ctl", 0);
  }

  void Sample(Clock::time_point Now) {
    std::lock_guard Lock(FSamplesLock);
    FSamples.push_back({Now, {ThreadCpuSeconds(), FWakeups, FReplies, FLateSeconds}});
  }

  void Run() {
    // Bytes are due to the microsecond; the default slack of 50 us would blur them.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    epoll_event Events[64];
    Clock::time_point LastSample;
    for (;;) {
      auto Now = Clock::now();
      Clock::time_point Next = Now + LongestWait;
      // A reply's last byte first: the client's timing hangs on it, while a slice in the middle
      // of a reply can wait for a few writes. Then in the order they fell due, and lines due
      // at once (slices end on the same tick) each round from another line on: in the lines'
      // order, the last lines of a busy round would be late every time.
      FDue.clear();
      for (TLine* Line : FLines) {
        if (Line->Due <= Now) FDue.push_back(Line);
      }
      const std::size_t Span = FLines.back()->Index + 1;
      const std::size_t First = FRound++ % Span;
      const auto Turn = [&](const TLine* Line) { return (Line->Index + Span - First) % Span; };
      std::sort(FDue.begin(), FDue.end(), [&](const TLine* A, const TLine* B) {
        if (A->DueEndsReply != B->DueEndsReply) return A->DueEndsReply;
        return A->Due != B->Due ? A->Due < B->Due : Turn(A) < Turn(B);
      });
      for (TLine* Line : FDue) Advance(*Line, Now);
      for (const TLine* Line : FLines) Next = std::min(Next, Line->Due);
      if (Now - LastSample >= SampleEvery) {
        Sample(Now);
        LastSample = Now;
      }
      const auto Left = std::max(Next - Clock::now(), Clock::duration::zero());
      const auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Left).count();
      const timespec Timeout{static_cast<time_t>(Ns / 1000000000), static_cast<long>(Ns % 1000000000)};
      const int Ready = ::epoll_pwait2(FEpoll.Get(), Events, 64, &Timeout, nullptr);
      ++FWakeups;
      Now = Clock::now();
      for (int I = 0; I < Ready; ++I) {
        auto* Line = static_cast<TLine*>(Events[I].data.ptr);
        if (Line == nullptr) {
          Sample(Now);
          return;
        }
        Read(*Line, Now);
        Line->Due = Now;
      }
    }
  }

  // A frame starts once the line has been silent for a t3.5; bytes closer than that belong to
  // the frame before.
  void Read(TLine& Line, Clock::time_point Now) {
    // One read a wake-up: what it leaves keeps the descriptor ready for the next round.
    std::uint8_t Buffer[512];
    for (;;) {
      const ssize_t Count = ::read(Line.Master.Get(), Buffer, sizeof Buffer);
      if (Count < 0 && errno == EINTR) continue;
      if (Count <= 0) return;
      const auto Start = std::max(Now, Line.FarFreeAt);
      const auto First = Start + FCharacter;
      Line.FarFreeAt = Start + FCharacter * static_cast<Clock::rep>(Count);
      if (Line.Incoming.empty() || First >= Line.Incoming.back().Last + FDelay) Line.Incoming.emplace_back();
      TFrame& Frame = Line.Incoming.back();
      Frame.Bytes.insert(Frame.Bytes.end(), Buffer, Buffer + Count);
      if (Frame.Bytes.size() > MaxFrame)
        Frame.Bytes.erase(Frame.Bytes.begin(), Frame.Bytes.end() - static_cast<std::ptrdiff_t>(MaxFrame));
      Frame.Last = Line.FarFreeAt;
      Frame.Reply = AnswerFrame(Frame.Bytes, FAddress, Line.Index);
      return;
    }
  }

  // Ends the frames whose t3.5 has passed, hands over the reply's bytes that are due, and
  // says when the line next needs the loop.
  void Advance(TLine& Line, Clock::time_point Now) {
    Line.Due = Handover(Line, Now);
    const auto& Out = Line.Outgoing;
    Line.DueEndsReply =
        !Out.empty() && Line.Due == Out.front().Start + FCharacter * static_cast<Clock::rep>(Out.front().Bytes.size());
  }

  Clock::time_point Handover(TLine& Line, Clock::time_point Now) {
    while (!Line.Incoming.empty() && Line.Incoming.front().Last + FDelay <= Now) {
      TFrame& Frame = Line.Incoming.front();
      if (Frame.Reply.empty()) {
        Line.Unanswered.fetch_add(1, std::memory_order_relaxed);
      } else {
        const auto Start = ReplyStart(Line, Frame);
        Line.NearFreeAt = Start + FCharacter * static_cast<Clock::rep>(Frame.Reply.size());
        Line.Outgoing.push_back({std::move(Frame.Reply), Start, 0, Start});
      }
      Line.Incoming.pop_front();
    }
    while (!Line.Outgoing.empty()) {
      TReply& Reply = Line.Outgoing.front();
      if (Now < NextHandover(Reply.Start, Reply.Bytes.size(), Reply.Handed, Reply.LastHandover, FCharacter, FSlice))
        break;
      const std::size_t Across = BytesAcross(Reply.Start, Now, FCharacter, Reply.Bytes.size());
      const bool Last = Across == Reply.Bytes.size();
      // Counted before the client can have the reply, so that it never finds the count behind.
      if (Last) Line.Replies.fetch_add(1, std::memory_order_relaxed);
      Write(Line, Reply.Bytes.data() + Reply.Handed, Across - Reply.Handed);
      Reply.Handed = Across;
      Reply.LastHandover = Now;
      if (!Last) break;
      ++FReplies;
      // Counted from when the write is done, not from the round's start.
      FLateSeconds += std::chrono::duration<double>(
                          Clock::now() - (Reply.Start + FCharacter * static_cast<Clock::rep>(Reply.Bytes.size())))
                          .count();
      Line.Outgoing.pop_front();
    }
    if (!Line.Outgoing.empty()) {
      const TReply& Reply = Line.Outgoing.front();
      return NextHandover(Reply.Start, Reply.Bytes.size(), Reply.Handed, Reply.LastHandover, FCharacter, FSlice);
    }
    if (Line.Incoming.empty()) return Clock::time_point::max();
    const TFrame& Frame = Line.Incoming.front();
    if (Frame.Reply.empty()) return Frame.Last + FDelay;
    const auto Start = ReplyStart(Line, Frame);
    return NextHandover(Start, Frame.Reply.size(), 0, Start, FCharacter, FSlice);
  }

  // The server keeps a t3.5 after the query and after its own reply before.
  Clock::time_point ReplyStart(const TLine& Line, const TFrame& Frame) const {
    return std::max(Frame.Last, Line.NearFreeAt) + FDelay;
  }

  // A line whose client does not read loses what it has no room for, as a real one does.
  static void Write(TLine& Line, const std::uint8_t* Data, std::size_t Count) {
    while (Count > 0) {
      const ssize_t Written = ::write(Line.Master.Get(), Data, Count);
      if (Written < 0 && errno == EINTR) continue;
      if (Written <= 0) break;
      Data += Written;
      Count -= static_cast<std::size_t>(Written);
    }
    if (Count > 0) Line.Dropped.fetch_add(static_cast<long>(Count), std::memory_order_relaxed);
  }

  std::vector<TLine*> FLines;
  std::vector<TLine*> FDue;  // the lines of one round, kept for its room
  std::size_t FRound = 0;
  Clock::duration FDelay, FSlice, FCharacter;
  std::uint8_t FAddress;
  TFileDescriptor FEpoll, FStop;
  long FWakeups = 0, FReplies = 0;  // the loop's thread only
  double FLateSeconds = 0;
  mutable std::mutex FSamplesLock;
  std::vector<TSample> FSamples;
  std::thread FThread;  // last: starts when everything above exists
};

struct TLineSimulator::TImpl {
  std::vector<std::unique_ptr<TLine>> Lines;
  std::vector<std::unique_ptr<TLoop>> Loops;
};

TLineSimulator::TLineSimulator(std::size_t Lines, const TLineSettings& Settings) : FImpl(std::make_unique<TImpl>()) {
  for (std::size_t I = 0; I < Lines; ++I) {
    auto& Line = *FImpl->Lines.emplace_back(std::make_unique<TLine>());
    Line.Index = I;
    Line.Master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!Line.Master.IsValid()) ThrowLineError("posix_openpt", I);
    const int Flags = ::fcntl(Line.Master.Get(), F_GETFL);
    if (Flags < 0 || ::fcntl(Line.Master.Get(), F_SETFL, Flags | O_NONBLOCK) != 0) ThrowLineError("fcntl", I);
    if (::grantpt(Line.Master.Get()) != 0 || ::unlockpt(Line.Master.Get()) != 0) ThrowLineError("unlockpt", I);
    char Name[128];
    if (const int Error = ::ptsname_r(Line.Master.Get(), Name, sizeof Name); Error != 0) {
      errno = Error;
      ThrowLineError("ptsname_r", I);
    }
    Line.Path = Name;
    Line.Slave.Reset(::open(Name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!Line.Slave.IsValid()) ThrowLineError("open", I);
    // Raw from the start: no line discipline may translate or swallow a byte.
    MakeRaw(Line.Slave.Get(), I);
    MakeRaw(Line.Master.Get(), I);
  }
  const auto Character = std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(1000000000LL * Settings.BitsPerCharacter / Settings.BitRate));
  const std::size_t Threads = std::clamp<std::size_t>(Settings.Threads, 1, std::max<std::size_t>(Lines, 1));
  for (std::size_t T = 0; T < Threads; ++T) {
    std::vector<TLine*> Share;
    for (std::size_t I = T; I < Lines; I += Threads) Share.push_back(FImpl->Lines[I].get());
    FImpl->Loops.push_back(std::make_unique<TLoop>(std::move(Share), Settings, Character));
  }
}

TLineSimulator::~TLineSimulator() { FImpl->Loops.clear(); }

std::size_t TLineSimulator::Lines() const { return FImpl->Lines.size(); }

const std::string& TLineSimulator::Path(std::size_t Line) const { return FImpl->Lines.at(Line)->Path; }

TSimulatorUsage TLineSimulator::UsageBetween(Clock::time_point From, Clock::time_point To) const {
  TSimulatorUsage Sum;
  for (const auto& Loop : FImpl->Loops) {
    const TSimulatorUsage A = Loop->UsageAt(From), B = Loop->UsageAt(To);
    Sum.CpuSeconds += B.CpuSeconds - A.CpuSeconds;
    Sum.Wakeups += B.Wakeups - A.Wakeups;
    Sum.Replies += B.Replies - A.Replies;
    Sum.LateSeconds += B.LateSeconds - A.LateSeconds;
  }
  return Sum;
}

TLineCounts TLineSimulator::Counts(std::size_t Line) const {
  const TLine& L = *FImpl->Lines.at(Line);
  return {L.Replies.load(std::memory_order_relaxed), L.Unanswered.load(std::memory_order_relaxed),
          L.Dropped.load(std::memory_order_relaxed)};
}

}  // namespace VantrelBench
