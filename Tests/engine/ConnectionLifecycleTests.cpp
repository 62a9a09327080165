/*
 * Drives a connection through opening, closing, refused settings, deferred opening and port
 * hooking, largely over a pseudo terminal whose slave path serves as the port. Failures are
 * checked by their text: ErrorOf turns a throwing call into its message and a call that does not
 * throw into an empty string. State is then read back through Active and the getters, which shows
 * what a refused or failed call left as it was. Settings locked while the connection is open must
 * be set before Open or after Close, and that fixes the order of calls here.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Framework/ExceptionReport.h"
#include "ModbusConnection.h"
#include "internal/ConnectionAccess.h"
#include "support/ErrorOf.h"
#include "support/PtyPair.h"
#include "support/ReportCatcher.h"

using namespace Vantrel;
using VantrelTest::ErrorOf;
using VantrelTest::PtyPair;

namespace {

// Compared in full with the exception's message, so rewording it in the engine fails the
// locked-settings test.
const char* MustNotBeActive = "Connection must NOT be active for the requested action to be performed";

}  // namespace

TEST(ConnectionLifecycle, OpenAndCloseFireEventsInOrderWithActiveUnchangedInside) {
  PtyPair Pty;
  std::vector<std::string> Log;  // outlives the connection, whose destructor fires close events
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  // Name is captured by value because the parameter is gone when the event fires; Log and C are
  // taken by reference and must still exist then.
  auto Record = [&](const char* Name) {
    return [&, Name](TComponent*) { Log.push_back(std::string(Name) + (C.Active() ? ":on" : ":off")); };
  };
  C.SetOnBeforeOpen(Record("BeforeOpen"));
  C.SetOnAfterOpen(Record("AfterOpen"));
  C.SetOnBeforeClose(Record("BeforeClose"));
  C.SetOnAfterClose(Record("AfterClose"));
  C.Open();
  EXPECT_TRUE(C.Active());
  C.Open();  // same value: nothing
  C.Close();
  EXPECT_FALSE(C.Active());
  // Active changes only after the After event has run: AfterOpen still sees off and AfterClose
  // still sees on. Exactly four entries also prove that the second Open fired nothing.
  EXPECT_EQ(Log, (std::vector<std::string>{"BeforeOpen:off", "AfterOpen:off", "BeforeClose:on", "AfterClose:on"}));
  C.Open();  // reopening works
  EXPECT_TRUE(C.Active());
}

TEST(ConnectionLifecycle, MissingPortLeavesConnectionInactive) {
  TModbusConnection C;
  C.SetPort("/dev/vantrel-no-such-port");
  bool AfterOpen = false;
  C.SetOnAfterOpen([&](TComponent*) { AfterOpen = true; });
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.Open(); }),
            "Could not open serial port /dev/vantrel-no-such-port: No such file or directory");
  EXPECT_FALSE(C.Active());
  // AfterOpen fires only for an open that succeeded, so a handler may count on the port being
  // there.
  EXPECT_FALSE(AfterOpen);
}

TEST(ConnectionLifecycle, FailingBeforeOpenOpensNothing) {
  PtyPair Pty;
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  C.SetOnBeforeOpen([](TComponent*) { throw std::runtime_error("no"); });
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.Open(); }), "no");
  EXPECT_FALSE(C.Active());
  // Without this the second Open would throw from the same handler and say nothing about the port.
  C.SetOnBeforeOpen(nullptr);
  EXPECT_NO_THROW(C.Open());  // the port was never taken
}

TEST(ConnectionLifecycle, FailingAfterOpenReleasesThePort) {
  PtyPair Pty;
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  C.SetOnAfterOpen([](TComponent*) { throw std::runtime_error("no"); });
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.Open(); }), "no");
  EXPECT_FALSE(C.Active());
  // C is still alive here, so the port must have been given up by the failed Open itself and not
  // by a destructor.
  TModbusConnection Other;
  Other.SetPort(Pty.SlavePath());
  EXPECT_NO_THROW(Other.Open());
}

// A server's worker reads the frame coding all the time; restating the mode must not touch it.
TEST(ConnectionLifecycle, SameTransmissionModeWhileServingTouchesNothingTheWorkerReads) {
  PtyPair Pty;
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  C.SetConnectionMode(TConnectionMode::cmServer);
  C.Open();
  // Restates the mode in a tight loop for 100 ms to overlap the worker's reads as often as
  // possible. The check after it sees only the value; a needless write would show up as a data
  // race under a thread sanitizer.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < Until) C.SetTransmissionMode(TTransmissionMode::tmRTU);
  EXPECT_EQ(TConnectionAccess::Codec(C).Mode, TTransmissionMode::tmRTU);
  C.Close();
}

TEST(ConnectionLifecycle, InactiveOnlySettingsAreLockedWhileActive) {
  PtyPair Pty;
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  C.Open();
  // Same restates the value in force, which is accepted while active. Other asks for a different
  // one, which must throw, and Unchanged confirms that the refused setter stored nothing before
  // throwing.
  struct Case {
    const char* Name;
    std::function<void()> Same, Other;
    std::function<bool()> Unchanged;
  };
  const std::string Port = Pty.SlavePath();
  const Case Cases[] = {
      {"Port", [&] { C.SetPort(Port); }, [&] { C.SetPort("COM2"); }, [&] { return C.Port() == Port; }},
      {"ConnectionMode", [&] { C.SetConnectionMode(TConnectionMode::cmClient); },
       [&] { C.SetConnectionMode(TConnectionMode::cmServer); },
       [&] { return C.ConnectionMode() == TConnectionMode::cmClient; }},
      {"TransmissionMode", [&] { C.SetTransmissionMode(TTransmissionMode::tmRTU); },
       [&] { C.SetTransmissionMode(TTransmissionMode::tmASCII); },
       [&] { return C.TransmissionMode() == TTransmissionMode::tmRTU; }},
      {"FlowControl", [&] { C.SetFlowControl(TFlowControl::fcNone); },
       [&] { C.SetFlowControl(TFlowControl::fcRtsCts); }, [&] { return C.FlowControl() == TFlowControl::fcNone; }},
      {"DTREnabled", [&] { C.SetDTREnabled(true); }, [&] { C.SetDTREnabled(false); }, [&] { return C.DTREnabled(); }},
      {"RTSEnabled", [&] { C.SetRTSEnabled(true); }, [&] { C.SetRTSEnabled(false); }, [&] { return C.RTSEnabled(); }},
      {"HookExistingPort", [&] { C.SetHookExistingPort(false); }, [&] { C.SetHookExistingPort(true); },
       [&] { return !C.HookExistingPort(); }},
      {"InputBufferSize", [&] { C.SetInputBufferSize(1024); }, [&] { C.SetInputBufferSize(2048); },
       [&] { return C.InputBufferSize() == 1024; }},
      {"OutputBufferSize", [&] { C.SetOutputBufferSize(1024); }, [&] { C.SetOutputBufferSize(2048); },
       [&] { return C.OutputBufferSize() == 1024; }},
  };
  // Same runs before Other, so a setter that refuses even its current value is told apart from one
  // that refuses a change.
  for (const Case& K : Cases) {
    EXPECT_EQ(ErrorOf<std::exception>(K.Same), "") << K.Name;
    EXPECT_EQ(ErrorOf<std::exception>(K.Other), MustNotBeActive) << K.Name;
    EXPECT_TRUE(K.Unchanged()) << K.Name;
  }
  // The others apply while active.
  C.SetReceiveTimeout(250);
  C.SetMaxRetries(4);
  C.SetEchoQueryBeforeReply(true);
  C.SetThreadPriority(TThreadPriority::tpLower);
  EXPECT_EQ(C.ReceiveTimeout(), 250u);
  EXPECT_EQ(C.MaxRetries(), 4u);
  EXPECT_TRUE(C.EchoQueryBeforeReply());
}

TEST(ConnectionLifecycle, RealSilentIntervalFollowsLineSettings) {
  PtyPair Pty;
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  C.Open();
  EXPECT_EQ(C.RealSilentInterval(), 16u);  // 19200 bit/s
  // The numbers fit 10 bits a character and an interval of 4 characters, rounded up: 1200 bit/s
  // gives 40 * 1000 / 1200 = 33.3, so 34, and 110 bit/s gives 363.6, so 364. At 4800 the same sum
  // gives only 8.3, and the result is held at the floor of 16.
  const std::pair<TBaudRate, Cardinal> Rates[] = {{TBaudRate::br110, 364},
                                                  {TBaudRate::br1200, 34},
                                                  {TBaudRate::br2400, 17},
                                                  {TBaudRate::br4800, 16},
                                                  {TBaudRate::br115200, 16}};
  for (auto [Rate, Interval] : Rates) {
    C.SetBaudRate(Rate);
    EXPECT_EQ(C.RealSilentInterval(), Interval) << static_cast<int>(Rate);
  }
  C.SetBaudRate(TBaudRate::br1200);
  // 9 * 4 * 1000 / 1200 is exactly 30, so nothing is rounded up. The line settings may change
  // while open, and the interval follows at once.
  C.SetParity(TParityScheme::psNone);  // 9 bits a character
  EXPECT_EQ(C.RealSilentInterval(), 30u);
  C.SetStopBits(TStopBits::sb2);
  C.SetSilentInterval(8);
  EXPECT_EQ(C.RealSilentInterval(), 67u);  // ceil(10 * 8 * 1000 / 1200)
  C.Close();
  EXPECT_EQ(C.RealSilentInterval(), 67u);  // kept after close

  // The mode is locked while active, so this has to come after Close.
  C.SetTransmissionMode(TTransmissionMode::tmASCII);
  C.SetSilentInterval(1000);
  C.Open();
  // In ASCII mode the setting is taken as it is, without the baud rate: 1000 stays 1000 even at
  // 1200 bit/s. The floor still holds, which is why 4 becomes 16 below.
  EXPECT_EQ(C.RealSilentInterval(), 1000u);
  C.SetSilentInterval(4);
  EXPECT_EQ(C.RealSilentInterval(), 16u);
}

TEST(ConnectionLifecycle, OpeningRequestedWhileLoadingWaitsForLoaded) {
  PtyPair Pty;
  TModbusConnection C;
  C.BeginLoading();
  C.SetPort(Pty.SlavePath());
  // Between BeginLoading and Loaded a request to open is only remembered, so properties may be set
  // in any order while loading. Loaded then carries it out.
  C.SetActive(true);
  EXPECT_FALSE(C.Active());
  C.Loaded();
  EXPECT_TRUE(C.Active());
}

TEST(ConnectionLifecycle, FailedOpenFromLoadedIsReportedNotRaised) {
  VantrelTest::TReportCatcher Reports;
  TModbusConnection C;
  C.BeginLoading();
  C.SetPort("/dev/vantrel-no-such-port");
  C.SetActive(true);
  // Loaded has no caller that asked for the open, so the error goes to the exception report, where
  // the catcher picks it up, and the connection just stays inactive.
  EXPECT_NO_THROW(C.Loaded());
  EXPECT_FALSE(C.Active());
  EXPECT_EQ(Reports.Messages(), std::vector<std::string>{
                                    "Could not open serial port /dev/vantrel-no-such-port: No such file or directory"});
}

// The handle is a POSIX descriptor here; WineClient hooks nothing, so Windows handles stay untested.
#ifndef _WIN32
TEST(ConnectionLifecycle, HookedPortComesFromTheEventAndStaysOpen) {
  PtyPair Pty;
  TModbusConnection C;
  // With hooking on, the port is not opened by name but asked for through the event, so no SetPort
  // is needed and the error carries no path.
  C.SetHookExistingPort(true);
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.Open(); }), "Could not open serial port");  // no handler
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int Fd = open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  C.SetOnGetHookedPortHandle([&](TModbusConnection*, TPortHandle& Handle) {
    // The handle starts out invalid, and the handler supplies one by overwriting the reference.
    EXPECT_EQ(Handle, INVALID_HANDLE_VALUE);
    Handle = static_cast<TPortHandle>(Fd);
  });
  C.Open();
  EXPECT_TRUE(C.Active());
  C.Close();
  // F_GETFD fails with -1 on a closed descriptor, so any other result shows that Close left the
  // hooked one open. Closing it remains the job of whoever opened it.
  EXPECT_NE(fcntl(Fd, F_GETFD), -1);  // still ours
  close(Fd);
}
#endif

TEST(ConnectionLifecycle, ModemLineChecks) {
  PtyPair Pty;
  TModbusConnection C;
  C.SetPort(Pty.SlavePath());
  C.SetFlowControl(TFlowControl::fcRtsToggle);
  C.Open();
  const char* Invalid = "Flow control is not valid for the requested action to be performed";
  // A line that flow control drives cannot be changed by hand, while the other one can: RTS is
  // refused under fcRtsToggle and DTR under fcDtrDsr.
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.ChangeRTS(true); }), Invalid);
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.ChangeDTR(true); }), "");  // a pty has no lines; the result is not checked
  // Flow control is locked while active, hence the close and reopen around the change.
  C.Close();
  C.SetFlowControl(TFlowControl::fcDtrDsr);
  C.Open();
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.ChangeDTR(false); }), Invalid);
  EXPECT_EQ(ErrorOf<std::exception>([&] { C.ChangeRTS(false); }), "");
}
