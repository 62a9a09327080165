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
  Subcommand.Run = [Line, Gateway] {
    return VantrelGateway::RunGatewayCommand(
        *Gateway, Line->Port,
        [Line](Vantrel::TModbusConnection& Connection, const std::string& Port) {
          Configure(Connection, *Line, PortPath(Port));
        },
        [] { return StopRequested.load(); });
  };
  return Subcommand;
}

}  // namespace VantrelCli
