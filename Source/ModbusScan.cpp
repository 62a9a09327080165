#include "ModbusScan.h"

#include <algorithm>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "VantrelError.h"
#include "VantrelMessages.h"

namespace Vantrel {

namespace {

bool IsRangeRead(Byte Command) {
  return Command == cmdReadCoils || Command == cmdReadDiscreteInputs || Command == cmdReadHoldingRegisters ||
         Command == cmdReadInputRegisters;
}

}  // namespace

bool ScanFoundServer(TServerReply Reply) {
  return Reply == TServerReply::srNormalReply || Reply == TServerReply::srExceptionReply;
}

TServerScan::TServerScan(TModbusConnection& Connection)
    : FConnection(Connection), FClient(std::make_unique<TModbusClient>()), FMailbox(std::make_unique<TMailbox>()) {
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
  FConnection.CheckActive();
  if (FConnection.ConnectionMode() != TConnectionMode::cmClient) {
    RaiseVantrelError(Messages::SScanNeedsClientMode);
  }
  CheckSettings(Settings);
  FSettings = Settings;
  FResults.clear();
  FNext = Settings.FirstAddress;
  FSavedTimeout = FConnection.ReceiveTimeout();
  FSavedRetries = FConnection.MaxRetries();
  FSavedGuard = FConnection.LateReplyGuard();
  FConnection.SetReceiveTimeout(Settings.TimeoutMilliseconds);
  FConnection.SetMaxRetries(1);  // one attempt
  // A late answer cannot pass for the next address's (the address byte differs), so the guard
  // only needs to let it end before the next query goes out.
  FConnection.SetLateReplyGuard(std::min(FSavedGuard, Settings.TimeoutMilliseconds));
  FClient->SetConnection(&FConnection);
  FRunning = true;
  TryNext();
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
  if (!FConnection.Active()) {
    Finish(TScanEnd::LineClosed, true);
    return;
  }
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

void TServerScan::Finish(TScanEnd End, bool Notify) {
  FRunning = false;
  // A connection destroyed first has detached the client already, and has nothing to restore.
  if (FClient->Connection() != nullptr) {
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
