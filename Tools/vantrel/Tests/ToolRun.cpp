/*
 * Starts programs as child processes, gathers what they print, and passes bytes between three
 * pseudo-terminals. A child's text is read only when its owner calls in: WaitFor, Wait and Output
 * all go through Drain, and a child that fills the pipe stands still until one of them runs. One
 * tool run is a TChild that is waited for and then asked for its text. The bus tap works on a
 * thread of its own and shares an atomic stop flag and an atomic reply count with its owner.
 */
#include "ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include "internal/FrameLength.h"

extern char** environ;

namespace VantrelCliTest {

using Clock = std::chrono::steady_clock;

// Args[0] is the program, looked up in PATH when it has no slash, so Args must not be empty.
// O_CLOEXEC closes the pipe's own two descriptors in the child; the copies made by dup2 as its
// output and error stay open.
TChild::TChild(const std::vector<std::string>& Args) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  // Peers that run until their input ends get an input that never ends.
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/zero", O_RDONLY, 0);
  std::vector<char*> Argv;
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  const int Error = ::posix_spawnp(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  FOutput = Pipe[0];
  // posix_spawnp returns its error code. No destructor runs after a throw in the constructor, so
  // the read end is closed here.
  if (Error != 0) {
    ::close(FOutput);
    throw std::system_error(Error, std::generic_category(), "cannot start " + Args[0]);
  }
}

TChild::~TChild() {
  if (!FExited) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, &FStatus, 0);
  }
  ::close(FOutput);
}

void TChild::Drain(std::chrono::milliseconds Timeout) {
  pollfd Fd{FOutput, POLLIN, 0};
  if (::poll(&Fd, 1, static_cast<int>(Timeout.count())) <= 0) return;
  char Buffer[4096];
  const ssize_t N = ::read(FOutput, Buffer, sizeof Buffer);
  if (N > 0) FText.append(Buffer, static_cast<std::size_t>(N));
}

bool TChild::WaitFor(const std::string& Text, std::chrono::milliseconds Timeout) {
  const auto Deadline = Clock::now() + Timeout;
  while (FText.find(Text) == std::string::npos) {
    if (Clock::now() >= Deadline) return false;
    Drain(20ms);
  }
  return true;
}

int TChild::Wait(std::chrono::milliseconds Timeout) {
  const auto Deadline = Clock::now() + Timeout;
  while (!FExited) {
    Drain(20ms);
    if (::waitpid(FPid, &FStatus, WNOHANG) == FPid) {
      FExited = true;
    } else if (Clock::now() >= Deadline) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &FStatus, 0);
      FExited = true;
      return -1;
    }
  }
  // Text written just before the exit may still be in the pipe. A 10 ms read that adds nothing
  // ends the loop, and 50 rounds of up to 4096 bytes bound it when a grandchild keeps the pipe
  // busy.
  for (int I = 0; I < 50; ++I) {
    const auto Before = FText.size();
    Drain(10ms);
    if (FText.size() == Before) break;
  }
  // A child ended by a signal has no exit code and gives -1, as a timeout does.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
}

void TChild::Signal(int Signal) {
  if (!FExited) ::kill(FPid, Signal);
}

const std::string& TChild::Output() {
  Drain(0ms);
  return FText;
}

TToolRun RunTool(const std::vector<std::string>& Args, std::chrono::milliseconds Timeout) {
  std::vector<std::string> All{VANTREL_TOOL};
  All.insert(All.end(), Args.begin(), Args.end());
  TChild Child(All);
  TToolRun Run;
  Run.ExitCode = Child.Wait(Timeout);
  Run.Output = Child.Output();
  return Run;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) Out.push_back(Line);
  return Out;
}

std::size_t Count(const std::string& Text, const std::string& Part) {
  std::size_t N = 0;
  for (auto At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) ++N;
  return N;
}

TBusTap::TBusTap(std::set<int> CorruptReplies) : FCorrupt(std::move(CorruptReplies)), FThread([this] { Run(); }) {}

TBusTap::~TBusTap() {
  // On quiet lines the thread looks at the flag again after at most one poll of 20 ms.
  FStop.store(true);
  FThread.join();
}

namespace {

void WriteAll(int Fd, const unsigned char* Data, std::size_t Size) {
  const auto Deadline = Clock::now() + 2s;
  while (Size > 0 && Clock::now() < Deadline) {
    const ssize_t N = ::write(Fd, Data, Size);
    if (N > 0) {
      Data += N;
      Size -= static_cast<std::size_t>(N);
    } else {
      pollfd Out{Fd, POLLOUT, 0};
      ::poll(&Out, 1, 10);
    }
  }
}

}  // namespace

void TBusTap::Run() {
  unsigned char Buffer[512];
  // A reply may come out of the server's pty in pieces on a busy machine: it is gathered until
  // its check is right, so the monitor gets it in one piece and the spoiled byte is its last.
  std::vector<unsigned char> Reply;
  while (!FStop.load()) {
    pollfd Fds[2] = {{FClient.MasterFd(), POLLIN, 0}, {FServer.MasterFd(), POLLIN, 0}};
    if (::poll(Fds, 2, 20) <= 0) continue;
    for (int Side = 0; Side < 2; ++Side) {
      if (!(Fds[Side].revents & POLLIN)) continue;
      const ssize_t N = ::read(Fds[Side].fd, Buffer, sizeof Buffer);
      if (N <= 0) continue;
      const auto Size = static_cast<std::size_t>(N);
      if (Side == 0) {
        WriteAll(FServer.MasterFd(), Buffer, Size);
        WriteAll(FMonitor.MasterFd(), Buffer, Size);
        continue;
      }
      Reply.insert(Reply.end(), Buffer, Buffer + Size);
      const std::size_t Length = Reply.size();
      if (Length < 4 || !Vantrel::RtuCheckHolds(Reply.data(), static_cast<int>(Length))) continue;
      WriteAll(FClient.MasterFd(), Reply.data(), Length);
      // fetch_add returns the count before this reply, so the first reply has index 0. The flip
      // comes after the client's copy was written.
      if (FCorrupt.count(FReplies.fetch_add(1)) != 0) Reply.back() ^= 0x5A;
      WriteAll(FMonitor.MasterFd(), Reply.data(), Length);
      Reply.clear();
    }
  }
}

}  // namespace VantrelCliTest
