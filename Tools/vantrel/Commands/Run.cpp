// `vantrel run`: a session for scripts, JSON requests on standard input, one reply line each.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "Client.h"
#include "Commands.h"
#include "Session.h"
#include "Subcommand.h"

namespace VantrelCli {

using namespace Vantrel;

namespace {

// Serves a script over one open port: reads a JSON request per line from standard input, sends it
// and prints one JSON reply line before reading the next. RunSession takes from the command line
// whatever a request leaves out. A request that cannot be parsed or submitted, or that gets no
// outcome, is answered with an error and the session goes on; a lost port or a stop signal ends
// it. The exit code is that of the last failed request, and later successes leave it alone.
struct TSessionOptions {
  TLineOptions Line;
  TPollOptions Poll;
};

int RunSession(const TLineOptions& Line, const TPollOptions& Poll) {
  // The port is not followed by its by-id link, because a session never reopens it.
  TClientLine Client(Line, Poll, false);
  if (!Client.Open()) return ExitPort;
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  auto Now = [WallOffset] { return IsoTime(static_cast<std::int64_t>(SteadyMicroseconds()) + WallOffset); };
  int ExitCode = ExitOk;
  std::string Text;
  // SIGINT breaks the read (no SA_RESTART), and the session ends.
  while (!StopRequested.load() && std::getline(std::cin, Text)) {
    // Blank lines get no reply. The carriage return is in the set so that an empty line with a
    // CRLF ending counts as blank too.
    if (Text.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Already JSON text, so a line that fails before its id is known still gets a valid reply with
    // a null request.
    std::string Id = "null";
    // Answers a request that has no outcome to show. Id goes in as it stands, being JSON already,
    // while the message is quoted and escaped by JsonString. The doubled braces are fmt's way to
    // print single ones.
    auto Fail = [&](int Code, const std::string& Error) {
      PrintLine(stdout, fmt::format(R"({{"request":{},"time":"{}","ok":false,"error":{},"exit_code":{}}})", Id, Now(),
                                    JsonString(Error), Code));
      ExitCode = Code;
    };
    TRequest Request;
    TValueOptions Values;
    // Requests that name no address go to the first one of the command line.
    int Address = Poll.Addresses.front();
    // Submit belongs inside the block: the library may refuse a request that parsed well, and that
    // too must cost only this request and not the session.
    try {
      const TSessionRequest Asked = ParseSessionLine(Text, Id);
      // Chosen anew for each line, so a format given in one request does not carry over to the
      // next.
      Values = {ParseValueFormat(Asked.Format.value_or(Poll.Format)),
                ParseWordOrder(Asked.WordOrder.value_or(Poll.WordOrder))};
      Request = Asked.Write ? ParseWriteRequest(Asked.Words, Values) : ParseReadRequest(Asked.Words, Values);
      Address = Asked.Address.value_or(Address);
      Client.Submit(Request, Address);
    } catch (const TUsageError& Error) {
      Fail(ExitUsage, Error.what());
      continue;
    } catch (const EVantrelError& Error) {
      Fail(ExitUsage, Error.what());
      continue;
    }
    if (!Client.Await()) {
      // Tested first, as a stop also ends the wait; the request in flight then gets no reply line.
      if (StopRequested.load()) break;
      if (Client.WasLost) {
        Fail(ExitPort, fmt::format("port {} lost: the request failed", Client.Watch.Path()));
        // Later requests could not be sent either, so the rest of the input is left unread.
        break;
      }
      Fail(ExitTimeout, "timeout: the request got no outcome");
      continue;
    }
    const TPollResult Result = Client.Classify();
    // Failures reported by a server come this way too, with the same fields as a success, so the
    // script has one form to parse.
    PrintLine(stdout, JsonOutcome(Request, Client.Outcome, Result, Values, Address, Now(), Id));
    if (Result.ExitCode != ExitOk) ExitCode = Result.ExitCode;
    // Tested after printing, so the request that met the loss still has its reply line and its
    // exit code.
    if (Client.Outcome.Info.Reply == TServerReply::srPortLost) break;  // the session ends with its port
  }
  Client.Connection.Close();
  return ExitCode;
}

}  // namespace

TSubcommand AddRunCommand(CLI::App& App) {
  // Shared with the Run handler, since the parser fills these fields after this function has
  // returned.
  auto Options = std::make_shared<TSessionOptions>();
  TPollOptions& RunPoll = Options->Poll;
  CLI::App* RunCommand =
      App.add_subcommand("run", "a session for scripts: JSON requests on standard input, one JSON reply line each");
  AddLineOptions(*RunCommand, Options->Line, false);
  RunCommand->add_option("-a,--address", RunPoll.AddressText, "server address of requests that name none")
      ->type_name("ADDRESS")
      ->capture_default_str();
  RunCommand
      ->add_option("--timeout", RunPoll.TimeoutText,
                   "wait for a reply: 500ms, 1s, 2.5s (units us, ms, s, min); a bare number is milliseconds")
      ->type_name("DURATION")
      ->capture_default_str()
      ->check(NotNegative);
  RunCommand->add_option("--retries", RunPoll.Retries, "attempts after the first when no valid reply comes")
      ->capture_default_str()
      ->check(CLI::Range(0u, 100u));
  RunCommand->add_option("-f,--format", RunPoll.Format, "register values of requests that name no \"format\"")
      ->capture_default_str()
      ->check(CLI::IsMember({"u16", "s16", "hex", "u32", "s32", "f32"}));
  RunCommand->add_option("--word-order", RunPoll.WordOrder, "32-bit values of requests that name no \"word_order\"")
      ->capture_default_str()
      ->check(CLI::IsMember({"high-first", "low-first"}));
  RunCommand->footer(
      "One request per line, a JSON object:\n"
      "  {\"id\":1,\"read\":[\"holding\",0,4],\"address\":7,\"format\":\"f32\",\"word_order\":\"low-first\"}\n"
      "  {\"id\":\"b\",\"write\":[\"register\",5,-7],\"format\":\"s16\"}\n"
      "\"read\"/\"write\" hold the words of `vantrel read/write PORT ...`; id, address, format and\n"
      "word_order may be left out. Each gets one line: the --json object of read/write with\n"
      "\"request\" (the id, or null) first; a request that fails before it is sent gets\n"
      "{\"request\":ID,\"time\":...,\"ok\":false,\"error\":TEXT,\"exit_code\":2}. The session ends at the\n"
      "end of the input, with the code of the last request that failed.\n\n" +
      ExitCodesHelp());
  TSubcommand Entry;
  Entry.Command = RunCommand;
  Entry.Run = [Options] {
    // Resolved once for the session; RunSession relies on the address list holding at least one
    // entry.
    ResolvePollOptions(Options->Poll);
    return RunSession(Options->Line, Options->Poll);
  };
  return Entry;
}

}  // namespace VantrelCli
