// Finds the server addresses that answer on a client-mode line: one read tried at each address
// in turn, with a short timeout and one attempt each. The demo's scan page and `vantrel scan` use it.
#pragma once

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
  // The receive timeout while the scan runs; each silent address costs about twice this, since
  // the late-reply guard is lowered to it too.
  Cardinal TimeoutMilliseconds = 50;
};

struct TScanResult {
  Byte Address = 0;
  TServerReply Reply = TServerReply::srNone;
  Byte ExceptionCode = 0;  // with srExceptionReply
};

// A server is at the address when it answered, normally or with a Modbus exception.
bool ScanFoundServer(TServerReply Reply);

enum class TScanEnd {
  Completed,
  Cancelled,
  // The connection closed or its port was lost: the addresses not yet tried stay untried.
  LineClosed
};

class TServerScan;
using TScanResultEvent = std::function<void(TServerScan& Sender, const TScanResult& Result)>;
using TScanEndEvent = std::function<void(TServerScan& Sender, TScanEnd End)>;

// Runs on the main thread, driven by the connection's events, through a client of its own. While
// it runs it sets the connection's ReceiveTimeout, MaxRetries (1: one attempt) and LateReplyGuard, and
// restores them at the end. Closing the connection drops queued requests without an outcome,
// so cancel a scan before closing its connection; a lost port ends it (LineClosed). A scan may
// outlive its connection: it then has nothing to restore.
class TServerScan {
 public:
  explicit TServerScan(TModbusConnection& Connection);
  // Cancels a running scan (without its end event) and restores the settings.
  ~TServerScan();
  TServerScan(const TServerScan&) = delete;
  TServerScan& operator=(const TServerScan&) = delete;

  // Raises EVantrelError when a scan runs already, the connection is not an active client-mode
  // one, or the settings are out of range (addresses 1..247, first not above last, a command
  // from the list above, a count the command allows, a timeout of at least 1 ms).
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
  static void CheckSettings(const TScanSettings& Settings);
  void TryNext();
  void Record(const TTransactionInfo& Info);
  void Finish(TScanEnd End, bool Notify);
  void Restore();

  TModbusConnection& FConnection;
  std::unique_ptr<TModbusClient> FClient;
  // The next step runs from a posted message, never inside the client's own event.
  std::unique_ptr<TMailbox> FMailbox;
  TScanSettings FSettings;
  std::vector<TScanResult> FResults;
  bool FRunning = false;
  int FNext = 0;  // the next address to try
  Cardinal FSavedTimeout = 0;
  Cardinal FSavedRetries = 0;
  Cardinal FSavedGuard = 0;
  TScanResultEvent FOnResult;
  TScanEndEvent FOnEnd;
};

}  // namespace Vantrel
