// `vantrel read` and `vantrel write`: one request, polled --count times, to each server in turn.
#include <fmt/format.h>

#include <memory>

#include "Client.h"
#include "Commands.h"
#include "Subcommand.h"

namespace VantrelCli {

using namespace Vantrel;

namespace {

// Sends one read or write request to each listed server in turn and repeats the round at a fixed
// interval. AddClientCommand builds both subcommands and binds their options; RunClient parses the
// request, opens the port and runs the rounds, and PrintOutcome shows each result. A port can be
// lost during a request or between polls, and the client's WasLost flag carries that news from the
// waits to the code that reopens the port or gives up. The exit code is that of the last failure,
// so later successes do not clear it.
struct TClientOptions {
  TLineOptions Line;
  TPollOptions Poll;
};

// Prints one result as a JSON line or as text. In text mode the heading and values go to standard
// output and a failure to standard error; JSON keeps both on standard output, so each request
// still yields one object.
void PrintOutcome(const TRequest& R, const TOutcome& O, const TPollResult& Result, const TPollOptions& Poll,
                  const TValueOptions& Values, long PollNumber, int Address, std::int64_t WallOffset) {
  const std::string Time = IsoTime(static_cast<std::int64_t>(SteadyMicroseconds()) + WallOffset);
  if (Poll.Json) {
    PrintLine(stdout, JsonOutcome(R, O, Result, Values, Address, Time, ""));
    return;
  }
  // Values are decoded only for a successful result; a failed one may hold no data to decode.
  const auto Columns = Result.ExitCode == ExitOk ? OutcomeColumns(R, O, Values) : std::vector<TColumn>{};
  const std::string Server = Poll.Addresses.size() > 1 ? fmt::format("server {}", Address) : "";
  // A single poll of a single server prints bare values. Repeated polls get a heading with number
  // and time, and several servers add theirs: "# poll 2 at TIME, server 7".
  if (Poll.Count != 1) {
    PrintLine(stdout, fmt::format("# poll {} at {}{}{}", PollNumber, Time, Server.empty() ? "" : ", ", Server));
  } else if (!Server.empty()) {
    PrintLine(stdout, "# " + Server);
  }
  if (Result.ExitCode != ExitOk) {
    PrintLine(stderr, fmt::format("vantrel: {}", Result.Error));
    return;
  }
  std::string Text;
  // Keys are padded to 8 characters, then one space: a key of 3 characters is followed by 6
  // spaces, so the values line up.
  for (const auto& Column : Columns) Text += fmt::format("{:<8} {}\n", Column.Key, Column.Value);
  fmt::print("{}", Text);
  // Output to a pipe is buffered in blocks; without the flush a reader would get the polls late
  // and in lumps.
  std::fflush(stdout);
}

int RunClient(const TLineOptions& Line, const TPollOptions& Poll, bool Write) {
  TValueOptions Values{ParseValueFormat(Poll.Format), ParseWordOrder(Poll.WordOrder)};
  // Parsed before the port is opened, so a mistyped request is reported without touching the line.
  const TRequest Request = Write ? ParseWriteRequest(Poll.Words, Values) : ParseReadRequest(Poll.Words, Values);
  TClientLine Client(Line, Poll, Line.Reconnect);
  if (!Client.Open()) return ExitPort;
  const TPortWatch& Watch = Client.Watch;
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  auto Lost = [&Client] { return Client.Lost(); };
  int ExitCode = ExitOk;
  auto NextPoll = Clock::now();
  if (!Poll.Json && HasItemAddresses(Request.Command)) PrintLine(stdout, "# addresses are 0-based");
  bool Stopped = false;
  // A count of 0 polls until a stop or a loss that ends the run. N counts rounds, not requests:
  // --count 3 with two servers sends up to six.
  for (long N = 1; !Stopped && (Poll.Count == 0 || N <= Poll.Count); ++N) {
    if (StopRequested.load()) break;
    // One request to each server in turn; a lost port ends the round.
    for (const int Address : Poll.Addresses) {
      if (Lost()) break;  // told while the last outcome was delivered
      Client.Submit(Request, Address);
      const bool Done = Client.Await();
      // A loss can show up in two ways: as a wait that ends without an outcome, or as an outcome
      // whose reply is srPortLost. Both are folded into one flag here.
      Client.WasLost = Client.WasLost || (Done && Client.Outcome.Info.Reply == TServerReply::srPortLost);
      if (!Done || Client.WasLost) {
        // A stop signal also ends the wait early; the request then prints nothing and does not
        // count as a failure.
        if (StopRequested.load()) break;
        if (!Client.WasLost) {
          // The connection owes an outcome long before this; say so rather than wait for ever.
          PrintOutcome(Request, Client.Outcome, {ExitTimeout, "timeout: the request got no outcome"}, Poll, Values, N,
                       Address, WallOffset);
          ExitCode = ExitTimeout;
          // Only this server is given up; the round goes on with the next address.
          continue;
        }
        // The request in flight is lost with the port: it fails now, not after its timeout.
        PrintOutcome(Request, Client.Outcome, {ExitPort, fmt::format("port {} lost: the request failed", Watch.Path())},
                     Poll, Values, N, Address, WallOffset);
        ExitCode = ExitPort;
        if (!Line.Reconnect) return ExitPort;
        // False when stopped while waiting for the port, which then ends the outer loop through
        // Stopped.
        Stopped = !Reconnect(Client.Connection, Client.Watch);
        Client.WasLost = false;
        NextPoll = Clock::now();
        // The remaining servers of this round are skipped, and the round still counts. With
        // --count 3 and a loss in round 2, only round 3 follows, one interval after the port came
        // back.
        break;
      }
      const TPollResult Result = Client.Classify();
      PrintOutcome(Request, Client.Outcome, Result, Poll, Values, N, Address, WallOffset);
      if (Result.ExitCode != ExitOk) ExitCode = Result.ExitCode;
    }
    // Goes back to the loop's own tests, which end the run without another wait.
    if (Stopped || StopRequested.load()) continue;
    if (!Client.WasLost) {
      // No interval is waited out after the last round.
      if (Poll.Count != 0 && N == Poll.Count) break;
      // Added to the planned time, not to the present one, so the length of a round does not shift
      // the schedule. With a 1 s interval, a round of 0.3 s is followed by a wait of 0.7 s.
      NextPoll += std::chrono::duration_cast<Clock::duration>(Poll.Interval);
      // A round longer than the interval starts the next at once and resets the schedule. Without
      // this, a round of 5 s at a 1 s interval would be followed by a burst of polls catching up.
      if (NextPoll < Clock::now()) NextPoll = Clock::now();
      // Runs the main-thread queue while waiting, so a loss between polls is noticed at once and
      // not at the next request.
      Pump([] { return false; }, NextPoll, Lost);
      Lost();  // the last messages may have told it as the wait ended
    }
    // Reached when the port went away with no request in flight. With --reconnect no request has
    // failed, so the exit code stays as it was.
    if (Client.WasLost && !StopRequested.load()) {
      if (!Line.Reconnect) {
        PrintLine(stderr, fmt::format("vantrel: port {} lost", Watch.Path()));
        return ExitPort;
      }
      if (!Reconnect(Client.Connection, Client.Watch)) break;
      // The next poll follows at once, and later ones are timed from here rather than from the
      // schedule before the loss.
      NextPoll = Clock::now();
    }
  }
  Client.Connection.Close();
  return ExitCode;
}

TSubcommand AddClientCommand(CLI::App& App, bool Write) {
  // The options are bound by reference and read after this function returns; the handlers below
  // share ownership to keep them alive.
  auto Options = std::make_shared<TClientOptions>();
  TPollOptions& Poll = Options->Poll;
  CLI::App& Command = *App.add_subcommand(
      Write ? "write" : "read", Write ? "write items of a server (client)" : "read items from a server (client)");
  AddLineOptions(Command, Options->Line, true);
  // Required, but checked after the words that follow "--" have joined.
  Command.add_option("REQUEST", Poll.Words, "KIND and its arguments (below); values after -- may be negative");
  Command
      .add_option("-a,--address", Poll.AddressText,
                  "server address, or a list polled in turn: 1,2,5:9 (a colon spans a range)")
      ->type_name("LIST")
      ->capture_default_str();
  CLI::Option* Timeout =
      Command
          .add_option("--timeout", Poll.TimeoutText,
                      "wait for a reply: 500ms, 1s, 2.5s (units us, ms, s, min); a bare number is milliseconds")
          ->type_name("DURATION")
          ->capture_default_str()
          ->check(NotNegative);
  // Kept in a field of its own, so that resolving the options can tell it from --timeout and
  // insist on a unit. The two exclude each other, as neither would have precedence.
  Command.add_option("-o", Poll.TimeoutShort, "--timeout with its unit (-o 1s): mbpoll's -o counts seconds")
      ->type_name("DURATION")
      ->excludes(Timeout);
  Command.add_option("--retries", Poll.Retries, "attempts after the first when no valid reply comes")
      ->capture_default_str()
      ->check(CLI::Range(0u, 100u));
  Command.add_option("--count", Poll.Count, "requests to send (0: until interrupted)")
      ->capture_default_str()
      ->check(NotNegative);
  CLI::Option* Interval = Command
                              .add_option("--interval", Poll.IntervalText,
                                          "from one poll to the next: 100ms, 1s, 1min; a bare number is seconds")
                              ->type_name("DURATION")
                              ->capture_default_str()
                              ->check(NotNegative);
  Command.add_option("-l", Poll.IntervalShort, "--interval with its unit (-l 500ms): mbpoll's -l counts milliseconds")
      ->type_name("DURATION")
      ->excludes(Interval);
  Command.add_flag("-j,--json", Poll.Json, "one JSON object per reply");
  Command
      .add_option("-f,--format", Poll.Format, "register values: u16, s16, hex, or u32, s32, f32 over register pairs")
      ->capture_default_str()
      ->check(CLI::IsMember({"u16", "s16", "hex", "u32", "s32", "f32"}));
  Command
      .add_option("--word-order", Poll.WordOrder,
                  "32-bit values: high-first or low-first register (mbpoll's default is low-first)")
      ->capture_default_str()
      ->check(CLI::IsMember({"high-first", "low-first"}));
  Command.footer((Write ? WriteKindsHelp() : ReadKindsHelp()) + "\n\n" + ExitCodesHelp());
  TSubcommand Entry;
  Entry.Command = &Command;
  // Words after "--" are appended to those CLI11 collected, so a negative value is not taken for
  // an option. Only then can an empty request be told from one given wholly after the mark.
  Entry.TakeWordsAfterMark = [Options](std::vector<std::string> Words) {
    Options->Poll.Words.insert(Options->Poll.Words.end(), Words.begin(), Words.end());
    if (Options->Poll.Words.empty()) throw CLI::RequiredError("REQUEST");
  };
  Entry.Run = [Options, Write] {
    // Must come before RunClient, which uses the address list and interval as resolved values.
    ResolvePollOptions(Options->Poll);
    return RunClient(Options->Line, Options->Poll, Write);
  };
  return Entry;
}

}  // namespace

TSubcommand AddReadCommand(CLI::App& App) { return AddClientCommand(App, false); }
TSubcommand AddWriteCommand(CLI::App& App) { return AddClientCommand(App, true); }

}  // namespace VantrelCli
