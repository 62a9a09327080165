// What `read`, `write` and `run` share: the poll options, a client on its line, the outcome of
// one request, and that outcome as columns, a verdict and a JSON object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Line.h"
#include "Requests.h"

namespace VantrelCli {

struct TPollOptions {
  std::string AddressText = "1";
  std::string TimeoutText = "1000";  // a bare number: milliseconds
  std::string TimeoutShort;          // -o: with its unit
  unsigned Retries = 0;
  long Count = 1;
  std::string IntervalText = "1";  // a bare number: seconds
  std::string IntervalShort;       // -l: with its unit
  bool Json = false;
  std::string Format = "u16";
  std::string WordOrder = "high-first";
  std::vector<std::string> Words;
  // From the texts above.
  std::vector<int> Addresses;
  unsigned Timeout = 1000;  // milliseconds
  std::chrono::microseconds Interval{};
};

void ResolvePollOptions(TPollOptions& Poll);

// Whether the request's values are keyed by item addresses (which the output says are 0-based).
bool HasItemAddresses(TCommand Command);

struct TOutcome {
  bool Done = false;
  Vantrel::TTransactionInfo Info;
  std::vector<bool> Bits;
  std::vector<Word> Registers;
  Word Result = 0;
  std::vector<Byte> Data;
  std::vector<TRecordBlock> Files;
};

struct TColumn {
  std::string Key;      // address or name
  std::string Value;    // as text
  bool Quoted = false;  // JSON: a string, not a number
};

std::vector<TColumn> OutcomeColumns(const TRequest& R, const TOutcome& O, const TValueOptions& Values);

struct TPollResult {
  int ExitCode = 0;
  std::string Error;
};

// One reply as a JSON object; RequestId ("" for none) leads a session's reply.
std::string JsonOutcome(const TRequest& R, const TOutcome& O, const TPollResult& Result, const TValueOptions& Values,
                        int Address, const std::string& Time, const std::string& RequestId);

// A client on its line, with the poll's timeout and retries, collecting each request's outcome.
struct TClientLine : TLine {
  TClientLine(const TLineOptions& Line, const TPollOptions& Poll, bool FollowById);

  // Sends R to Address; the library's refusals come as usage errors.
  void Submit(const TRequest& R, int Address);
  // Pumps until the outcome came (true), or the attempt's time is up, a stop was asked for or
  // the port was lost (false; WasLost says which).
  bool Await();
  // Whether the port was lost; remembered in WasLost.
  bool Lost() { return WasLost = Watch.Lost(); }
  TPollResult Classify();

  const TPollOptions& Poll;
  Vantrel::TModbusClient Client;
  TOutcome Outcome;
  bool WasLost = false;
};

}  // namespace VantrelCli
