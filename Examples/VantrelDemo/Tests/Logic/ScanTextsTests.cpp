// The scan window's texts and the one-click address: what each outcome reads as, the progress
// line, and a found address made the client's (status bar and settings file).
#include <gtest/gtest.h>

#include "DemoFixture.h"
#include "Logic/ScanTexts.h"

namespace {

using namespace VantrelDemo;
using Vantrel::TScanEnd;
using Vantrel::TServerReply;

TEST(ScanTexts, OutcomesAndProgress) {
  struct TCase {
    Vantrel::TScanResult Result;
    const char* Text;
  };
  const TCase Cases[] = {
      {{17, TServerReply::srNormalReply, 0}, "17: Normal reply"},
      {{18, TServerReply::srExceptionReply, 2}, "18: Exception 2 (Illegal data address)"},
      {{19, TServerReply::srNone, 0}, "19: No reply"},
      {{20, TServerReply::srInvalidFrame, 0}, "20: Corrupted reply"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ScanResultText(Case.Result), Case.Text);
  EXPECT_EQ(ScanProgressText(5, 247, 0, true, TScanEnd::Completed), "Tried 5 of 247 addresses, 0 servers found...");
  EXPECT_EQ(ScanProgressText(6, 6, 1, false, TScanEnd::Completed), "Tried 6 of 6 addresses, 1 server found.");
  EXPECT_EQ(ScanProgressText(2, 6, 2, false, TScanEnd::Cancelled),
            "Tried 2 of 6 addresses, 2 servers found; cancelled.");
  EXPECT_EQ(ScanProgressText(2, 6, 0, false, TScanEnd::LineClosed),
            "Tried 2 of 6 addresses, 0 servers found; the connection closed.");
  // The list's reads and which of them take a start and a count.
  EXPECT_EQ(ScanCommand(0), Vantrel::cmdReadHoldingRegisters);
  EXPECT_EQ(ScanCommand(5), Vantrel::cmdReportServerID);
  EXPECT_TRUE(ScanCommandTakesRange(3));
  EXPECT_FALSE(ScanCommandTakesRange(4));
}

TEST(ScanTexts, AFoundAddressBecomesTheClientsAndIsSaved) {
  DemoTest::TTempFolder Folder;
  DemoTest::TRecordingView View;
  TVantrelDemoMain Main{View, DemoTest::FilesIn(Folder)};
  Main.UseServerAddressCommand(17);
  EXPECT_EQ(Main.ModbusClient1.ServerAddress(), 17);
  EXPECT_EQ(View.Panels[1], "Remote server address: 17");
  EXPECT_NE(DemoTest::ReadFile(Main.GetSettingsFileName()).find("[ModbusClient1]\nServerAddress=17\n"),
            std::string::npos);
}

}  // namespace
