// What the tool needs from the system beyond the library, one file per system
// (Platform.posix.cpp, Platform.win32.cpp).
#pragma once

#include <ctime>

namespace VantrelCli {

// Calls Handler(SIGINT) when the user interrupts (Ctrl-C) and Handler(SIGTERM) when the system
// asks the program to end (on Windows: Ctrl-Break, the console closing, log-off, shut-down).
// Handler runs in a signal handler or the console's control thread: lock-free work only. On
// POSIX a blocking read is not restarted, so that a session waiting for input ends.
void InstallStopSignals(void (*Handler)(int Signal));

// Seconds since the epoch as UTC calendar time.
std::tm UtcTime(std::time_t Seconds);

// The help's words for what each system names its own way: the PORT option, --reconnect (how a
// port is found again), the exit code of an interrupt, and what ends a run without an end.
extern const char* const PortHelp;
extern const char* const ReconnectHelp;
extern const char* const InterruptedHelp;
extern const char* const StopKeysHelp;

}  // namespace VantrelCli
