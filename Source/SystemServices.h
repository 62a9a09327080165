// Services beside the connection: the timer-resolution holder and the serial port list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ModbusBuffer.h"

namespace Vantrel {

// Requests the finest timer resolution for its lifetime. On Linux that is the smallest timer
// slack of the calling thread, which threads created afterwards inherit; on Windows the
// multimedia timer's smallest period.
class TSystemClockResolutionEnhancer {
 public:
  TSystemClockResolutionEnhancer();
  virtual ~TSystemClockResolutionEnhancer();
  TSystemClockResolutionEnhancer(const TSystemClockResolutionEnhancer&) = delete;
  TSystemClockResolutionEnhancer& operator=(const TSystemClockResolutionEnhancer&) = delete;

  // The slack requested in nanoseconds (Linux) or the period in milliseconds (Windows); 0 = none.
  Cardinal TimerInterval() const { return FTimerInterval; }

 private:
  Cardinal FTimerInterval = 0;
  unsigned long FPreviousSlack = 0;  // Linux only
};

// The one instance, alive between StartupSuite and ShutdownSuite.
extern std::unique_ptr<TSystemClockResolutionEnhancer> ClockResolutionEnhancer;

// Program start-up (on the main thread, before any component exists) and shutdown.
void StartupSuite();
void ShutdownSuite();

// Replaces the content of Strings with the machine's serial port names (names Port accepts).
void GetSerialPortList(std::vector<std::string>& Strings);

struct TSerialPortInfo {
  std::string Name;         // a name Port accepts
  std::string Description;  // what a USB adapter calls itself; "" for other ports
};
// The same ports with their descriptions.
void GetSerialPortList(std::vector<TSerialPortInfo>& Ports);

}  // namespace Vantrel
