// The main window on the offscreen platform: captions, pages and menus per mode, the menu
// flows, the error box, the log pane.
#include <gtest/gtest.h>

#include <QAction>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Logic/FrameText.h"
#include "Tests/Logic/DemoFixture.h"
#include "Tests/Widgets/ModalDriver.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/ItemMapPage.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/RegisterAccessPage.h"
#include "Widgets/VantrelDemoMainForm.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace VantrelDemo;
using Vantrel::TConnectionMode;

using DemoTest::TTempFolder;
using DemoTest::WriteFile;

// Every box and prompt answered and recorded; the real error report route in between.
class MainForm : public ::testing::Test {
 protected:
  // The recording hooks go in before a form exists, so whatever is reported while a form is being
  // built lands in Errors instead of opening a box that would block the test. The introduction
  // file is written here too, because each form takes its texts from this folder.
  MainForm() {
    auto& Hooks = Dialogs::Hooks();
    Hooks.ErrorBox = [this](QWidget*, const QString& Message) { Errors.push_back(Message.toStdString()); };
    Hooks.TextPrompt = [this](QWidget*, const QString& Title, const QString&, QString& Value) {
      PromptTitles.push_back(Title.toStdString());
      // An empty queue and a nullopt at the front both count as Cancel, but only the nullopt is
      // used up. A test that prompts more often than it has answers therefore gets cancels, not a
      // hang.
      if (Answers.empty() || !Answers.front()) {
        if (!Answers.empty()) Answers.pop_front();
        return false;
      }
      Value = QString::fromStdString(*Answers.front());
      Answers.pop_front();
      return true;
    };
    Hooks.About = [this](QWidget*, const QString& Title, const QString& Text) {
      AboutTexts.push_back((Title + "|" + Text).toStdString());
    };
    // The installed handler looks up the error box at the moment it shows a message, not now. It
    // therefore uses the recorder set above, and also any hook that a test swaps in later.
    Dialogs::InstallErrorReport();
    ConnectMainThreadQueue();
    WriteFile(Folder.Path() + "Introduction.rtf", R"({\rtf1 Welcome\par to the demo})");
  }
  ~MainForm() override {
    // The form goes first, while the hooks and the queue it may still use are in place. The hooks
    // are put back afterwards because their lambdas hold this fixture's pointer, which is about to
    // dangle.
    Form.reset();
    DisconnectMainThreadQueue();
    Vantrel::SetExceptionReportHandler({});
    Dialogs::RestoreDefaultHooks();
  }

  void Start(TConnectionMode Mode, const std::string& Port = "/nonexistent/ttyForm") {
    // The settings must be on disk before the form is built, since the form is told only the
    // folder. The mode is stored as the number of its enumerator.
    WriteFile(Folder.Path() + "VantrelDemo.dat", "[ModbusConnection1]\nPort=" + Port + "\nConnectionMode=" +
                                                     std::to_string(static_cast<int>(Mode)) + "\n");
    Form = std::make_unique<TVantrelDemoMainForm>(TDemoFiles{Folder.Path(), Folder.Path()});
    Form->show();
    // The ASSERT macros can only be used in a function that returns void, so Start hands its
    // result over through Form.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }
  std::vector<std::string> VisibleTabs() const {
    std::vector<std::string> Tabs;
    for (int I = 0; I < Form->PageControl1()->count(); ++I) {
      if (Form->PageControl1()->isTabVisible(I)) Tabs.push_back(Form->PageControl1()->tabText(I).toStdString());
    }
    return Tabs;
  }
  // The pane's lines without their time stamps.
  std::vector<std::string> PaneLines() const {
    std::vector<std::string> Lines;
    // Logged lines wait outside the widget until the event loop runs or Flush is called; without
    // this a test would miss the lines it has just caused.
    Form->LogMemo()->Flush();
    // Text that ends in a line break gives an empty last entry. That is why several tests expect
    // "" at the back and look for the last message at size() - 2.
    const QStringList Blocks = Form->LogMemo()->toPlainText().split(QChar('\n'));
    for (const QString& Block : Blocks) {
      const std::string Line = Block.toStdString();
      // A time stamp takes the first 15 characters. Lines that do not start with one, such as the
      // empty last line, are kept whole.
      Lines.push_back(DemoTest::StampAt(Line, 0) ? Line.substr(15) : Line);
    }
    return Lines;
  }
  std::string Panel(int Index) const { return Form->StatusPanel(Index)->text().toStdString(); }

  TTempFolder Folder;
  std::vector<std::string> Errors;
  std::vector<std::string> PromptTitles;
  std::vector<std::string> AboutTexts;
  // Replies for the text prompt, taken from the front, one per prompt; nullopt stands for Cancel.
  std::deque<std::optional<std::string>> Answers;
  std::unique_ptr<TVantrelDemoMainForm> Form;
};

TEST_F(MainForm, StartsUpAgainstAPortThatCannotBeOpened) {
  Start(TConnectionMode::cmClient);
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Form->windowTitle().toStdString(), "Vantrel VCL Demo [Client Mode]");
  EXPECT_EQ(Form->minimumSize(), QSize(504, 574));
  EXPECT_EQ(Form->size(), QSize(842, 574));
  EXPECT_GE(Form->PageControl1()->width(), 393) << "wider only where its captions need it";
  const std::string Why = "Could not open serial port /nonexistent/ttyForm: No such file or directory";
  // The failure is shown in exactly one box, and the same text must follow the log's own prefix
  // below.
  EXPECT_EQ(Errors, std::vector<std::string>{Why});
  const auto Lines = PaneLines();
  // The count includes the empty entry after the final line break, so the open attempt and its
  // failure are entries 16 and 17 and the empty one is 18.
  ASSERT_EQ(Lines.size(), 19u);
  EXPECT_EQ(Lines[4], "*** Running on Vantrel version 2.42 (December 27, 2013)");
  EXPECT_EQ(Lines[16], "Opening Modbus connection on /nonexistent/ttyForm...");
  EXPECT_EQ(Lines[17], "Failed to open Modbus connection. " + Why);
  EXPECT_EQ(Lines[18], "");
  EXPECT_EQ(Panel(0), "Modbus connection: Closed");
  EXPECT_EQ(Panel(1), "Remote server address: 1");
  // This panel is filled by the 250 ms timer and not at startup, so the test has to run the event
  // loop; two seconds leave room for several ticks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Panel(2) == "Transaction queue is empty."; }, 2000)) << "the timer runs";
  EXPECT_EQ(Form->StatusPanel(0)->width(), 200);
  EXPECT_EQ(Form->StatusPanel(1)->width(), 190);
  EXPECT_EQ(Form->Timer1()->interval(), 250);
  EXPECT_EQ(Form->PageControl1()->currentWidget(), Form->IntroductionPage());
  EXPECT_EQ(Form->IntroductionRichEdit()->toPlainText().toStdString(), "Welcome\nto the demo");
  EXPECT_TRUE(Form->IntroductionRichEdit()->isReadOnly());
}

TEST_F(MainForm, PagesAndMenuItemsFollowTheConnectionMode) {
  struct TCase {
    TConnectionMode Mode;
    const char* Caption;
    std::vector<std::string> Tabs;
    bool Client, Server;
  };
  const TCase Cases[] = {
      {TConnectionMode::cmClient,
       "Vantrel VCL Demo [Client Mode]",
       {"Introduction", "Discrete Access", "Register Access", "Server Diagnostics"},
       true,
       false},
      {TConnectionMode::cmServer,
       "Vantrel VCL Demo [Server Mode]",
       {"Introduction", "Local Server's Item Map"},
       false,
       true},
      {TConnectionMode::cmMonitor, "Vantrel VCL Demo [Monitor Mode]", {"Introduction"}, false, false},
  };
  for (const auto& Case : Cases) {
    // Start assigns a new form to Form, and an assignment builds the new object before it destroys
    // the old one. Resetting first keeps two main windows from existing at once.
    Form.reset();
    Start(Case.Mode);
    EXPECT_EQ(Form->windowTitle().toStdString(), Case.Caption);
    EXPECT_EQ(VisibleTabs(), Case.Tabs) << Case.Caption;
    EXPECT_EQ(Form->ClientOptionsAction()->isVisible(), Case.Client) << Case.Caption;
    EXPECT_EQ(Form->DiscardAction()->isVisible(), Case.Client) << Case.Caption;
    EXPECT_EQ(Form->ServerOptionsAction()->isVisible(), Case.Server) << Case.Caption;
    for (QAction* Always : {Form->ExitAction(), Form->ConnectionOptionsAction(), Form->ClearLogAction(),
                            Form->LogToFileAction(), Form->AboutAction()}) {
      EXPECT_TRUE(Always->isVisible()) << Always->text().toStdString();
    }
    const std::string Expected = Case.Mode == TConnectionMode::cmMonitor  ? "Monitoring serial network..."
                                 : Case.Mode == TConnectionMode::cmServer ? "Local server address: 1"
                                                                          : "Remote server address: 1";
    EXPECT_EQ(Panel(1), Expected);
    if (Case.Mode != TConnectionMode::cmClient) {
      // The marker text makes the check meaningful: the panel could have been empty from the
      // start, but only a timer tick can remove "stale". Client mode is left out because there the
      // timer writes the queue's state.
      Form->StatusPanel(2)->setText("stale");
      EXPECT_TRUE(QTest::qWaitFor([&] { return Panel(2).empty(); }, 2000)) << "the timer empties it: " << Case.Caption;
    }
  }
}

// At the window's first size, with the platform's fonts: whole tab titles without scrolling,
// the whole Register Read/Write caption, four rows of the register write list, the item map's
// last column inside the list, and a port path cut so that its device name shows.
TEST_F(MainForm, FirstSizeShowsWholeCaptionsAndTheDeviceName) {
  Vantrel::TVirtualNullModem Modem;
  const std::string LongFolder = Folder.Path() + "a-folder-with-a-rather-long-name/";
  std::filesystem::create_directory(LongFolder);
  const std::string Port = LongFolder + "ttyDemoPort";
  // The link gives the port a long path with a known last part, whatever name the virtual device
  // itself has. Opening it goes through the link to the near end of the modem pair.
  std::filesystem::create_symlink(Modem.NearPath(), Port);
  Start(TConnectionMode::cmClient, Port);
  ASSERT_TRUE(Form->ModbusConnection1().Active()) << (Errors.empty() ? "" : Errors[0]);
  EXPECT_EQ(Form->size(), QSize(842, 574));

  const QTabBar* Tabs = Form->PageControl1()->tabBar();
  // Without scroll buttons a tab beyond the bar's edge would be out of reach, so each visible tab
  // must end inside the bar and be at least as wide as its text.
  EXPECT_FALSE(Form->PageControl1()->usesScrollButtons());
  for (int I = 0; I < Tabs->count(); ++I) {
    if (!Tabs->isTabVisible(I)) continue;
    SCOPED_TRACE(Tabs->tabText(I).toStdString());
    EXPECT_LE(Tabs->tabRect(I).right(), Tabs->width());
    EXPECT_GE(Tabs->tabRect(I).width(), Tabs->fontMetrics().horizontalAdvance(Tabs->tabText(I)));
  }

  Form->PageControl1()->setCurrentWidget(Form->RegisterAccessPage());
  // The page has just become current; its layout is applied while events are processed, and sizes
  // read before that could be stale.
  QApplication::processEvents();
  const QString Caption = QStringLiteral("Register Read/Write (shares parameters with each of the above groups)");
  const QGroupBox* Both = nullptr;
  // The group is found by its exact title, so a changed caption leaves Both null and stops the
  // test at the assertion below instead of crashing it.
  for (const QGroupBox* Group : Form->RegisterAccessPage()->findChildren<QGroupBox*>()) {
    if (Group->title() == Caption) Both = Group;
  }
  ASSERT_NE(Both, nullptr);
  // A group box counts its title in its minimum size hint, so a box at least that wide shows the
  // caption in full.
  EXPECT_GE(Both->width(), Both->minimumSizeHint().width()) << "the caption is cut";
  const QTreeWidget* Registers = Form->RegisterAccessTabSheet()->RegisterListView();
  ASSERT_GT(Registers->topLevelItemCount(), 0);
  // The height of a real row is measured, because it depends on the font and style in use. That is
  // why the list must hold at least one row at this point.
  const int RowHeight = Registers->visualItemRect(Registers->topLevelItem(0)).height();
  EXPECT_GE(Registers->viewport()->height(), 4 * RowHeight);

  const QLabel* Status = Form->StatusPanel(0);
  const QString Whole = QString::fromStdString("Modbus connection: Opened [" + Port + "]");
  // The label may be shortened, but its tooltip must keep the whole text so that the full path can
  // still be read.
  EXPECT_EQ(Status->toolTip(), Whole);
  EXPECT_EQ(Status->width(), 200);
  // Two cuts are accepted: the ellipsis directly before the device name, or one further left that
  // keeps the slash. The second form would also match the uncut text, so the next check demands
  // the ellipsis in either case.
  EXPECT_TRUE(Status->text().endsWith(QStringLiteral("\u2026") + "ttyDemoPort]") ||
              Status->text().endsWith(QStringLiteral("/ttyDemoPort]")))
      << Status->text().toStdString();
  EXPECT_TRUE(Status->text().contains(QChar(0x2026))) << Status->text().toStdString();
  EXPECT_LE(Status->fontMetrics().horizontalAdvance(Status->text()), Status->contentsRect().width());
  Form->ModbusConnection1().Close();

  Form.reset();
  Start(TConnectionMode::cmServer);
  // Sixty rows are more than the window can show at this height, which forces the vertical scroll
  // bar. The bar takes width from the columns, so this is the tight case for the last one.
  for (int Addr = 0; Addr < 60; ++Addr) {
    Form->ServerItems().Add(NewServerItem(static_cast<Vantrel::Word>(Addr), TItemKind::ikCoil, 0, 0, 1, true));
  }
  Form->PageControl1()->setCurrentWidget(Form->LocalServerItemMapPage());
  QApplication::processEvents();
  const QTableView* Items = Form->ServerItemsPage()->ServerItemsListView();
  EXPECT_TRUE(Items->verticalScrollBar()->isVisible());
  const QHeaderView* Header = Items->horizontalHeader();
  // Section 5 is the sixth and last column. Its position plus its size is its right edge, which
  // must not pass the viewport, whose width already leaves out the scroll bar.
  EXPECT_LE(Header->sectionPosition(5) + Header->sectionSize(5), Items->viewport()->width()) << "\"Status\" is clipped";
}

TEST_F(MainForm, MenuCaptionsInTheirOrder) {
  Start(TConnectionMode::cmClient);
  std::vector<std::string> Captions;
  for (QAction* Menu : Form->menuBar()->actions()) {
    Captions.push_back(Menu->text().toStdString());
    // A menu's action list also holds hidden actions, so "Modbus Server Options..." appears here
    // although client mode does not show it.
    for (QAction* Item : Menu->menu()->actions()) {
      Captions.push_back("  " + (Item->isSeparator() ? std::string("-") : Item->text().toStdString()));
    }
  }
  EXPECT_EQ(Captions, (std::vector<std::string>{
                          "File", "  Exit", "Tools", "  Modbus Connection Options...", "  Modbus Client Options...",
                          "  Modbus Server Options...", "  -", "  Discard Pending Transactions",
                          "  Clear Transaction Log", "  Log Transactions To File",
                          // The one menu added to the fixed ones, before "Help".
                          "View", "  Value Format", "  Word Order", "  -", "  Poll...", "  Scan for Servers...",
                          "  Raw Request...", "  Statistics...", "  -", "  Import Item Map...", "  Export Item Map...",
                          "Help", "  About Vantrel..."}));
  EXPECT_TRUE(Form->LogToFileAction()->isCheckable());
}

TEST_F(MainForm, MenuFlows) {
  Start(TConnectionMode::cmClient);
  // Start has already recorded the failure to open the port; clearing it leaves only the errors of
  // the menu flows to be counted.
  Errors.clear();
  // One answer for each of the four triggers. "$10" is hexadecimal and sets address 16; 300 is
  // outside 1 to 247; the markup is not a number; nullopt cancels. That makes four prompts but two
  // errors, and the panel stays at 16.
  Answers = {std::string("$10"), std::string("300"), std::string("<b>x</b>"), std::nullopt};
  for (int I = 0; I < 4; ++I) Form->ClientOptionsAction()->trigger();
  EXPECT_EQ(PromptTitles, std::vector<std::string>(4, "Modbus Client Options"));
  EXPECT_EQ(Panel(1), "Remote server address: 16");
  EXPECT_EQ(Errors,
            (std::vector<std::string>{"Value must be between 1 and 247", "'<b>x</b>' is not a valid server address."}));

  Form->LogToFileAction()->trigger();
  EXPECT_TRUE(Form->LogToFileAction()->isChecked());
  EXPECT_TRUE(Form->Logic().LogTransactionsToFile());
  Form->LogToFileAction()->trigger();
  EXPECT_FALSE(Form->LogToFileAction()->isChecked());
  EXPECT_EQ(PaneLines().back(), "");
  EXPECT_EQ(PaneLines()[PaneLines().size() - 2], "*** Transactions are now being logged to screen only.");
  EXPECT_TRUE(std::filesystem::exists(Folder.Path() + "TransactionLog.txt"));

  Form->DiscardAction()->trigger();
  EXPECT_EQ(PaneLines()[PaneLines().size() - 2], "*** All pending transactions have been discarded.");
  Form->ClearLogAction()->trigger();
  EXPECT_EQ(Form->LogMemo()->toPlainText(), "");

  // The options dialog, left with Escape: nothing changes.
  bool Titled = false;
  // The driver has to be armed before the action is triggered: the dialog runs its own event loop
  // inside trigger(), and only a timer firing in that loop can close it.
  DemoTest::WhenModalShows<QDialog>([&Titled](QDialog& Dialog) {
    Titled = Dialog.windowTitle() == "Modbus Connection Options";
    QTest::keyClick(&Dialog, Qt::Key_Escape);
  });
  Form->ConnectionOptionsAction()->trigger();
  EXPECT_TRUE(Titled);
  EXPECT_EQ(Form->windowTitle().toStdString(), "Vantrel VCL Demo [Client Mode]");

  Form->AboutAction()->trigger();
  ASSERT_EQ(AboutTexts.size(), 1u);
  EXPECT_NE(AboutTexts[0].find("Vantrel 2.42 (December 27, 2013)"), std::string::npos) << AboutTexts[0];
  EXPECT_NE(AboutTexts[0].find(Folder.Path()), std::string::npos) << AboutTexts[0];
  // Still the two errors from the address prompts, so none of the later menu flows reported one.
  EXPECT_EQ(Errors.size(), 2u);

  Form->ExitAction()->trigger();
  // Exit closes the window but does not destroy the form, which the fixture owns, so the log pane
  // can still be read afterwards.
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(PaneLines().back(), "") << "closing logs nothing";
}

TEST_F(MainForm, ErrorBoxShowsThePlainTextMessageAlsoFromAWorkerThread) {
  // This test needs the real message box, not the recorder. The report handler stays installed and
  // picks up the restored hook.
  Dialogs::RestoreDefaultHooks();
  struct TSeen {
    QString Text;
    Qt::TextFormat Format = Qt::AutoText;
    QString Title;
  };
  std::vector<TSeen> Seen;
  // Answers each box as soon as it is up; bounded, so a box that is never found cannot block.
  QTimer Closer;
  Closer.setInterval(20);
  // The box's exec() runs a nested event loop on this thread, in which the timer keeps firing.
  // Each tick looks for an active box, notes what it shows and ends it.
  QObject::connect(&Closer, &QTimer::timeout, [&] {
    if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      Seen.push_back({Box->text(), Box->textFormat(), Box->windowTitle()});
      Box->done(QMessageBox::Ok);
    }
  });
  Closer.start();
  std::thread Worker(
      [] { Vantrel::ReportException(std::make_exception_ptr(std::runtime_error("<b>off</b> the main thread"))); });
  // Joining does not process events, so a box request posted to the main thread cannot have run
  // yet. An empty Seen therefore shows that the worker queued the message, and the wait below
  // delivers it.
  Worker.join();
  EXPECT_TRUE(Seen.empty()) << "queued to the main thread";
  ASSERT_TRUE(QTest::qWaitFor([&] { return Seen.size() == 1; }, 5000));
  EXPECT_EQ(Seen[0].Text.toStdString(), "<b>off</b> the main thread");
  EXPECT_EQ(Seen[0].Format, Qt::PlainText);
  EXPECT_EQ(Seen[0].Title.toStdString(), "Vantrel VCL Demo");
  Closer.stop();
}

TEST_F(MainForm, LogPaneIsMonospacedUnwrappedAndKeepsTheNewestLines) {
  Start(TConnectionMode::cmMonitor);
  TLogPane* Pane = Form->LogMemo();
  EXPECT_TRUE(QFontInfo(Pane->font()).fixedPitch()) << QFontInfo(Pane->font()).family().toStdString();
  EXPECT_EQ(Pane->font().pointSize(), 8);
  EXPECT_EQ(Pane->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_TRUE(Pane->isReadOnly());
  EXPECT_EQ(Pane->LineCap(), DefaultLogLineCap);
  // A small cap lets a few lines overflow the pane.
  Pane->SetLineCap(5);
  for (int I = 0; I < 10; ++I) Form->LogLine("line " + std::to_string(I));
  Form->LogLine("ends in CR LF\r\n");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Pane->toPlainText().endsWith("ends in CR LF\n"); }, 2000))
      << "waiting lines reach the pane when the loop runs";
  // The CR LF ends as a single line break, and the empty line after it counts towards the cap. Of
  // the eleven lines logged, four with text remain next to it.
  EXPECT_EQ(PaneLines(), (std::vector<std::string>{"line 7", "line 8", "line 9", "ends in CR LF", ""}));

  // The first drop is told in one line (here a burst larger than the pane pushed it out too).
  const auto Feed = [&](const char* Text) {
    // Flushing after each line passes the lines to the pane one at a time, unlike the burst above,
    // so the notice about dropped lines stays visible.
    for (int I = 0; I < 6; ++I) {
      Form->LogLine(Text + std::to_string(I));
      Pane->Flush();
    }
    return PaneLines();
  };
  const auto Count = [&](const std::string& Line) {
    const auto Lines = PaneLines();
    return std::count(Lines.begin(), Lines.end(), Line);
  };
  Form->ClearLogAction()->trigger();
  const std::string Gone = "*** This pane keeps the newest 5 lines; earlier lines are gone (file logging is off).";
  // The sixth line exceeds the cap of 5 and pushes out "one 0"; the notice then takes a place of
  // its own and pushes out "one 1", which leaves "one 2" to "one 5" and the notice.
  EXPECT_EQ(Feed("one "), (std::vector<std::string>{"one 2", "one 3", "one 4", "one 5", Gone}));
  EXPECT_EQ(Feed("two ").back(), "two 5");
  EXPECT_EQ(Count(Gone), 0) << "told once, then pushed out";
  Form->LogToFileAction()->trigger();
  // Clearing makes the pane tell its next drop again. It comes after the switch to file logging,
  // so that the feed starts from an empty pane and the notice names the log file.
  Form->ClearLogAction()->trigger();
  Feed("three ");
  EXPECT_EQ(
      Count("*** This pane keeps the newest 5 lines; earlier lines are in " + Folder.Path() + "TransactionLog.txt."),
      1);
}

TEST_F(MainForm, ServerModeAnswersFromTheItemMapPage) {
  Vantrel::TVirtualNullModem Modem;
  // The file is written here instead of through Start because the server's address is needed as
  // well; mode 1 is server mode.
  WriteFile(Folder.Path() + "VantrelDemo.dat",
            "[ModbusConnection1]\nPort=" + Modem.NearPath() + "\nConnectionMode=1\n[ModbusServer1]\nAddress=17\n");
  Form = std::make_unique<TVantrelDemoMainForm>(TDemoFiles{Folder.Path(), Folder.Path()});
  Form->show();
  ASSERT_TRUE(Form->ModbusConnection1().Active()) << (Errors.empty() ? "" : Errors[0]);
  EXPECT_EQ(Form->ServerItemsPage()->parentWidget(), Form->LocalServerItemMapPage());
  Form->ServerItems().Add(NewServerItem(5, TItemKind::ikHoldingRegister, 0x1234, 0, 0xFFFF, true));
  EXPECT_EQ(Form->ServerItemsPage()->ServerItemsListView()->model()->rowCount(), 1);
  // A Modbus request to unit 17: function 3, start address 0x0005, one register. The reply repeats
  // the unit and function, then gives a byte count of 2 and the item's value 0x1234, high byte
  // first.
  const auto Query = VantrelTest::WithCrc({17, 0x03, 0x00, 0x05, 0x00, 0x01});
  const auto Expected = VantrelTest::WithCrc({17, 0x03, 0x02, 0x12, 0x34});
  std::vector<Vantrel::Byte> Answer;
  // Adds whatever has arrived to Answer on each call, so a reply that comes in pieces is put
  // together over repeated calls.
  const auto Gather = [&](std::size_t Count) {
    const auto More = Modem.FarRead(std::chrono::milliseconds(1));
    Answer.insert(Answer.end(), More.begin(), More.end());
    return Answer.size() >= Count;
  };
  // The worker may still be purging the line: ask until an answer comes.
  for (int Attempt = 0; Attempt < 20 && Answer.empty(); ++Attempt) {
    // Twenty tries of 250 ms give the server up to five seconds. The loop ends with the first byte
    // received, so the query is not repeated once a reply has begun; the wait after the loop
    // collects the rest.
    Modem.FarWrite(Query);
    (void)QTest::qWaitFor([&] { return Gather(1); }, 250);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return Gather(Expected.size()); }, 2000));
  EXPECT_EQ(Answer, Expected);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const auto Lines = PaneLines();
        return std::find(Lines.begin(), Lines.end(), "TX: " + BytesToHex(Expected)) != Lines.end();
      },
      2000))
      << "the reply's frame line";
  // Closing the window must also close the connection, although the form lives on until the
  // fixture is torn down. Modem is a local and goes before the form does.
  Form->close();
  EXPECT_FALSE(Form->ModbusConnection1().Active());
}

}  // namespace
