#include "Platform.h"

#include <signal.h>

namespace VantrelCli {

void InstallStopSignals(void (*Handler)(int Signal)) {
  struct sigaction Action {};
  Action.sa_handler = Handler;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
}

std::tm UtcTime(std::time_t Seconds) {
  std::tm Parts{};
  gmtime_r(&Seconds, &Parts);
  return Parts;
}

}  // namespace VantrelCli
