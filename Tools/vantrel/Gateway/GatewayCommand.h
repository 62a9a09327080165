// `vantrel gateway`: its options on the tool's command line, and the run.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>

#include "Gateway.h"

namespace VantrelGateway {

struct TGatewayCommand {
  CLI::App* Command = nullptr;
  TGatewaySettings Settings;
  std::string Listen;
  std::string Units = "1-247";
  std::vector<std::string> Routes;
  std::vector<std::string> PortLines;
  std::string Timeout = "1000";
  std::string IdleTimeout = "60";
  std::string RequestTimeout = "5";
  std::string BackOff = "10";
  std::string Reopen = "1";
};

// Adds the subcommand to App; AddLineOptions adds the tool's line options (PORT among them).
std::unique_ptr<TGatewayCommand> AddGatewayCommand(CLI::App& App, const std::function<void(CLI::App&)>& AddLineOptions);

// "/dev/ttyUSB1@baud=9600,parity=none,ascii,timeout=500ms": the port is all before the last '@'
// (a port's name may hold ':' or '=', an item never holds '@'). The timeout is taken here, the
// other items are left for the line options. A bad text raises TUsageError.
TPortLine ParsePortLine(const std::string& Text);

// After parsing: the texts checked, then the gateway runs until Stopped() holds.
int RunGatewayCommand(TGatewayCommand& Command, const std::string& FirstPort, const TConfigureLine& Configure,
                      const std::function<bool()>& Stopped);

}  // namespace VantrelGateway
