/*
 * Adds the gateway subcommand with this program's own line options, and gives its run a way to
 * configure each port and to notice a stop request.
 */
#include <fmt/format.h>

#include "Commands.h"
#include "Commands/Line.h"
#include "Commands/Subcommand.h"
#include "Gateway/GatewayCommand.h"

namespace VantrelCli {

TSubcommand AddGatewayCommand(CLI::App& App) {
  auto Line = std::make_shared<TLineOptions>();
  std::shared_ptr<VantrelGateway::TGatewayCommand> Gateway =
      VantrelGateway::AddGatewayCommand(App, [Line](CLI::App& Command) { AddLineOptions(Command, *Line, false); });
  TSubcommand Subcommand;
  Subcommand.Command = Gateway->Command;
  // The captured shared pointers keep the options alive after this function returns, until Run
  // reads them.
  Subcommand.Run = [Line, Gateway] {
    return VantrelGateway::RunGatewayCommand(
        *Gateway, Line->Port,
        [Line](Vantrel::TModbusConnection& Connection, const std::string& Port, const VantrelGateway::TPortLine* Own) {
          // A port's own items override the shared line options one by one.
          Configure(
              Connection,
              Own != nullptr ? ParseLineItems(Own->Items, *Line, fmt::format("--port-line '{}'", Own->Text)) : *Line,
              PortPath(Port));
        },
        [] { return StopRequested.load(); });
  };
  return Subcommand;
}

}  // namespace VantrelCli
