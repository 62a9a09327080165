// The demo's main window: widgets, menus, status bar and timer around TVantrelDemoMain.
#pragma once

#include <QFontMetrics>
#include <QMainWindow>
#include <memory>

#include "Logic/ClientCommands.h"
#include "Logic/ItemMap.h"
#include "Logic/Poller.h"
#include "Logic/RawRequests.h"
#include "Logic/ReplyLog.h"
#include "Logic/ServerItemHandlers.h"
#include "Logic/Statistics.h"
#include "Logic/VantrelDemoMain.h"
#include "Widgets/LogPane.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QTabWidget;
class QTimer;

namespace VantrelDemo {
class TDiscreteAccessPage;
class TItemMapPage;
class TRegisterAccessPage;
class TServerDiagnosticsPage;
class TPollWindow;
class TRawRequestWindow;
class TScanWindow;
class TStatisticsDialog;
}  // namespace VantrelDemo

namespace VantrelDemo {

// The first status panel's text within Width pixels: whole when it fits, else cut with an
// ellipsis before the port's device name, which stays whole.
QString ElidedConnectionStatus(const QString& Text, const QFontMetrics& Metrics, int Width);

class TVantrelDemoMainForm : public QMainWindow, private TDemoView {
  Q_OBJECT

 public:
  // Builds the window and runs the start-up; errors go to the central error report.
  explicit TVantrelDemoMainForm(const TDemoFiles& Files, QWidget* Parent = nullptr);
  ~TVantrelDemoMainForm() override;

  TVantrelDemoMain& Logic() { return *FLogic; }
  // For the later pages and the item map: the components, the log and the data folder.
  Vantrel::TModbusConnection& ModbusConnection1() { return FLogic->ModbusConnection1; }
  Vantrel::TModbusClient& ModbusClient1() { return FLogic->ModbusClient1; }
  Vantrel::TModbusServer& ModbusServer1() { return FLogic->ModbusServer1; }
  void LogLine(const std::string& Text) { FLogic->LogLine(Text); }
  const std::string& DataFolder() const { return FLogic->Files().DataFolder; }

  // The pages in their order; each one's content goes into its layout.
  QTabWidget* PageControl1() const { return FPageControl; }
  QWidget* IntroductionPage() const { return FIntroductionPage; }
  QWidget* DiscreteAccessPage() const { return FDiscreteAccessPage; }
  QWidget* RegisterAccessPage() const { return FRegisterAccessPage; }
  QWidget* ServerDiagnosticsPage() const { return FServerDiagnosticsPage; }
  QWidget* LocalServerItemMapPage() const { return FItemMapPage; }
  // The local server's items and their list on the page "Local Server's Item Map".
  TItemMap& ServerItems() { return FServerItems; }
  TItemMapPage* ServerItemsPage() const { return FServerItemsPage; }
  // The client pages inside their hosts and the commands they send through.
  TDiscreteAccessPage* DiscreteAccessTabSheet() const { return FDiscreteAccessTabSheet; }
  TRegisterAccessPage* RegisterAccessTabSheet() const { return FRegisterAccessTabSheet; }
  TServerDiagnosticsPage* ServerDiagnosticsTabSheet() const { return FServerDiagnosticsTabSheet; }
  TClientCommands& ClientCommands() { return *FClientCommands; }
  TLogPane* LogMemo() const { return FLogMemo; }
  QPlainTextEdit* IntroductionRichEdit() const { return FIntroductionRichEdit; }
  QLabel* StatusPanel(int Index) const { return FStatusPanels[Index]; }
  QTimer* Timer1() const { return FTimer1; }

  QAction* ExitAction() const { return FExit; }
  QAction* ConnectionOptionsAction() const { return FConnectionOptions; }
  QAction* ClientOptionsAction() const { return FClientOptions; }
  QAction* ServerOptionsAction() const { return FServerOptions; }
  QAction* DiscardAction() const { return FDiscard; }
  QAction* ClearLogAction() const { return FClearLog; }
  QAction* LogToFileAction() const { return FLogToFile; }
  QAction* AboutAction() const { return FAbout; }

  // The "View" menu: value formats and word orders (checkable, one of each checked), and the
  // windows beyond the fixed pages.
  QAction* ValueFormatAction(TValueFormat Format) const { return FFormatActions[static_cast<int>(Format)]; }
  QAction* WordOrderAction(TWordOrder Order) const { return FOrderActions[static_cast<int>(Order)]; }
  QAction* PollAction() const { return FPollAction; }
  QAction* ScanAction() const { return FScanAction; }
  QAction* StatisticsAction() const { return FStatisticsAction; }
  QAction* RawRequestAction() const { return FRawRequestAction; }
  // Server mode: the local server's item map to and from CSV (file names from the hooks).
  QAction* ImportItemMapAction() const { return FImportItemMapAction; }
  QAction* ExportItemMapAction() const { return FExportItemMapAction; }
  // Each made when first opened.
  TPollWindow* PollWindow();
  TScanWindow* ScanWindow();
  TStatisticsDialog* StatisticsDialog();
  TRawRequestWindow* RawRequestWindow();
  TStatistics& Statistics() { return FStatistics; }

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void CreateMenus();
  void CreatePages();
  // The left pane at 393 pixels, or as wide as its tab titles and pages need with the font in use.
  void FitPageControl();
  void CreateStatusBar();
  void CreateClientPages();
  // Closes the connection, then takes the client's reply handlers off; later calls do nothing.
  void Shutdown();
  // Runs a menu command; an error it raises goes to the central error report.
  void Run(const std::function<void()>& Command);
  void ShowAbout();
  void CreateViewMenu(QMenu* View);
  // Feeds the statistics from the client's outcomes and the connection's sent frames.
  void AttachStatistics();
  void ShowValueView(TValueView View);
  void ImportItemMap();
  void ExportItemMap();

  // TDemoView
  void AppendLogLine(const std::string& Line) override;
  void ClearLogPane() override;
  void SetLogToFileChecked(bool Checked) override;
  void ApplyModeView(const TModeView& View) override;
  void SetStatusPanel(int Index, const std::string& Text) override;
  void ShowIntroductionText(const std::string& Text) override;
  void ShowIntroductionPage() override;
  bool PromptText(const std::string& Title, const std::string& Prompt, std::string& Value) override;

  QTabWidget* FPageControl = nullptr;
  QWidget* FIntroductionPage = nullptr;
  QWidget* FDiscreteAccessPage = nullptr;
  QWidget* FRegisterAccessPage = nullptr;
  QWidget* FServerDiagnosticsPage = nullptr;
  QWidget* FItemMapPage = nullptr;
  QPlainTextEdit* FIntroductionRichEdit = nullptr;
  TLogPane* FLogMemo = nullptr;
  QLabel* FStatusPanels[3] = {};
  QTimer* FTimer1 = nullptr;
  QAction* FExit = nullptr;
  QAction* FConnectionOptions = nullptr;
  QAction* FClientOptions = nullptr;
  QAction* FServerOptions = nullptr;
  QAction* FDiscard = nullptr;
  QAction* FClearLog = nullptr;
  QAction* FLogToFile = nullptr;
  QAction* FAbout = nullptr;
  QAction* FFormatActions[ValueFormatCount] = {};
  QAction* FOrderActions[WordOrderCount] = {};
  QAction* FPollAction = nullptr;
  QAction* FScanAction = nullptr;
  QAction* FStatisticsAction = nullptr;
  QAction* FRawRequestAction = nullptr;
  QAction* FImportItemMapAction = nullptr;
  QAction* FExportItemMapAction = nullptr;
  TRawRequestWindow* FRawRequestWindow = nullptr;
  TPollWindow* FPollWindow = nullptr;
  TScanWindow* FScanWindow = nullptr;
  TStatisticsDialog* FStatisticsDialog = nullptr;
  TStatistics FStatistics;
  TItemMapPage* FServerItemsPage = nullptr;
  TDiscreteAccessPage* FDiscreteAccessTabSheet = nullptr;
  TRegisterAccessPage* FRegisterAccessTabSheet = nullptr;
  TServerDiagnosticsPage* FServerDiagnosticsTabSheet = nullptr;
  // The map outlives its page and the server's handlers, which outlive the server.
  TItemMap FServerItems;
  std::unique_ptr<TServerItemHandlers> FServerItemHandlers;
  // Last: built after the widgets it shows itself in, destroyed before them.
  std::unique_ptr<TVantrelDemoMain> FLogic;
  // Built on the logic's client; the client pages go before them.
  std::unique_ptr<TReplyLog> FReplyLog;
  std::unique_ptr<TClientCommands> FClientCommands;
  std::unique_ptr<TRawRequests> FRawRequests;
  // Its clients are on the logic's connection; it goes before the logic.
  std::unique_ptr<TPoller> FPoller;
};

}  // namespace VantrelDemo
