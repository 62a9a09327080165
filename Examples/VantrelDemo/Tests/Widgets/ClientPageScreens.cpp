// Pictures of the client pages beside a log pane: "Register Access" after reading ten holding
// registers from the library's server across a virtual null-modem, "Discrete Access" with
// marked coils before a write, and a command button's tooltip. PNGs go to
// $VANTREL_SCREENSHOT_DIR, else the test program's folder; client-pages-screenshots.sh runs
// this under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Logic/ClientCommands.h"
#include "Logic/ReplyLog.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "Tests/Widgets/ScreenshotPath.h"
#include "Widgets/DiscreteAccessPage.h"
#include "Widgets/RegisterAccessPage.h"
#include "support/ItemMap.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

using namespace VantrelDemo;
using namespace std::chrono_literals;
using DemoTest::ScreenshotPath;
using VantrelTest::PumpUntil;

namespace {

// A page beside a stand-in for the main window's log pane, at the window's initial size.
class TPageWindow : public QWidget {
 public:
  explicit TPageWindow(QWidget* Page) {
    auto* Layout = new QHBoxLayout(this);
    // The window's page control is 393 pixels wide; a wider font may ask for more.
    Page->setMinimumWidth(393);
    Layout->addWidget(Page);
    Log = new QPlainTextEdit(this);
    Log->setReadOnly(true);
    Log->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont Font(QStringLiteral("Lucida Console"), 8);
    Font.setStyleHint(QFont::TypeWriter);
    Font.setFixedPitch(true);
    Log->setFont(Font);
    Layout->addWidget(Log, 1);
    resize(842, 574);
  }
  void Append(const std::string& Line) { Log->appendPlainText(QString::fromStdString(Line)); }
  QPlainTextEdit* Log;
};

class ClientPageScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    Map.Serve(Server);
    for (std::size_t A = 0; A < Map.Holding.size(); ++A) Map.Holding[A] = static_cast<Vantrel::Word>(A * 111);
    FarConn.SetPort(Line.FarPath());
    FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    Server.SetConnection(&FarConn);
    FarConn.Open();
    Conn.SetPort(Line.NearPath());
    Conn.SetReceiveTimeout(1000);
    Client.SetConnection(&Conn);
    Replies.Attach(Client);
    Conn.Open();
  }

  void TearDown() override {
    Conn.Close();
    FarConn.Close();
    TReplyLog::Detach(Client);
  }

  void LogLine(const std::string& Text) {
    Logged.push_back(Text);
    if (Window) Window->Append(Text);
  }

  std::vector<std::string> Logged, Errors;
  VantrelTest::TItemMap Map;
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection FarConn;
  Vantrel::TModbusServer Server;
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusClient Client;
  TPageWindow* Window = nullptr;
  TReplyLog Replies{[this](const std::string& T) { LogLine(T); }};
  TClientCommands Commands{Client, Conn, [this](const std::string& T) { LogLine(T); },
                           [this](const std::string& M) { Errors.push_back(M); }};
};

}  // namespace

TEST_F(ClientPageScreens, RegisterAccessAfterReadingTenHoldingRegisters) {
  TPageWindow Shown(new TRegisterAccessPage(Commands));
  Window = &Shown;
  Shown.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Shown));
  Shown.findChild<QLineEdit*>(QStringLiteral("ReadStartRegEdit"))->setText(QStringLiteral("10"));
  Shown.findChild<QLineEdit*>(QStringLiteral("ReadRegCountEdit"))->setText(QStringLiteral("10"));
  auto* Read = Shown.findChild<QPushButton*>(QStringLiteral("ReadHoldingRegistersButton"));
  // The far server's loop purges its port as it starts: read again until it answers.
  bool Answered = false;
  for (int Attempt = 0; Attempt < 5 && !Answered; ++Attempt) {
    Read->click();
    Answered = PumpUntil(
        [&] { return std::find(Logged.begin(), Logged.end(), "Value of holding register 19 is 2109") != Logged.end(); },
        3s);
  }
  ASSERT_TRUE(Answered);
  ASSERT_TRUE(PumpUntil([&] { return Logged.back().empty(); }, 3s));
  EXPECT_EQ(std::count(Logged.begin(), Logged.end(), "10 holding registers were processed."), 1);
  Window = nullptr;
  QTest::qWait(50);
  EXPECT_TRUE(Shown.grab().save(ScreenshotPath("register-access-page.png")));
}

TEST_F(ClientPageScreens, DiscreteAccessWithMarkedCoilsAndAButtonsTooltip) {
  auto* Page = new TDiscreteAccessPage(Commands);
  TPageWindow Shown(Page);
  Shown.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Shown));
  auto* Count = Shown.findChild<QLineEdit*>(QStringLiteral("WriteBitCountEdit"));
  Shown.findChild<QLineEdit*>(QStringLiteral("WriteStartBitEdit"))->setText(QStringLiteral("16"));
  Count->setText(QStringLiteral("8"));
  // No window manager under Xvfb activates the window, so no focus leaves a field: rebuild as
  // the window's start-up does.
  ASSERT_TRUE(Commands.UpdateCoilList());
  QTreeWidget* Coils = Page->DiscreteListView();
  ASSERT_EQ(Coils->topLevelItemCount(), 8);
  for (int Row : {0, 2, 3, 7}) Coils->topLevelItem(Row)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(Commands.CoilList().Values(), (Vantrel::TBitValues{true, false, true, true, false, false, false, true}));
  EXPECT_FALSE(Page->WriteSingleCoilButton()->isEnabled());
  QTest::qWait(50);
  EXPECT_TRUE(Shown.grab().save(ScreenshotPath("discrete-access-page.png")));

  // The tooltip as Qt shows it, drawn over the page under its button.
  auto* Button = Shown.findChild<QPushButton*>(QStringLiteral("WriteMultipleCoilsButton"));
  QToolTip::showText(Button->mapToGlobal(QPoint(10, Button->height())), Button->toolTip(), Button);
  QWidget* Tip = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* Top : QApplication::topLevelWidgets())
          if (Top->inherits("QTipLabel") && Top->isVisible()) Tip = Top;
        return Tip != nullptr;
      },
      3000));
  QPixmap Picture = Shown.grab();
  QPainter Painter(&Picture);
  // Above the button, so that the whole tip stays inside the picture.
  Painter.drawPixmap(Button->mapTo(&Shown, QPoint(10, -Tip->height() - 4)), Tip->grab());
  Painter.end();
  EXPECT_TRUE(Picture.save(ScreenshotPath("command-tooltip.png")));
  QToolTip::hideText();
}
