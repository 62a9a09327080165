// Which serial port answers for which unit id: the gateway's first port takes every unit it is
// given (all by default) unless a route sends it to another port.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace VantrelGateway {

struct TRoute {
  std::vector<int> Units;
  std::string Port;
};

// "1-10=/dev/ttyUSB1", "3,5,20-30=ttyS2": units in 1..247. A bad text raises TUsageError.
TRoute ParseRoute(const std::string& Text);
// "1-20,30": the same unit list as a route's.
std::vector<int> ParseUnits(const std::string& Text, const std::string& What);

// A routed port's own line (--port-line PORT2@ITEM,...): line items for the tool's line options
// (the rest as those options say) and its own reply timeout, if it has one.
struct TPortLine {
  std::string Text;  // as given, for errors
  std::string Port;
  std::vector<std::string> Items;
  std::optional<unsigned> TimeoutMs;
};

// Ports()[0] is the first port; Port(Unit) is the index of the port that serves it, -1 none.
class TRouteTable {
 public:
  // A unit routed to two different ports raises TUsageError.
  TRouteTable(const std::string& FirstPort, const std::vector<int>& FirstUnits, const std::vector<TRoute>& Routes);
  const std::vector<std::string>& Ports() const { return FPorts; }
  int Port(int Unit) const { return Unit >= 0 && Unit < 256 ? FUnitPort[static_cast<std::size_t>(Unit)] : -1; }
  // Each port's own line by its index in Ports(), nullptr for the line options'; a line for a port
  // no route names (the first port among them) or a second one for a port raises TUsageError.
  std::vector<const TPortLine*> OwnLines(const std::vector<TPortLine>& Lines) const;

 private:
  std::vector<std::string> FPorts;
  std::array<int, 256> FUnitPort{};
};

}  // namespace VantrelGateway
