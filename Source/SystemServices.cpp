#include "SystemServices.h"

#include <libserialport.h>
#include <sys/prctl.h>

#include "Framework/MainThreadQueue.h"
#include "VantrelMessages.h"

namespace Vantrel {

std::unique_ptr<TSystemClockResolutionEnhancer> ClockResolutionEnhancer;

TSystemClockResolutionEnhancer::TSystemClockResolutionEnhancer() {
  const int Previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (Previous >= 0 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0) {
    FPreviousSlack = static_cast<unsigned long>(Previous);
    FTimerInterval = 1;
  }
  if (FTimerInterval == 0) {
    RaiseVantrelError(Messages::SFailedToEnhanceClockResolution);
  }
}

TSystemClockResolutionEnhancer::~TSystemClockResolutionEnhancer() {
  if (FTimerInterval != 0) {
    prctl(PR_SET_TIMERSLACK, FPreviousSlack, 0, 0, 0);
    FTimerInterval = 0;
  }
}

void StartupSuite() {
  (void)MainThread::IsMainThread();
  if (!ClockResolutionEnhancer) {
    ClockResolutionEnhancer = std::make_unique<TSystemClockResolutionEnhancer>();
  }
}

void ShutdownSuite() { ClockResolutionEnhancer.reset(); }

void GetSerialPortList(std::vector<std::string>& Strings) {
  Strings.clear();
  sp_port** Ports = nullptr;
  if (sp_list_ports(&Ports) != SP_OK || Ports == nullptr) {
    return;
  }
  for (int I = 0; Ports[I] != nullptr; ++I) {
    if (const char* Name = sp_get_port_name(Ports[I])) {
      Strings.emplace_back(Name);
    }
  }
  sp_free_port_list(Ports);
}

}  // namespace Vantrel
