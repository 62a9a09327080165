#include "Commands.h"

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>

#include "Commands/Line.h"
#include "Commands/Subcommand.h"
#include "Platform.h"
#include "Values.h"
#include "Vantrel.h"

namespace VantrelCli {

using namespace Vantrel;

std::string ExitCodesHelp() {
  return fmt::format(
      "Exit codes:\n"
      "  {:<3} success\n"
      "  {:<3} the server answered with a Modbus exception\n"
      "  {:<3} bad argument, unknown option or bad map file\n"
      "  {:<3} timeout: no reply within --timeout after --retries (scan: no server answered)\n"
      "  {:<3} bad reply: a reply that failed its check or did not match the request\n"
      "  {:<3} the port could not be opened, or was lost without --reconnect\n"
      "  {:<3} {}\n"
      "With --count, the code of the last poll that failed (0 when none did).",
      ExitOk, ExitException, ExitUsage, ExitTimeout, ExitBadReply, ExitPort, ExitInterrupted, InterruptedHelp);
}

std::string PortPath(const std::string& Port) {
  if (Port.rfind("./", 0) == 0 || Port.rfind("../", 0) == 0) {
    return std::filesystem::absolute(Port).lexically_normal().string();
  }
  return PortNameToPath(Port);
}

namespace {

// The subcommands, in the order the help lists them.
using TAddSubcommand = TSubcommand (*)(CLI::App& App);
constexpr TAddSubcommand Subcommands[] = {
    AddReadCommand,    AddWriteCommand, AddRunCommand, AddServeCommand, AddMonitorCommand, AddScanCommand,
#ifdef VANTREL_GATEWAY
    AddGatewayCommand,
#endif
};

}  // namespace

int RunVantrel(int argc, char** argv) {
  CLI::App App{"vantrel: Modbus serial-line client, server and monitor"};
  App.require_subcommand(1);
  App.name("vantrel");  // parse() of a word list takes no program name
  App.footer(ExitCodesHelp());
  App.set_version_flag("--version", fmt::format("vantrel {} (suite {})", VANTREL_PACKAGE_VERSION, VantrelVersion));
  std::vector<TSubcommand> Commands;
  for (const TAddSubcommand Add : Subcommands) Commands.push_back(Add(App));

  // CLI11 would only say that a command is missing.
  const std::string First = argc > 1 ? argv[1] : "";
  const auto Chosen = std::find_if(Commands.begin(), Commands.end(),
                                   [&First](const TSubcommand& C) { return C.Command->get_name() == First; });
  if (!First.empty() && First[0] != '-' && Chosen == Commands.end()) {
    std::string Names;
    for (const auto& C : Commands) Names += (Names.empty() ? "" : ", ") + C.Command->get_name();
    fmt::print(stderr, "vantrel: unknown command '{}' ({}; see --help)\n", argv[1], Names);
    return ExitUsage;
  }
  // CLI11 hands the words after "--" back to the main command once REQUEST has one: they are
  // request words (a negative value), handed to the command after parsing.
  std::vector<std::string> Args(argv + 1, argv + argc);
  std::vector<std::string> AfterMark;
  if (Chosen != Commands.end() && Chosen->TakeWordsAfterMark) {
    if (const auto Mark = std::find(Args.begin(), Args.end(), "--"); Mark != Args.end()) {
      AfterMark.assign(Mark + 1, Args.end());
      Args.erase(Mark, Args.end());
    }
  }
  std::reverse(Args.begin(), Args.end());  // CLI11 takes a reversed vector
  const TSubcommand* Parsed = nullptr;
  try {
    App.parse(Args);
    for (const auto& C : Commands) {
      if (C.Command->parsed()) Parsed = &C;
    }
    if (Parsed != nullptr && Parsed->TakeWordsAfterMark) Parsed->TakeWordsAfterMark(std::move(AfterMark));
  } catch (const CLI::ParseError& Error) {
    const int Code = App.exit(Error);
    return Code == 0 ? ExitOk : ExitUsage;
  }
  if (Parsed == nullptr) return ExitUsage;  // require_subcommand(1) leaves none unparsed

  InstallStopSignals();
  StartupSuite();
  int Code = ExitOk;
  try {
    Code = Parsed->Run();
  } catch (const TUsageError& Error) {
    fmt::print(stderr, "vantrel: {}\n", Error.what());
    Code = ExitUsage;
  } catch (const std::exception& Error) {
    // What the port or the system refused on the way.
    fmt::print(stderr, "vantrel: {}\n", Error.what());
    Code = ExitPort;
  }
  ShutdownSuite();
  // A user's interrupt ends the run as interrupted, whatever its outcome so far.
  return StopSignal.load() == SIGINT ? ExitInterrupted : Code;
}

}  // namespace VantrelCli
