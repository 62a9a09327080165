// The connection's main-thread delivery: what the worker posts (finished transactions, raw
// frames, captured frames) handed over on the main thread, and received queries to the servers.
#include <algorithm>

#include "Framework/ExceptionReport.h"
#include "ModbusConnection.h"
#include "internal/EntryList.h"

namespace Vantrel {

void TModbusConnection::PostTransactionDone(std::unique_ptr<TModbusTransaction> Transaction) {
  {
    std::lock_guard Lock(FDoneLock);
    if (FDoneCount == FDoneRing.size()) {
      // Grow, keeping the order: oldest at index 0.
      std::vector<std::unique_ptr<TModbusTransaction>> Larger(std::max<std::size_t>(16, 2 * FDoneRing.size()));
      for (std::size_t I = 0; I < FDoneCount; ++I) {
        Larger[I] = std::move(FDoneRing[(FDoneHead + I) % FDoneRing.size()]);
      }
      FDoneRing = std::move(Larger);
      FDoneHead = 0;
    }
    FDoneRing[(FDoneHead + FDoneCount) % FDoneRing.size()] = std::move(Transaction);
    ++FDoneCount;
  }
  // One message a transaction, in posting order; each takes the oldest from the ring.
  MainThread::Post(*FInternalWindow, [this] { HandleTransactionDone(); });
}

void TModbusConnection::PostFrame(const Byte* Data, int Count, bool Sent) {
  if (Count <= 0) {
    return;
  }
  if (!(Sent ? FHasFrameSendHandler.load() : FHasFrameReceiveHandler.load())) {
    return;
  }
  auto Copy = std::make_shared<TFrameData>(Data, Data + Count);
  MainThread::Post(*FInternalWindow, [this, Copy, Sent] { HandleFrameData(*Copy, Sent); });
}

void TModbusConnection::PostCapturedFrame(std::unique_ptr<TInspectCapturedFrameEventArgs> Args) {
  std::shared_ptr<TInspectCapturedFrameEventArgs> Shared(std::move(Args));
  MainThread::Post(*FInternalWindow, [this, Shared] { HandleCapturedFrame(*Shared); });
}

TClientLink* TModbusConnection::FindOriginator(const TModbusTransaction& Transaction) const {
  if (Transaction.Originator == nullptr) {
    return nullptr;
  }
  for (const TClientEntry& E : FClientList) {
    if (E.Client == Transaction.Originator) {
      // The registration tells a reused pointer and an address changed back (1, 2, 1) apart.
      return E.Link->LinkRegistration() == Transaction.OriginatorRegistration &&
                     E.Link->LinkServerAddress() == Transaction.Info.Address
                 ? E.Link
                 : nullptr;
    }
  }
  return nullptr;
}

TServerLink* TModbusConnection::FindServer(Byte Address) const {
  for (const TServerEntry& E : FServerList) {
    if (E.Link->LinkAddress() == Address) {
      return E.Link;
    }
  }
  return nullptr;
}

void TModbusConnection::HandleTransactionDone() {
  std::unique_ptr<TModbusTransaction> Owned;
  {
    std::lock_guard Lock(FDoneLock);
    if (FDoneCount == 0) {
      return;
    }
    Owned = std::move(FDoneRing[FDoneHead]);
    FDoneHead = (FDoneHead + 1) % FDoneRing.size();
    --FDoneCount;
  }
  TModbusTransaction& Transaction = *Owned;
  try {
    TClientLink* Client = FindOriginator(Transaction);
    if (Client != nullptr && FActive && !IsDestroying() && !Client->LinkDestroying()) {
      Client->LinkDone(Transaction);
    }
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TModbusConnection::HandleFrameData(const TFrameData& Data, bool Sent) {
  try {
    if (Sent) {
      DoFrameSend(Data);
    } else {
      DoFrameReceive(Data);
    }
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TModbusConnection::HandleCapturedFrame(const TInspectCapturedFrameEventArgs& Args) {
  try {
    const std::weak_ptr<const void> Life = LifeToken();
    DoInspectCapturedFrame(Args.ServerAddress, Args.CommandCode, Args.CommandData);
    if (!Life.expired()) {  // the first handler may have freed the connection
      DoCapturedFrame(Args);
    }
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TModbusConnection::ProcessRemoteTransaction(TModbusTransaction& Transaction) {
  if (Transaction.Info.Address == 0) {
    // A server's handler may detach servers, or free this connection; walk a snapshot.
    const std::vector<TServerEntry> Servers = FServerList;
    const std::weak_ptr<const void> Life = LifeToken();
    for (const TServerEntry& Entry : Servers) {
      if (Life.expired()) {
        return;
      }
      if (HasEntry(FServerList, &TServerEntry::Server, Entry.Server)) {
        Entry.Link->LinkProcess(Transaction);
      }
    }
  } else if (TServerLink* Server = FindServer(Transaction.Info.Address)) {
    Server->LinkProcess(Transaction);
  }
}

}  // namespace Vantrel
