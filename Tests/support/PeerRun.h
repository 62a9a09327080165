// Runs an independent peer program (mbpoll, a libmodbus or pymodbus script) to its end while
// the main-thread queue keeps our side of the line answering.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace VantrelTest {

struct TPeerRun {
  bool Exited = false;
  int ExitCode = -1;
  std::string Output;  // standard output and error together
};

// A peer still running at Timeout is killed by its id.
TPeerRun RunPeer(const std::vector<std::string>& Args, std::chrono::milliseconds Timeout);

}  // namespace VantrelTest
