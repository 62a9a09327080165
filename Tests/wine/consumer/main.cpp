// Uses the parts of the installed library that need winmm (the timer period) and advapi32 (the
// registry's port list). Exit code 0 when the timer period is set and a missing port is refused.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Vantrel.h"

using namespace Vantrel;

int main() {
  StartupSuite();
  const unsigned Period = ClockResolutionEnhancer->TimerInterval();
  std::vector<std::string> Ports;
  GetSerialPortList(Ports);
  bool Refused = false;
  try {
    TModbusConnection Connection;
    Connection.SetPort("COM99");
    Connection.Open();
  } catch (const std::exception& Error) {
    Refused = true;
    std::printf("COM99: %s\n", Error.what());
  }
  ShutdownSuite();
  std::printf("timer period %u ms, %zu ports listed\n", Period, Ports.size());
  return Period >= 1 && Refused ? 0 : 1;
}
