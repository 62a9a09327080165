// `vantrel scan`: which server addresses answer a read, and with --settings at which line
// settings; the library's server scan does the trying.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>

#include "Capture.h"
#include "Commands.h"
#include "Line.h"
#include "ModbusScan.h"
#include "Requests.h"
#include "Subcommand.h"

namespace VantrelCli {

using namespace Vantrel;

namespace {

// The options stay as text until RunScan parses them, apart from the two flags and the line
// options. The command line parser writes straight into these fields, so an object of this type
// has to live until parsing and the run are both over. The default request reads one holding
// register at address 0.
struct TScanOptions {
  TLineOptions Line;
  std::vector<std::string> Words{"holding", "0", "1"};
  std::string AddressText;  // empty: 1:247, or 1:10 with --settings
  std::string TimeoutText = "50";
  bool Json = false;
  bool Settings = false;
  std::string Bauds = "1200,2400,4800,9600,19200,38400,57600,115200";
  std::string Parities = "none,even,odd";
  std::string Stops = "1,2";
};

// Ascending runs of consecutive addresses, each one scan: "1,2,5:9" is 1..2 and 5..9.
std::vector<std::pair<int, int>> AddressRuns(const std::vector<int>& Addresses) {
  // An address joins the last run only when it is exactly one above that run's end. The order of
  // the list is kept, and a repeat or a step down opens a new run: 1,2,2,5 gives 1..2, 2..2 and
  // 5..5. An empty list gives no runs.
  std::vector<std::pair<int, int>> Runs;
  for (const int A : Addresses) {
    if (!Runs.empty() && Runs.back().second + 1 == A) {
      Runs.back().second = A;
    } else {
      Runs.emplace_back(A, A);
    }
  }
  return Runs;
}

// Names is used only to put an exception code into words; it needs no connection for that. The
// switch has no default, so a compiler can warn when a reply kind is added and not handled here.
std::string ReplyText(const TScanResult& Result, TModbusClient& Names) {
  switch (Result.Reply) {
    case TServerReply::srNormalReply:
      return "normal reply";
    case TServerReply::srExceptionReply:
      return fmt::format("exception {} ({})", Result.ExceptionCode, Names.ExceptionCodeToStr(Result.ExceptionCode));
    case TServerReply::srInvalidFrame:
      return "bad reply: invalid frame (error check failed)";
    case TServerReply::srUnexpectedReply:
      return "bad reply: from another server or for another function";
    case TServerReply::srUnmatchedReply:
      return "bad reply: does not match the request";
    case TServerReply::srPortLost:
      return "port lost";
    case TServerReply::srNone:
      break;
  }
  return "no reply";
}

// In these cases something came back on the line but cannot be credited to the server that was
// asked. They are kept apart from silence because they turn a setting from clean to mixed, or from
// silent to garbled.
bool IsBadReply(TServerReply Reply) {
  return Reply == TServerReply::srInvalidFrame || Reply == TServerReply::srUnexpectedReply ||
         Reply == TServerReply::srUnmatchedReply;
}

// The default case folds the three kinds of IsBadReply into one word. JSON output therefore says
// that a reply was bad but not why; ReplyText gives the reason in the text output.
std::string ReplySlug(TServerReply Reply) {
  switch (Reply) {
    case TServerReply::srNormalReply:
      return "normal";
    case TServerReply::srExceptionReply:
      return "exception";
    case TServerReply::srNone:
      return "none";
    case TServerReply::srPortLost:
      return "port-lost";
    default:
      return "bad";
  }
}

// The parity word is cut to its capital initial, so 9600 baud, 8 data bits, "none" and 1 stop bit
// become "9600 8N1". Parity has to hold at least one letter.
std::string SettingsName(const TLineOptions& Line) {
  return fmt::format("{} {}{}{}", Line.Baud, Line.DataBits, static_cast<char>(std::toupper(Line.Parity[0])),
                     Line.StopBits);
}

// The same text serves the readable output and the inside of a JSON array, so it has no spaces and
// an empty list gives an empty string, which prints as [] there.
std::string AddressList(const std::vector<Byte>& Addresses) {
  std::string Text;
  for (const Byte A : Addresses) Text += fmt::format("{}{}", Text.empty() ? "" : ",", A);
  return Text;
}

// What one pass over the addresses found.
struct TPass {
  // In the order tried, over all runs of the pass and with silent addresses included, so that its
  // size is the number of addresses tried.
  std::vector<TScanResult> Results;
  // At most one of Lost and Stopped is set, since ScanRuns leaves its loop after either. Results
  // then holds only what came in before that.
  bool Lost = false;
  bool Stopped = false;
  // Uses the same test as the per-address lines of RunScan, so the summary and those lines agree
  // on what counts as a server.
  std::vector<Byte> Found() const {
    std::vector<Byte> Addresses;
    for (const auto& R : Results) {
      if (ScanFoundServer(R.Reply)) Addresses.push_back(R.Address);
    }
    return Addresses;
  }
  std::vector<Byte> Bad() const {
    std::vector<Byte> Addresses;
    for (const auto& R : Results) {
      if (IsBadReply(R.Reply)) Addresses.push_back(R.Address);
    }
    return Addresses;
  }
};

// Scans each run in turn on an open connection; OnResult sees every address tried.
TPass ScanRuns(TModbusConnection& Connection, TScanSettings Settings, const std::vector<std::pair<int, int>>& Runs,
               const std::function<void(const TScanResult&)>& OnResult) {
  TPass Pass;
  TServerScan Scan(Connection);
  // Empty while a run is under way; the end handler fills it and the wait below watches it. It is
  // reset before each Start, because a value left from the previous run would end the next wait at
  // once.
  std::optional<TScanEnd> End;
  Scan.SetOnResult([&](TServerScan&, const TScanResult& Result) {
    Pass.Results.push_back(Result);
    if (OnResult) OnResult(Result);
  });
  Scan.SetOnEnd([&End](TServerScan&, TScanEnd E) { End = E; });
  for (const auto& [First, Last] : Runs) {
    // The narrowing loses nothing, as RunScan accepts only addresses from 1 to MaxServerAddress.
    Settings.FirstAddress = static_cast<Byte>(First);
    Settings.LastAddress = static_cast<Byte>(Last);
    End.reset();
    try {
      Scan.Start(Settings);
    } catch (const EVantrelError& Error) {
      // Settings that the library refuses come from the command line, so its error is passed on as
      // a usage error.
      throw TUsageError(Error.what());
    }
    // There is no deadline: the wait ends when the run reports its end or when a stop is
    // requested. An End that is still empty afterwards therefore means a stop.
    Pump([&End] { return End.has_value(); }, Clock::time_point::max(), {});
    if (!End) {  // a stop was asked for
      // The scan is cancelled before leaving because its handlers write to locals of this
      // function.
      Scan.Cancel();
      Pass.Stopped = true;
      break;
    }
    // The remaining runs would need the same line, so they are not tried.
    if (*End == TScanEnd::LineClosed) {
      Pass.Lost = true;
      break;
    }
  }
  return Pass;
}

int RunScan(const TScanOptions& Options) {
  // Every option is parsed before Port.Open is reached, so a mistake in the last list still leaves
  // the line untouched.
  const TRequest Request = ParseReadRequest(Options.Words, {});
  TScanSettings Settings;
  Settings.Command = FunctionCode(Request.Command);
  Settings.Start = Request.Start;
  // A request without a quantity is scanned with a count of 1.
  Settings.Count = Request.Quantity == 0 ? 1 : Request.Quantity;
  const auto Timeout = ParseDuration(Options.TimeoutText, Millisecond, 60 * Second, "--timeout");
  if (Timeout < Millisecond) throw TUsageError(fmt::format("--timeout: {} is below 1 ms", Options.TimeoutText));
  // Microseconds are rounded up to whole milliseconds: 1500 gives 2499 / 1000 = 2, while 50000
  // stays 50. With the check above, the result is at least 1.
  Settings.TimeoutMilliseconds = static_cast<Cardinal>((Timeout.count() + 999) / 1000);
  const std::string AddressText = !Options.AddressText.empty() ? Options.AddressText
                                  : Options.Settings           ? "1:10"
                                                               : "1:247";
  const auto Addresses = ParseAddressList(AddressText, 1, MaxServerAddress, "--address");
  const auto Runs = AddressRuns(Addresses);
  const std::string What = fmt::format("{} {} x{}", FunctionName(Settings.Command), Settings.Start, Settings.Count);
  TModbusClient Names;  // for the exception texts

  // Without --settings this holds the one line given, so the loop further down serves both modes.
  std::vector<TLineOptions> Tries;
  if (!Options.Settings) {
    Tries.push_back(Options.Line);
  } else {
    for (const auto& Baud : SplitList(Options.Bauds)) {
      for (const auto& Parity : SplitList(Options.Parities)) {
        for (const auto& Stop : SplitList(Options.Stops)) {
          // Each try starts as a copy of the given line, and only baud, parity and stop bits are
          // replaced. The default lists make 8 x 3 x 2 = 48 tries, with the stop bits changing
          // fastest: 1200 none 1, 1200 none 2, 1200 even 1 and so on.
          TLineOptions Line = Options.Line;
          Line.Baud = static_cast<long>(ParseInteger(Baud, 50, 4000000, "--bauds"));
          if (Parity != "none" && Parity != "even" && Parity != "odd")
            throw TUsageError(fmt::format("--parities: '{}' is not none, even or odd", Parity));
          Line.Parity = Parity;
          Line.StopBits = static_cast<int>(ParseInteger(Stop, 1, 2, "--stops"));
          Tries.push_back(Line);
        }
      }
    }
  }

  TLine Port(Tries.front(), false);
  TModbusConnection& Connection = Port.Connection;
  if (Options.Settings) {
    // With --json the heading goes to standard error, so that standard output carries nothing but
    // JSON objects.
    PrintLine(Options.Json ? stderr : stdout,
              fmt::format("# trying {} line settings on {}, server(s) {}, {}, {} ms each", Tries.size(),
                          Options.Line.Port, AddressText, What, Settings.TimeoutMilliseconds));
  } else {
    PrintLine(Options.Json ? stderr : stdout,
              fmt::format("# scanning server(s) {} on {} ({} {}), {}, {} ms each", AddressText, Options.Line.Port,
                          Options.Line.Ascii ? "ASCII" : "RTU", SettingsName(Options.Line), What,
                          Settings.TimeoutMilliseconds));
  }
  const auto Started = Clock::now();
  // Settings at which at least one server answered, mixed ones included. It also decides the exit
  // code, with or without --settings.
  std::vector<std::string> Working;
  int Tried = 0;
  for (const TLineOptions& Line : Tries) {
    if (StopRequested.load()) break;
    // The port is closed before Configure gives it the next setting, and Port.Open then opens it
    // again. On the first turn it is not open yet, so there is nothing to close.
    if (Connection.Active()) Connection.Close();
    Configure(Connection, Line, Port.Watch.Path());
    if (!Port.Open()) return ExitPort;
    auto Print = [&](const TScanResult& Result) {
      // Silent addresses get no line, so a scan of 1:247 prints only those that sent something.
      // With --settings the verdict line names the addresses instead.
      if (Options.Settings || (!ScanFoundServer(Result.Reply) && !IsBadReply(Result.Reply))) return;
      if (Options.Json) {
        // The object is left open here so that the exception field can follow, and the closing
        // brace is added when it is printed: {"server":5,"reply":"exception","exception":2}.
        std::string Line = fmt::format(R"({{"server":{},"reply":"{}")", Result.Address, ReplySlug(Result.Reply));
        if (Result.Reply == TServerReply::srExceptionReply)
          Line += fmt::format(R"(,"exception":{})", Result.ExceptionCode);
        PrintLine(stdout, Line + "}");
      } else {
        PrintLine(stdout, fmt::format("{:<8} {}", Result.Address, ReplyText(Result, Names)));
      }
    };
    // The scan adds the time the query and its reply take on the line at this setting.
    const TPass Pass = ScanRuns(Connection, Settings, Runs, Print);
    // Counted before the stop and loss checks, so addresses tried in an unfinished pass are
    // included.
    Tried += static_cast<int>(Pass.Results.size());
    if (Pass.Stopped) break;
    if (Pass.Lost) {
      PrintLine(stderr, fmt::format("vantrel: port {} lost", Port.Watch.Path()));
      return ExitPort;
    }
    const auto Found = Pass.Found();
    const auto Bad = Pass.Bad();
    if (!Found.empty()) Working.push_back(SettingsName(Line));
    if (!Options.Settings) {
      const double Seconds = std::chrono::duration<double>(Clock::now() - Started).count();
      if (Options.Json) {
        PrintLine(stdout, fmt::format(R"({{"found":[{}],"bad":[{}],"tried":{},"seconds":{:.2f}}})", AddressList(Found),
                                      AddressList(Bad), Tried, Seconds));
      } else {
        PrintLine(stdout, fmt::format("# {} server(s) answered{}{} ({} address(es) in {:.1f} s)", Found.size(),
                                      Found.empty() ? "" : ": ", AddressList(Found), Tried, Seconds));
      }
      // Without --settings there is only one try, so this also ends the loop.
      continue;
    }
    const std::string Verdict = !Found.empty() && Bad.empty() ? "clean"
                                : !Found.empty()              ? "mixed"
                                : !Bad.empty()                ? "garbled"
                                                              : "silent";
    if (Options.Json) {
      PrintLine(stdout,
                fmt::format(R"({{"baud":{},"parity":"{}","stop_bits":{},"result":"{}","found":[{}],"bad":[{}]}})",
                            Line.Baud, Line.Parity, Line.StopBits, Verdict, AddressList(Found), AddressList(Bad)));
    } else {
      std::string Text = fmt::format("{:<12} {}", SettingsName(Line), Verdict);
      if (!Found.empty()) Text += fmt::format(": server(s) {}", AddressList(Found));
      // The separator depends on whether servers were listed before it: "mixed: server(s) 1,2; bad
      // replies from 3", but "garbled: bad replies from 3".
      if (!Bad.empty()) Text += fmt::format("{} bad replies from {}", Found.empty() ? ":" : ";", AddressList(Bad));
      PrintLine(stdout, Text);
    }
  }
  Connection.Close();
  if (Options.Settings && !Options.Json) {
    std::string List;
    for (const auto& W : Working) List += (List.empty() ? "" : ", ") + W;
    PrintLine(stdout, Working.empty() ? "# no settings answered" : "# answered at: " + List);
  }
  if (StopRequested.load()) return ExitOk;  // the signal decides the code
  return Working.empty() ? ExitTimeout : ExitOk;
}

}  // namespace

TSubcommand AddScanCommand(CLI::App& App) {
  // The parser keeps references to these fields and fills them after this function has returned.
  // The copy of the pointer held by Run keeps them alive until then and for the run itself.
  auto Options = std::make_shared<TScanOptions>();
  CLI::App* Command = App.add_subcommand("scan", "find the servers that answer, and with --settings the line settings");
  AddLineOptions(*Command, Options->Line, false);
  // The name has no dash, which makes it positional. Words that are given replace all three
  // defaults together, so "input 5" leaves no count behind from the default.
  Command->add_option("REQUEST", Options->Words,
                      "the read to try: holding|input|coils|discrete-inputs START [COUNT], exception-status or "
                      "server-id (default: holding 0 1)");
  // The default is spelled out in the help text instead of captured, because the field starts
  // empty and its meaning depends on --settings.
  Command
      ->add_option("-a,--address", Options->AddressText,
                   "addresses to try: 1:247, or a list such as 1,2,5:9 (default 1:247; with --settings 1:10)")
      ->type_name("LIST");
  Command
      ->add_option("--timeout", Options->TimeoutText,
                   "wait for each address, on top of the time its query and reply take on the line: 20ms, 0.1s; a "
                   "bare number is milliseconds (a silent address costs about twice the wait)")
      ->type_name("DURATION")
      ->capture_default_str()
      ->check(NotNegative);
  Command->add_flag("-j,--json", Options->Json, "one JSON object per server found (or per setting), then a summary");
  Command->add_flag("--settings", Options->Settings,
                    "try every combination of --bauds, --parities and --stops (closing and reopening the port for "
                    "each) and say at which the servers answer cleanly");
  Command->add_option("--bauds", Options->Bauds, "bit rates to try with --settings")->capture_default_str();
  Command->add_option("--parities", Options->Parities, "parities to try with --settings")->capture_default_str();
  Command->add_option("--stops", Options->Stops, "stop bits to try with --settings")->capture_default_str();
  Command->footer(
      "Each address gets one attempt; a server counts when it answers, normally or with a Modbus\n"
      "exception. A reply that fails its check is reported as a bad reply: often a sign of wrong line\n"
      "settings. With --settings each setting is clean (servers answered, no bad replies), mixed,\n"
      "garbled (only bad replies) or silent. Exit code 0 when a server answered, 3 when none did.\n\n" +
      ExitCodesHelp());
  TSubcommand Entry;
  Entry.Command = Command;
  Entry.Run = [Options] { return RunScan(*Options); };
  return Entry;
}

}  // namespace VantrelCli
