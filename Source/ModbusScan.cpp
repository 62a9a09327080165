#include "ModbusScan.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "VantrelError.h"
#include "VantrelMessages.h"

namespace Vantrel {

namespace {

using namespace std::chrono_literals;

// How often a running scan looks whether its connection is still open.
constexpr auto CCheckPeriod = 100ms;

bool IsRangeRead(Byte Command) {
  return Command == cmdReadCoils || Command == cmdReadDiscreteInputs || Command == cmdReadHoldingRegisters ||
         Command == cmdReadInputRegisters;
}

// In RTU bytes, address and CRC included.
std::uint64_t QueryBytes(const TScanSettings& Settings) { return IsRangeRead(Settings.Command) ? 8 : 4; }

std::uint64_t LongestReplyBytes(const TScanSettings& Settings) {
  switch (Settings.Command) {
    case cmdReadCoils:
    case cmdReadDiscreteInputs:
      return 5 + (Settings.Count + 7) / 8;
    case cmdReadHoldingRegisters:
    case cmdReadInputRegisters:
      return 5 + 2 * static_cast<std::uint64_t>(Settings.Count);
    case cmdReadExceptionStatus:
      return 5;
    default:
      return MaxPduSize + 3;  // a server's identification may fill a frame
  }
}

}  // namespace

// Tells the scan when its connection is destroyed, whether its client is attached or not.
class TServerScan::TConnectionWatch final : public TComponent {
 public:
  TConnectionWatch(TServerScan& Scan, TModbusConnection& Connection) : FScan(Scan) { FreeNotification(&Connection); }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == TOperation::opRemove && AComponent == &FScan.FConnection) {
      // Inside the connection's destructor: the end is told from a message of its own.
      FScan.FConnectionGone = true;
      MainThread::Post(*FScan.FMailbox, [Scan = &FScan] { Scan->Check(TClock::now()); });
    }
  }

 private:
  TServerScan& FScan;
};

// Closing a connection drops the request in flight without an outcome: while the scan runs, it
// looks every CCheckPeriod, from a message posted to its mailbox.
class TServerScan::TTicker {
 public:
  explicit TTicker(TServerScan& Scan)
      : FThread([this, Mailbox = Scan.FMailbox.get(), Scan = &Scan] {
          std::unique_lock Lock(FLock);
          while (!FWake.wait_for(Lock, CCheckPeriod, [this] { return FStop; })) {
            MainThread::Post(*Mailbox, [Scan, At = TClock::now()] { Scan->Check(At); });
          }
        }) {}
  ~TTicker() {
    {
      std::lock_guard Lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  TTicker(const TTicker&) = delete;
  TTicker& operator=(const TTicker&) = delete;

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;  // last: starts once the rest exists
};

bool ScanFoundServer(TServerReply Reply) {
  return Reply == TServerReply::srNormalReply || Reply == TServerReply::srExceptionReply;
}

Cardinal ScanReceiveTimeout(const TModbusConnection& Connection, const TScanSettings& Settings) {
  const TDeviceSettings Line = Connection.DeviceSettings();
  std::uint64_t LineMs = 0;
  if (Line.BaudRate > 0) {
    const bool Ascii = Connection.TransmissionMode() == TTransmissionMode::tmASCII;
    // ASCII: two characters a byte, the LRC's two in place of the CRC's bytes, ':' and CR LF.
    auto Characters = [Ascii](std::uint64_t RtuBytes) { return Ascii ? 2 * RtuBytes + 1 : RtuBytes; };
    const std::uint64_t Bits = static_cast<std::uint64_t>(BitsPerCharacter(Line)) *
                               (Characters(QueryBytes(Settings)) + Characters(LongestReplyBytes(Settings)));
    LineMs = (Bits * 1000 + Line.BaudRate - 1) / Line.BaudRate;
  }
  return static_cast<Cardinal>(std::min<std::uint64_t>(Settings.TimeoutMilliseconds + LineMs, INFINITE_TIMEOUT - 1));
}

TServerScan::TServerScan(TModbusConnection& Connection)
    : FConnection(Connection),
      FClient(std::make_unique<TModbusClient>()),
      FMailbox(std::make_unique<TMailbox>()),
      FWatch(std::make_unique<TConnectionWatch>(*this, Connection)) {
  FClient->SetOnTransactionProcessed(
      [this](TModbusClient*, const TTransactionInfo& Info, Byte, bool) { Record(Info); });
}

TServerScan::~TServerScan() {
  if (FRunning) {
    Finish(TScanEnd::Cancelled, false);
  }
}

void TServerScan::CheckSettings(const TScanSettings& Settings) {
  if (Settings.FirstAddress < 1 || Settings.LastAddress > MaxServerAddress ||
      Settings.FirstAddress > Settings.LastAddress) {
    RaiseVantrelErrorFmt(Messages::SScanAddressRange, {1, MaxServerAddress});
  }
  if (IsRangeRead(Settings.Command)) {
    const int Most = FunctionInfo(Settings.Command).MaxCount;
    if (Settings.Count < 1 || Settings.Count > Most) {
      RaiseVantrelErrorFmt(
          Settings.Command <= cmdReadDiscreteInputs ? Messages::SInvalidDiscreteCount : Messages::SInvalidRegisterCount,
          {Most});
    }
  } else if (Settings.Command != cmdReadExceptionStatus && Settings.Command != cmdReportServerID) {
    RaiseVantrelErrorFmt(Messages::SScanCommandNotARead, {Settings.Command});
  }
  if (Settings.TimeoutMilliseconds < 1) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 0xFFFFFFFFLL});
  }
}

void TServerScan::Start(const TScanSettings& Settings) {
  if (FRunning) {
    RaiseVantrelError(Messages::SScanRunning);
  }
  if (FConnectionGone) {
    RaiseVantrelError(Messages::SConnectionMustBeActive);
  }
  FConnection.CheckActive();
  if (FConnection.ConnectionMode() != TConnectionMode::cmClient) {
    RaiseVantrelError(Messages::SScanNeedsClientMode);
  }
  CheckSettings(Settings);
  auto Ticker = std::make_unique<TTicker>(*this);  // first: its thread may fail to start
  FSettings = Settings;
  FResults.clear();
  FNext = Settings.FirstAddress;
  FSavedTimeout = FConnection.ReceiveTimeout();
  FSavedRetries = FConnection.MaxRetries();
  FSavedGuard = FConnection.LateReplyGuard();
  const Cardinal Wait = ScanReceiveTimeout(FConnection, Settings);
  FConnection.SetReceiveTimeout(Wait);
  FConnection.SetMaxRetries(1);  // one attempt
  // A late answer cannot pass for the next address's (the address byte differs), so the guard
  // only needs to let it end before the next query goes out.
  const Cardinal Guard = std::min(FSavedGuard, Wait);
  FConnection.SetLateReplyGuard(Guard);
  // Twice what one attempt can take on an open line, and a second: the guard's wait (at most
  // the guard and a receive), the write, the receive (twice with an echo) and the pause after it.
  const std::uint64_t AttemptMs = std::uint64_t{Guard} + 3 * std::uint64_t{Wait} + FConnection.SendTimeout() +
                                  FConnection.RTSHoldDelay() + FConnection.RefetchDelay();
  FOverdue = std::chrono::milliseconds(2 * AttemptMs + 1000);
  FClient->SetConnection(&FConnection);
  FRunning = true;
  FTicker = std::move(Ticker);
  FAskedAt = TClock::now();
  try {
    Ask();  // the client's own checks (a range past the last item) raise here
  } catch (...) {
    Finish(TScanEnd::Cancelled, false);
    throw;
  }
}

void TServerScan::Cancel() {
  if (!FRunning) {
    return;
  }
  Finish(TScanEnd::Cancelled, true);
}

int TServerScan::Total() const { return FSettings.LastAddress - FSettings.FirstAddress + 1; }

std::vector<Byte> TServerScan::Found() const {
  std::vector<Byte> Addresses;
  for (const TScanResult& Result : FResults) {
    if (ScanFoundServer(Result.Reply)) {
      Addresses.push_back(Result.Address);
    }
  }
  return Addresses;
}

void TServerScan::TryNext() {
  if (FNext > FSettings.LastAddress) {
    Finish(TScanEnd::Completed, true);
    return;
  }
  if (FConnectionGone || !FConnection.Active()) {
    Finish(TScanEnd::LineClosed, true);
    return;
  }
  FAskedAt = TClock::now();
  try {
    Ask();
  } catch (const EVantrelError&) {
    // The settings passed at the first address, so the line refused: inside a close
    // (OnAfterClose) the connection still reads active but takes no request.
    Finish(TScanEnd::LineClosed, true);
  }
}

void TServerScan::Ask() {
  FClient->SetServerAddress(FNext);
  switch (FSettings.Command) {
    case cmdReadCoils:
      FClient->ReadCoils(FSettings.Start, FSettings.Count);
      break;
    case cmdReadDiscreteInputs:
      FClient->ReadDiscreteInputs(FSettings.Start, FSettings.Count);
      break;
    case cmdReadHoldingRegisters:
      FClient->ReadHoldingRegisters(FSettings.Start, FSettings.Count);
      break;
    case cmdReadInputRegisters:
      FClient->ReadInputRegisters(FSettings.Start, FSettings.Count);
      break;
    case cmdReadExceptionStatus:
      FClient->ReadExceptionStatus();
      break;
    default:
      FClient->ReportServerID();
      break;
  }
}

void TServerScan::Record(const TTransactionInfo& Info) {
  if (!FRunning) {
    return;
  }
  FResults.push_back({static_cast<Byte>(FNext), Info.Reply, Info.ExceptionCode});
  ++FNext;
  const bool Lost = Info.Reply == TServerReply::srPortLost;
  MainThread::Post(*FMailbox, [this, Lost] {
    if (!FRunning) {
      return;
    }
    if (Lost) {
      Finish(TScanEnd::LineClosed, true);
    } else {
      TryNext();
    }
  });
  if (FOnResult) {
    FOnResult(*this, FResults.back());
  }
}

void TServerScan::Check(TClock::time_point At) {
  if (!FRunning) {
    return;
  }
  // Messages run in posting order: an outcome posted before At has been recorded by now, so one
  // still missing long after the ask was dropped by a close, though the line is open again.
  if (FConnectionGone || !FConnection.Active() || At - FAskedAt > FOverdue) {
    Finish(TScanEnd::LineClosed, true);
  }
}

void TServerScan::Finish(TScanEnd End, bool Notify) {
  FRunning = false;
  FTicker.reset();
  // A connection destroyed first has detached the client already, and has nothing to restore.
  if (!FConnectionGone && FClient->Connection() != nullptr) {
    FClient->SetConnection(nullptr);
    Restore();
  }
  if (Notify && FOnEnd) {
    FOnEnd(*this, End);
  }
}

void TServerScan::Restore() {
  FConnection.SetReceiveTimeout(FSavedTimeout);
  FConnection.SetMaxRetries(FSavedRetries);
  FConnection.SetLateReplyGuard(FSavedGuard);
}

}  // namespace Vantrel
