// How the gateway shares a serial line: TCP clients take turns (one request of each client that
// waits, in the order they began waiting), and a unit that keeps timing out is passed over for
// a while. Pure: the caller owns the clock and the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace VantrelGateway {

using TClientId = std::uint64_t;
using TRequestId = std::uint64_t;
using TClock = std::chrono::steady_clock;

// The requests of one line, kept per TCP client and handed out round-robin.
class TFairQueue {
 public:
  struct TEntry {
    TClientId Client = 0;
    TRequestId Request = 0;
  };
  void Push(TClientId Client, TRequestId Request);
  // The next client's oldest request; the client goes to the back of the turn.
  std::optional<TEntry> Pop();
  // A client that left: its waiting requests, now dropped.
  std::vector<TRequestId> Drop(TClientId Client);
  bool Empty() const { return FTurn.empty(); }

 private:
  std::map<TClientId, std::deque<TRequestId>> FWaiting;
  std::deque<TClientId> FTurn;  // clients with requests waiting, next first
};

// Consecutive timeouts per unit; after Limit of them in a row the unit is in back-off for
// BackOff, answered at once. One request is tried after it; a reply ends the back-off count.
class TUnitHealth {
 public:
  // Limit 0: never back off.
  TUnitHealth(unsigned Limit, TClock::duration BackOff) : FLimit(Limit), FBackOff(BackOff) {}
  bool InBackOff(std::uint8_t Unit, TClock::time_point Now) const;
  void Answered(std::uint8_t Unit);
  void TimedOut(std::uint8_t Unit, TClock::time_point Now);

 private:
  struct TState {
    unsigned Timeouts = 0;
    TClock::time_point Until{};
  };
  unsigned FLimit;
  TClock::duration FBackOff;
  std::map<std::uint8_t, TState> FUnits;
};

}  // namespace VantrelGateway
