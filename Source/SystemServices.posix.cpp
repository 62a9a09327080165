/*
 * Linux side of the services: the timer slack is set through prctl and the ports are listed
 * through libserialport.
 */
#include "SystemServices.h"

#include <libserialport.h>
#include <sys/prctl.h>

#include "VantrelMessages.h"

namespace Vantrel {

TSystemClockResolutionEnhancer::TSystemClockResolutionEnhancer() {
  const int Previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // The old slack is read first, because the destructor has to put it back. FTimerInterval becomes
  // nonzero only if both calls succeed.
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

void GetSerialPortList(std::vector<TSerialPortInfo>& Ports) {
  Ports.clear();
  sp_port** List = nullptr;
  // A failed listing is not raised; the caller gets an empty list.
  if (sp_list_ports(&List) != SP_OK || List == nullptr) {
    return;
  }
  for (int I = 0; List[I] != nullptr; ++I) {
    const char* Name = sp_get_port_name(List[I]);
    if (Name == nullptr) {
      continue;
    }
    TSerialPortInfo Port{Name, {}};
    // Other transports describe themselves by their name again.
    if (sp_get_port_transport(List[I]) == SP_TRANSPORT_USB) {
      // The library returns null when it has no description, and a std::string must not be
      // assigned from null.
      if (const char* Description = sp_get_port_description(List[I])) {
        Port.Description = Description;
      }
    }
    Ports.push_back(std::move(Port));
  }
  sp_free_port_list(List);
}

}  // namespace Vantrel
