// A subcommand of `vantrel`: it adds its options to the program's command line, and runs when
// it was the one chosen. Commands.cpp lists them in one table.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace VantrelCli {

struct TSubcommand {
  CLI::App* Command = nullptr;
  // Set when the words after "--" belong to the command (values that may be negative): they
  // are taken off before parsing and handed over after it, where the command may still raise a
  // CLI::ParseError.
  std::function<void(std::vector<std::string> WordsAfterMark)> TakeWordsAfterMark;
  // Checks its options (CLI::ParseError or a usage error) and runs; returns the exit code.
  std::function<int()> Run;
};

TSubcommand AddReadCommand(CLI::App& App);
TSubcommand AddWriteCommand(CLI::App& App);
TSubcommand AddRunCommand(CLI::App& App);
TSubcommand AddServeCommand(CLI::App& App);
TSubcommand AddMonitorCommand(CLI::App& App);
TSubcommand AddScanCommand(CLI::App& App);
#ifdef VANTREL_GATEWAY
TSubcommand AddGatewayCommand(CLI::App& App);
#endif

}  // namespace VantrelCli
