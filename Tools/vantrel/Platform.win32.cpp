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

}  // namespace VantrelCli
