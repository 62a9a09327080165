// Running the vantrel program and its peers as child processes, and a three-way tap that joins
// a client line and a server line and lets a third port listen to both.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/PtyPair.h"

namespace VantrelCliTest {

using namespace std::chrono_literals;

// A child with standard output and error in one pipe. The destructor kills a child still
// running (by its id) and reaps it.
class TChild {
 public:
  explicit TChild(const std::vector<std::string>& Args);
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }
  // True when Text appeared in the output within Timeout (counting what came before).
  bool WaitFor(const std::string& Text, std::chrono::milliseconds Timeout);
  // The exit code, or -1 when the child was still running after Timeout (it is then killed).
  int Wait(std::chrono::milliseconds Timeout);
  void Signal(int Signal);
  const std::string& Output();

 private:
  void Drain(std::chrono::milliseconds Timeout);

  pid_t FPid = -1;
  int FOutput = -1;
  std::string FText;
  bool FExited = false;
  int FStatus = 0;
};

struct TToolRun {
  int ExitCode = -1;
  std::string Output;
};
// Runs vantrel with Args to its end (bounded).
TToolRun RunTool(const std::vector<std::string>& Args, std::chrono::milliseconds Timeout = 20s);

std::vector<std::string> Lines(const std::string& Text);
std::size_t Count(const std::string& Text, const std::string& Part);

// Client on ClientPath(), server on ServerPath(), monitor on MonitorPath(): every byte either
// side sends reaches the other side and the monitor.
class TBusTap {
 public:
  // Replies (whole frames from the server side) whose 0-based index is in CorruptReplies reach
  // the monitor with their last byte flipped; the client gets them intact.
  explicit TBusTap(std::set<int> CorruptReplies = {});
  ~TBusTap();
  TBusTap(const TBusTap&) = delete;
  TBusTap& operator=(const TBusTap&) = delete;

  const std::string& ClientPath() const { return FClient.SlavePath(); }
  const std::string& ServerPath() const { return FServer.SlavePath(); }
  const std::string& MonitorPath() const { return FMonitor.SlavePath(); }
  int Replies() const { return FReplies.load(); }

 private:
  void Run();

  VantrelTest::PtyPair FClient;
  VantrelTest::PtyPair FServer;
  VantrelTest::PtyPair FMonitor;
  std::set<int> FCorrupt;
  std::atomic<int> FReplies{0};
  std::atomic<bool> FStop{false};
  std::thread FThread;  // last: starts when the lines exist
};

}  // namespace VantrelCliTest
