// Per server address: requests, outcomes by kind, exceptions by code, retries and round-trip
// times, as the window sees them (from the query's last frame on the line to the outcome).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ModbusTransaction.h"

namespace VantrelDemo {

struct TServerStatistics {
  std::uint64_t Requests = 0;
  std::uint64_t NormalReplies = 0;
  std::map<int, std::uint64_t> ExceptionsByCode;
  std::uint64_t Timeouts = 0;
  std::uint64_t Corrupted = 0;    // srInvalidFrame
  std::uint64_t Mistargeted = 0;  // srUnexpectedReply
  std::uint64_t Unmatched = 0;    // srUnmatchedReply
  std::uint64_t PortLost = 0;
  std::uint64_t Retries = 0;  // attempts beyond the first
  // Round trips of answered requests, in milliseconds.
  std::uint64_t RoundTrips = 0;
  double LastRoundTripMs = 0;
  double TotalRoundTripMs = 0;
  double LongestRoundTripMs = 0;
  double MeanRoundTripMs() const { return RoundTrips == 0 ? 0 : TotalRoundTripMs / static_cast<double>(RoundTrips); }
};

class TStatistics {
 public:
  using TClock = std::chrono::steady_clock;

  // A query frame went onto the line (every attempt sends one).
  void NoteFrameSent(TClock::time_point When);
  // A client request's outcome (a broadcast, address 0, is not counted).
  void NoteOutcome(const Vantrel::TTransactionInfo& Info, TClock::time_point When);
  // Everything back to zero; LateRepliesNow is the connection's count of late replies dropped,
  // which is the line's, not a server's, and is shown from here on.
  void Reset(std::uint64_t LateRepliesNow);
  std::uint64_t LateRepliesSinceReset(std::uint64_t LateRepliesNow) const;

  const std::map<int, TServerStatistics>& Servers() const { return FServers; }

  // The table the window shows: a header row, then one row per server address, ascending.
  // Numbers all but the last: the exceptions' counts by code, as text ("2 x code 2, 1 x code 4";
  // empty without exceptions), after the numbers, so that a long one hides none of them.
  static std::vector<std::string> ColumnTitles();
  static constexpr std::size_t ExceptionsByCodeColumn = 11;
  std::vector<std::vector<std::string>> Rows() const;

 private:
  std::map<int, TServerStatistics> FServers;
  std::optional<TClock::time_point> FLastSent;
  std::uint64_t FLateRepliesAtReset = 0;
};

}  // namespace VantrelDemo
