/*
 * Supplies the POSIX side of the platform functions, with signal handlers set through sigaction,
 * and the help texts that differ between systems.
 */
#include "Platform.h"

#include <signal.h>

namespace VantrelCli {

void InstallStopSignals(void (*Handler)(int Signal)) {
  // Zeroed, so sa_flags lacks SA_RESTART: an interrupted blocking read fails with EINTR.
  struct sigaction Action {};
  Action.sa_handler = Handler;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
}

std::tm UtcTime(std::time_t Seconds) {
  std::tm Parts{};
  // Fills the caller's own struct, where gmtime would use shared static storage.
  gmtime_r(&Seconds, &Parts);
  return Parts;
}

const char* const PortHelp = "serial port, e.g. /dev/ttyUSB0 or /dev/serial/by-id/...";
const char* const ReconnectHelp =
    "survive the port disappearing: wait for it to come back (by its /dev/serial/by-id/ name when there is one) and "
    "go on";
const char* const InterruptedHelp = "interrupted by Ctrl-C (SIGINT); SIGTERM ends with the run's own code";
const char* const StopKeysHelp = "SIGINT/SIGTERM";

}  // namespace VantrelCli
