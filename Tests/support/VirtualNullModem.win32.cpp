#include "support/VirtualNullModem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "support/WineLines.h"

namespace Vantrel {

namespace {

using Clock = TVirtualNullModem::Clock;
using TBytes = TVirtualNullModem::TBytes;

// Long enough for a pty with room; a full one (a far end nobody reads) keeps the rest pending.
constexpr std::uint32_t WRITE_LIMIT_MS = 20;

std::unique_ptr<ISerialDevice> OpenMaster(const std::string& Port) {
  auto Device = CreateSerialDevice();
  TDeviceSettings Settings;
  Settings.Parity = TDeviceParity::None;
  if (!Device->Open(Port)) throw std::system_error(errno, std::generic_category(), "cannot open " + Port);
  if (!Device->Configure(Settings)) throw std::system_error(errno, std::generic_category(), "cannot set up " + Port);
  // Whatever an earlier test left in the pair.
  Device->Purge();
  return Device;
}

}  // namespace

TVirtualNullModem::TVirtualNullModem()
    : FNearLine(std::make_unique<VantrelTest::TWineLine>()), FFarLine(std::make_unique<VantrelTest::TWineLine>()) {
  FNearPath = FNearLine->Near();
  FFarPath = FFarLine->Near();
  FNearLinkPath = FNearPath;
  FNearMaster = OpenMaster(FNearLine->Far());
  FFarMaster = OpenMaster(FFarLine->Far());
  FBridge = std::thread([this] { Run(); });
}

TVirtualNullModem::~TVirtualNullModem() {
  {
    std::lock_guard Lock(FLock);
    FStopping = true;
  }
  Wake();
  FBridge.join();
}

// Without the lock, which Unplug holds: a wake lost to the race costs the bridge one poll.
void TVirtualNullModem::Wake() {
  FWoken = true;
  FWake.notify_all();
}

void TVirtualNullModem::FlushOutput(TMaster& Master, TBytes& Pending) {
  if (Pending.empty()) return;
  if (!IsAlive(Master)) {
    Pending.clear();
    return;
  }
  try {
    const int Written = Master->Write(Pending.data(), static_cast<int>(Pending.size()), WRITE_LIMIT_MS);
    Pending.erase(Pending.begin(), Pending.begin() + std::max(Written, 0));
  } catch (const std::system_error&) {
    Pending.clear();  // the line is gone
  }
}

bool TVirtualNullModem::ReadMaster(TMaster& Master, bool Near, Clock::time_point Now) {
  std::uint8_t Buffer[4096];
  for (;;) {
    int Count = 0;
    try {
      Count = Master->ReadAvailable(Buffer, sizeof Buffer);
    } catch (const std::system_error&) {
      return false;
    }
    if (Count <= 0) return true;
    Arrived(Near, TBytes(Buffer, Buffer + Count), Now);
  }
}

// A COM port of Wine's cannot be made anew under the same name.
// A COM port's settings are not visible from the bridge's end.
std::optional<TVirtualNullModem::TLineSettings> TVirtualNullModem::ReadNearSettings() const { return std::nullopt; }

void TVirtualNullModem::Replug() { throw std::logic_error("the null-modem cannot replug on Windows"); }

// Wine's COM ports report no hang-up: the near side only stops hearing from the bridge.
void TVirtualNullModem::DisconnectNear() {
  FNearMaster.reset();
  FNearOutput.clear();
  FToNear = TLine{};
  FUnplugged = true;
  FChanged.notify_all();
}

// Wine's character wait completes at once on a pty, so there is nothing to block on: the
// bridge looks at both ports every millisecond and sleeps on the wake signal in between.
void TVirtualNullModem::Run() {
  TLock Lock(FLock);
  while (!FStopping) {
    Clock::time_point Next;
    if (Advance(Lock, Next)) continue;
    FWake.wait_until(Lock, std::min(Next, Clock::now() + std::chrono::milliseconds(1)),
                     [this] { return FWoken || FStopping; });
    FWoken = false;
    if (FStopping) break;
    const auto Received = Clock::now();
    if (IsAlive(FNearMaster) && !ReadMaster(FNearMaster, true, Received)) FNearMaster.reset();
    if (IsAlive(FFarMaster) && !ReadMaster(FFarMaster, false, Received)) FFarMaster.reset();
  }
}

}  // namespace Vantrel
