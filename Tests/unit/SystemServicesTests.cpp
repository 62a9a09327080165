/*
 * Reads the calling thread's timer slack back through prctl to see that a holder object, and then
 * the suite's startup and shutdown, set it and put it back. A second test checks that the serial
 * port list replaces what the caller's vector held.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>

#include "SystemServices.h"
#include "port/SerialDevice.h"

using namespace Vantrel;

TEST(ClockResolution, FinestSlackHeldForTheHoldersLifetimeThenRestored) {
  const int Before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // A slack of 1 here would make the later checks pass without any change.
  ASSERT_GT(Before, 1);  // the default slack is 50 us
  {
    TSystemClockResolutionEnhancer Holder;
    EXPECT_EQ(Holder.TimerInterval(), 1u);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  }
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), Before);

  StartupSuite();
  ASSERT_NE(ClockResolutionEnhancer, nullptr);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  ShutdownSuite();
  EXPECT_EQ(ClockResolutionEnhancer, nullptr);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), Before);
}

TEST(SerialPortList, ListsPathsThePortSettingAccepts) {
  std::vector<std::string> Ports = {"stale"};
  GetSerialPortList(Ports);
  EXPECT_EQ(std::count(Ports.begin(), Ports.end(), "stale"), 0);  // the list is replaced
  for (const std::string& Name : Ports) {
    EXPECT_EQ(PortNameToPath(Name), Name);  // device paths, taken as they are
  }
}
