/*
 * Keeps one timer resolution holder for the whole program and reduces the detailed port list to
 * bare names.
 */
#include "SystemServices.h"

#include "Framework/MainThreadQueue.h"

namespace Vantrel {

std::unique_ptr<TSystemClockResolutionEnhancer> ClockResolutionEnhancer;

void StartupSuite() {
  (void)MainThread::IsMainThread();
  // A repeated call keeps the existing holder, so the resolution is requested once.
  if (!ClockResolutionEnhancer) {
    ClockResolutionEnhancer = std::make_unique<TSystemClockResolutionEnhancer>();
  }
}

void ShutdownSuite() { ClockResolutionEnhancer.reset(); }

void GetSerialPortList(std::vector<std::string>& Strings) {
  std::vector<TSerialPortInfo> Ports;
  GetSerialPortList(Ports);
  Strings.clear();
  for (auto& Port : Ports) {
    // Ports is local, so its names can be moved out.
    Strings.push_back(std::move(Port.Name));
  }
}

}  // namespace Vantrel
