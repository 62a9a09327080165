/*
 * Turns the gateway subcommand's command line into TGatewaySettings and starts the run. The work
 * has two phases: AddGatewayCommand binds the options before parsing, and RunGatewayCommand,
 * called after it, converts what was kept as text and enters RunGateway. Both share one
 * TGatewayCommand, whose fields the parser fills in place. Bounded numbers, flags and TLS file
 * names go straight into its Settings, while the listen address, units, routes, port lines and
 * durations wait as strings for the second phase. All of them are converted before RunGateway is
 * called, so a TUsageError here ends the command before the gateway starts.
 */
#include "GatewayCommand.h"

#include <fmt/format.h>

#include "Commands.h"
#include "Values.h"

namespace VantrelGateway {

using namespace std::chrono_literals;
using VantrelCli::TUsageError;

std::unique_ptr<TGatewayCommand> AddGatewayCommand(CLI::App& App,
                                                   const std::function<void(CLI::App&)>& AddLineOptions) {
  // CLI11 keeps references to the bound fields and writes through them while parsing. On the heap
  // their addresses stay the same when the returned pointer is moved; the caller must keep the
  // object alive until parsing is over.
  auto Gateway = std::make_unique<TGatewayCommand>();
  TGatewaySettings& S = Gateway->Settings;
  CLI::App* C = App.add_subcommand("gateway", "serve the serial line's devices to Modbus TCP clients");
  Gateway->Command = C;
  AddLineOptions(*C);
  C->add_option("--listen", Gateway->Listen, "HOST:PORT to listen on, e.g. 0.0.0.0:502 or [::1]:1502 (port 0: any)")
      ->required();
  // capture_default_str shows the field's present value in the help, so the member initializers
  // are the defaults the user reads. Changing one, such as "1-247" here, changes both the
  // behaviour and the help.
  C->add_option("--units", Gateway->Units, "units served on PORT (those not routed elsewhere): 1-20,30")
      ->capture_default_str();
  C->add_option("--route", Gateway->Routes, "UNITS=PORT2: these units are served on another serial port (repeatable)")
      ->type_name("UNITS=PORT");
  C->add_option("--port-line", Gateway->PortLines,
                "PORT2@ITEM,...: a --route port's own line; items baud=, parity=, stop-bits=, data-bits=, "
                "frame-end=, timeout= and ascii or rtu; what it leaves out is as for PORT (repeatable)")
      ->type_name("PORT@ITEMS");
  C->add_option("--timeout", Gateway->Timeout, "wait for a serial reply: 500ms, 1s; a bare number is milliseconds")
      ->capture_default_str();
  C->add_option("--retries", S.Retries, "attempts after the first when no valid reply comes")
      ->capture_default_str()
      ->check(CLI::Range(0u, 10u));
  // The range starts at 1 because a limit of zero would leave a client no room for even one
  // request. Zero is allowed for --backoff-after, where it means never.
  C->add_option("--queue", S.QueueLimit, "requests one TCP client may have waiting; more are read when some end")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  C->add_option("--max-connections", S.MaxConnections, "TCP connections at once; more are closed when accepted")
      ->capture_default_str()
      ->check(CLI::Range(1u, 100000u));
  C->add_option("--idle-timeout", Gateway->IdleTimeout,
                "close a connection with nothing sent or waiting for this long; bare seconds (0: never)")
      ->capture_default_str();
  C->add_option("--request-timeout", Gateway->RequestTimeout,
                "close a connection whose request (or TLS handshake) is not whole by then; bare seconds")
      ->capture_default_str();
  C->add_option("--backoff-after", S.BackOffAfter,
                "timeouts in a row after which a unit is answered 0x0B at once for --backoff (0: never)")
      ->capture_default_str()
      ->check(CLI::Range(0u, 1000u));
  C->add_option("--backoff", Gateway->BackOff, "how long a unit that stopped answering is passed over; bare seconds")
      ->capture_default_str();
  C->add_flag("--broadcast-reply", S.BroadcastReply,
              "answer a broadcast (unit 0) as a server answers the write (default: no answer, as on the line)");
  C->add_option("--reopen", Gateway->Reopen,
                "look for a lost port this often and serve again when it is back; bare seconds (0: never)")
      ->capture_default_str();
  C->add_flag("--log", S.Log, "log each query and reply on standard output, in the monitor's format, with the client");
  C->add_option("--tls-cert", S.TlsCert, "TLS on the listener: the server's certificate (PEM)");
  C->add_option("--tls-key", S.TlsKey, "the certificate's private key (PEM)");
  C->add_option("--tls-ca", S.TlsCa, "require client certificates signed by these CAs (PEM)");
  C->footer(
      "Each Modbus TCP request goes to the serial line as it came (every function code), one at a time per\n"
      "line, the TCP clients taking turns, and its reply returns with the request's transaction id.\n"
      "The gateway answers itself: 0x0A (gateway path unavailable) for a unit no port serves or a port\n"
      "that is lost, 0x0B (gateway target failed to respond) when no reply came, and at once for a unit\n"
      "in back-off. Unit 0 is a broadcast of a write (0x05, 0x06, 0x0F, 0x10) to every port.\n\n"
      "A routed port takes the line options and --timeout unless --port-line gives it its own, item by item:\n"
      "  vantrel gateway /dev/ttyUSB0 --baud 9600 --parity none --listen 0.0.0.0:502 \\\n"
      "    --route 11-20=/dev/ttyUSB1 --port-line /dev/ttyUSB1@baud=19200,ascii,timeout=500ms\n\n" +
      VantrelCli::ExitCodesHelp());
  return Gateway;
}

namespace {

// Bare is the unit of a number written without a suffix: 1000us for reply timeouts, 1s for the
// other durations, so a plain "5" is 5 ms for --timeout but 5 s for --request-timeout.
std::chrono::milliseconds Milliseconds(const std::string& Text, std::chrono::microseconds Bare,
                                       const std::string& What) {
  const auto Value = VantrelCli::ParseDuration(Text, Bare, std::chrono::microseconds(86400LL * 1000000), What);
  // duration_cast truncates, so adding 999us first rounds up: 200us becomes 1199us and then 1 ms,
  // and 1500us becomes 2 ms. Exactly zero gives 999us and stays 0, which keeps "0: never" distinct
  // from a very short time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Value + 999us);
}

unsigned ReplyTimeoutMs(const std::string& Text, const std::string& What) {
  const auto Timeout = Milliseconds(Text, 1000us, What);
  // After the rounding up, a positive duration is at least 1 ms, so zero is what this refuses.
  if (Timeout.count() < 1) throw TUsageError(What + ": below 1 ms");
  return static_cast<unsigned>(Timeout.count());
}

}  // namespace

TPortLine ParsePortLine(const std::string& Text) {
  const std::size_t At = Text.rfind('@');
  // Refuses a text without '@', with no port before it, or with no items after it.
  if (At == std::string::npos || At == 0 || At + 1 == Text.size()) {
    throw TUsageError(
        fmt::format("--port-line: '{}' is not PORT2@ITEM,..., such as /dev/ttyUSB1@baud=9600,parity=none", Text));
  }
  // The timeout starts out empty, and stays so when no item gives one, which tells a port without
  // its own timeout from one that has it.
  TPortLine Line{Text, Text.substr(0, At), {}, std::nullopt};
  const std::string What = fmt::format("--port-line '{}'", Text);
  for (const std::string& Item : VantrelCli::SplitList(Text.substr(At + 1))) {
    if (Item.empty()) throw TUsageError(What + ": an empty item");
    // rfind with position 0 can match only at the start, so this is a prefix test. Other items are
    // kept in the order given and unchecked here.
    if (Item.rfind("timeout=", 0) != 0) {
      Line.Items.push_back(Item);
      continue;
    }
    if (Line.TimeoutMs) throw TUsageError(What + ": timeout given twice");
    // 8 is the length of "timeout=", so "timeout=500ms" passes on "500ms". The same helper serves
    // --timeout, so both follow one rule for bare numbers and for zero.
    Line.TimeoutMs = ReplyTimeoutMs(Item.substr(8), What + ": timeout");
  }
  return Line;
}

int RunGatewayCommand(TGatewayCommand& Command, const std::string& FirstPort, const TConfigureLine& Configure,
                      const std::function<bool()>& Stopped) {
  TGatewaySettings& S = Command.Settings;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:1502"
  // splits into "[::1]" and "1502", and the brackets are then removed to leave "::1".
  const std::size_t Colon = Command.Listen.rfind(':');
  if (Colon == std::string::npos) throw TUsageError(fmt::format("--listen: '{}' is not HOST:PORT", Command.Listen));
  S.ListenHost = Command.Listen.substr(0, Colon);
  // The size test comes first because front() and back() must not be called on an empty host, as
  // ":502" gives.
  if (S.ListenHost.size() >= 2 && S.ListenHost.front() == '[' && S.ListenHost.back() == ']') {
    S.ListenHost = S.ListenHost.substr(1, S.ListenHost.size() - 2);
  }
  S.ListenPort = std::to_string(VantrelCli::ParseInteger(Command.Listen.substr(Colon + 1), 0, 65535, "--listen port"));
  S.FirstUnits = ParseUnits(Command.Units, "--units");
  // Routes and port lines are appended to Settings, so a second call with the same Command would
  // add them again.
  for (const auto& Route : Command.Routes) S.Routes.push_back(ParseRoute(Route));
  for (const auto& Line : Command.PortLines) S.PortLines.push_back(ParsePortLine(Line));
  S.TimeoutMs = ReplyTimeoutMs(Command.Timeout, "--timeout");
  S.IdleTimeout = Milliseconds(Command.IdleTimeout, 1s, "--idle-timeout");
  S.RequestTimeout = Milliseconds(Command.RequestTimeout, 1s, "--request-timeout");
  // Idle and reopen times may be zero to turn them off; a request deadline has no such meaning, so
  // zero is refused.
  if (S.RequestTimeout.count() < 1) throw TUsageError("--request-timeout: below 1 ms");
  S.BackOff = Milliseconds(Command.BackOff, 1s, "--backoff");
  S.ReopenMs = static_cast<unsigned>(Milliseconds(Command.Reopen, 1s, "--reopen").count());
  return RunGateway(FirstPort, S, Configure, Stopped);
}

}  // namespace VantrelGateway
