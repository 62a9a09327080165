// Pictures of the item map page after mbpoll wrote a register across a virtual null-modem, and
// of the item editor for a holding register. PNGs go to $VANTREL_SCREENSHOT_DIR, else the
// test program's folder; item-map-screenshots.sh runs this under Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLayout>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Logic/ServerItemHandlers.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "Tests/Logic/ItemMapTestFolder.h"
#include "Tests/Widgets/ScreenshotPath.h"
#include "Widgets/ItemMapPage.h"
#include "Widgets/ServerItemEditor.h"
#include "support/PeerRun.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

extern char** environ;

using namespace VantrelDemo;
using namespace std::chrono_literals;
using DemoTest::ScreenshotPath;
using VantrelTest::PumpUntil;

namespace {

// Runs mbpoll to its end while the server answers; killed by its id after Timeout.
int RunMbpoll(const std::vector<std::string>& Args, std::chrono::milliseconds Timeout) {
  const VantrelTest::TPeerRun Run = VantrelTest::RunPeer(Args, Timeout);
  return Run.Exited ? Run.ExitCode : -1;
}

TEST(ItemMapScreens, PageAfterAFarSideWriteAndTheHoldingRegisterEditor) {
  ItemMapTest::TTempFolder Folder;
  TItemMap Map;
  Map.Add(NewServerItem(0, TItemKind::ikCoil, 1, 0, 65535, true));
  Map.Add(NewServerItem(1, TItemKind::ikCoil, 0, 0, 65535, false));
  Map.Add(NewServerItem(2, TItemKind::ikDiscreteInput, 1, 0, 65535, true));
  Map.Add(NewServerItem(3, TItemKind::ikHoldingRegister, 100, 0, 5000, true));
  Map.Add(NewServerItem(4, TItemKind::ikHoldingRegister, 7, 5, 10, false));
  Map.Add(NewServerItem(5, TItemKind::ikInputRegister, 43981, 0, 65535, true));
  TItemMapPage Page(Map, Folder.Path(),
                    {[] {}, [](const std::string&) { return false; }, [](const std::string&) {},
                     [](TServerItem&, bool) { return false; }});
  // The page is as wide as its tab (393 pixels) or as its columns need with this font.
  const QTableView* View = Page.ServerItemsListView();
  const QMargins Margins = Page.layout()->contentsMargins();
  Page.resize(
      std::max(393, View->horizontalHeader()->length() + 2 * View->frameWidth() + Margins.left() + Margins.right()),
      330);
  Page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Page));

  std::vector<std::string> Lines;
  TServerItemHandlers Handlers(Map, [&](const std::string& Text) { Lines.push_back(Text); });
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusServer Server;
  Handlers.Attach(Server);
  Conn.SetPort(Line.NearPath());
  Conn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
  Conn.SetParity(Vantrel::TParityScheme::psNone);
  Server.SetConnection(&Conn);
  Conn.Open();
  // A broadcast to a missing register, once logged, shows that the server loop is listening.
  std::vector<Vantrel::Byte> Probe{0x00, 0x06, 0x03, 0xE7, 0x00, 0x01};
  const Vantrel::Word Crc = Vantrel::CRC16(Probe);
  Probe.push_back(static_cast<Vantrel::Byte>(Crc & 0xFF));
  Probe.push_back(static_cast<Vantrel::Byte>(Crc >> 8));
  bool Up = false;
  for (int Attempt = 0; Attempt < 5 && !Up; ++Attempt) {
    Line.FarWrite(Probe);
    Up = PumpUntil([&] { return !Lines.empty(); }, 1s);
  }
  ASSERT_TRUE(Up);

  EXPECT_EQ(RunMbpoll({"mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-0", "-1", "-o", "2", "-t", "4",
                       "-r", "3", Line.FarPath(), "4242"},
                      30s),
            0);
  Conn.Close();
  TServerItemHandlers::Detach(Server);
  const QAbstractItemModel* Model = Page.ServerItemsListView()->model();
  EXPECT_EQ(Model->index(3, 2).data().toString(), "4242");

  Page.ServerItemsListView()->selectRow(3);
  QApplication::processEvents();
  const QPixmap PagePicture = Page.grab();
  EXPECT_TRUE(PagePicture.save(ScreenshotPath("item-map-page.png")));

  TServerItemEditorForm Editor([](const std::string&) {});
  Editor.Prepare(Map.Item(3), false);
  Editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Editor));
  const QPixmap EditorPicture = Editor.grab();
  EXPECT_TRUE(EditorPicture.save(ScreenshotPath("item-editor-holding-register.png")));
  Editor.hide();
  Page.hide();
}

}  // namespace
