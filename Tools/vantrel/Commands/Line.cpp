/*
 * Turns line options into a configured Modbus connection, and handles waiting, stopping and the
 * loss of the port while it is in use. AddLineOptions defines the options, ParseLineItems reuses
 * them for one port's item list, and Configure applies the result to a connection. TLine joins
 * these steps: it configures the connection, hooks up the port watch and only then can be opened.
 * Pump and Reconnect wait by pumping the main thread's work, and both give up once the signal
 * handler has set StopRequested.
 */
#include "Line.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>

#include "Commands.h"
#include "Platform.h"
#include "Values.h"
#include "port/SerialDevice.h"

namespace VantrelCli {

using namespace Vantrel;
using namespace std::chrono_literals;

// Atomic because a signal handler writes them while the program's loops read them.
std::atomic<bool> StopRequested{false};
std::atomic<int> StopSignal{0};

namespace {

// Does nothing but store, as little else is allowed in a signal handler. The signal number goes
// first, so code that sees StopRequested set also finds the signal that caused it.
void OnStopSignal(int Signal) {
  StopSignal.store(Signal);
  StopRequested.store(true);
}

}  // namespace

// Calls the overload that takes a handler, not itself.
void InstallStopSignals() { InstallStopSignals(OnStopSignal); }

// An empty string means the text is accepted. strtod reads just the leading number, so "-5s" is
// refused as negative, while text with no number passes here and is left to the duration parser.
const CLI::Validator NotNegative(
    [](std::string& Text) {
      char* End = nullptr;
      const double Value = std::strtod(Text.c_str(), &End);
      return End != Text.c_str() && Value < 0 ? Text + " is negative" : std::string();
    },
    "");

void AddDurationOption(CLI::App& Command, std::string& Text, const std::string& Doing, const std::string& Until) {
  Command
      .add_option("--duration", Text,
                  fmt::format("{}: 90s, 10min; a bare number is seconds (0: until {})", Doing, Until))
      ->type_name("DURATION")
      ->capture_default_str()
      ->check(NotNegative);
}

// The short form wins when both are given. Only the long form may leave out the unit: with a
// BareUnit of one millisecond, a long "500" means 500 ms, but a short "500" is refused with the
// hint to write 500ms or 500s.
std::chrono::microseconds DurationOption(const std::string& Long, const std::string& LongName, const std::string& Short,
                                         const std::string& ShortName, std::chrono::microseconds BareUnit,
                                         std::chrono::microseconds Max) {
  if (Short.empty()) return ParseDuration(Long, BareUnit, Max, LongName);
  if (!HasUnit(Short)) {
    throw TUsageError(fmt::format("{}: '{}' needs a unit, such as {}ms or {}s (or use {})", ShortName, Short, Short,
                                  Short, LongName));
  }
  return ParseDuration(Short, BareUnit, Max, ShortName);
}

// The options write into Line when Command is parsed, so Line must live until then. The values it
// holds now are the defaults that the help shows.
void AddLineOptions(CLI::App& Command, TLineOptions& Line, bool WithReconnect, bool WithFrameEnd) {
  Command.add_option("PORT", Line.Port, PortHelp)->required();
  Command.add_option("-b,--baud", Line.Baud, "bit rate")->capture_default_str()->check(CLI::Range(50L, 4000000L));
  Command.add_option("-P,--parity", Line.Parity, "none, even or odd")
      ->capture_default_str()
      ->check(CLI::IsMember({"none", "even", "odd"}));
  Command.add_option("-s,--stop-bits", Line.StopBits, "1 or 2")->capture_default_str()->check(CLI::IsMember({1, 2}));
  Command.add_option("-d,--data-bits", Line.DataBits, "7 or 8 (7: ASCII only)")
      ->capture_default_str()
      ->check(CLI::IsMember({7, 8}));
  Command.add_flag("--ascii", Line.Ascii, "Modbus ASCII framing (default: RTU)");
  if (WithFrameEnd) {
    Command
        .add_option("--frame-end", Line.FrameEnd,
                    "how an RTU frame ends: length (once the frame its first bytes announce is complete; the t3.5 "
                    "is kept before each send) or silence (after the silent interval, at least 16 ms: for devices "
                    "whose frames cannot be sized by their bytes)")
        ->capture_default_str()
        ->check(CLI::IsMember({"length", "silence"}));
  }
  if (WithReconnect) {
    Command.add_flag("--reconnect", Line.Reconnect, ReconnectHelp);
  }
}

// Relies on the members being numbered from 0 without gaps and on brCustom coming after all fixed
// rates. A rate that matches none returns brCustom, which tells Configure to set the number
// itself.
TBaudRate BaudRateMember(long Baud) {
  for (int I = 0; I < static_cast<int>(TBaudRate::brCustom); ++I) {
    if (BaudRateValue(static_cast<TBaudRate>(I)) == static_cast<Cardinal>(Baud)) return static_cast<TBaudRate>(I);
  }
  return TBaudRate::brCustom;
}

// Starts from a copy of Base, so whatever the items leave out keeps the shared value. The items
// "baud=19200" and "rtu" become the arguments "--ascii=false" and "--baud=19200", in that reversed
// order.
TLineOptions ParseLineItems(const std::vector<std::string>& Items, const TLineOptions& Base, const std::string& What) {
  // The command line's own options parse the items, so a port's line takes what they take.
  TLineOptions Line = Base;
  CLI::App Parser;
  // Removes the parser's help option, so that "help" is not taken for a line option.
  Parser.set_help_flag();
  AddLineOptions(Parser, Line, false);
  // AddLineOptions makes PORT required, but an item list has none; without this every parse would
  // fail.
  Parser.get_option("PORT")->required(false);
  std::vector<std::string> Args;  // CLI11 takes them last first
  for (auto Item = Items.rbegin(); Item != Items.rend(); ++Item) {
    if (*Item == "rtu") {
      Args.push_back("--ascii=false");
      continue;
    }
    const std::string Option = "--" + Item->substr(0, Item->find('='));
    // An item without "=" is looked up whole, as "ascii" is. The first two tests refuse an empty
    // item, which gives just "--", and one that brings its own dashes.
    if (Option.size() < 3 || Option[2] == '-' || Parser.get_option_no_throw(Option) == nullptr) {
      throw TUsageError(
          fmt::format("{}: '{}' names no line option (baud, parity, stop-bits, data-bits, frame-end; "
                      "ascii or rtu)",
                      What, *Item));
    }
    Args.push_back("--" + *Item);
  }
  try {
    Parser.parse(Args);
    CheckLine(Line);
  } catch (const CLI::ParseError& Error) {
    throw TUsageError(fmt::format("{}: {}", What, Error.what()));
  } catch (const TUsageError& Error) {
    throw TUsageError(fmt::format("{}: {}", What, Error.what()));
  }
  return Line;
}

// Checks a pair of options, which the validators on single options cannot do. Configure calls it
// too, so options straight from the command line are covered as well.
void CheckLine(const TLineOptions& Line) {
  if (Line.DataBits == 7 && !Line.Ascii) throw TUsageError("--data-bits 7 needs --ascii: RTU frames are 8-bit");
}

// Trusts the option validators for the words: any parity other than "none" or "odd" becomes even,
// and any frame end other than "length" turns the length rule off. Values the library refuses come
// out as usage errors.
void Configure(TModbusConnection& Connection, const TLineOptions& Line, const std::string& Path) {
  CheckLine(Line);
  try {
    Connection.SetPort(Path);
    const TBaudRate Rate = BaudRateMember(Line.Baud);
    if (Rate == TBaudRate::brCustom) {
      Connection.SetCustomBaudRate(static_cast<Cardinal>(Line.Baud));
    } else {
      Connection.SetBaudRate(Rate);
    }
    Connection.SetParity(Line.Parity == "none"  ? TParityScheme::psNone
                         : Line.Parity == "odd" ? TParityScheme::psOdd
                                                : TParityScheme::psEven);
    Connection.SetStopBits(Line.StopBits == 2 ? TStopBits::sb2 : TStopBits::sb1);
    Connection.SetDataBits(Line.DataBits == 7 ? TDataBits::db7 : TDataBits::db8);
    Connection.SetTransmissionMode(Line.Ascii ? TTransmissionMode::tmASCII : TTransmissionMode::tmRTU);
    Connection.SetFrameEndByLength(Line.FrameEnd == "length");
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
}

// Counts the start bit, data bits, parity bit if there is one, and stop bits: 8 data bits, even
// parity and 1 stop bit make 11 bits, which at 19200 baud take 11000000 / 19200 = 572 us, rounded
// down. Baud must not be zero; the option's range starts at 50.
std::uint64_t CharacterMicroseconds(const TLineOptions& Line) {
  const long Bits = 1 + Line.DataBits + (Line.Parity == "none" ? 0 : 1) + Line.StopBits;
  return static_cast<std::uint64_t>(Bits * 1000000L / Line.Baud);
}

std::uint64_t SteadyMicroseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// The offset holds for the moment of the call; if the system clock is set later, times computed
// with it do not follow.
std::int64_t WallOffsetMicroseconds() {
  const auto Wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return Wall - static_cast<std::int64_t>(SteadyMicroseconds());
}

// Flushes after each line, since output to a pipe or file is otherwise buffered and a reader would
// see it late.
void PrintLine(std::FILE* Stream, const std::string& Line) {
  fmt::print(Stream, "{}\n", Line);
  std::fflush(Stream);
}

// The path is settled once, here; the presence check and the messages all use FPath afterwards.
// The notice appears only when following by ID gave a different path.
TPortWatch::TPortWatch(const std::string& Path, bool FollowById) : FPath(FollowById ? StablePortPath(Path) : Path) {
  if (FPath != Path) PrintLine(stderr, fmt::format("vantrel: following {} as {}", Path, FPath));
}

// The handler keeps a pointer to this watch, so the watch must not move or be destroyed while the
// connection can still report a loss.
void TPortWatch::Watch(TModbusConnection& Connection) {
  Connection.SetOnPortLost([this](TModbusConnection*, const std::string&) { FLost = true; });
}

bool TPortWatch::Present() const { return PortPresent(FPath); }

// Returns whether Done held; false does not say if time ran out, a stop was asked for or the port
// was lost. The condition ends the wait for those reasons too, so Held records the answer of Done
// alone. Lost may be empty.
bool Pump(const std::function<bool()>& Done, Clock::time_point Until, const std::function<bool()>& Lost) {
  bool Held = false;
  MainThread::PumpUntil(
      [&] {
        Held = Done();
        return Held || StopRequested.load() || (Lost && Lost());
      },
      Until);
  return Held;
}

// A duration of zero or less means no limit, given as the latest time the clock can express.
Clock::time_point Deadline(std::chrono::microseconds Duration) {
  return Duration.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(Duration)
                              : Clock::time_point::max();
}

bool OpenPort(TModbusConnection& Connection, const std::string& Path) {
  try {
    Connection.Open();
    return true;
  } catch (const std::exception& Error) {
    PrintLine(stderr, fmt::format("vantrel: cannot open {}: {}", Path, Error.what()));
    return false;
  }
}

// Blocks until the port is open again (true) or a stop is requested (false, with the connection
// left closed).
bool Reconnect(TModbusConnection& Connection, TPortWatch& Watch) {
  PrintLine(stderr, fmt::format("vantrel: port {} lost; waiting for it to come back", Watch.Path()));
  Connection.Close();
  while (!StopRequested.load()) {
    // Pauses before each try, also after a failed Open, so the loop does not spin. Pumping instead
    // of sleeping lets a stop request end the pause early.
    MainThread::PumpUntil([] { return StopRequested.load(); }, 250ms);
    if (!Watch.Present()) continue;
    try {
      Connection.Open();
      Watch.Opened();
      PrintLine(stderr, fmt::format("vantrel: port {} is back", Watch.Path()));
      return true;
    } catch (const std::exception&) {
      // Not ready yet (udev may still be setting it up): try again.
    }
  }
  return false;
}

// Configure gets the path the watch settled on, not the one typed, so the connection opens the
// same port that is being watched. The loss handler is in place before Open can be called.
TLine::TLine(const TLineOptions& Options, bool FollowById) : Watch(PortPath(Options.Port), FollowById) {
  Configure(Connection, Options, Watch.Path());
  Watch.Watch(Connection);
}

// The watch is told of an opening only when it succeeded; OpenPort has already printed the reason
// for a failure.
bool TLine::Open() {
  if (!OpenPort(Connection, Watch.Path())) return false;
  Watch.Opened();
  return true;
}

}  // namespace VantrelCli
