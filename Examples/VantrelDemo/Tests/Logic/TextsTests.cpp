/*
 * Checks the demo's display strings by calling its text functions directly and comparing whole
 * results, with no window or port involved. The first tests take the window's captions, status
 * panels and messages, mostly chosen by connection mode or by a count. The later ones take log
 * lines, hex dumps and the blocks that describe a captured frame. The comparisons are exact, down
 * to trailing spaces and line ends, so a change of wording has to be made here too. Only the log
 * line test alters process-wide state, the time zone, and it restores it at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Logic/DemoTexts.h"
#include "Logic/FrameText.h"

namespace {

using namespace VantrelDemo;
using Vantrel::TConnectionMode;
using Bytes = std::vector<std::uint8_t>;

// Five of the visibility flags follow client mode and two follow server mode. Monitor mode is
// neither, so all seven are expected to be false there.
TEST(WindowTexts, ModeViewPerConnectionMode) {
  struct TCase {
    TConnectionMode Mode;
    const char* Caption;
    bool Client, Server, Monitor;
  };
  for (const auto& Case : {TCase{TConnectionMode::cmClient, "Vantrel VCL Demo [Client Mode]", true, false, false},
                           TCase{TConnectionMode::cmServer, "Vantrel VCL Demo [Server Mode]", false, true, false},
                           TCase{TConnectionMode::cmMonitor, "Vantrel VCL Demo [Monitor Mode]", false, false, true}}) {
    // The caption goes into each later check's message, because the loop would otherwise not tell
    // which mode failed.
    const TModeView View = ModeView(Case.Mode);
    EXPECT_EQ(View.Caption, Case.Caption);
    EXPECT_EQ(View.ClientOptionsVisible, Case.Client) << Case.Caption;
    EXPECT_EQ(View.DiscardVisible, Case.Client) << Case.Caption;
    EXPECT_EQ(View.RegisterAccessVisible, Case.Client) << Case.Caption;
    EXPECT_EQ(View.DiscreteAccessVisible, Case.Client) << Case.Caption;
    EXPECT_EQ(View.ServerDiagnosticsVisible, Case.Client) << Case.Caption;
    EXPECT_EQ(View.ServerOptionsVisible, Case.Server) << Case.Caption;
    EXPECT_EQ(View.ItemMapVisible, Case.Server) << Case.Caption;
  }
}

// Both addresses are passed in every mode and the mode picks one: 17 for a client, 247 for a
// server, neither for a monitor. The pending count has three wordings, for 0, for 1 and for more.
TEST(WindowTexts, StatusPanels) {
  EXPECT_EQ(ConnectionStatusText(true, "/dev/ttyUSB0"), "Modbus connection: Opened [/dev/ttyUSB0]");
  EXPECT_EQ(ConnectionStatusText(false, "/dev/ttyUSB0"), "Modbus connection: Closed");
  EXPECT_EQ(AddressStatusText(TConnectionMode::cmClient, 17, 5), "Remote server address: 17");
  EXPECT_EQ(AddressStatusText(TConnectionMode::cmServer, 17, 247), "Local server address: 247");
  EXPECT_EQ(AddressStatusText(TConnectionMode::cmMonitor, 17, 5), "Monitoring serial network...");
  EXPECT_EQ(PendingTransactionsText(0), "Transaction queue is empty.");
  EXPECT_EQ(PendingTransactionsText(1), "There is 1 pending transaction.");
  EXPECT_EQ(PendingTransactionsText(2), "There are 2 pending transactions.");
  EXPECT_EQ(PendingTransactionsText(1000), "There are 1000 pending transactions.");
}

TEST(WindowTexts, WelcomeTextFollowsTheFileSwitch) {
  const auto Off = WelcomeLines(false);
  ASSERT_EQ(Off.size(), 16u);
  EXPECT_EQ(Off[1], "*** Transactions are now being logged to screen only.");
  EXPECT_EQ(WelcomeLines(true)[1], "*** Transactions are now being logged to both screen and file.");
  EXPECT_EQ(Off[4], "*** Running on Vantrel version 2.42 (December 27, 2013)");
  EXPECT_EQ(Off[14], "*** [8] Click OK to close the dialog window and apply the changes.");
  for (const std::size_t Empty : {0u, 2u, 5u, 15u}) {
    EXPECT_EQ(Off[Empty], "") << Empty;
  }
  EXPECT_EQ(AboutVersionLine(), "Vantrel 2.42 (December 27, 2013)");
  EXPECT_EQ(OpeningLine("COM1"), "Opening Modbus connection on COM1...");
  // The constant carries its own line end, so the inserted reason lands before the \r\n.
  EXPECT_EQ(FormatText(FailedToOpenConnection, "Could not open serial port"),
            "Failed to open Modbus connection. Could not open serial port\r\n");
  // A message that itself holds "%s" is not expanded again.
  EXPECT_EQ(FormatText(NotAValidServerAddress, "%s"), "'%s' is not a valid server address.");
}

TEST(LogLineFormat, StampIsLocalTimeWithMillisecondsAndEmptyTextStaysEmpty) {
  // Null when TZ is not set. The value is copied into Previous at once, because the setenv below
  // may invalidate the pointer; Saved itself is later tested only for null.
  const char* Saved = std::getenv("TZ");
  const std::string Previous = Saved ? Saved : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ, so that local time equals the UTC times built below.
  tzset();
  using namespace std::chrono;
  // 2026-12-15 07:05:09.042 UTC, and one millisecond before midnight.
  const auto When = sys_days{year{2026} / 12 / 15} + hours{7} + minutes{5} + seconds{9} + milliseconds{42};
  // The 42 milliseconds are padded to three digits, giving .042.
  EXPECT_EQ(FormatLogLine("hello", When), "[07:05:09.042] hello");
  // Midnight less one millisecond falls back into the previous day, so every field is at its
  // highest value.
  EXPECT_EQ(FormatLogLine("x", sys_days{year{2026} / 12 / 16} - milliseconds{1}), "[23:59:59.999] x");
  EXPECT_EQ(FormatLogLine("", When), "");
  EXPECT_EQ(FormatLogLine("a\r\n", When), "[07:05:09.042] a\r\n");
  // An unset variable must be unset again, since an empty TZ is not the same as none. The checks
  // above are EXPECTs, so a failed one still gets here.
  if (Saved) {
    setenv("TZ", Previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Each byte becomes two upper-case digits and a space, the last one included, hence the trailing
// blanks in the expected texts.
TEST(FrameText, HexBytesAndFrameLines) {
  EXPECT_EQ(BytesToHex(Bytes{1, 3, 255}), "01 03 FF ");
  EXPECT_EQ(BytesToHex(Bytes{}), "<empty>");
  EXPECT_EQ(FrameLine(true, Bytes{0x0a, 0xbc}), "TX: 0A BC ");
  EXPECT_EQ(FrameLine(false, Bytes{}), "RX: <empty>");
  // The parentheses matter: Bytes(10, 0xAB) is ten equal bytes, while braces would make a list of
  // two. Dropping the first 4 characters removes "RX: ".
  const std::string Ten = FrameLine(false, Bytes(10, 0xAB));
  EXPECT_EQ(Ten.substr(4), "AB AB AB AB AB AB AB AB AB AB ");
}

// Walks all 256 byte values, so a code that gains a name by accident fails as surely as one that
// loses its name.
TEST(FrameText, CommandNamesCoverEveryCode) {
  const std::pair<int, const char*> Named[] = {{1, "Read Coils"},
                                               {2, "Read Discrete Inputs"},
                                               {3, "Read Holding Registers"},
                                               {4, "Read Input Registers"},
                                               {5, "Write Single Coil"},
                                               {6, "Write Single Register"},
                                               {7, "Read Exception Status"},
                                               {8, "Diagnostics"},
                                               {15, "Write Multiple Coils"},
                                               {16, "Write Multiple Registers"},
                                               {17, "Report Server ID"},
                                               {20, "Read File Record"},
                                               {21, "Write File Record"},
                                               {22, "Mask Write Register"},
                                               {23, "Read Write Multiple Registers"}};
  // Counts table entries that met a code in the loop. The final 15 shows that no entry was left
  // uncompared.
  int NamedCount = 0;
  for (int Code = 0; Code <= 255; ++Code) {
    std::string Expected = "Uknown command";
    for (const auto& [NamedCode, Name] : Named) {
      if (NamedCode == Code) {
        Expected = Name;
        ++NamedCount;
      }
    }
    EXPECT_EQ(CommandName(static_cast<std::uint8_t>(Code)), Expected) << Code;
  }
  EXPECT_EQ(NamedCount, 15);
}

// A block is five lines, the last one empty. The code is shown in two hex digits: 23 becomes $17.
// Code 131 is $83, which is 3 with the high bit set; the bit is not stripped, so the name is the
// fallback and not "Read Holding Registers".
TEST(FrameText, InspectionBlocks) {
  struct TCase {
    std::uint8_t Address, Code;
    Bytes Data;
    std::vector<std::string> Lines;
  };
  const TCase Cases[] = {
      {7,
       7,
       {},
       {"Inspecting captured frame:", "Server address = 7", "Command code = $07 (Read Exception Status)",
        "Command data = <empty>", ""}},
      {1,
       131,
       {2},
       {"Inspecting captured frame:", "Server address = 1", "Command code = $83 (Uknown command)", "Command data = 02 ",
        ""}},
      {247,
       9,
       {0, 1},
       {"Inspecting captured frame:", "Server address = 247", "Command code = $09 (Uknown command)",
        "Command data = 00 01 ", ""}},
      {0,
       23,
       {0xAB},
       {"Inspecting captured frame:", "Server address = 0", "Command code = $17 (Read Write Multiple Registers)",
        "Command data = AB ", ""}},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(InspectionLines(Case.Address, Case.Code, Case.Data), Case.Lines);
  }
}

}  // namespace
