/*
 * Counts request outcomes per server address and turns them into the texts of a table.
 * NoteFrameSent remembers the time of the latest query frame, and NoteOutcome, called after it,
 * books the result under the server's address and measures the round trip from that time. Rows
 * derives its figures from these counters at each call, and Reset drops them.
 */
#include "Logic/Statistics.h"

#include <algorithm>
#include <cstdio>

namespace VantrelDemo {

using Vantrel::TServerReply;

namespace {

std::string Milliseconds(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", Value);
  return Text;
}

}  // namespace

void TStatistics::NoteFrameSent(TClock::time_point When) { FLastSent = When; }

void TStatistics::NoteOutcome(const Vantrel::TTransactionInfo& Info, TClock::time_point When) {
  if (Info.Address == 0) return;
  TServerStatistics& S = FServers[Info.Address];
  ++S.Requests;
  // Info.Retries counts attempts including the first: 3 attempts add 2, while 0 or 1 adds nothing.
  if (Info.Retries > 1) S.Retries += Info.Retries - 1;
  switch (Info.Reply) {
    case TServerReply::srNone:
      ++S.Timeouts;
      break;
    case TServerReply::srInvalidFrame:
      ++S.Corrupted;
      break;
    case TServerReply::srUnexpectedReply:
      ++S.Mistargeted;
      break;
    case TServerReply::srUnmatchedReply:
      ++S.Unmatched;
      break;
    case TServerReply::srExceptionReply:
      ++S.ExceptionsByCode[Info.ExceptionCode];
      break;
    case TServerReply::srNormalReply:
      ++S.NormalReplies;
      break;
    case TServerReply::srPortLost:
      ++S.PortLost;
      break;
  }
  const bool Answered = Info.Reply == TServerReply::srNormalReply || Info.Reply == TServerReply::srExceptionReply;
  // Exception replies are timed too, since the server did answer. Each attempt overwrites
  // FLastSent, so waiting on earlier failed attempts is not included. Without a noted frame, or
  // with one later than When, the outcome is counted but not timed.
  if (Answered && FLastSent && When >= *FLastSent) {
    const double Ms = std::chrono::duration<double, std::milli>(When - *FLastSent).count();
    ++S.RoundTrips;
    S.LastRoundTripMs = Ms;
    S.TotalRoundTripMs += Ms;
    S.LongestRoundTripMs = std::max(S.LongestRoundTripMs, Ms);
  }
}

void TStatistics::Reset(std::uint64_t LateRepliesNow) {
  FServers.clear();
  FLastSent.reset();
  FLateRepliesAtReset = LateRepliesNow;
}

std::uint64_t TStatistics::LateRepliesSinceReset(std::uint64_t LateRepliesNow) const {
  // A count below the mark means the connection's counter started over, so it is taken whole and
  // the subtraction cannot wrap. With a mark of 10, 15 gives 5 and 3 gives 3.
  return LateRepliesNow >= FLateRepliesAtReset ? LateRepliesNow - FLateRepliesAtReset : LateRepliesNow;
}

std::vector<std::string> TStatistics::ColumnTitles() {
  // The order must match the cells built in Rows, and the last title must stay at index
  // ExceptionsByCodeColumn.
  return {"Server",    "Requests", "Normal",        "Exceptions",    "Timeouts",     "Corrupted",
          "Unmatched", "Retries",  "RTT last [ms]", "RTT mean [ms]", "RTT max [ms]", "Exceptions by code"};
}

std::vector<std::vector<std::string>> TStatistics::Rows() const {
  std::vector<std::vector<std::string>> Rows;
  for (const auto& [Address, S] : FServers) {
    std::uint64_t Exceptions = 0;
    std::string ByCode;
    for (const auto& [Code, Count] : S.ExceptionsByCode) {
      Exceptions += Count;
      if (!ByCode.empty()) ByCode += ", ";
      ByCode += std::to_string(Count) + " x code " + std::to_string(Code);
    }
    // Without a timed reply the three time cells show "-", so that they are not mistaken for 0.0
    // ms.
    const bool Timed = S.RoundTrips > 0;
    Rows.push_back({std::to_string(Address), std::to_string(S.Requests), std::to_string(S.NormalReplies),
                    std::to_string(Exceptions), std::to_string(S.Timeouts), std::to_string(S.Corrupted),
                    // Mistargeted replies are frames that answer no request of ours, like unmatched ones.
                    std::to_string(S.Unmatched + S.Mistargeted), std::to_string(S.Retries),
                    Timed ? Milliseconds(S.LastRoundTripMs) : "-", Timed ? Milliseconds(S.MeanRoundTripMs()) : "-",
                    Timed ? Milliseconds(S.LongestRoundTripMs) : "-", ByCode});
  }
  return Rows;
}

}  // namespace VantrelDemo
