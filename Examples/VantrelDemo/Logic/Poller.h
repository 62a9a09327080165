// Cyclic polling for the "Poll" window: a list of reads, each sent again once its last one has
// its outcome and the interval is due, through one client per server address on the window's
// connection. Keeps per read the last values, their age and status, a window of points for the
// trend, and every sample in a recording that the CSV export copies (memory stays bounded).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Logic/ValueFormat.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"

namespace VantrelDemo {

enum class TPollKind { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
inline constexpr int PollKindCount = 4;
const char* PollKindName(TPollKind Kind);

struct TPollRead {
  TPollKind Kind = TPollKind::HoldingRegisters;
  Vantrel::Word Start = 0;
  Vantrel::Word Count = 1;
  Vantrel::Byte Server = 1;
  TValueView View;
};

// The trend's value of a read: the first bit (0 or 1), the first register in the read's format,
// or the first pair for the pair formats; nothing for a NaN or an incomplete pair.
std::optional<double> TrendValue(const TPollRead& Read, const std::vector<Vantrel::Word>& Values);

class TPoller {
 public:
  using TClock = std::chrono::steady_clock;
  struct TPoint {
    double Seconds;  // since Start
    double Value;
  };
  struct TReadState {
    std::string Values;  // the last normal reply's values in the read's format
    std::optional<TClock::time_point> LastReply;
    std::string Status = "Idle";
    bool Pending = false;
    TClock::time_point SentAt{};
    std::uint64_t Samples = 0;
    std::deque<TPoint> Points;
  };

  // WindowPoints: how many points each read's trend keeps (older ones leave the window).
  explicit TPoller(Vantrel::TModbusConnection& Connection, std::size_t WindowPoints = 3000);
  ~TPoller();
  TPoller(const TPoller&) = delete;
  TPoller& operator=(const TPoller&) = delete;

  // While stopped only; raises EVantrelError on a count the read's kind does not allow.
  void AddRead(const TPollRead& Read);
  void RemoveRead(int Index);
  const std::vector<TPollRead>& Reads() const { return FReads; }
  const TReadState& State(int Index) const { return FStates.at(static_cast<std::size_t>(Index)); }

  int IntervalMilliseconds() const { return FIntervalMs; }
  void SetIntervalMilliseconds(int Value);  // 10..3600000
  // Stop after this many unanswered attempts in a row to one server (0: never). Uses the
  // client's consecutive-timeout event.
  int StopAfterTimeouts() const { return FStopAfterTimeouts; }
  void SetStopAfterTimeouts(int Value);

  // Raises when there is nothing to poll or the connection is not an active client one; a
  // new recording starts.
  void Start();
  // Discards what is still queued; the recording and the trend stay for the export.
  void Stop(const std::string& Why = "Stopped");
  bool Running() const { return FRunning; }
  const std::string& StopReason() const { return FStopReason; }

  // Sends each read whose last request has its outcome; the window's timer calls it every
  // interval. A request the client refuses, or a connection no longer open, stops the poll
  // with its reason. A request whose outcome never came (the connection was closed and opened
  // again between two ticks, which drops what was queued) is given up after the longest time
  // the queue could have taken, and sent again.
  void Tick();

  // "1.2 s" since the last normal reply, or "-".
  std::string AgeText(int Index, TClock::time_point Now) const;
  std::size_t WindowPoints() const { return FWindowPoints; }

  // Header and every sample since Start, whatever left the trend's window. Raises
  // std::runtime_error naming the file when it cannot be written.
  void ExportCsv(const std::string& FileName) const;
  std::uint64_t RecordedSamples() const { return FRecorded; }

  // After each outcome of a read (Index), and when the poll stops by itself.
  std::function<void(int Index)> OnSample;
  std::function<void(const std::string& Why)> OnStopped;
  // Every outcome, for the statistics.
  std::function<void(const Vantrel::TTransactionInfo& Info)> OnOutcome;

 private:
  Vantrel::TModbusClient& ClientFor(Vantrel::Byte Server);
  void Outcome(const Vantrel::TTransactionInfo& Info, const std::vector<Vantrel::Word>& Values);
  void Record(int Index, double Seconds, const std::string& Status, const std::vector<Vantrel::Word>& Values);

  Vantrel::TModbusConnection& FConnection;
  std::size_t FWindowPoints;
  std::vector<TPollRead> FReads;
  std::vector<TReadState> FStates;
  std::map<int, std::unique_ptr<Vantrel::TModbusClient>> FClients;
  int FIntervalMs = 1000;
  int FStopAfterTimeouts = 0;
  bool FRunning = false;
  std::uint32_t FRun = 0;  // tags the requests of one run, so that a stale outcome is told apart
  std::string FStopReason;
  TClock::time_point FStarted{};
  struct TFileCloser {
    void operator()(std::FILE* File) const { std::fclose(File); }
  };
  std::unique_ptr<std::FILE, TFileCloser> FRecording;
  std::uint64_t FRecorded = 0;
};

}  // namespace VantrelDemo
