// The demo window's behaviour without widgets: the three components and their event handlers,
// the transaction log, settings, start-up, the menu commands and shutdown. The Qt window
// implements TDemoView and routes user actions here.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Logic/DataFolder.h"
#include "Logic/DemoTexts.h"
#include "Logic/IniFile.h"
#include "Logic/LogFile.h"
#include "Logic/ValueFormat.h"
#include "Vantrel.h"

namespace VantrelDemo {

// What the logic needs of the window.
class TDemoView {
 public:
  virtual ~TDemoView() = default;
  // Line may hold CR LF; a Line that ends in CR LF is followed by an empty line.
  virtual void AppendLogLine(const std::string& Line) = 0;
  virtual void ClearLogPane() = 0;
  virtual void SetLogToFileChecked(bool Checked) = 0;
  virtual void ApplyModeView(const TModeView& View) = 0;
  virtual void SetStatusPanel(int Index, const std::string& Text) = 0;
  virtual void ShowIntroductionText(const std::string& Text) = 0;
  virtual void ShowIntroductionPage() = 0;
  // A modal text prompt prefilled with Value; false when the user cancelled.
  virtual bool PromptText(const std::string& Title, const std::string& Prompt, std::string& Value) = 0;
};

class TVantrelDemoMain {
 public:
  TVantrelDemoMain(TDemoView& View, TDemoFiles Files);
  ~TVantrelDemoMain();
  TVantrelDemoMain(const TVantrelDemoMain&) = delete;
  TVantrelDemoMain& operator=(const TVantrelDemoMain&) = delete;

  // The start-up after the widgets exist: settings, welcome text, item map, open, mode and
  // status, introduction. Errors go to the central error report; start-up always goes on.
  void Construct();
  // Closes the connection quietly and detaches every handler; later calls do nothing.
  void Shutdown();

  Vantrel::TModbusConnection ModbusConnection1;
  Vantrel::TModbusClient ModbusClient1;
  Vantrel::TModbusServer ModbusServer1;

  // Start-up steps that later pages fill in: loading the item map (step 5) and the write
  // lists of the client pages (step 10).
  std::function<void()> OnLoadServerItems;
  std::function<void()> OnFillWriteLists;

  // ---- Transaction log -------------------------------------------------------------------
  // Never throws: a file failure is reported once, after the current handler.
  void LogLine(const std::string& Text);
  void ClearLog();
  void OpenLogFile() { FLogFile.OpenLogFile(); }
  void CloseLogFile() { FLogFile.CloseLogFile(); }
  void WriteLogFile(const std::string& Line) { FLogFile.WriteLogFile(Line); }
  std::uint32_t LogCounter() const { return FLogFile.LogCounter(); }
  bool LogTransactionsToFile() const { return fLogTransactionsToFile; }

  // ---- Window state ------------------------------------------------------------------------
  void ApplyConnectionMode();
  void UpdateStatusBar();
  // The 250 ms timer.
  void TimerTick();

  // ---- Settings ------------------------------------------------------------------------------
  using TIniOperation = void (TVantrelDemoMain::*)(TIniFile&);
  void RunWithIniFile(const std::string& FileName, TIniOperation Operation);
  // Applies every key it can; the refused ones keep their value and are listed in
  // LoadRefusals().
  void LoadSettings(TIniFile& aIniFile);
  void SaveSettings(TIniFile& aIniFile);
  struct TSettingRefusal {
    std::string Section, Key, Value, Default, Reason;
  };
  const std::vector<TSettingRefusal>& LoadRefusals() const { return FLoadRefusals; }
  // What the last load has to tell, as one message naming the file: why it could not be read,
  // or each refused key with its value and default. Empty when all went well.
  std::string LoadReport() const;

  const std::string& GetSettingsFileName();
  const std::string& GetTransactionLogFileName();
  const std::string& GetServerItemsFileName();
  const TDemoFiles& Files() const { return FFiles; }

  // ---- Menu commands (errors escape to the caller, who reports them) -------------------------
  // EditConnection runs the connection options dialog; true when the user confirmed. An error
  // it raises (applying or reopening) is logged and reported, and the settings are saved.
  void ConnectionOptionsCommand(const std::function<bool()>& EditConnection);
  void ClientOptionsCommand();
  void ServerOptionsCommand();
  // A server address found by the scan becomes the client's, as an accepted client options
  // entry does (status bar, then the settings file).
  void UseServerAddressCommand(int Address);
  void DiscardPendingTransactionsCommand();
  void ClearTransactionLogCommand() { ClearLog(); }
  void LogTransactionsToFileCommand();

  // ---- Value view: the "View" menu's format, in section "View" of the settings file ----------
  // Loaded with the other settings; written only by ValueViewCommand, so a file that never
  // had a format chosen keeps its sections as they were.
  TValueView ValueView() const { return FValueView; }
  // Takes View, tells OnValueViewChanged, then saves (a failed save escapes after that).
  void ValueViewCommand(TValueView View);
  std::function<void(TValueView)> OnValueViewChanged;
  void SaveViewSettings(TIniFile& aIniFile);

 private:
  void AttachHandlers();
  void DetachHandlers();
  // Asks for an address; nothing when cancelled, else the accepted 1 to 247.
  std::optional<int> PromptAddress(const char* Title, const char* Prompt, int Current);
  void SaveSettingsFile() { RunWithIniFile(GetSettingsFileName(), &TVantrelDemoMain::SaveSettings); }
  void ReportLogFileError(std::exception_ptr Error);

  TDemoView& FView;
  TDemoFiles FFiles;
  bool fLogTransactionsToFile = false;
  TValueView FValueView;
  TLogFile FLogFile;
  bool FLogFailureReported = false;
  bool FDestroying = false;
  bool FPortLost = false;  // since the port went away, until the connection is open again
  std::vector<TSettingRefusal> FLoadRefusals;
  std::string FLoadFileName;
  std::string FLoadReadError;
  std::string FSettingsFileName;
  std::string FServerItemsFileName;
  // Reports queued for after the current handler; dropped with the window.
  std::unique_ptr<Vantrel::TMailbox> FMailbox;
};

}  // namespace VantrelDemo
