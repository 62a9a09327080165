/*
 * Runs the demo's behaviour behind an abstract window: one connection shared by a client and a
 * server component, a transaction log, the settings file and the menu commands. Connection events
 * arrive through handlers that capture this object and end in LogLine, which writes to the window
 * and, when switched on, to the log file. Construct is meant to run once the view can take calls,
 * and Shutdown undoes the wiring. Commands change the component first, then refresh the status
 * bar, and save last, so a failed save leaves the display matching the running state.
 */
#include "Logic/VantrelDemoMain.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "Logic/FrameText.h"
#include "Logic/IntegerText.h"
#include "Logic/RtfText.h"

namespace VantrelDemo {

using namespace Vantrel;

// FLogFile is built from FFiles, not from the moved-from parameter, which works because the header
// declares FFiles before FLogFile. Members are initialized in declaration order, so keep that
// order there.
TVantrelDemoMain::TVantrelDemoMain(TDemoView& View, TDemoFiles Files)
    : FView(View),
      FFiles(std::move(Files)),
      FLogFile(FFiles.DataFile(TransactionLogFileBaseName)),
      FMailbox(std::make_unique<TMailbox>()) {
  ModbusConnection1.SetName("ModbusConnection1");
  ModbusClient1.SetName("ModbusClient1");
  ModbusServer1.SetName("ModbusServer1");
  ModbusClient1.SetConnection(&ModbusConnection1);
  // A USB adapter pulled out and plugged in again is picked up by itself.
  ModbusConnection1.SetReopenInterval(ReopenIntervalMs);
  ModbusServer1.SetConnection(&ModbusConnection1);
  // Attached here, before Construct opens the port, so the first opening is already logged.
  AttachHandlers();
}

TVantrelDemoMain::~TVantrelDemoMain() { Shutdown(); }

void TVantrelDemoMain::AttachHandlers() {
  ModbusConnection1.SetOnBeforeOpen([this](TComponent*) { LogLine(OpeningLine(ModbusConnection1.Port())); });
  ModbusConnection1.SetOnAfterOpen([this](TComponent*) {
    LogLine(AfterOpenLine);
    // Reads and clears the flag in one step, so the port-back line appears once per loss and not
    // on an ordinary open.
    if (std::exchange(FPortLost, false)) {
      LogLine(PortBackLine(ModbusConnection1.Port()));
      // The connection reads active only once this handler has returned.
      FView.SetStatusPanel(0, ConnectionStatusText(true, ModbusConnection1.Port()));
    }
  });
  ModbusConnection1.SetOnPortLost([this](TModbusConnection* Sender, const std::string& Reason) {
    // Set before UpdateStatusBar, which picks the lost-port text by this flag.
    FPortLost = true;
    LogLine(PortLostLine(Sender->Port(), Reason, Sender->PortAway()));
    UpdateStatusBar();
  });
  ModbusConnection1.SetOnBeforeClose([this](TComponent*) {
    // Shutdown sets FDestroying before it closes the connection, so the closing lines are left out
    // then and the view is not called from here.
    if (!FDestroying) {
      LogLine(BeforeCloseLine);
    }
  });
  ModbusConnection1.SetOnAfterClose([this](TComponent*) {
    if (!FDestroying) {
      LogLine(AfterCloseLine);
    }
  });
  ModbusConnection1.SetOnFrameSend(
      [this](TModbusConnection*, const TFrameData& Data) { LogLine(FrameLine(true, Data)); });
  ModbusConnection1.SetOnFrameReceive(
      [this](TModbusConnection*, const TFrameData& Data) { LogLine(FrameLine(false, Data)); });
  ModbusConnection1.SetOnInspectCapturedFrame(
      [this](TModbusConnection*, Byte ServerAddress, Byte CommandCode, const TFrameData& CommandData) {
        for (const auto& Line : InspectionLines(ServerAddress, CommandCode, CommandData)) {
          LogLine(Line);
        }
      });
}

// The handlers hold a raw pointer to this object. Each handler set in AttachHandlers needs its
// counterpart here.
void TVantrelDemoMain::DetachHandlers() {
  ModbusConnection1.SetOnBeforeOpen({});
  ModbusConnection1.SetOnAfterOpen({});
  ModbusConnection1.SetOnPortLost({});
  ModbusConnection1.SetOnBeforeClose({});
  ModbusConnection1.SetOnAfterClose({});
  ModbusConnection1.SetOnFrameSend({});
  ModbusConnection1.SetOnFrameReceive({});
  ModbusConnection1.SetOnInspectCapturedFrame({});
}

void TVantrelDemoMain::Construct() {
  try {
    // Settings come first because the check mark and the welcome lines below depend on
    // fLogTransactionsToFile.
    RunWithIniFile(GetSettingsFileName(), &TVantrelDemoMain::LoadSettings);
  } catch (...) {
    ReportException(std::current_exception());
  }
  FView.SetLogToFileChecked(fLogTransactionsToFile);
  for (const auto& Line : WelcomeLines(fLogTransactionsToFile)) {
    LogLine(Line);
  }
  // A refused stored value keeps its default; the window still starts.
  if (const std::string Report = LoadReport(); !Report.empty()) {
    ReportException(std::make_exception_ptr(std::runtime_error(Report)));
  }
  // Both hooks are optional. Each has its own try block, so a failing one does not keep the
  // following steps from running.
  if (OnLoadServerItems) {
    try {
      OnLoadServerItems();
    } catch (...) {
      ReportException(std::current_exception());
    }
  }
  try {
    // A failed open is logged and reported, then start-up carries on, so the mode and status
    // panels are still filled in.
    ModbusConnection1.Open();
  } catch (const std::exception& E) {
    LogLine(FormatText(FailedToOpenConnection, E.what()));
    ReportException(std::current_exception());
  }
  ApplyConnectionMode();
  UpdateStatusBar();
  FView.ShowIntroductionPage();
  if (OnFillWriteLists) {
    try {
      OnFillWriteLists();
    } catch (...) {
      ReportException(std::current_exception());
    }
  }
  try {
    std::string Introduction = FindIntroductionFile(FFiles.ProgramFolder);
    // With no introduction found, the default name in the program folder is tried, so the read
    // always gets a full path.
    if (Introduction.empty()) {
      Introduction = FFiles.ProgramFolder + IntroductionFileBaseName;
    }
    FView.ShowIntroductionText(ReadRtfFileAsText(Introduction));
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TVantrelDemoMain::Shutdown() {
  if (FDestroying) {
    return;
  }
  // Set before Close, because the close handlers test it. It also makes a second call, such as the
  // destructor's after an explicit Shutdown, return at once.
  FDestroying = true;
  try {
    ModbusConnection1.Close();
  } catch (...) {
    ReportException(std::current_exception());
  }
  DetachHandlers();
  FMailbox.reset();
  // OpenLogFile is public and opens are counted, so callers may leave several outstanding. One
  // close per remaining open brings the counter to zero.
  while (FLogFile.LogCounter() > 0) {
    FLogFile.CloseLogFile();
  }
}

// ---- Transaction log ---------------------------------------------------------------------------

void TVantrelDemoMain::LogLine(const std::string& Text) {
  // Formatted once, so window and file show the same time stamp.
  const std::string Line = FormatLogLine(Text, std::chrono::system_clock::now());
  FView.AppendLogLine(Line);
  if (!fLogTransactionsToFile) {
    return;
  }
  try {
    WriteLogFile(Line);
    // A successful write rearms the report: a later failure is announced again, while a run of
    // failures gives one message.
    FLogFailureReported = false;
  } catch (...) {
    ReportLogFileError(std::current_exception());
  }
}

void TVantrelDemoMain::ReportLogFileError(std::exception_ptr Error) {
  // The mailbox is gone after Shutdown, so a late failure is dropped here instead of being posted.
  if (FLogFailureReported || !FMailbox) {
    return;
  }
  FLogFailureReported = true;
  // Reported after the handler that was logging, which must not be cut short by it.
  MainThread::Post(*FMailbox, [Error] { ReportException(Error); });
}

void TVantrelDemoMain::ClearLog() {
  FView.ClearLogPane();
  if (!fLogTransactionsToFile) {
    return;
  }
  try {
    FLogFile.Truncate();
    FLogFailureReported = false;
  } catch (...) {
    ReportLogFileError(std::current_exception());
  }
}

// ---- Window state --------------------------------------------------------------------------------

void TVantrelDemoMain::ApplyConnectionMode() { FView.ApplyModeView(ModeView(ModbusConnection1.ConnectionMode())); }

void TVantrelDemoMain::UpdateStatusBar() {
  // The flag alone is not enough: once the connection is active again, the normal text applies.
  FView.SetStatusPanel(0, FPortLost && !ModbusConnection1.Active()
                              ? LostConnectionStatusText(ModbusConnection1.Port(), ModbusConnection1.PortAway())
                              : ConnectionStatusText(ModbusConnection1.Active(), ModbusConnection1.Port()));
  FView.SetStatusPanel(
      1, AddressStatusText(ModbusConnection1.ConnectionMode(), ModbusClient1.ServerAddress(), ModbusServer1.Address()));
}

void TVantrelDemoMain::TimerTick() {
  if (ModbusConnection1.ConnectionMode() != TConnectionMode::cmClient) {
    FView.SetStatusPanel(2, "");
    return;
  }
  FView.SetStatusPanel(2, PendingTransactionsText(ModbusConnection1.CountPendingTransactions(nullptr)));
}

// ---- Files ------------------------------------------------------------------------------------------

const std::string& TVantrelDemoMain::GetSettingsFileName() {
  // An empty name means not resolved yet. The path is looked up on first use and kept from then
  // on.
  if (FSettingsFileName.empty()) {
    FSettingsFileName = FFiles.DataFile(SettingsFileBaseName);
  }
  return FSettingsFileName;
}

const std::string& TVantrelDemoMain::GetTransactionLogFileName() { return FLogFile.FileName(); }

const std::string& TVantrelDemoMain::GetServerItemsFileName() {
  if (FServerItemsFileName.empty()) {
    FServerItemsFileName = FFiles.DataFile(ServerItemsFileBaseName);
  }
  return FServerItemsFileName;
}

// If Operation throws, UpdateFile is never reached and the file stays as it was. An operation that
// only reads leaves Modified false, so nothing is written.
void TVantrelDemoMain::RunWithIniFile(const std::string& FileName, TIniOperation Operation) {
  TIniFile IniFile(FileName, FFiles.SeedFile(SettingsFileBaseName));
  (this->*Operation)(IniFile);
  // All writes reach the file at once, or none does.
  if (IniFile.Modified()) {
    IniFile.UpdateFile();
  }
}

// ---- Menu commands -----------------------------------------------------------------------------------

void TVantrelDemoMain::ConnectionOptionsCommand(const std::function<bool()>& EditConnection) {
  std::vector<std::exception_ptr> Errors;
  // Call this only inside a catch block, since std::current_exception is null elsewhere.
  const auto Fail = [&](const std::exception& E) {
    LogLine(FormatText(FailedToOpenConnection, E.what()));
    Errors.push_back(std::current_exception());
  };
  bool Confirmed = false;
  bool DialogFailed = false;
  try {
    Confirmed = EditConnection();
  } catch (const std::exception& E) {
    // The dialog fails only after OK (applying or reopening): what it applied is saved, and
    // it has made the one attempt to open.
    Confirmed = DialogFailed = true;
    Fail(E);
  }
  if (Confirmed) {
    // A failed save must not keep the connection from opening.
    try {
      SaveSettingsFile();
    } catch (const std::exception& E) {
      Fail(E);
    }
    if (!DialogFailed) {
      try {
        ModbusConnection1.Open();
      } catch (const std::exception& E) {
        Fail(E);
      }
    }
  }
  // Refreshed before any error leaves, so the window shows the state actually reached.
  ApplyConnectionMode();
  UpdateStatusBar();
  if (Errors.empty()) {
    return;
  }
  // The caller can receive only one exception, so the earlier ones are reported here and the last
  // is rethrown. If both the save and the open fail, Errors holds two: the save error is reported,
  // the open error escapes.
  for (std::size_t I = 0; I + 1 < Errors.size(); ++I) {
    ReportException(Errors[I]);
  }
  std::rethrow_exception(Errors.back());
}

// Cancelling gives nullopt, while bad input throws, so callers change no component in either case.
// For example, "abc" fails to parse and raises EConvertError, whereas "248" parses but is refused
// by the range check.
std::optional<int> TVantrelDemoMain::PromptAddress(const char* Title, const char* Prompt, int Current) {
  std::string Text = std::to_string(Current);
  if (!FView.PromptText(Title, Prompt, Text)) {
    return std::nullopt;
  }
  const auto Value = ParseInt32(Text);
  if (!Value) {
    throw EConvertError(FormatText(NotAValidServerAddress, Text));
  }
  if (*Value < 1 || *Value > 247) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 247});
  }
  return *Value;
}

void TVantrelDemoMain::ClientOptionsCommand() {
  const auto Address = PromptAddress(ClientOptionsTitle, ClientOptionsPrompt, ModbusClient1.ServerAddress());
  if (!Address) {
    return;
  }
  ModbusClient1.SetServerAddress(*Address);
  // The status bar shows the new address even when the save then fails.
  UpdateStatusBar();
  SaveSettingsFile();
}

void TVantrelDemoMain::UseServerAddressCommand(int Address) {
  ModbusClient1.SetServerAddress(Address);
  UpdateStatusBar();
  SaveSettingsFile();
}

void TVantrelDemoMain::ServerOptionsCommand() {
  const auto Address = PromptAddress(ServerOptionsTitle, ServerOptionsPrompt, ModbusServer1.Address());
  if (!Address) {
    return;
  }
  ModbusServer1.SetAddress(*Address);
  UpdateStatusBar();
  SaveSettingsFile();
}

void TVantrelDemoMain::DiscardPendingTransactionsCommand() {
  ModbusConnection1.DiscardPendingTransactions(nullptr);
  LogLine("");
  LogLine(PendingDiscarded);
  LogLine("");
}

void TVantrelDemoMain::ValueViewCommand(TValueView View) {
  // Stored before the callback, so a listener that calls ValueView() already gets the new format.
  FValueView = View;
  if (OnValueViewChanged) {
    OnValueViewChanged(View);
  }
  RunWithIniFile(GetSettingsFileName(), &TVantrelDemoMain::SaveViewSettings);
}

void TVantrelDemoMain::LogTransactionsToFileCommand() {
  // The notice is logged before the switch goes off, so it is still written to the file. When
  // switching on, the notice follows the flip for the same reason.
  if (fLogTransactionsToFile) {
    LogLine("");
    LogLine(LoggingToScreenOnly);
    LogLine("");
  }
  fLogTransactionsToFile = !fLogTransactionsToFile;
  // Check mark and lines follow the switch even when the save then fails.
  FView.SetLogToFileChecked(fLogTransactionsToFile);
  if (fLogTransactionsToFile) {
    LogLine("");
    LogLine(LoggingToScreenAndFile);
    LogLine("");
  }
  SaveSettingsFile();
}

}  // namespace VantrelDemo
