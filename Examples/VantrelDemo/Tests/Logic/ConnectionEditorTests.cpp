// The connection options dialog's logic: what confirming applies in each connection mode, when
// the port is reopened, the page checks, and the window command around a failing reopen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DemoFixture.h"
#include "Logic/ModbusConnectionEditor.h"
#include "support/ErrorOf.h"
#include "support/PtyPair.h"
#include "support/ReportCatcher.h"

namespace {

using namespace Vantrel;
using namespace VantrelDemo;

// Counts what the connection does from the moment the counter is attached. Whatever happened
// before, such as the set-up's own Open(), is not included, so the tests can compare against plain
// 0 or 1.
struct TCounting {
  explicit TCounting(TModbusConnection& Connection) {
    Connection.SetOnAfterOpen([this](TComponent*) { ++Opens; });
    Connection.SetOnAfterClose([this](TComponent*) { ++Closes; });
  }
  int Opens = 0;
  int Closes = 0;
};

// Plays a user who changes some fields and then presses OK: Edit alters the values and the
// callback answers true. The result is passed on so that a test can assert that the confirmation
// went through.
bool Confirm(TModbusConnection& Connection, const std::function<void(TConnectionEditValues&)>& Edit) {
  return EditModbusConnection(Connection, [&](TConnectionEditValues& Values) {
    Edit(Values);
    return true;
  });
}

// Bit flags, where bit n stands for the mode at index n. A setting used by client and server is 1
// | 2 = 3, and Every is 1 + 2 + 4 = 7.
enum TModes { Client = 1, Server = 2, Monitor = 4, Every = 7 };

// One row of the settings table: Edit changes the dialog's values, and Changed looks at the
// connection afterwards to see whether that change arrived.
struct TSettingCase {
  const char* Setting;
  std::function<void(TConnectionEditValues&)> Edit;
  std::function<bool(const TModbusConnection&)> Changed;
  // A TModes mask of the modes in which the edit must take effect; 0 means it must not be applied
  // in any of them.
  int AppliedIn;
  bool Reopens;
};

// Runs each row once per mode. A row therefore checks both that its setting arrives where the mode
// uses it and that it is left alone elsewhere.
TEST(ConnectionEditor, ConfirmingAppliesEachSettingOfTheModeAndReopensOnlyForInactiveOnlySettings) {
  VantrelTest::PtyPair Line;
  // The Port row reopens on this second line, so its path must be one that really can be opened.
  VantrelTest::PtyPair OtherLine;
  using C = const TModbusConnection&;
  using V = TConnectionEditValues&;
  // The "nothing" row guards against a reopen when no value differs. The texts also cover number
  // forms: "0x20" must arrive as 32, and 4294967295, the largest 32-bit unsigned value, must
  // arrive without turning negative or being cut.
  const std::vector<TSettingCase> Cases = {
      {"nothing", [](V) {}, [](C) { return false; }, 0, false},
      {"BaudRate", [](V Values) { Values.BaudRate = 6; }, [](C Conn) { return Conn.BaudRate() == TBaudRate::br9600; },
       Every, false},
      {"CustomBaudRate",
       [](V Values) {
         // Both fields are needed, because the typed rate counts only while the custom entry is
         // selected. The next row shows the other side: "1234" beside a named rate is not applied.
         Values.BaudRate = CustomBaudRateIndex;
         Values.CustomBaudRate = "57600";
       },
       [](C Conn) { return Conn.BaudRate() == TBaudRate::brCustom && Conn.CustomBaudRate() == 57600; }, Every, false},
      {"CustomBaudRate of a named rate", [](V Values) { Values.CustomBaudRate = "1234"; },
       [](C Conn) { return Conn.CustomBaudRate() == 1234; }, 0, false},
      {"EchoQueryBeforeReply", [](V Values) { Values.EchoQueryBeforeReply = true; },
       [](C Conn) { return Conn.EchoQueryBeforeReply(); }, Every, false},
      {"DataBits", [](V Values) { Values.DataBits = 0; }, [](C Conn) { return Conn.DataBits() == TDataBits::db7; },
       Every, false},
      {"Parity", [](V Values) { Values.Parity = 1; }, [](C Conn) { return Conn.Parity() == TParityScheme::psOdd; },
       Every, false},
      {"StopBits", [](V Values) { Values.StopBits = 1; }, [](C Conn) { return Conn.StopBits() == TStopBits::sb2; },
       Every, false},
      {"RTSHoldDelay", [](V Values) { Values.RTSHoldDelay = "7"; }, [](C Conn) { return Conn.RTSHoldDelay() == 7; },
       Every, false},
      {"SilentInterval", [](V Values) { Values.SilentInterval = "9"; },
       [](C Conn) { return Conn.SilentInterval() == 9; }, Every, false},
      {"ThreadPriority", [](V Values) { Values.ThreadPriority = 2; },
       [](C Conn) { return Conn.ThreadPriority() == TThreadPriority::tpLower; }, Every, false},
      {"RefetchDelay", [](V Values) { Values.RefetchDelay = "11"; }, [](C Conn) { return Conn.RefetchDelay() == 11; },
       Client, false},
      {"SendTimeout", [](V Values) { Values.SendTimeout = "0x20"; }, [](C Conn) { return Conn.SendTimeout() == 32; },
       Client | Server, false},
      {"ReceiveTimeout", [](V Values) { Values.ReceiveTimeout = "333"; },
       [](C Conn) { return Conn.ReceiveTimeout() == 333; }, Client, false},
      {"MaxRetries", [](V Values) { Values.MaxRetries = "4294967295"; },
       [](C Conn) { return Conn.MaxRetries() == 4294967295u; }, Client, false},
      {"TurnaroundDelay", [](V Values) { Values.TurnaroundDelay = "44"; },
       [](C Conn) { return Conn.TurnaroundDelay() == 44; }, Client, false},
      {"Port", [&](V Values) { Values.Port = OtherLine.SlavePath(); },
       [&](C Conn) { return Conn.Port() == OtherLine.SlavePath(); }, Every, true},
      {"FlowControl", [](V Values) { Values.FlowControl = 2; },
       [](C Conn) { return Conn.FlowControl() == TFlowControl::fcRtsCts; }, Every, true},
      {"DTREnabled", [](V Values) { Values.DTREnabled = !Values.DTREnabled; },
       [](C Conn) { return !Conn.DTREnabled(); }, Every, true},
      {"RTSEnabled", [](V Values) { Values.RTSEnabled = !Values.RTSEnabled; },
       [](C Conn) { return !Conn.RTSEnabled(); }, Every, true},
      {"TransmissionMode", [](V Values) { Values.TransmissionMode = 1; },
       [](C Conn) { return Conn.TransmissionMode() == TTransmissionMode::tmASCII; }, Every, true},
  };
  // The order must match the bits of TModes, since the loop tests 1 << ModeIndex against the row's
  // mask.
  const TConnectionMode Modes[] = {TConnectionMode::cmClient, TConnectionMode::cmServer, TConnectionMode::cmMonitor};
  for (int ModeIndex = 0; ModeIndex < 3; ++ModeIndex) {
    for (const auto& Case : Cases) {
      SCOPED_TRACE(std::string(Case.Setting) + " in mode " + std::to_string(ModeIndex));
      // A new connection for each run keeps one row's change from leaking into the next row's
      // expectations.
      TModbusConnection Connection;
      Connection.SetPort(Line.SlavePath());
      // The DTREnabled row flips the value and expects false afterwards, so it has to start from
      // true.
      Connection.SetDTREnabled(true);
      Connection.SetConnectionMode(Modes[ModeIndex]);
      Connection.Open();
      // Attached after Open(), so that only the closing and opening caused by the dialog is
      // counted.
      TCounting Events(Connection);
      ASSERT_TRUE(Confirm(Connection, Case.Edit));
      // Compares both ways. SendTimeout has the mask 3: for mode 1, 3 & 2 is not zero and the
      // value must arrive; for mode 2, 3 & 4 is 0 and it must not.
      EXPECT_EQ(Case.Changed(Connection), (Case.AppliedIn & (1 << ModeIndex)) != 0);
      // Exactly one close and one open are allowed for a reopening row, so a port reopened twice
      // fails as surely as one not reopened.
      EXPECT_EQ(Events.Closes, Case.Reopens ? 1 : 0);
      EXPECT_EQ(Events.Opens, Case.Reopens ? 1 : 0);
      // Holds for each row: a connection that was open before the dialog is open after it, whether
      // or not it was reopened.
      EXPECT_TRUE(Connection.Active());
      EXPECT_EQ(Connection.ConnectionMode(), Modes[ModeIndex]);
    }
  }
}

// The mode chosen in the dialog decides which settings apply. Both timeouts edited here belong to
// client mode, but the new mode is monitor, so neither may arrive.
TEST(ConnectionEditor, SwitchingTheModeReopensAndLeavesTheOtherModesSettings) {
  VantrelTest::PtyPair Line;
  TModbusConnection Connection;
  Connection.SetPort(Line.SlavePath());
  Connection.Open();
  TCounting Events(Connection);
  ASSERT_TRUE(Confirm(Connection, [](TConnectionEditValues& Values) {
    // Index 2 is cmMonitor, as the check below confirms.
    Values.ConnectionMode = 2;
    Values.ReceiveTimeout = "5";
    Values.SendTimeout = "6";
  }));
  EXPECT_EQ(Connection.ConnectionMode(), TConnectionMode::cmMonitor);
  EXPECT_NE(Connection.ReceiveTimeout(), 5u);
  EXPECT_NE(Connection.SendTimeout(), 6u);
  // The mode change costs a single reopen.
  EXPECT_EQ(Events.Closes, 1);
  EXPECT_EQ(Events.Opens, 1);
  EXPECT_TRUE(Connection.Active());
}

// An inactive connection takes the new settings without being opened, so the port name need not
// exist on the machine.
TEST(ConnectionEditor, InactiveConnectionIsNeitherOpenedNorClosedAndCancelChangesNothing) {
  TModbusConnection Connection;
  TCounting Events(Connection);
  // The callback edits first and then answers false. The port must still be the default COM1,
  // which shows that the edits go to a copy and reach the connection only on confirmation.
  EXPECT_FALSE(EditModbusConnection(Connection, [](TConnectionEditValues& Values) {
    Values.Port = "COM7";
    return false;
  }));
  EXPECT_EQ(Connection.Port(), "COM1");
  ASSERT_TRUE(Confirm(Connection, [](TConnectionEditValues& Values) {
    Values.Port = "COM7";
    Values.ConnectionMode = 1;
  }));
  EXPECT_EQ(Connection.Port(), "COM7");
  EXPECT_EQ(Connection.ConnectionMode(), TConnectionMode::cmServer);
  EXPECT_FALSE(Connection.Active());
  // Both counters only ever go up, so a sum of 0 means that neither event came.
  EXPECT_EQ(Events.Opens + Events.Closes, 0);
}

// One row of the page checks: Edit spoils some values, and Message and Field say which error must
// come out.
struct TCheckCase {
  const char* Name;
  // Chooses which of the two page checks runs.
  bool SerialPage;
  int ConnectionMode;
  std::function<void(TConnectionEditValues&)> Edit;
  std::string Message;  // "" passes
  // Compared only when the check throws; in a passing row it has no effect.
  TConnectionEditField Field;
};

// Rows that spoil two fields at once pin the order of the checks: only the first bad field may be
// reported.
TEST(ConnectionEditor, PageChecksRaiseTheFirstErrorOfTheirPage) {
  using F = TConnectionEditField;
  using V = TConnectionEditValues&;
  // 4294967295 is 2^32 - 1, so the rows use 4294967296 as the first value that is too big and a
  // negative number as one that is too small.
  const std::string Range = "Value must be between 0 and 4294967295";
  // What a page checks is not the same set as what confirming applies. In monitor mode
  // ReceiveTimeout is checked although only client mode applies it, while a bad RefetchDelay
  // passes there.
  const std::vector<TCheckCase> Cases = {
      {"defaults", true, 0, [](V) {}, "", F::SilentIntervalEdit},
      {"custom rate", true, 0,
       [](V Values) {
         // The rate is out of range and the silent interval is not a number; the rate is checked
         // first, so the range message must win.
         Values.BaudRate = CustomBaudRateIndex;
         Values.CustomBaudRate = "-1";
         Values.SilentInterval = "x";
       },
       Range, F::CustomBaudRateEdit},
      {"custom text of a named rate", true, 0, [](V Values) { Values.CustomBaudRate = "-1"; }, "",
       F::CustomBaudRateEdit},
      {"hold delay before silent interval", true, 0,
       [](V Values) {
         // One above the allowed maximum. The hold delay must be reported before the "x" in the
         // silent interval.
         Values.RTSHoldDelay = "4294967296";
         Values.SilentInterval = "x";
       },
       Range, F::RTSHoldDelayEdit},
      {"silent interval too big", true, 0, [](V Values) { Values.SilentInterval = "4294967296"; }, Range,
       F::SilentIntervalEdit},
      {"silent interval not a number", true, 2, [](V Values) { Values.SilentInterval = "abc"; },
       "'abc' is not a valid integer value", F::SilentIntervalEdit},
      {"client defaults", false, 0, [](V) {}, "", F::MaxRetriesEdit},
      {"no retries in client mode", false, 0, [](V Values) { Values.MaxRetries = "0"; },
       "Value must be between 1 and 4294967295", F::MaxRetriesEdit},
      {"no retries in server mode", false, 1, [](V Values) { Values.MaxRetries = "0"; }, "", F::MaxRetriesEdit},
      {"refetch delay first", false, 0,
       [](V Values) {
         // The refetch delay must be reported before the send timeout's "x".
         Values.RefetchDelay = "-5";
         Values.SendTimeout = "x";
       },
       Range, F::RefetchDelayEdit},
      {"refetch delay unchecked in monitor mode", false, 2, [](V Values) { Values.RefetchDelay = "-5"; }, "",
       F::RefetchDelayEdit},
      {"receive timeout checked in monitor mode", false, 2, [](V Values) { Values.ReceiveTimeout = "1e3"; },
       "'1e3' is not a valid integer value", F::ReceiveTimeoutEdit},
      {"send timeout before receive timeout", false, 1,
       [](V Values) {
         // Empty text is an error and is not read as 0. It must be reported before the receive
         // timeout's "x".
         Values.SendTimeout = "";
         Values.ReceiveTimeout = "x";
       },
       "'' is not a valid integer value", F::SendTimeoutEdit},
      {"turnaround delay", false, 0, [](V Values) { Values.TurnaroundDelay = "4294967296"; }, Range,
       F::TurnaroundDelayEdit},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TModbusConnection Connection;
    // Starts from the values of a fresh connection, which pass both checks as the two defaults
    // rows show, so only the row's own edit can cause an error.
    TConnectionEditValues Values = ConnectionEditValues(Connection);
    Values.ConnectionMode = Case.ConnectionMode;
    Case.Edit(Values);
    try {
      if (Case.SerialPage) {
        ValidateSerialPage(Values);
      } else {
        ValidateTransactionPage(Values);
      }
      // Reached only when the check did not throw, so a row that expects a message fails here.
      EXPECT_EQ(Case.Message, "");
    } catch (const EConnectionEditError& E) {
      // A passing row has an empty Message, so an unexpected error fails here and shows its text.
      EXPECT_EQ(E.what(), Case.Message);
      EXPECT_EQ(E.Field, Case.Field);
    }
  }
}

// EchoEnabled is an output of the serial page check, worked out from the mode after the custom
// rate has been accepted.
TEST(ConnectionEditor, SerialPageCheckEnablesTheEchoBoxOnlyInClientModeOnceTheCustomRatePassed) {
  TModbusConnection Connection;
  TConnectionEditValues Values = ConnectionEditValues(Connection);
  ASSERT_TRUE(Values.EchoEnabled);
  Values.ConnectionMode = 1;
  Values.BaudRate = CustomBaudRateIndex;
  Values.CustomBaudRate = "x";
  EXPECT_THROW(ValidateSerialPage(Values), EConnectionEditError);
  // The mode is already 1, but the check threw on the rate "x" before it got to the flag, so the
  // old value stands.
  EXPECT_TRUE(Values.EchoEnabled);
  Values.CustomBaudRate = "300";
  ValidateSerialPage(Values);
  EXPECT_FALSE(Values.EchoEnabled);
  // Going back to mode 0 must switch the flag on again: it is set anew by a passing check, not
  // just cleared once.
  Values.ConnectionMode = 0;
  ValidateSerialPage(Values);
  EXPECT_TRUE(Values.EchoEnabled);
}

TEST(ConnectionEditor, FailedReopenKeepsTheNewSettingsSavesThemAndLeavesTheConnectionClosed) {
  DemoTest::TTempFolder Folder;
  VantrelTest::PtyPair Line;
  VantrelTest::TReportCatcher Reports;
  DemoTest::TRecordingView View;
  // The settings file names a line that works, so Construct() opens it and the dialog starts from
  // an active connection.
  DemoTest::WriteFile(Folder / "VantrelDemo.dat", "[ModbusConnection1]\nPort=" + Line.SlavePath() + "\n");
  TVantrelDemoMain Main(View, DemoTest::FilesIn(Folder));
  Main.Construct();
  ASSERT_TRUE(Main.ModbusConnection1.Active());
  // Drops the start-up lines so that the checks below see only what the dialog's command logged.
  View.Lines.clear();
  const auto ReportsBefore = Reports.Messages().size();

  const std::string Why = "Could not open serial port /nonexistent/ttyGone: No such file or directory";
  EXPECT_EQ(VantrelTest::ErrorOf<std::exception>([&] {
              Main.ConnectionOptionsCommand([&] {
                return Confirm(Main.ModbusConnection1, [](TConnectionEditValues& Values) {
                  Values.Port = "/nonexistent/ttyGone";
                  // Index 11 is br57600. It is changed along with the port to show that the other
                  // settings survive the failed reopen too.
                  Values.BaudRate = 11;
                });
              });
            }),
            Why);
  EXPECT_FALSE(Main.ModbusConnection1.Active());
  EXPECT_EQ(Main.ModbusConnection1.Port(), "/nonexistent/ttyGone");
  EXPECT_EQ(Main.ModbusConnection1.BaudRate(), TBaudRate::br57600);
  // The file must hold the new values although the open failed; the baud rate is stored as its
  // index, 11.
  const std::string Saved = DemoTest::ReadFile(Folder / "VantrelDemo.dat");
  EXPECT_NE(Saved.find("Port=/nonexistent/ttyGone"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("BaudRate=11"), std::string::npos) << Saved;
  const std::vector<std::string> Untimed = View.Untimed();
  ASSERT_FALSE(Untimed.empty());
  EXPECT_EQ(Untimed.back(), "Failed to open Modbus connection. " + Why + "\r\n");
  EXPECT_EQ(std::count_if(Untimed.begin(), Untimed.end(), [](const auto& L) { return L.starts_with("Failed"); }), 1)
      << "the dialog's reopen is the one attempt";
  EXPECT_EQ(View.Panels[0], "Modbus connection: Closed");
  EXPECT_EQ(Reports.Messages().size(), ReportsBefore) << "the one error goes to the caller";
}

// A value the open port refuses is taken back: it is neither in use nor saved, so the next
// start opens the port as before. What applied before it stays and is saved.
TEST(ConnectionEditor, ValueTheOpenPortRefusedIsNotSaved) {
  DemoTest::TTempFolder Folder;
  VantrelTest::PtyPair Line;
  VantrelTest::TReportCatcher Reports;
  DemoTest::TRecordingView View;
  DemoTest::WriteFile(Folder / "VantrelDemo.dat", "[ModbusConnection1]\nPort=" + Line.SlavePath() + "\n");
  {
    TVantrelDemoMain Main(View, DemoTest::FilesIn(Folder));
    Main.Construct();
    ASSERT_TRUE(Main.ModbusConnection1.Active());
    // Kept for comparison, as the refused value must give way to exactly this one.
    const Cardinal OldCustomRate = Main.ModbusConnection1.CustomBaudRate();
    EXPECT_EQ(VantrelTest::ErrorOf<std::exception>([&] {
                Main.ConnectionOptionsCommand([&] {
                  return Confirm(Main.ModbusConnection1, [](TConnectionEditValues& Values) {
                    // Selecting the custom entry is accepted, and the rate 0 is then refused by
                    // the open port. The first must stay and the second must be taken back.
                    Values.BaudRate = CustomBaudRateIndex;
                    Values.CustomBaudRate = "0";
                  });
                });
              }),
              "Failed to update device control block");
    EXPECT_TRUE(Main.ModbusConnection1.Active());
    EXPECT_EQ(Main.ModbusConnection1.CustomBaudRate(), OldCustomRate);
    const std::string Saved = DemoTest::ReadFile(Folder / "VantrelDemo.dat");
    // The line break in the search text makes it match the whole value 0 and not just a value that
    // begins with it.
    EXPECT_EQ(Saved.find("CustomBaudRate=0\n"), std::string::npos) << Saved;
    // 15 is the stored index of the custom entry, which had applied before the refusal; the line
    // after it must carry the old rate.
    EXPECT_NE(Saved.find("BaudRate=15\nCustomBaudRate=" + std::to_string(OldCustomRate) + "\n"), std::string::npos)
        << Saved;
  }
  View.Lines.clear();
  // The first window is gone at the end of its block, so this one can take the same port and read
  // the file it saved.
  TVantrelDemoMain Again(View, DemoTest::FilesIn(Folder));
  Again.Construct();
  EXPECT_TRUE(Again.ModbusConnection1.Active()) << ::testing::PrintToString(View.Untimed());
}

}  // namespace

namespace {

TEST(SerialPortList, DescriptionsComeWithTheSameNames) {
  std::vector<std::string> Names;
  Vantrel::GetSerialPortList(Names);
  // Starts with an entry that must disappear: if the call appended to the list, "stale" would make
  // it differ from Names.
  std::vector<Vantrel::TSerialPortInfo> Ports = {{"stale", "old"}};
  Vantrel::GetSerialPortList(Ports);
  std::vector<std::string> InfoNames;
  for (const auto& Port : Ports) {
    InfoNames.push_back(Port.Name);
  }
  EXPECT_EQ(InfoNames, Names);
}

}  // namespace
