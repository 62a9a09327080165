/*
 * Turns the unit lists and routes of the command line into a table from unit id to port index.
 * ParseRoute cuts a text at its first '=' and leaves the left part to ParseUnits. The TRouteTable
 * constructor gives the first port its units, then lays the routes over them, and OwnLines matches
 * port lines against the finished port list. Index 0 is the first port throughout.
 */
#include "Routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "Values.h"

namespace VantrelGateway {

using VantrelCli::TUsageError;

std::vector<int> ParseUnits(const std::string& Text, const std::string& What) {
  std::vector<int> Units;
  for (const std::string& Item : VantrelCli::SplitList(Text)) {
    // Without a dash, npos makes substr take the whole item and Last equals First, so "7" gives 7
    // alone while "3-5" gives 3, 4, 5. "5-3" is refused because First is the lower bound for Last.
    const std::size_t Dash = Item.find('-');
    const auto First =
        VantrelCli::ParseInteger(Item.substr(0, Dash), 1, 247, fmt::format("{}: unit in '{}'", What, Text));
    const auto Last =
        Dash == std::string::npos
            ? First
            : VantrelCli::ParseInteger(Item.substr(Dash + 1), First, 247, fmt::format("{}: range in '{}'", What, Text));
    for (auto Unit = First; Unit <= Last; ++Unit) Units.push_back(static_cast<int>(Unit));
  }
  return Units;
}

TRoute ParseRoute(const std::string& Text) {
  const std::size_t Equals = Text.find('=');
  // The second test catches an '=' in last place, which leaves no port name.
  if (Equals == std::string::npos || Equals + 1 == Text.size()) {
    throw TUsageError(fmt::format("--route: '{}' is not UNITS=PORT, such as 1-10=/dev/ttyUSB1", Text));
  }
  return {ParseUnits(Text.substr(0, Equals), "--route"), Text.substr(Equals + 1)};
}

TRouteTable::TRouteTable(const std::string& FirstPort, const std::vector<int>& FirstUnits,
                         const std::vector<TRoute>& Routes)
    : FPorts{FirstPort} {
  FUnitPort.fill(-1);
  for (int Unit : FirstUnits) FUnitPort[static_cast<std::size_t>(Unit)] = 0;
  // Marks units claimed by a route. Taking a unit from the first port's default is allowed; only a
  // second route to another port is a conflict.
  std::array<bool, 256> Routed{};
  for (const auto& Route : Routes) {
    const auto Known = std::find(FPorts.begin(), FPorts.end(), Route.Port);
    // Taken before push_back, which may invalidate Known. For a new port the distance to end()
    // equals the old size, which is the index push_back then gives it.
    const int Index = static_cast<int>(Known - FPorts.begin());
    if (Known == FPorts.end()) FPorts.push_back(Route.Port);
    for (int Unit : Route.Units) {
      auto& Slot = FUnitPort[static_cast<std::size_t>(Unit)];
      if (Routed[static_cast<std::size_t>(Unit)] && Slot != Index) {
        throw TUsageError(fmt::format("--route: unit {} is routed to both {} and {}", Unit,
                                      FPorts[static_cast<std::size_t>(Slot)], Route.Port));
      }
      Routed[static_cast<std::size_t>(Unit)] = true;
      Slot = Index;
    }
  }
}

std::vector<const TPortLine*> TRouteTable::OwnLines(const std::vector<TPortLine>& Lines) const {
  // The result points into Lines, so the caller's vector must outlive it and stay unchanged.
  std::vector<const TPortLine*> Own(FPorts.size(), nullptr);
  for (const auto& Line : Lines) {
    const auto Index = static_cast<std::size_t>(std::find(FPorts.begin(), FPorts.end(), Line.Port) - FPorts.begin());
    if (Index == 0) {
      throw TUsageError(fmt::format(
          "--port-line: {} is PORT, whose line the line options set (--port-line is for --route ports)", Line.Port));
    }
    if (Index == FPorts.size()) throw TUsageError(fmt::format("--port-line: no --route names {}", Line.Port));
    if (Own[Index] != nullptr) throw TUsageError(fmt::format("--port-line: {} is given two lines", Line.Port));
    Own[Index] = &Line;
  }
  return Own;
}

}  // namespace VantrelGateway
