// What every subcommand shares: the line options, the port's set-up, loss and reopening, the
// stop signals and the wait on the main-thread queue.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Vantrel.h"

namespace VantrelCli {

using Clock = std::chrono::steady_clock;

inline constexpr auto Millisecond = std::chrono::microseconds(1000);
inline constexpr auto Second = std::chrono::microseconds(1000000);
inline constexpr auto Day = std::chrono::microseconds(86400LL * 1000000);

// Set by SIGINT or SIGTERM; StopSignal says which.
extern std::atomic<bool> StopRequested;
extern std::atomic<int> StopSignal;
void InstallStopSignals();

struct TLineOptions {
  std::string Port;
  long Baud = 19200;
  std::string Parity = "even";
  int StopBits = 1;
  int DataBits = 8;
  bool Ascii = false;
  bool Reconnect = false;
  std::string FrameEnd = "length";  // clients and servers; a monitor sizes frames anyway
};

void AddLineOptions(CLI::App& Command, TLineOptions& Line, bool WithReconnect, bool WithFrameEnd = true);

// CLI11's own check would show its bound as a 309-digit number.
extern const CLI::Validator NotNegative;
// --duration of a run that ends by itself: Doing says what ("how long to serve"), Until what
// ends it when the duration is 0.
void AddDurationOption(CLI::App& Command, std::string& Text, const std::string& Doing, const std::string& Until);

// Short options take mbpoll's letters, whose bare numbers count other units: they want a unit.
std::chrono::microseconds DurationOption(const std::string& Long, const std::string& LongName, const std::string& Short,
                                         const std::string& ShortName, std::chrono::microseconds BareUnit,
                                         std::chrono::microseconds Max);

// A line given as items over Base (a gateway port's own line): each item a line option's long
// name with its value ("baud=9600", "parity=none", "frame-end=silence"), or "ascii" or "rtu".
// What the items leave out stays as Base has it. The options' own checks apply; a bad item is a
// usage error naming What.
TLineOptions ParseLineItems(const std::vector<std::string>& Items, const TLineOptions& Base, const std::string& What);

// A combination of options no line can take is a usage error.
void CheckLine(const TLineOptions& Line);
// The connection's line settings from the options; the library's refusals come as usage errors.
void Configure(Vantrel::TModbusConnection& Connection, const TLineOptions& Line, const std::string& Path);
Vantrel::TBaudRate BaudRateMember(long Baud);

std::uint64_t CharacterMicroseconds(const TLineOptions& Line);
std::uint64_t SteadyMicroseconds();
// Added to steady-clock microseconds, gives Unix-epoch ones.
std::int64_t WallOffsetMicroseconds();

void PrintLine(std::FILE* Stream, const std::string& Line);

// A lost port as the library tells it (OnPortLost). With --reconnect the port is followed by its
// /dev/serial/by-id/ link, so that it comes back under the same name as a new device.
class TPortWatch {
 public:
  TPortWatch(const std::string& Path, bool FollowById);
  const std::string& Path() const { return FPath; }
  void Watch(Vantrel::TModbusConnection& Connection);
  bool Present() const;
  void Opened() { FLost = false; }
  bool Lost() const { return FLost; }

 private:
  std::string FPath;
  bool FLost = false;
};

// Runs the main-thread queue until Done holds, the time is up, a stop was asked for or Lost
// says the port went away. True when Done held.
bool Pump(const std::function<bool()>& Done, Clock::time_point Until, const std::function<bool()>& Lost);

// Clock::time_point::max() for a zero duration.
Clock::time_point Deadline(std::chrono::microseconds Duration);

// Opens the connection; false (after a message) when the port cannot be opened.
bool OpenPort(Vantrel::TModbusConnection& Connection, const std::string& Path);

// Closes, then waits for the port to come back and reopens it. False when stopped first.
bool Reconnect(Vantrel::TModbusConnection& Connection, TPortWatch& Watch);

// A configured connection on the port of Line, watched for loss (not yet open).
struct TLine {
  TLine(const TLineOptions& Options, bool FollowById);
  // False (after a message) when the port cannot be opened.
  bool Open();

  TPortWatch Watch;
  Vantrel::TModbusConnection Connection;
};

}  // namespace VantrelCli
