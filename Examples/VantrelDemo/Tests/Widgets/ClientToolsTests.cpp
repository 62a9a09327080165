// The "View" menu's windows inside the main window, against the library's server on a virtual
// null-modem: a value format chosen and kept, a poll with its table, trend and CSV export, the
// statistics it leaves, and a scan whose find becomes the client's server address.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <QtCharts/QLineSeries>
#include <algorithm>
#include <memory>

#include "ModbusServer.h"
#include "Tests/Logic/DemoFixture.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/ItemMapPage.h"
#include "Widgets/PollWindow.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/RawRequestWindow.h"
#include "Widgets/RegisterAccessPage.h"
#include "Widgets/ScanWindow.h"
#include "Widgets/StatisticsDialog.h"
#include "Widgets/VantrelDemoMainForm.h"
#include "support/ItemMap.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace VantrelDemo;
using DemoTest::ReadFile;
using DemoTest::TTempFolder;
using DemoTest::WriteFile;

// Runs the demo's main form and a Modbus server in one process, joined by a virtual null-modem:
// the form opens the near end named in its settings file, and Server answers at the far end
// through FarConn. Tests that need replies call Start and then StartFarServer; the others build
// the form on a port that does not exist. A test triggers actions and clicks buttons, waits where
// replies arrive later, and compares widgets, the log and files in Folder. Hooks stand in for the
// message and file boxes, so Errors holds what a user would have been told.
class ClientTools : public ::testing::Test {
 protected:
  ClientTools() {
    Dialogs::Hooks().ErrorBox = [this](QWidget*, const QString& Message) { Errors.push_back(Message.toStdString()); };
    // Whatever is exported lands in this one file, the poll's trend as well as the item map.
    Dialogs::Hooks().SaveFileName = [this](QWidget*, const QString&, const QString&) {
      return QString::fromStdString(Folder / "trend.csv");
    };
    Dialogs::InstallErrorReport();
    ConnectMainThreadQueue();
    WriteFile(Folder.Path() + "Introduction.rtf", R"({\rtf1 Welcome})");
    Map.Serve(Server);
    // All 16 bits set make the formats tell apart: the same register reads 65535 unsigned and -1
    // signed.
    Map.Holding[4] = 0xFFFF;
  }
  ~ClientTools() override {
    // The form goes while the hooks and the main thread queue are still in place. Left to the
    // member's own destruction, it would go after both had been taken away.
    Form.reset();
    if (FarConn.Active()) FarConn.Close();
    DisconnectMainThreadQueue();
    Vantrel::SetExceptionReportHandler({});
    // The hooks hold lambdas that capture this fixture, so they must not outlive it.
    Dialogs::RestoreDefaultHooks();
  }
  // Fresh settings first unless Again (a restart on the file as the last run left it).
  void Start(bool Again = false) {
    if (!Again)
      WriteFile(Folder.Path() + "VantrelDemo.dat",
                "[ModbusConnection1]\nPort=" + Line.NearPath() + "\nConnectionMode=0\nReceiveTimeout=500\n");
    Form = std::make_unique<TVantrelDemoMainForm>(TDemoFiles{Folder.Path(), Folder.Path()});
    Form->show();
    // A failed assertion here leaves Start alone; the calling test runs on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    // The connection can be inactive without an error having been reported, hence the guard before
    // Errors[0].
    ASSERT_TRUE(Form->ModbusConnection1().Active()) << (Errors.empty() ? "" : Errors[0]);
  }
  // Address is the one the server answers to. The port and the mode are set before Open.
  void StartFarServer(int Address) {
    Server.SetAddress(Address);
    FarConn.SetPort(Line.FarPath());
    FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    Server.SetConnection(&FarConn);
    FarConn.Open();
  }

  // Members are destroyed in reverse order, and the order here relies on it: Server goes before
  // the FarConn it uses and the Map it serves, and FarConn before the Line whose far end it
  // opened.
  TTempFolder Folder;
  std::vector<std::string> Errors;
  VantrelTest::TItemMap Map;
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection FarConn;
  Vantrel::TModbusServer Server;
  std::unique_ptr<TVantrelDemoMainForm> Form;
};

TEST_F(ClientTools, AValueFormatIsCheckedSavedInItsOwnSectionAndBackAfterARestart) {
  Start();
  EXPECT_TRUE(Form->ValueFormatAction(TValueFormat::Unsigned)->isChecked());
  EXPECT_TRUE(Form->WordOrderAction(TWordOrder::HighWordFirst)->isChecked());
  Form->ValueFormatAction(TValueFormat::Signed)->trigger();
  Form->WordOrderAction(TWordOrder::LowWordFirst)->trigger();
  EXPECT_TRUE(Form->ValueFormatAction(TValueFormat::Signed)->isChecked());
  EXPECT_FALSE(Form->ValueFormatAction(TValueFormat::Unsigned)->isChecked());
  // The section is in the file as soon as the actions have been triggered; the form need not be
  // closed first.
  EXPECT_NE(ReadFile(Folder / "VantrelDemo.dat").find("[View]\nValueFormat=1\nWordOrder=1\n"), std::string::npos);
  // The register write list shows and takes the format in a third column beside "Value".
  QTreeWidget* Registers = Form->RegisterAccessTabSheet()->RegisterListView();
  EXPECT_FALSE(Registers->isColumnHidden(2));
  EXPECT_EQ(Registers->headerItem()->text(2), "Signed");
  // A negative entry is stored as its 16-bit pattern: -3 becomes 65536 - 3 = 65533 in the "Value"
  // column, while the format's column keeps -3.
  Form->RegisterAccessTabSheet()->FormattedValueEdited(0, QStringLiteral("-3"));
  EXPECT_EQ(Registers->topLevelItem(0)->text(1), "65533");
  EXPECT_EQ(Registers->topLevelItem(0)->text(2), "-3");
  // A read's DONE block shows the signed value after the decimal one.
  StartFarServer(1);
  bool Shown = false;
  // A query sent while the far server is still starting can be lost, so it is repeated up to five
  // times with 1.5 s for each. The log accumulates, so a late answer to an earlier attempt counts
  // too.
  for (int Attempt = 0; Attempt < 5 && !Shown; ++Attempt) {
    Form->ModbusClient1().ReadHoldingRegisters(4, 1);
    Shown = QTest::qWaitFor(
        [&] {
          Form->LogMemo()->Flush();
          return Form->LogMemo()->toPlainText().contains("Value of holding register 4 is 65535 (Signed: -1)");
        },
        1500);
  }
  EXPECT_TRUE(Shown);
  // The first form must be gone before the second opens the same near end and reads the same
  // settings file.
  Form.reset();
  FarConn.Close();
  Start(true);
  EXPECT_TRUE(Form->ValueFormatAction(TValueFormat::Signed)->isChecked());
  EXPECT_TRUE(Form->WordOrderAction(TWordOrder::LowWordFirst)->isChecked());
  // The streamed part is evaluated only when the check fails, that is when Errors has a first
  // element.
  EXPECT_TRUE(Errors.empty()) << Errors[0];
}

TEST_F(ClientTools, APollFillsItsTableAndTrendExportsItAndLeavesStatistics) {
  Start();
  StartFarServer(1);
  Form->PollAction()->trigger();
  TPollWindow* Poll = Form->PollWindow();
  ASSERT_TRUE(Poll->isVisible());
  Poll->findChild<QLineEdit*>(QStringLiteral("PollStartEdit"))->setText(QStringLiteral("4"));
  // The enum's value serves as the index, so the box must list the formats in the order of
  // TValueFormat.
  Poll->findChild<QComboBox*>(QStringLiteral("PollFormatComboBox"))->setCurrentIndex(int(TValueFormat::Signed));
  Poll->findChild<QPushButton*>(QStringLiteral("AddReadButton"))->click();
  Poll->findChild<QSpinBox*>(QStringLiteral("PollIntervalSpinBox"))->setValue(50);
  ASSERT_EQ(Poll->ReadsTable()->rowCount(), 1);
  Poll->StartButton()->click();
  EXPECT_FALSE(Poll->StartButton()->isEnabled());
  // Column 7 holds the read's status. Three points show that the poll repeats, since one reply
  // alone would give "OK".
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Poll->ReadsTable()->item(0, 7)->text() == "OK" && Poll->Series().at(0)->count() >= 3; }, 8000))
      << Poll->ReadsTable()->item(0, 7)->text().toStdString();
  EXPECT_EQ(Poll->ReadsTable()->item(0, 5)->text(), "-1");
  EXPECT_EQ(Poll->Series()[0]->at(0).y(), -1.0);
  // Paused, the trend holds still while the poll goes on.
  Poll->PauseCheckBox()->click();
  // Both counts are taken before the event loop runs again. The poller must then gain at least
  // three samples while the series stays at Held.
  const int Held = Poll->Series()[0]->count();
  const auto Samples = Poll->Poller().State(0).Samples;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Poll->Poller().State(0).Samples > Samples + 2; }, 5000));
  EXPECT_EQ(Poll->Series()[0]->count(), Held);
  Poll->StopButton()->click();
  EXPECT_TRUE(Poll->StartButton()->isEnabled());
  Poll->findChild<QPushButton*>(QStringLiteral("ExportCsvButton"))->click();
  const std::string Csv = ReadFile(Folder / "trend.csv");
  // The search begins at a comma, so the row's first field is left unchecked. The row ends with
  // the value as formatted and as the raw register, -1 and 65535.
  EXPECT_NE(Csv.find(",1,1,Holding Registers,4,1,OK,-1,65535\n"), std::string::npos) << Csv.substr(0, 200);

  Form->StatisticsAction()->trigger();
  TStatisticsDialog* Stats = Form->StatisticsDialog();
  Stats->Refresh();
  ASSERT_GE(Stats->Table()->rowCount(), 1);
  EXPECT_EQ(Stats->Table()->item(0, 0)->text(), "1");
  // The trend had at least three points, so at least three normal replies must have been counted.
  EXPECT_GT(Stats->Table()->item(0, 2)->text().toInt(), 2) << "normal replies";
  EXPECT_NE(Stats->Table()->item(0, 10)->text(), "-") << "a round trip was timed";
  // The numbers line up on the right, the exceptions' total among them; their codes are text.
  for (int Column = 0; Column < Stats->Table()->columnCount(); ++Column) {
    const bool Text = Column == int(TStatistics::ExceptionsByCodeColumn);
    EXPECT_EQ(Stats->Table()->item(0, Column)->textAlignment(),
              int(Qt::AlignVCenter | (Text ? Qt::AlignLeft : Qt::AlignRight)))
        << Stats->Table()->horizontalHeaderItem(Column)->text().toStdString();
  }
  Stats->ResetButton()->click();
  // The table empties on the click itself, without another Refresh.
  EXPECT_EQ(Stats->Table()->rowCount(), 0);
  EXPECT_TRUE(Errors.empty()) << Errors[0];
}

TEST_F(ClientTools, AScanFindsTheServerAndOneClickAddressesIt) {
  Start();
  StartFarServer(17);
  Form->ScanAction()->trigger();
  TScanWindow* Scan = Form->ScanWindow();
  // A timeout well above the server's answer, also on a loaded machine.
  Scan->FirstSpinBox()->setValue(16);
  Scan->LastSpinBox()->setValue(18);
  Scan->TimeoutSpinBox()->setValue(300);
  Scan->StartButton()->click();
  EXPECT_TRUE(Scan->CancelButton()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Scan->Scan().Running(); }, 8000));
  ASSERT_EQ(Scan->ResultList()->count(), 1);
  EXPECT_EQ(Scan->ResultList()->item(0)->text(), "17: Normal reply");
  EXPECT_EQ(Scan->ProgressLabel()->text(), "Tried 3 of 3 addresses, 1 server found.");
  EXPECT_EQ(Scan->Progress()->value(), 3);
  // No row is selected by the test, so the button must work on the find as the scan left it. One
  // click reaches the client, the status bar and the settings file.
  Scan->UseButton()->click();
  EXPECT_EQ(Form->ModbusClient1().ServerAddress(), 17);
  EXPECT_EQ(Form->StatusPanel(1)->text(), "Remote server address: 17");
  EXPECT_NE(ReadFile(Folder / "VantrelDemo.dat").find("ServerAddress=17"), std::string::npos);
  // A second scan cancelled at once says so and keeps what it tried.
  Scan->StartButton()->click();
  // No event loop runs between the two clicks, so Running must be false as soon as the cancel
  // click returns.
  Scan->CancelButton()->click();
  EXPECT_FALSE(Scan->Scan().Running());
  EXPECT_TRUE(Scan->ProgressLabel()->text().endsWith("; cancelled.")) << Scan->ProgressLabel()->text().toStdString();
  EXPECT_TRUE(Errors.empty()) << Errors[0];
}

TEST_F(ClientTools, ARawRequestShowsItsReplyAndIsLoggedAsTheClientPagesLogTheirs) {
  Start();
  StartFarServer(1);
  Form->RawRequestAction()->trigger();
  TRawRequestWindow* Raw = Form->RawRequestWindow();
  ASSERT_TRUE(Raw->isVisible());
  Raw->CodeEdit()->setText(QStringLiteral("03"));
  // Start address 4 and a count of 1, high byte first. The reply is a byte count of 02 and then
  // register 4 as FF FF.
  Raw->DataEdit()->setText(QStringLiteral("00 04 00 01"));
  // The far server's loop purges its port as it starts: send again until it answers.
  bool Answered = false;
  for (int Attempt = 0; Attempt < 5 && !Answered; ++Attempt) {
    Raw->SendButton()->click();
    Answered = QTest::qWaitFor([&] { return Raw->ReplyLabel()->text() == "Normal reply: 02 FF FF "; }, 1500);
  }
  ASSERT_TRUE(Answered) << Raw->ReplyLabel()->text().toStdString();
  Form->LogMemo()->Flush();
  const QString Log = Form->LogMemo()->toPlainText();
  EXPECT_TRUE(Log.contains("INIT: Custom Request (code $03) [ID: "));
  EXPECT_TRUE(Log.contains("DONE: Custom Request (code $03) [ID: "));
  EXPECT_TRUE(Log.contains("Reply data = 02 FF FF "));
  // A text that is no request goes to the error box; nothing is sent.
  Raw->DataEdit()->setText(QStringLiteral("0"));
  Raw->SendButton()->click();
  // The whole list is compared, so this also proves that the valid request before it reported no
  // error.
  EXPECT_EQ(Errors, std::vector<std::string>{"'0' is not bytes in hex (pairs of digits)"});
}

TEST_F(ClientTools, TheViewMenuOffersWhatTheModeCanUse) {
  struct TCase {
    int Mode;
    bool Client, Server;
  };
  // Mode 0 is the client, 1 the server, and 2 gets neither group of actions. Statistics and value
  // formats are offered in each of them.
  for (const TCase Case : {TCase{0, true, false}, TCase{1, false, true}, TCase{2, false, false}}) {
    // The form of the previous case is destroyed before its settings file is replaced.
    Form.reset();
    WriteFile(Folder.Path() + "VantrelDemo.dat",
              "[ModbusConnection1]\nPort=/nonexistent/tty\nConnectionMode=" + std::to_string(Case.Mode) + "\n");
    Form = std::make_unique<TVantrelDemoMainForm>(TDemoFiles{Folder.Path(), Folder.Path()});
    SCOPED_TRACE(Case.Mode);
    for (QAction* Action : {Form->PollAction(), Form->ScanAction(), Form->RawRequestAction()})
      EXPECT_EQ(Action->isVisible(), Case.Client) << Action->text().toStdString();
    for (QAction* Action : {Form->ImportItemMapAction(), Form->ExportItemMapAction()})
      EXPECT_EQ(Action->isVisible(), Case.Server) << Action->text().toStdString();
    EXPECT_TRUE(Form->StatisticsAction()->isVisible());
    EXPECT_TRUE(Form->ValueFormatAction(TValueFormat::Float32)->isVisible());
  }
}

TEST_F(ClientTools, TheItemMapGoesToCsvAndBackWithOneReportOfTheRefusedRows) {
  WriteFile(Folder.Path() + "VantrelDemo.dat", "[ModbusConnection1]\nPort=/nonexistent/tty\nConnectionMode=1\n");
  Form = std::make_unique<TVantrelDemoMainForm>(TDemoFiles{Folder.Path(), Folder.Path()});
  // Building the form on a port that cannot be opened may itself report an error; only what
  // follows is of interest here.
  Errors.clear();
  EXPECT_TRUE(Form->ImportItemMapAction()->isVisible());
  EXPECT_FALSE(Form->PollAction()->isVisible()) << "polling is a client's";
  Form->ServerItems().Add(NewServerItem(3, TItemKind::ikHoldingRegister, 7, 0, 9, true));
  Form->ExportItemMapAction()->trigger();
  EXPECT_EQ(ReadFile(Folder / "trend.csv"), "Addr,Kind,Value,Min,Max,Status\n3,Holding Register,7,0,9,Read/Write\n");

  WriteFile(Folder / "in.csv",
            "Addr,Kind,Value,Min,Max,Status\n4,Coil,On,N/A,N/A,Read/Write\n5,Coil,maybe,,,Read-Only\n");
  std::vector<std::string> Reports;
  Dialogs::Hooks().OpenFileName = [&](QWidget*, const QString&, const QString&) {
    return QString::fromStdString(Folder / "in.csv");
  };
  Dialogs::Hooks().Information = [&](QWidget*, const QString& Text) { Reports.push_back(Text.toStdString()); };
  Form->ImportItemMapAction()->trigger();
  EXPECT_EQ(Reports, std::vector<std::string>{"1 item imported from \"" + (Folder / "in.csv") +
                                              "\".\n1 row was refused:\nLine 3: 'maybe' is not On or Off"});
  const QAbstractItemModel* Rows = Form->ServerItemsPage()->ServerItemsListView()->model();
  // The import adds to the list: the register added above and the one accepted coil make two rows.
  // The coil stands first although it was added last.
  ASSERT_EQ(Rows->rowCount(), 2);
  EXPECT_EQ(Rows->index(0, 1).data().toString(), "Coil");
  EXPECT_EQ(ReadFile(Folder / "ServerItems.dat").size(), 20u) << "both items saved";
  EXPECT_TRUE(Errors.empty()) << Errors[0];
}

}  // namespace
