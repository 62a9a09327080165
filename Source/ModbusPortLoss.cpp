// A port that went away: the worker's report closes the connection on the main thread, and
// while ReopenInterval says so a watch looks for the port and opens it again once it is back.
#include <algorithm>

#include "Framework/ExceptionReport.h"
#include "ModbusConnection.h"

namespace Vantrel {

void TModbusConnection::PostPortLost(std::string Reason) {
  MainThread::Post(*FInternalWindow, [this, Reason = std::move(Reason), Generation = FOpenGeneration] {
    HandlePortLost(Reason, Generation);
  });
}

void TModbusConnection::HandlePortLost(const std::string& Reason, std::uint64_t Generation) {
  // A loss of a port closed or opened anew since is old news.
  if (!FActive || FClosing || Generation != FOpenGeneration || IsDestroying()) {
    return;
  }
  try {
    const std::weak_ptr<const void> Life = LifeToken();
    Close();
    if (Life.expired()) {
      return;
    }
    // A pseudo-terminal's number, once free, may be given to another's: never reopened by it.
    const bool Reusable = FReopenPath.rfind("/dev/pts/", 0) == 0;
    if (ReopenInterval() > 0 && !FHookExistingPort && !FReopenPath.empty() && !Reusable) {
      StartReopenWatch();
    }
    DoPortLost(Reason.empty() ? std::string("port lost") : Reason);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TModbusConnection::StartReopenWatch() {
  StopReopenWatch();
  FPortAway = true;
  FReopenStop = false;
  FReopenThread = std::thread([this, Path = FReopenPath] {
    std::unique_lock Lock(FReopenLock);
    while (!FReopenStop) {
      FReopenSignal.wait_for(Lock, std::chrono::milliseconds(std::max<Cardinal>(ReopenInterval(), 1)));
      if (FReopenStop) break;
      Lock.unlock();
      const bool Present = PortPresent(Path);
      Lock.lock();
      if (Present && !FReopenStop) {
        MainThread::Post(*FInternalWindow, [this] { HandleReopen(); });
      }
    }
  });
}

void TModbusConnection::StopReopenWatch() {
  FPortAway = false;
  if (!FReopenThread.joinable()) {
    return;
  }
  {
    std::lock_guard Lock(FReopenLock);
    FReopenStop = true;
  }
  FReopenSignal.notify_all();
  FReopenThread.join();
}

void TModbusConnection::HandleReopen() {
  if (!FPortAway || FActive || IsDestroying()) {
    return;
  }
  FOpenPath = FReopenPath;
  try {
    Open();
  } catch (...) {
    // Still not ready (busy, half enumerated): the watch asks again next round.
  }
  FOpenPath.clear();
}

}  // namespace Vantrel
