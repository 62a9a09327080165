// Finds the server addresses that answer on a client-mode line: one read tried at each address
// in turn, with a short timeout and one attempt each. The demo's scan page and `vantrel scan` use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Framework/MainThreadQueue.h"
#include "ModbusCommands.h"
#include "ModbusTransaction.h"

namespace Vantrel {

class TModbusClient;
class TModbusConnection;

struct TScanSettings {
  Byte FirstAddress = 1;
  Byte LastAddress = 247;
  // cmdReadCoils, cmdReadDiscreteInputs, cmdReadHoldingRegisters, cmdReadInputRegisters,
  // cmdReadExceptionStatus or cmdReportServerID; Start and Count apply to the first four.
  Byte Command = cmdReadHoldingRegisters;
  Word Start = 0;
  Word Count = 1;
  // The wait for each address's reply on top of the time its query and the longest reply the
  // read can get take on the line (ScanReceiveTimeout), so that a slow line is not missed for
  // its slowness. Each silent address costs about twice the whole wait, since the late-reply
  // guard is lowered to it too.
  Cardinal TimeoutMilliseconds = 50;
};

struct TScanResult {
  Byte Address = 0;
  TServerReply Reply = TServerReply::srNone;
  Byte ExceptionCode = 0;  // with srExceptionReply
};

// A server is at the address when it answered, normally or with a Modbus exception.
bool ScanFoundServer(TServerReply Reply);

// The ReceiveTimeout a scan with Settings sets on Connection: Settings.TimeoutMilliseconds plus
// the time, rounded up to a millisecond, that the query and the longest normal reply to it take
// at the connection's bit rate, data bits, parity, stop bits and transmission mode (an ASCII
// frame of n RTU bytes is 2n + 1 characters). At most 0xFFFFFFFE, so never infinite; without a
// bit rate (a custom rate of 0) just Settings.TimeoutMilliseconds.
Cardinal ScanReceiveTimeout(const TModbusConnection& Connection, const TScanSettings& Settings);

enum class TScanEnd {
  Completed,
  Cancelled,
  // The connection was closed (by hand or for a lost port) or destroyed: the addresses not yet
  // tried stay untried.
  LineClosed
};

class TServerScan;
using TScanResultEvent = std::function<void(TServerScan& Sender, const TScanResult& Result)>;
using TScanEndEvent = std::function<void(TServerScan& Sender, TScanEnd End)>;

// Runs on the main thread, driven by the connection's events, through a client of its own. While
// it runs it sets the connection's ReceiveTimeout (to ScanReceiveTimeout), MaxRetries (1: one
// attempt) and LateReplyGuard (to at most that timeout), and restores them at the end, also on a
// connection closed meanwhile. Closing a connection drops the request in flight without an
// outcome, so the scan looks for itself: its connection closed while it runs (by hand or for a
// lost port) ends it as LineClosed within about 0.1 s, destroyed as soon as the main thread runs
// again, and closed and opened again before the main thread ran once that outcome is overdue (a
// second or two at the usual settings). A scan may outlive its connection: it then has nothing to
// restore, and Start raises.
class TServerScan {
 public:
  explicit TServerScan(TModbusConnection& Connection);
  // Cancels a running scan (without its end event) and restores the settings.
  ~TServerScan();
  TServerScan(const TServerScan&) = delete;
  TServerScan& operator=(const TServerScan&) = delete;

  // Raises EVantrelError when a scan runs already, the connection is not an active client-mode
  // one (or was destroyed), or the settings are out of range (addresses 1..247, first not above
  // last, a command from the list above, a count the command allows, a timeout of at least 1 ms,
  // a range that ends at item 65535 at the latest); the scan is then not running.
  void Start(const TScanSettings& Settings);
  // Drops the outcome of the address in flight and fires OnEnd(Cancelled) at once.
  void Cancel();

  bool Running() const { return FRunning; }
  const TScanSettings& Settings() const { return FSettings; }
  int Total() const;
  // Every address tried so far, in order.
  const std::vector<TScanResult>& Results() const { return FResults; }
  // The addresses where a server answered, ascending.
  std::vector<Byte> Found() const;

  // After each address's outcome; the handler may Cancel.
  void SetOnResult(TScanResultEvent Handler) { FOnResult = std::move(Handler); }
  // Once a scan ends, however it ends; the handler may Start again.
  void SetOnEnd(TScanEndEvent Handler) { FOnEnd = std::move(Handler); }

 private:
  class TConnectionWatch;
  class TTicker;
  using TClock = std::chrono::steady_clock;

  static void CheckSettings(const TScanSettings& Settings);
  void TryNext();
  void Ask();  // the read at FNext
  void Record(const TTransactionInfo& Info);
  // From the ticker, with the time it looked: ends a scan whose connection closed under it.
  void Check(TClock::time_point At);
  void Finish(TScanEnd End, bool Notify);
  void Restore();

  TModbusConnection& FConnection;
  bool FConnectionGone = false;  // destroyed: FConnection must not be touched
  std::unique_ptr<TModbusClient> FClient;
  // The next step runs from a posted message, never inside the client's own event.
  std::unique_ptr<TMailbox> FMailbox;
  std::unique_ptr<TConnectionWatch> FWatch;
  std::unique_ptr<TTicker> FTicker;  // while it runs; after FMailbox, which it posts to
  TScanSettings FSettings;
  std::vector<TScanResult> FResults;
  bool FRunning = false;
  int FNext = 0;                // the next address to try
  TClock::time_point FAskedAt;  // when the address in flight was asked
  // By then after the ask its outcome has come, if the line stayed open.
  TClock::duration FOverdue = TClock::duration::max();
  Cardinal FSavedTimeout = 0;
  Cardinal FSavedRetries = 0;
  Cardinal FSavedGuard = 0;
  TScanResultEvent FOnResult;
  TScanEndEvent FOnEnd;
};

}  // namespace Vantrel
