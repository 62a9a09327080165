/*
 * Shares one line between clients and keeps count of units that do not answer. TFairQueue holds a
 * client in FTurn exactly once while FWaiting has requests for it, and Push, Pop and Drop all keep
 * the two in step.
 */
#include "Scheduling.h"

#include <algorithm>

namespace VantrelGateway {

void TFairQueue::Push(TClientId Client, TRequestId Request) {
  auto& Waiting = FWaiting[Client];
  // Only a client with nothing waiting joins the turn; otherwise a busy client would get several
  // turns per round.
  if (Waiting.empty()) FTurn.push_back(Client);
  Waiting.push_back(Request);
}

std::optional<TFairQueue::TEntry> TFairQueue::Pop() {
  if (FTurn.empty()) return std::nullopt;
  const TClientId Client = FTurn.front();
  FTurn.pop_front();
  auto Found = FWaiting.find(Client);
  const TEntry Entry{Client, Found->second.front()};
  Found->second.pop_front();
  if (Found->second.empty()) {
    FWaiting.erase(Found);
  } else {
    FTurn.push_back(Client);
  }
  return Entry;
}

std::vector<TRequestId> TFairQueue::Drop(TClientId Client) {
  const auto Found = FWaiting.find(Client);
  if (Found == FWaiting.end()) return {};
  std::vector<TRequestId> Dropped(Found->second.begin(), Found->second.end());
  FWaiting.erase(Found);
  // Must go with the FWaiting entry, because Pop uses the entry of the client in front without
  // checking that it exists.
  FTurn.erase(std::remove(FTurn.begin(), FTurn.end(), Client), FTurn.end());
  return Dropped;
}

bool TUnitHealth::InBackOff(std::uint8_t Unit, TClock::time_point Now) const {
  const auto Found = FUnits.find(Unit);
  return Found != FUnits.end() && Now < Found->second.Until;
}

void TUnitHealth::Answered(std::uint8_t Unit) { FUnits.erase(Unit); }

void TUnitHealth::TimedOut(std::uint8_t Unit, TClock::time_point Now) {
  if (FLimit == 0) return;
  TState& State = FUnits[Unit];
  // The count survives the end of a back-off: with a limit of 3, the third timeout starts one and
  // a fourth starts the next at once. Only Answered resets it.
  if (++State.Timeouts >= FLimit) State.Until = Now + FBackOff;
}

}  // namespace VantrelGateway
