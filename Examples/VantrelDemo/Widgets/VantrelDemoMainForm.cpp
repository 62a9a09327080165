/*
 * Builds the demo's main window and connects its widgets with the logic object, the item map and
 * the client's helpers. Menu actions call commands of the logic, which answers through the
 * TDemoView methods at the end to change the log pane, tabs, menus and status bar. Construction
 * goes from widgets to logic to client pages, and the callbacks are set before the logic's
 * Construct runs. Shutdown stops polls and scans before it closes the connection, and the
 * destructor then deletes the widgets ahead of the objects they refer to.
 */
#include "Widgets/VantrelDemoMainForm.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "Logic/ItemMapCsv.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/DiscreteAccessPage.h"
#include "Widgets/ItemMapPage.h"
#include "Widgets/ModbusConnectionEditForm.h"
#include "Widgets/PollWindow.h"
#include "Widgets/RawRequestWindow.h"
#include "Widgets/RegisterAccessPage.h"
#include "Widgets/ScanWindow.h"
#include "Widgets/ServerDiagnosticsPage.h"
#include "Widgets/StatisticsDialog.h"

namespace VantrelDemo {

namespace {

// Takes the bytes as UTF-8 and passes the length along, so a zero byte inside the text does not
// end it.
QString Q(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }

// Packs the message into an exception without throwing it, so plain messages take the same way to
// the user as the exceptions caught in Run.
void ReportErrorMessage(const std::string& Message) {
  Vantrel::ReportException(std::make_exception_ptr(std::runtime_error(Message)));
}

// The page gets an empty vertical layout, which the callers rely on when they add content through
// Page->layout().
QWidget* NewPage(QTabWidget* Pages, const char* ObjectName, const char* Caption) {
  auto* Page = new QWidget(Pages);
  Page->setObjectName(QString::fromLatin1(ObjectName));
  new QVBoxLayout(Page);
  Pages->addTab(Page, QString::fromUtf8(Caption));
  return Page;
}

}  // namespace

// Shortens a status text that ends in a bracketed device, such as "RTU [/dev/ttyS0]", to Width
// pixels. A text that fits is returned unchanged, and one without the brackets is cut in the
// middle.
QString ElidedConnectionStatus(const QString& Text, const QFontMetrics& Metrics, int Width) {
  if (Metrics.horizontalAdvance(Text) <= Width) {
    return Text;
  }
  // The device name tells ports apart, so it stays whole; what comes before it is cut, in
  // the path when the rest fits, else earlier.
  const qsizetype Open = Text.indexOf(QLatin1Char('['));
  if (Open < 0 || !Text.endsWith(QLatin1Char(']'))) {
    return Metrics.elidedText(Text, Qt::ElideMiddle, Width);
  }
  // The tail starts after the last slash, or after the bracket if no slash follows it. In "RTU
  // [/dev/ttyS0]" the slash is at 9 and the bracket at 4, so the tail is "ttyS0]" from 10. In
  // "TCP/IP [COM3]" the bracket at 7 lies behind the slash at 3, and the tail is "COM3]" from 8.
  const qsizetype TailStart = std::max(Text.lastIndexOf(QLatin1Char('/')), Open) + 1;
  const QString Tail = Text.mid(TailStart);
  const int HeadWidth = Width - Metrics.horizontalAdvance(Tail);
  // The head needs room for at least the ellipsis and three letters. A tail wider than the panel
  // makes HeadWidth negative and ends here too.
  if (HeadWidth < Metrics.horizontalAdvance(QStringLiteral("\u2026Mod"))) {
    return Metrics.elidedText(Text, Qt::ElideMiddle, Width);
  }
  // Eliding the head on its right puts the cut directly before the tail, as in "RTU [/d…ttyS0]".
  return Metrics.elidedText(Text.left(TailStart), Qt::ElideRight, HeadWidth) + Tail;
}

TVantrelDemoMainForm::TVantrelDemoMainForm(const TDemoFiles& Files, QWidget* Parent) : QMainWindow(Parent) {
  setObjectName(QStringLiteral("VantrelDemoMainForm"));
  setMinimumSize(504, 574);
  resize(842, 574);
  // The menus, pages and status bar come first because the logic receives this form as its view
  // and may call it as soon as it exists.
  CreateMenus();
  CreatePages();
  CreateStatusBar();
  FTimer1 = new QTimer(this);
  FTimer1->setObjectName(QStringLiteral("Timer1"));
  FTimer1->setInterval(250);

  TItemMapPage::TCallbacks Callbacks;
  Callbacks.Beep = [] { Dialogs::Hooks().Beep(); };
  Callbacks.Ask = [this](const std::string& Question) { return Dialogs::Hooks().Question(this, Q(Question)); };
  Callbacks.ReportError = ReportErrorMessage;
  FServerItemsPage = new TItemMapPage(FServerItems, Files.DataFolder, std::move(Callbacks), FItemMapPage);
  FItemMapPage->layout()->addWidget(FServerItemsPage);

  FLogic = std::make_unique<TVantrelDemoMain>(static_cast<TDemoView&>(*this), Files);
  FLogMemo->SetOnFirstTrim([this] {
    FLogic->LogLine(
        PaneTrimNotice(FLogMemo->LineCap(), FLogic->LogTransactionsToFile(), FLogic->GetTransactionLogFileName()));
  });
  FServerItemHandlers =
      std::make_unique<TServerItemHandlers>(FServerItems, [this](const std::string& Text) { FLogic->LogLine(Text); });
  FServerItemHandlers->Attach(FLogic->ModbusServer1);
  // The pages' commands need the client and connection inside FLogic, and FitPageControl can
  // measure the tabs only once their contents are in place.
  CreateClientPages();
  FitPageControl();
  // The page reports its own load failure; start-up goes on with the rows read.
  FLogic->OnLoadServerItems = [this] { FServerItemsPage->LoadServerItems(); };
  FLogic->OnFillWriteLists = [this] {
    FClientCommands->UpdateCoilList();
    FClientCommands->UpdateRegisterList();
  };
  FPoller = std::make_unique<TPoller>(FLogic->ModbusConnection1, 1000);
  FLogic->OnValueViewChanged = [this](TValueView View) { ShowValueView(View); };
  // Runs after the callbacks above are set and the objects they use exist, so that whatever it
  // triggers finds them ready.
  FLogic->Construct();
  // Brings the pages and check marks in line with the current view even if Construct announced no
  // change.
  ShowValueView(FLogic->ValueView());
  AttachStatistics();
  // Tooltips stay 20 seconds; Qt sets that per widget, not for the application.
  for (QWidget* Widget : findChildren<QWidget*>()) {
    // This reaches the widgets that exist by now; the windows created at their first use are not
    // among them.
    if (!Widget->toolTip().isEmpty()) {
      Widget->setToolTipDuration(20000);
    }
  }
  connect(FTimer1, &QTimer::timeout, this, [this] { Run([this] { FLogic->TimerTick(); }); });
  // Started last, so that the first tick meets a completely built form.
  FTimer1->start();
}

// Runs Shutdown again even after closeEvent, because a form can also be destroyed without having
// been closed.
TVantrelDemoMainForm::~TVantrelDemoMainForm() {
  FTimer1->stop();
  // The connection closes while the item map can still answer a query.
  Shutdown();
  TServerItemHandlers::Detach(FLogic->ModbusServer1);
  // The windows beyond the pages go before the poller, the scan and the connection they show.
  delete FPollWindow;
  // Qt would delete these children in the base class destructor, after the members of this class
  // are gone, and they would be left with dangling references. Deleting a child here also takes it
  // off its parent's list, so it is not deleted twice. A window that was never opened is a null
  // pointer, for which delete does nothing.
  delete FScanWindow;
  delete FStatisticsDialog;
  delete FRawRequestWindow;
  FPoller.reset();
  // The pages go before the map and the commands they show.
  delete FServerItemsPage;
  delete FDiscreteAccessTabSheet;
  delete FRegisterAccessTabSheet;
  delete FServerDiagnosticsTabSheet;
}

void TVantrelDemoMainForm::closeEvent(QCloseEvent* Event) {
  // The connection closes while every widget still exists; its close lines are not logged.
  FTimer1->stop();
  Shutdown();
  Event->accept();
}

void TVantrelDemoMainForm::Shutdown() {
  // Queued polls and a running scan go before the connection closes under them.
  if (FPoller) FPoller->Stop();
  // The scan belongs to the window, which exists only if the user has opened it.
  if (FScanWindow != nullptr && FScanWindow->Scan().Running()) FScanWindow->Scan().Cancel();
  FLogic->Shutdown();
  // The handler set in AttachStatistics captures this form, so it is replaced by an empty one.
  FLogic->ModbusClient1.SetOnTransactionProcessed({});
  // No reply arrives once the connection is closed; the handlers go before the reply log.
  TReplyLog::Detach(FLogic->ModbusClient1);
  if (FRawRequests) FRawRequests->Detach();
}

void TVantrelDemoMainForm::CreateClientPages() {
  // The lambda looks FLogic up at each call, so the helpers that keep a copy of it depend on the
  // form and its logic staying alive.
  const auto Log = [this](const std::string& Text) { FLogic->LogLine(Text); };
  FReplyLog = std::make_unique<TReplyLog>(Log);
  FReplyLog->Attach(FLogic->ModbusClient1);
  FRawRequests = std::make_unique<TRawRequests>(FLogic->ModbusClient1, Log);
  FRawRequests->Attach();
  FClientCommands =
      std::make_unique<TClientCommands>(FLogic->ModbusClient1, FLogic->ModbusConnection1, Log, ReportErrorMessage);
  // Each page brings its own margins; the host adds none, so the page keeps the height it was laid out for.
  const auto Host = [](QWidget* Page, QWidget* Content) {
    Page->layout()->setContentsMargins(0, 0, 0, 0);
    Page->layout()->addWidget(Content);
  };
  // The pages keep working on *FClientCommands by reference, so the commands are created before
  // them and the destructor deletes the pages first.
  FDiscreteAccessTabSheet = new TDiscreteAccessPage(*FClientCommands, FDiscreteAccessPage);
  Host(FDiscreteAccessPage, FDiscreteAccessTabSheet);
  FRegisterAccessTabSheet = new TRegisterAccessPage(*FClientCommands, FRegisterAccessPage);
  Host(FRegisterAccessPage, FRegisterAccessTabSheet);
  FServerDiagnosticsTabSheet = new TServerDiagnosticsPage(*FClientCommands, FServerDiagnosticsPage);
  Host(FServerDiagnosticsPage, FServerDiagnosticsTabSheet);
}

// Exceptions must not travel through Qt's event loop, which does not support it. Slots whose
// command can fail therefore go through here, where the exception ends in the library's report.
void TVantrelDemoMainForm::Run(const std::function<void()>& Command) {
  try {
    Command();
  } catch (...) {
    Vantrel::ReportException(std::current_exception());
  }
}

// Runs before FLogic exists. That works because the lambdas use FLogic only when an action is
// triggered.
void TVantrelDemoMainForm::CreateMenus() {
  QMenu* File = menuBar()->addMenu(QStringLiteral("File"));
  FExit = File->addAction(QStringLiteral("Exit"), this, &QWidget::close);

  QMenu* Tools = menuBar()->addMenu(QStringLiteral("Tools"));
  FConnectionOptions = Tools->addAction(QStringLiteral("Modbus Connection Options..."), this, [this] {
    // The dialog is passed on as a callback, which leaves it to the logic whether and when to show
    // it.
    Run([this] {
      FLogic->ConnectionOptionsCommand(
          [this] { return EditModbusConnection(FLogic->ModbusConnection1, Q(ConnectionOptionsTitle), this); });
    });
  });
  FClientOptions = Tools->addAction(QStringLiteral("Modbus Client Options..."), this,
                                    [this] { Run([this] { FLogic->ClientOptionsCommand(); }); });
  FServerOptions = Tools->addAction(QStringLiteral("Modbus Server Options..."), this,
                                    [this] { Run([this] { FLogic->ServerOptionsCommand(); }); });
  Tools->addSeparator();
  FDiscard = Tools->addAction(QStringLiteral("Discard Pending Transactions"), this,
                              [this] { Run([this] { FLogic->DiscardPendingTransactionsCommand(); }); });
  FClearLog = Tools->addAction(QStringLiteral("Clear Transaction Log"), this,
                               [this] { Run([this] { FLogic->ClearTransactionLogCommand(); }); });
  FLogToFile = Tools->addAction(QStringLiteral("Log Transactions To File"));
  FLogToFile->setCheckable(true);
  // The check mark follows the logic's switch, not the click.
  connect(FLogToFile, &QAction::triggered, this, [this] {
    // Qt has already flipped the mark when triggered arrives. With logging off, the click sets the
    // mark, this line clears it again, and it returns only when the logic calls
    // SetLogToFileChecked(true). If the command fails, the mark is still right. setChecked does
    // not emit triggered, so the slot does not call itself.
    FLogToFile->setChecked(FLogic->LogTransactionsToFile());
    Run([this] { FLogic->LogTransactionsToFileCommand(); });
  });

  CreateViewMenu(menuBar()->addMenu(QStringLiteral("View")));

  QMenu* Help = menuBar()->addMenu(QStringLiteral("Help"));
  FAbout = Help->addAction(QStringLiteral("About Vantrel..."), this, [this] { ShowAbout(); });
}

void TVantrelDemoMainForm::CreateViewMenu(QMenu* View) {
  QMenu* Formats = View->addMenu(QStringLiteral("Value Format"));
  // An action group is exclusive by default, so checking one format clears the mark of the
  // previous one.
  auto* FormatGroup = new QActionGroup(this);
  for (int F = 0; F < ValueFormatCount; ++F) {
    QAction* Action = Formats->addAction(QString::fromUtf8(ValueFormatName(static_cast<TValueFormat>(F))));
    Action->setCheckable(true);
    FormatGroup->addAction(Action);
    // Stored under the enum's ordinal, the same index ShowValueView uses to find the action to
    // check.
    FFormatActions[F] = Action;
    connect(Action, &QAction::triggered, this, [this, F] {
      // Starting from the present view changes the format alone and keeps the word order; the
      // order actions below do the reverse.
      TValueView Chosen = FLogic->ValueView();
      Chosen.Format = static_cast<TValueFormat>(F);
      Run([this, Chosen] { FLogic->ValueViewCommand(Chosen); });
    });
  }
  QMenu* Orders = View->addMenu(QStringLiteral("Word Order"));
  auto* OrderGroup = new QActionGroup(this);
  for (int O = 0; O < WordOrderCount; ++O) {
    QAction* Action = Orders->addAction(QString::fromUtf8(WordOrderName(static_cast<TWordOrder>(O))));
    Action->setCheckable(true);
    OrderGroup->addAction(Action);
    FOrderActions[O] = Action;
    connect(Action, &QAction::triggered, this, [this, O] {
      TValueView Chosen = FLogic->ValueView();
      Chosen.Order = static_cast<TWordOrder>(O);
      Run([this, Chosen] { FLogic->ValueViewCommand(Chosen); });
    });
  }
  View->addSeparator();
  // The last two calls bring a window to the front that is already open but covered. The slots
  // copy this lambda because it is local to this method, while they run later.
  const auto Open = [](QWidget* Window) {
    Window->show();
    Window->raise();
    Window->activateWindow();
  };
  FPollAction = View->addAction(QStringLiteral("Poll..."), this, [this, Open] { Open(PollWindow()); });
  FScanAction = View->addAction(QStringLiteral("Scan for Servers..."), this, [this, Open] { Open(ScanWindow()); });
  FRawRequestAction =
      View->addAction(QStringLiteral("Raw Request..."), this, [this, Open] { Open(RawRequestWindow()); });
  FStatisticsAction =
      View->addAction(QStringLiteral("Statistics..."), this, [this, Open] { Open(StatisticsDialog()); });
  View->addSeparator();
  FImportItemMapAction =
      View->addAction(QStringLiteral("Import Item Map..."), this, [this] { Run([this] { ImportItemMap(); }); });
  FExportItemMapAction =
      View->addAction(QStringLiteral("Export Item Map..."), this, [this] { Run([this] { ExportItemMap(); }); });
}

void TVantrelDemoMainForm::ImportItemMap() {
  const QString FileName = Dialogs::Hooks().OpenFileName(this, QStringLiteral("Import Item Map"),
                                                         QStringLiteral("CSV files (*.csv);;All files (*)"));
  // An empty name means that the user cancelled.
  if (FileName.isEmpty()) return;
  const std::string Name = FileName.toStdString();
  // The file is read and parsed before the merge begins, so an exception from either leaves the
  // map as it was and reaches Run.
  const std::string Report = MergeItemMapCsv(FServerItems, ParseItemMapCsv(ReadTextFile(Name)), Name);
  // The rows are in the map whether or not the save then fails; the report comes first.
  Dialogs::Hooks().Information(this, Q(Report));
  FServerItems.SaveServerItems(FLogic->GetServerItemsFileName());
}

void TVantrelDemoMainForm::ExportItemMap() {
  const QString FileName =
      Dialogs::Hooks().SaveFileName(this, QStringLiteral("Export Item Map"), QStringLiteral("CSV files (*.csv)"));
  if (FileName.isEmpty()) return;
  // Writes the map as it is in memory, not the saved item file. An exception from writing ends in
  // Run.
  WriteTextFile(FileName.toStdString(), ItemMapToCsv(FServerItems));
}

void TVantrelDemoMainForm::ShowValueView(TValueView View) {
  if (FReplyLog) FReplyLog->SetValueView(View);
  if (FRegisterAccessTabSheet) FRegisterAccessTabSheet->SetValueView(View);
  // setChecked emits toggled but not triggered, so showing a view does not send ValueViewCommand
  // back to the logic.
  FFormatActions[static_cast<int>(View.Format)]->setChecked(true);
  FOrderActions[static_cast<int>(View.Order)]->setChecked(true);
}

void TVantrelDemoMainForm::AttachStatistics() {
  // Call this once only: a second call would wrap the handler set here in another one, and each
  // frame would be noted twice.
  auto& Connection = FLogic->ModbusConnection1;
  // The log's frame handler stays; the statistics note the time of each query on the line.
  Connection.SetOnFrameSend(
      [this, Log = Connection.OnFrameSend()](Vantrel::TModbusConnection* Sender, const Vantrel::TFrameData& Data) {
        FStatistics.NoteFrameSent(TStatistics::TClock::now());
        if (Log) Log(Sender, Data);
      });
  // One handler serves two sources, the client's transactions and the poller, which works on the
  // connection itself and reports through its own callback.
  const auto Note = [this](const Vantrel::TTransactionInfo& Info) {
    FStatistics.NoteOutcome(Info, TStatistics::TClock::now());
  };
  FLogic->ModbusClient1.SetOnTransactionProcessed(
      [Note](Vantrel::TModbusClient*, const Vantrel::TTransactionInfo& Info, Vantrel::Byte, bool) { Note(Info); });
  FPoller->OnOutcome = Note;
  // Hands over the present number of late replies, as the dialog's reset button does.
  FStatistics.Reset(Connection.LateRepliesDropped());
}

// Created at the first request and then reused, so a closed window keeps its state until the form
// goes. The other three window methods work the same way.
TPollWindow* TVantrelDemoMainForm::PollWindow() {
  if (FPollWindow == nullptr) FPollWindow = new TPollWindow(*FPoller, this);
  return FPollWindow;
}

TScanWindow* TVantrelDemoMainForm::ScanWindow() {
  if (FScanWindow == nullptr) {
    FScanWindow = new TScanWindow(
        FLogic->ModbusConnection1, [this](int Address) { FLogic->UseServerAddressCommand(Address); }, this);
  }
  return FScanWindow;
}

TRawRequestWindow* TVantrelDemoMainForm::RawRequestWindow() {
  if (FRawRequestWindow == nullptr) FRawRequestWindow = new TRawRequestWindow(*FRawRequests, this);
  return FRawRequestWindow;
}

TStatisticsDialog* TVantrelDemoMainForm::StatisticsDialog() {
  if (FStatisticsDialog == nullptr) {
    // The dialog gets a function instead of a number, so each refresh reads the current count.
    FStatisticsDialog = new TStatisticsDialog(
        FStatistics, [this] { return FLogic->ModbusConnection1.LateRepliesDropped(); }, this);
  }
  return FStatisticsDialog;
}

void TVantrelDemoMainForm::CreatePages() {
  auto* Central = new QWidget(this);
  auto* Layout = new QHBoxLayout(Central);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(3);

  FPageControl = new QTabWidget(Central);
  FPageControl->setObjectName(QStringLiteral("PageControl1"));
  // A provisional width; FitPageControl sets the final one, which is never below 393.
  FPageControl->setFixedWidth(393);
  // Whole tab titles, all in view: the pane is made wide enough for them (FitPageControl).
  FPageControl->setElideMode(Qt::ElideNone);
  FPageControl->setUsesScrollButtons(false);
  FIntroductionPage = NewPage(FPageControl, "IntroductionPage", "Introduction");
  FDiscreteAccessPage = NewPage(FPageControl, "DiscreteAccessPage", "Discrete Access");
  FRegisterAccessPage = NewPage(FPageControl, "RegisterAccessPage", "Register Access");
  FServerDiagnosticsPage = NewPage(FPageControl, "ServerDiagnosticsPage", "Server Diagnostics");
  FItemMapPage = NewPage(FPageControl, "ItemMapPage", "Local Server's Item Map");

  FIntroductionRichEdit = new QPlainTextEdit(FIntroductionPage);
  FIntroductionRichEdit->setObjectName(QStringLiteral("IntroductionRichEdit"));
  FIntroductionRichEdit->setReadOnly(true);
  FIntroductionRichEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette Palette = FIntroductionRichEdit->palette();
  Palette.setColor(QPalette::Base, Palette.color(QPalette::ToolTipBase));
  Palette.setColor(QPalette::Text, Palette.color(QPalette::ToolTipText));
  FIntroductionRichEdit->setPalette(Palette);
  FIntroductionPage->layout()->addWidget(FIntroductionRichEdit);

  FLogMemo = new TLogPane(Central);
  Layout->addWidget(FPageControl);
  // The stretch factor gives the log pane the width that the fixed tab control leaves over.
  Layout->addWidget(FLogMemo, 1);
  setCentralWidget(Central);
}

// Shows one set of tabs after the other, asks for the width each needs and fixes the control at
// the largest. If the client's tabs need 420 and the server's 380, the result is max(393, 420,
// 380) = 420. The server's tabs are left showing afterwards; ApplyModeView sets the visibility by
// mode.
void TVantrelDemoMainForm::FitPageControl() {
  // The tabs of the client and of the server mode are measured apart: they never show together.
  const std::vector<std::vector<QWidget*>> TabSets = {
      {FIntroductionPage, FDiscreteAccessPage, FRegisterAccessPage, FServerDiagnosticsPage},
      {FIntroductionPage, FItemMapPage}};
  int Needed = 393;
  for (const auto& Tabs : TabSets) {
    for (int I = 0; I < FPageControl->count(); ++I) {
      FPageControl->setTabVisible(I, std::find(Tabs.begin(), Tabs.end(), FPageControl->widget(I)) != Tabs.end());
    }
    FPageControl->setMinimumWidth(0);
    FPageControl->setMaximumWidth(QWIDGETSIZE_MAX);
    Needed = std::max(Needed, FPageControl->minimumSizeHint().width());
  }
  FPageControl->setFixedWidth(Needed);
}

void TVantrelDemoMainForm::CreateStatusBar() {
  QStatusBar* Bar = statusBar();
  Bar->setObjectName(QStringLiteral("StatusBar1"));
  Bar->setSizeGripEnabled(true);
  // Widths of the first two panels; the third has none and stretches over the rest of the bar.
  const int Widths[2] = {200, 190};
  for (int I = 0; I < 3; ++I) {
    FStatusPanels[I] = new QLabel(Bar);
    FStatusPanels[I]->setObjectName(QStringLiteral("StatusPanel%1").arg(I));
    FStatusPanels[I]->setTextFormat(Qt::PlainText);
    FStatusPanels[I]->setFrameShape(QFrame::StyledPanel);
    FStatusPanels[I]->setFrameShadow(QFrame::Sunken);
    if (I < 2) {
      FStatusPanels[I]->setFixedWidth(Widths[I]);
      Bar->addWidget(FStatusPanels[I]);
    } else {
      Bar->addWidget(FStatusPanels[I], 1);
    }
  }
}

void TVantrelDemoMainForm::ShowAbout() {
  const QString Text = Q(AboutVersionLine()) + QStringLiteral("\n\nData folder: ") + Q(FLogic->Files().DataFolder);
  Dialogs::Hooks().About(this, QStringLiteral("About Vantrel"), Text);
}

// ---- TDemoView -------------------------------------------------------------------------------------

void TVantrelDemoMainForm::AppendLogLine(const std::string& Line) { FLogMemo->AppendLogLine(Line); }

void TVantrelDemoMainForm::ClearLogPane() { FLogMemo->ClearLines(); }

void TVantrelDemoMainForm::SetLogToFileChecked(bool Checked) { FLogToFile->setChecked(Checked); }

void TVantrelDemoMainForm::ApplyModeView(const TModeView& View) {
  setWindowTitle(Q(View.Caption));
  FClientOptions->setVisible(View.ClientOptionsVisible);
  FServerOptions->setVisible(View.ServerOptionsVisible);
  FDiscard->setVisible(View.DiscardVisible);
  // Tabs are looked up by their page, not by a fixed index, so the order chosen in CreatePages can
  // change without touching this.
  FPageControl->setTabVisible(FPageControl->indexOf(FRegisterAccessPage), View.RegisterAccessVisible);
  FPageControl->setTabVisible(FPageControl->indexOf(FDiscreteAccessPage), View.DiscreteAccessVisible);
  FPageControl->setTabVisible(FPageControl->indexOf(FServerDiagnosticsPage), View.ServerDiagnosticsVisible);
  FPageControl->setTabVisible(FPageControl->indexOf(FItemMapPage), View.ItemMapVisible);
  // Polling and scanning are a client's.
  FPollAction->setVisible(View.ClientOptionsVisible);
  FScanAction->setVisible(View.ClientOptionsVisible);
  FRawRequestAction->setVisible(View.ClientOptionsVisible);
  FImportItemMapAction->setVisible(View.ServerOptionsVisible);
  FExportItemMapAction->setVisible(View.ServerOptionsVisible);
}

// Index must be 0, 1 or 2. Only panel 0 is shortened; its fixed width makes maximumWidth its real
// width, which would not hold for the stretching panel 2. With a frame of 1 and an "x" 6 pixels
// wide, Room is 200 - 2 - 6 = 192.
void TVantrelDemoMainForm::SetStatusPanel(int Index, const std::string& Text) {
  QLabel* Panel = FStatusPanels[Index];
  const QFontMetrics Metrics = Panel->fontMetrics();
  // The fixed width less the frame and the indent QLabel keeps inside a frame.
  const int Room = Panel->maximumWidth() - 2 * Panel->frameWidth() - Metrics.horizontalAdvance(QLatin1Char('x'));
  Panel->setText(Index == 0 ? ElidedConnectionStatus(Q(Text), Metrics, Room) : Q(Text));
  // The whole text, where the panel had to cut it.
  Panel->setToolTip(Q(Text));
}

void TVantrelDemoMainForm::ShowIntroductionText(const std::string& Text) {
  FIntroductionRichEdit->setPlainText(Q(Text));
}

void TVantrelDemoMainForm::ShowIntroductionPage() { FPageControl->setCurrentWidget(FIntroductionPage); }

// Value supplies the text first shown and receives the answer. On cancel the result is false and
// Value keeps its old content, because the dialog edits a copy.
bool TVantrelDemoMainForm::PromptText(const std::string& Title, const std::string& Prompt, std::string& Value) {
  QString Text = Q(Value);
  if (!Dialogs::Hooks().TextPrompt(this, Q(Title), Q(Prompt), Text)) {
    return false;
  }
  Value = Text.toStdString();
  return true;
}

}  // namespace VantrelDemo
