// The client pages inside the main window: the real pages in their tabs, the write lists filled at
// start-up, and a command sent from the window's page to a server on the far side of a null-modem,
// logged through the window's log with time stamps.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <memory>

#include "ModbusServer.h"
#include "Tests/Logic/DemoFixture.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/DiscreteAccessPage.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/RegisterAccessPage.h"
#include "Widgets/ServerDiagnosticsPage.h"
#include "Widgets/VantrelDemoMainForm.h"
#include "support/ItemMap.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace VantrelDemo;
using DemoTest::TTempFolder;
using DemoTest::WriteFile;

class MainFormClientPages : public ::testing::Test {
 protected:
  MainFormClientPages() {
    Dialogs::Hooks().ErrorBox = [this](QWidget*, const QString& Message) { Errors.push_back(Message.toStdString()); };
    Dialogs::InstallErrorReport();
    ConnectMainThreadQueue();
    WriteFile(Folder.Path() + "Introduction.rtf", R"({\rtf1 Welcome})");
  }
  ~MainFormClientPages() override {
    Form.reset();
    if (FarConn.Active()) FarConn.Close();
    DisconnectMainThreadQueue();
    Vantrel::SetExceptionReportHandler({});
    Dialogs::RestoreDefaultHooks();
  }

  void Start(const std::string& Port) {
    WriteFile(Folder.Path() + "VantrelDemo.dat", "[ModbusConnection1]\nPort=" + Port + "\nConnectionMode=0\n");
    Form = std::make_unique<TVantrelDemoMainForm>(TDemoFiles{Folder.Path(), Folder.Path()});
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }

  // The pane's lines as shown, time stamps included.
  std::vector<std::string> PaneLines() const {
    Form->LogMemo()->Flush();
    std::vector<std::string> Lines;
    for (const QString& Line : Form->LogMemo()->toPlainText().split(QChar('\n'))) Lines.push_back(Line.toStdString());
    return Lines;
  }
  bool PaneHas(const std::string& Unstamped) const {
    const auto Lines = PaneLines();
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& L) {
      return L.size() == Unstamped.size() + 15 && L.compare(15, std::string::npos, Unstamped) == 0;
    });
  }
  template <class T>
  T* Find(const char* Name) const {
    return Form->findChild<T*>(QString::fromLatin1(Name));
  }

  TTempFolder Folder;
  std::vector<std::string> Errors;
  VantrelTest::TItemMap Map;
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection FarConn;
  Vantrel::TModbusServer Server;
  std::unique_ptr<TVantrelDemoMainForm> Form;
};

TEST_F(MainFormClientPages, TheTabsHoldTheRealPagesWithTheirWriteListsFilled) {
  Start("/nonexistent/ttyPages");
  QTabWidget* Pages = Form->PageControl1();
  const std::pair<QWidget*, QWidget*> Hosted[] = {
      {Form->DiscreteAccessPage(), Form->DiscreteAccessTabSheet()},
      {Form->RegisterAccessPage(), Form->RegisterAccessTabSheet()},
      {Form->ServerDiagnosticsPage(), Form->ServerDiagnosticsTabSheet()},
  };
  for (const auto& [Host, Page] : Hosted) {
    ASSERT_NE(Page, nullptr);
    EXPECT_EQ(Page->parentWidget(), Host);
    const int Index = Pages->indexOf(Host);
    EXPECT_TRUE(Pages->isTabVisible(Index)) << Page->windowTitle().toStdString();
    EXPECT_EQ(Pages->tabText(Index), Page->windowTitle());
  }
  // Start-up rebuilt both write lists from the fields' first texts, and the pages show them.
  TClientCommands& Commands = Form->ClientCommands();
  EXPECT_GT(Commands.CoilList().RowCount(), 0);
  EXPECT_GT(Commands.RegisterList().RowCount(), 0);
  EXPECT_EQ(Form->DiscreteAccessTabSheet()->DiscreteListView()->topLevelItemCount(), Commands.CoilList().RowCount());
  EXPECT_EQ(Find<QTreeWidget>("RegisterListView")->topLevelItemCount(), Commands.RegisterList().RowCount());
  EXPECT_EQ(Pages->currentWidget(), Form->IntroductionPage());
}

TEST_F(MainFormClientPages, AReadFromTheRegisterPageIsLoggedThroughTheWindow) {
  Map.Serve(Server);
  for (std::size_t A = 0; A < Map.Holding.size(); ++A) Map.Holding[A] = static_cast<Vantrel::Word>(A * 111);
  Start(Line.NearPath());
  ASSERT_TRUE(Form->ModbusConnection1().Active()) << (Errors.empty() ? "" : Errors[0]);
  Server.SetAddress(Form->ModbusClient1().ServerAddress());
  FarConn.SetPort(Line.FarPath());
  FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
  Server.SetConnection(&FarConn);
  FarConn.Open();
  Form->PageControl1()->setCurrentWidget(Form->RegisterAccessPage());

  // A field error goes to the central error report and nothing is sent.
  Find<QLineEdit>("ReadRegCountEdit")->setText(QStringLiteral("ten"));
  auto* Read = Find<QPushButton>("ReadHoldingRegistersButton");
  Read->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.empty(); }, 2000));
  for (const std::string& L : PaneLines()) EXPECT_EQ(L.find("INIT: "), std::string::npos) << L;

  Find<QLineEdit>("ReadStartRegEdit")->setText(QStringLiteral("10"));
  Find<QLineEdit>("ReadRegCountEdit")->setText(QStringLiteral("10"));
  // The far server's loop purges its port as it starts: read again until it answers.
  bool Answered = false;
  for (int Attempt = 0; Attempt < 5 && !Answered; ++Attempt) {
    Read->click();
    Answered = QTest::qWaitFor([&] { return PaneHas("Value of holding register 19 is 2109"); }, 3000);
  }
  ASSERT_TRUE(Answered);
  ASSERT_TRUE(QTest::qWaitFor([&] { return PaneLines().back().empty(); }, 3000));

  // The last INIT and its DONE carry the same ID and a time stamp; the block ends in an empty line.
  const auto Lines = PaneLines();
  // "[hh:nn:ss.zzz] " + Text + "[ID: n]": the ID, or "" for any other line.
  auto IdAfter = [](const std::string& L, const std::string& Text) -> std::string {
    if (!DemoTest::StampAt(L, 0) || L.compare(15, Text.size(), Text) != 0) return "";
    const std::string Id = L.substr(15 + Text.size());
    return Id.rfind("[ID: ", 0) == 0 && Id.size() > 6 && Id.back() == ']' ? Id : "";
  };
  std::string InitId, DoneId;
  for (const std::string& L : Lines) {
    if (const std::string Id = IdAfter(L, "INIT: Read Holding Registers (code $03) "); !Id.empty()) InitId = Id;
    if (const std::string Id = IdAfter(L, "DONE: Read Holding Registers (code $03) "); !Id.empty()) DoneId = Id;
  }
  std::string Shown;
  for (const std::string& L : Lines) Shown += L + '\n';
  EXPECT_FALSE(InitId.empty()) << Shown;
  EXPECT_EQ(DoneId, InitId);
  EXPECT_TRUE(PaneHas("10 holding registers were processed."));
  EXPECT_EQ(Errors.size(), 1u) << "only the field error";

  Form->close();
  EXPECT_FALSE(Form->ModbusConnection1().Active());
}

}  // namespace
