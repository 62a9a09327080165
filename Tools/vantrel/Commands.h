// The `vantrel` program: its command line, its exit codes, and what tests call of it. Each
// subcommand lives in Commands/ and is listed in Commands.cpp.
#pragma once

#include <string>

#include "Capture.h"

namespace VantrelCli {

// Exit codes; the help text and the README list them.
inline constexpr int ExitOk = 0;
inline constexpr int ExitException = 1;      // the server answered with a Modbus exception
inline constexpr int ExitUsage = 2;          // a bad argument or map file
inline constexpr int ExitTimeout = 3;        // no reply within the timeout and retries
inline constexpr int ExitBadReply = 4;       // a reply that failed its check or did not match the request
inline constexpr int ExitPort = 5;           // the port could not be opened, or was lost without --reconnect
inline constexpr int ExitInterrupted = 130;  // Ctrl-C (SIGINT), as shells report it

std::string ExitCodesHelp();

// The device path of a port name: the library's mapping ("ttyUSB0" is /dev/ttyUSB0), except that
// a name starting with "./" or "../" is relative to the current folder.
std::string PortPath(const std::string& Port);

// What a monitor's summary says about its settings: empty, or which option to change.
std::string CaptureHint(const TSummary& Summary, unsigned SilenceMs);

int RunVantrel(int argc, char** argv);

}  // namespace VantrelCli
