#include "Platform.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace VantrelCli {

namespace {

std::atomic<void (*)(int)> StopHandler{nullptr};

// Runs in a thread the console starts. Returning TRUE keeps the process alive for Ctrl-C and
// Ctrl-Break; for the other events Windows ends it once this returns.
BOOL WINAPI OnConsoleControl(DWORD Event) {
  const auto Handler = StopHandler.load();
  if (Handler == nullptr) return FALSE;
  Handler(Event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

void InstallStopSignals(void (*Handler)(int Signal)) {
  StopHandler.store(Handler);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::tm UtcTime(std::time_t Seconds) {
  std::tm Parts{};
  gmtime_s(&Parts, &Seconds);
  return Parts;
}

// A port is found again by the COM name it was given (there are no by-id links to follow).
const char* const PortHelp = "serial port, e.g. COM3 or \\\\.\\COM12";
const char* const ReconnectHelp =
    "survive the port disappearing: wait for it to come back under the same COM name and go on";
// As OnConsoleControl has it: Ctrl-C is SIGINT, Ctrl-Break SIGTERM, and for a closing console
// Windows ends the process as soon as the handler returns.
const char* const InterruptedHelp =
    "interrupted by Ctrl-C; Ctrl-Break ends with the run's own code; closing the console ends it at once";
const char* const StopKeysHelp = "Ctrl-C or Ctrl-Break";

}  // namespace VantrelCli
