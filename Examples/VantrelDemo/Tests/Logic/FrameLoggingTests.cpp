// Frame lines and captured-frame inspection, on a virtual null-modem with the far side scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DemoFixture.h"
#include "Logic/FrameText.h"
#include "support/Pump.h"
#include "support/ReportCatcher.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace Vantrel;
using namespace VantrelDemo;
using namespace std::chrono_literals;
using DemoTest::TRecordingView;
using DemoTest::TTempFolder;
using Lines = std::vector<std::string>;
using Bytes = std::vector<Byte>;

// Runs the whole demo against a scripted far end. Start() writes the settings, constructs the main
// object and clears the start-up lines, so a test counts its log lines from zero; WaitForLines()
// then pumps until the expected number is there.
class FrameLogging : public ::testing::Test {
 protected:
  // Starts the demo as the user would: from its settings file, on the near side of the line.
  void Start(TConnectionMode Mode, TTransmissionMode Transmission, const std::string& More = "") {
    // The settings must be on disk before Construct() opens the connection from them. More is
    // placed inside the connection's section, so each of its lines has to end with a line feed.
    // Address=17 is the 0x11 that the server test sends to.
    DemoTest::WriteFile(Main.GetSettingsFileName(),
                        "[ModbusConnection1]\n" + More + "Port=" + Modem.NearPath() +
                            "\nConnectionMode=" + std::to_string(SettingOrdinal(Mode)) + "\nTransmissionMode=" +
                            std::to_string(SettingOrdinal(Transmission)) + "\n[ModbusServer1]\nAddress=17\n");
    DemoTest::WriteFile(Folder / "Introduction.rtf", "{\\rtf1 x}");
    Main.Construct();
    ASSERT_TRUE(Main.ModbusConnection1.Active()) << (View.Lines.empty() ? "" : View.Lines.back());
    // A client speaks first, so its tests need no probing; in the other modes the far side sends
    // first and could be too early.
    if (Mode != TConnectionMode::cmClient) {
      WaitUntilListening(Transmission);
    }
    View.Lines.clear();
  }
  // Bytes that arrive before the worker's first purge are dropped: probe until a frame shows.
  void WaitUntilListening(TTransmissionMode Transmission) {
    // Address 5 is not the server's 17, so a server has no reason to answer the probe.
    const Bytes Probe = VantrelTest::LineForm(Transmission, VantrelTest::WithErrorCheck(Transmission, {0x05, 0x07}));
    // At most 25 probes with up to 200 ms of waiting after each, so the loop gives up after about
    // 5 s.
    for (int Attempt = 0; Attempt < 25 && View.Lines.empty(); ++Attempt) {
      Modem.FarWrite(Probe);
      VantrelTest::PumpUntil([&] { return !View.Lines.empty(); }, 200ms);
    }
    ASSERT_FALSE(View.Lines.empty()) << "the line never came up";
    // Lets the remaining lines of the probe arrive before Start() clears the view; a monitor logs
    // six for a valid frame. The read after it discards whatever reached the far side, so that it
    // isn't taken for a test's reply.
    VantrelTest::PumpFor(100ms);
    (void)Modem.FarRead(50ms);
  }
  // The log lines after start-up, once Count of them have arrived.
  Lines WaitForLines(std::size_t Count) {
    // EXPECT rather than ASSERT: after a timeout the lines that did arrive are still returned, and
    // the caller's comparison shows what is missing. Surplus lines are returned too and fail that
    // comparison.
    EXPECT_TRUE(VantrelTest::PumpUntil([&] { return View.Lines.size() >= Count; }, 5s))
        << View.Lines.size() << " lines";
    return View.Untimed();
  }

  TVirtualNullModem Modem;
  TTempFolder Folder;
  VantrelTest::TReportCatcher Reports;
  TRecordingView View;
  // Declared last so that it is destroyed first, while the line, the folder and the view it works
  // with still exist.
  TVantrelDemoMain Main{View, DemoTest::FilesIn(Folder)};
};

// A frame with a good check sum gives six lines: the RX line, four of inspection and an empty one.
// One with a bad check sum gives the RX line alone, so the four frames make 6 + 1 + 6 + 6 = 19.
TEST_F(FrameLogging, MonitorModeShowsEveryFrameAndInspectsTheValidOnes) {
  Start(TConnectionMode::cmMonitor, TTransmissionMode::tmRTU);
  const Bytes Query = VantrelTest::WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  Bytes BadCrc = Query;
  // Turns the last CRC byte from 0A into 0B; the rest of the frame stays valid.
  BadCrc.back() ^= 0x01;
  // An exception reply carries the command code with its high bit set, 03 + 80 = 83. The inspector
  // looks the code up as it stands, finds no name for it and shows the exception code 02 as data.
  const Bytes Exception = VantrelTest::WithCrc({0x11, 0x83, 0x02});
  // Address 247 and a command without data, which must be shown as <empty> and not as a blank.
  const Bytes ExceptionStatus = VantrelTest::WithCrc({0xF7, 0x07});
  // One at a time, so that the silence between them ends each frame; and a while after each,
  // since the monitor purges the line once it has handed a frame over.
  std::size_t Expected = 0;
  for (const auto& [Frame, LineCount] : {std::pair{Query, 6u}, {BadCrc, 1u}, {Exception, 6u}, {ExceptionStatus, 6u}}) {
    Modem.FarWrite(Frame);
    Expected += LineCount;
    WaitForLines(Expected);
    VantrelTest::PumpFor(150ms);
  }
  EXPECT_EQ(WaitForLines(Expected), (Lines{
                                        "RX: 01 03 00 00 00 01 84 0A ",
                                        "Inspecting captured frame:",
                                        "Server address = 1",
                                        "Command code = $03 (Read Holding Registers)",
                                        "Command data = 00 00 00 01 ",
                                        "",
                                        "RX: 01 03 00 00 00 01 84 0B ",
                                        "RX: " + BytesToHex(Exception),
                                        "Inspecting captured frame:",
                                        "Server address = 17",
                                        "Command code = $83 (Uknown command)",
                                        "Command data = 02 ",
                                        "",
                                        "RX: " + BytesToHex(ExceptionStatus),
                                        "Inspecting captured frame:",
                                        "Server address = 247",
                                        "Command code = $07 (Read Exception Status)",
                                        "Command data = <empty>",
                                        "",
                                    }));
  // Gives a stray line time to arrive; without the wait the count would be compared too early to
  // notice one.
  VantrelTest::PumpFor(100ms);
  EXPECT_EQ(View.Lines.size(), Expected) << "nothing else is logged";
  EXPECT_TRUE(Modem.FarRead(50ms).empty()) << "a monitor sends nothing";
  EXPECT_TRUE(Reports.Messages().empty());
}

TEST_F(FrameLogging, MonitorModeInAsciiShowsTheCharacterCodes) {
  Start(TConnectionMode::cmMonitor, TTransmissionMode::tmASCII);
  // The bytes 11 03 00 00 00 02 add up to 16 hex, and the LRC is its two's complement, EA. The RX
  // line shows all 17 characters as sent, from the colon to CR LF, while the inspection shows the
  // decoded bytes without the LRC.
  const std::string Frame = ":110300000002EA\r\n";
  Modem.FarWrite(Bytes(Frame.begin(), Frame.end()));
  EXPECT_EQ(WaitForLines(6), (Lines{
                                 "RX: 3A 31 31 30 33 30 30 30 30 30 30 30 32 45 41 0D 0A ",
                                 "Inspecting captured frame:",
                                 "Server address = 17",
                                 "Command code = $03 (Read Holding Registers)",
                                 "Command data = 00 00 00 02 ",
                                 "",
                             }));
  EXPECT_TRUE(Reports.Messages().empty());
}

TEST_F(FrameLogging, ClientModeLogsTheQuerySentAndTheReplyReceived) {
  Start(TConnectionMode::cmClient, TTransmissionMode::tmRTU);
  const Bytes Reply = VantrelTest::WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
  // Set before the query goes out, so that the reply is ready when it arrives. The lambda holds
  // its own copy of the bytes.
  Modem.SetResponder([Reply](const TVirtualNullModem::TBytes&) { return Reply; });
  Main.ModbusClient1.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(WaitForLines(2), (Lines{"TX: 01 03 00 00 00 01 84 0A ", "RX: " + BytesToHex(Reply)}));
}

TEST_F(FrameLogging, ServerModeLogsTheQueryReceivedAndTheReplySent) {
  Start(TConnectionMode::cmServer, TTransmissionMode::tmRTU);
  // No item map yet: the server refuses the command with exception 1.
  Modem.FarWrite(VantrelTest::WithCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
  // Address 17, command 03 with the high bit set, and exception code 1.
  const Bytes Refusal = VantrelTest::WithCrc({0x11, 0x83, 0x01});
  EXPECT_EQ(WaitForLines(2), (Lines{"RX: " + BytesToHex(VantrelTest::WithCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01})),
                                    "TX: " + BytesToHex(Refusal)}));
  // The log alone would not prove that the reply was sent; this reads it from the far end of the
  // line.
  EXPECT_EQ(Modem.FarReadFrame(2s), Refusal);
}

TEST_F(FrameLogging, ClosingTheWindowLogsNothingAndClosesTheLine) {
  Start(TConnectionMode::cmMonitor, TTransmissionMode::tmRTU);
  // Taken before the shutdown, to be compared with the file afterwards.
  const std::string Settings = DemoTest::ReadFile(Main.GetSettingsFileName());
  Main.Shutdown();
  EXPECT_EQ(DemoTest::ReadFile(Main.GetSettingsFileName()), Settings) << "settings are not saved at exit";
  EXPECT_FALSE(Main.ModbusConnection1.Active());
  EXPECT_TRUE(View.Lines.empty());
  // A frame after the close reaches nobody.
  Modem.FarWrite(VantrelTest::WithCrc({0x01, 0x07}));
  VantrelTest::PumpFor(100ms);
  EXPECT_TRUE(View.Lines.empty());
  EXPECT_FALSE(std::filesystem::exists(Folder / "TransactionLog.txt"));
}

TEST_F(FrameLogging, ClosingTheWindowDuringALongReceiveIsBounded) {
  // With a receive timeout of 20000 ms and no responder set, the client is left waiting for a
  // reply.
  Start(TConnectionMode::cmClient, TTransmissionMode::tmRTU, "ReceiveTimeout=20000\n");
  Main.ModbusClient1.ReadHoldingRegisters(0, 1);
  ASSERT_EQ(WaitForLines(1).front().substr(0, 4), "TX: ");
  // Shutdown() has to meet a receive in progress, so the test first makes sure that the query has
  // left the near side.
  ASSERT_FALSE(Modem.FarRead(2s).empty()) << "the query is on the line; no reply comes";
  const auto Before = std::chrono::steady_clock::now();
  Main.Shutdown();
  // Well below the 20 s the receive could take.
  EXPECT_LT(std::chrono::steady_clock::now() - Before, 10s);
  EXPECT_FALSE(Main.ModbusConnection1.Active());
  EXPECT_EQ(View.Lines.size(), 1u) << "closing logs nothing";
}

// An explicit Close() logs two lines, where Shutdown() in the tests above logs none. The CR LF is
// part of the second line's text.
TEST_F(FrameLogging, CloseFromTheMenuLogsBothCloseLines) {
  Start(TConnectionMode::cmClient, TTransmissionMode::tmRTU);
  Main.ModbusConnection1.Close();
  EXPECT_EQ(View.Untimed(), (Lines{"Closing Modbus connection...", "Modbus Connection has been closed.\r\n"}));
}

}  // namespace
