/*
 * Runs another program and gathers its stdout and stderr through one pipe, polling for output and
 * exit until the program ends or the timeout kills it.
 */
#include "support/PeerRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/Pump.h"

extern char** environ;

namespace VantrelTest {

TPeerRun RunPeer(const std::vector<std::string>& Args, std::chrono::milliseconds Timeout) {
  int Pipe[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copies dup2 makes as its
  // stdout and stderr.
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  ::fcntl(Pipe[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  std::vector<char*> Argv;
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  const int Error = ::posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  TPeerRun Run;
  auto Drain = [&] {
    char Buffer[4096];
    ssize_t N;
    while ((N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0) Run.Output.append(Buffer, static_cast<std::size_t>(N));
  };
  if (Error != 0) {
    ::close(Pipe[0]);
    Run.Output = "cannot start " + Args[0] + ": " + std::strerror(Error);
    return Run;
  }
  int Status = 0;
  Run.Exited = PumpUntil(
      [&] {
        // Emptied on every poll, since a child facing a full pipe blocks in its write and never
        // exits.
        Drain();
        return ::waitpid(Pid, &Status, WNOHANG) == Pid;
      },
      Timeout);
  if (!Run.Exited) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Status, 0);
  }
  // Picks up what the child wrote between the last drain and its end.
  Drain();
  ::close(Pipe[0]);
  // A child ended by a signal counts as exited, but ExitCode keeps its initial value.
  if (Run.Exited && WIFEXITED(Status)) Run.ExitCode = WEXITSTATUS(Status);
  return Run;
}

}  // namespace VantrelTest
