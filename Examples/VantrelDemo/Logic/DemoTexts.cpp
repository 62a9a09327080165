/*
 * Builds the main window's captions, status bar texts and log lines from the values passed in,
 * keeping no state between calls. Choices follow the connection mode or a flag, and the caption is
 * built from ModeName in one place. FormatLogLine also depends on the system's time zone, since it
 * turns a time point into a local time stamp.
 */
#include "Logic/DemoTexts.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "VantrelVersion.h"

namespace VantrelDemo {

using Vantrel::TConnectionMode;

// Text is inserted by a search and not by printf, so percent signs in it stay as they are. A
// Format without "%s" comes back unchanged.
std::string FormatText(const char* Format, const std::string& Text) {
  std::string Result = Format;
  const auto At = Result.find("%s");
  if (At != std::string::npos) {
    Result.replace(At, 2, Text);
  }
  return Result;
}

std::string ModeName(TConnectionMode Mode) {
  switch (Mode) {
    case TConnectionMode::cmClient:
      return "Client";
    case TConnectionMode::cmServer:
      return "Server";
    case TConnectionMode::cmMonitor:
      return "Monitor";
  }
  // Reached only for a value outside the three modes, for instance one cast from a number.
  return "";
}

std::string MainCaption(TConnectionMode Mode) {
  return std::string(ApplicationTitle) + " [" + ModeName(Mode) + " Mode]";
}

// Each flag follows from one of two comparisons, so monitor mode, where both are false, hides all
// these parts.
TModeView ModeView(TConnectionMode Mode) {
  const bool Client = Mode == TConnectionMode::cmClient;
  const bool Server = Mode == TConnectionMode::cmServer;
  TModeView View;
  View.Caption = MainCaption(Mode);
  View.ClientOptionsVisible = Client;
  View.ServerOptionsVisible = Server;
  View.DiscardVisible = Client;
  View.RegisterAccessVisible = Client;
  View.DiscreteAccessVisible = Client;
  View.ServerDiagnosticsVisible = Client;
  View.ItemMapVisible = Server;
  return View;
}

// Port is ignored when the connection is closed.
std::string ConnectionStatusText(bool Active, const std::string& Port) {
  return Active ? "Modbus connection: Opened [" + Port + "]" : "Modbus connection: Closed";
}

std::string LostConnectionStatusText(const std::string& Port, bool Reopening) {
  return "Modbus connection: Lost [" + Port + "]" + (Reopening ? ", waiting for it" : "");
}

std::string PortLostLine(const std::string& Port, const std::string& Reason, bool Reopening) {
  return "*** The port " + Port + " was lost (" + Reason + ")" +
         (Reopening ? "; the connection opens again when it is back." : "; open the connection again when it is back.");
}

std::string PortBackLine(const std::string& Port) { return "*** The port " + Port + " is back."; }

// Mode decides which address is shown; the other one is ignored, and monitor mode uses neither.
std::string AddressStatusText(TConnectionMode Mode, int ClientServerAddress, int LocalServerAddress) {
  switch (Mode) {
    case TConnectionMode::cmClient:
      return "Remote server address: " + std::to_string(ClientServerAddress);
    case TConnectionMode::cmServer:
      return "Local server address: " + std::to_string(LocalServerAddress);
    case TConnectionMode::cmMonitor:
      return "Monitoring serial network...";
  }
  return "";
}

// The wording differs for one and for several; zero falls through to the empty queue text, as
// would a negative count.
std::string PendingTransactionsText(int Count) {
  if (Count >= 2) {
    return "There are " + std::to_string(Count) + " pending transactions.";
  }
  if (Count == 1) {
    return "There is 1 pending transaction.";
  }
  return "Transaction queue is empty.";
}

// LogToFile changes only the second row. The empty strings are rows too and must stay to keep the
// spacing.
std::vector<std::string> WelcomeLines(bool LogToFile) {
  return {
      "",
      LogToFile ? LoggingToScreenAndFile : LoggingToScreenOnly,
      "",
      "*** Welcome to Vantrel VCL Demo!",
      std::string("*** Running on Vantrel version ") + Vantrel::VantrelVersion,
      "",
      "*** To specify in which mode the demo should operate:",
      "*** [1] Select 'Tools -> Modbus Connection Options...' from the menu.",
      "*** [2] A dialog window will appear.",
      "*** [3] Go to 'Modbus Transaction Management' page.",
      "*** [4] Locate 'Connection Mode' group box.",
      "*** [5] Select 'Client' radio button to operate in client mode.",
      "*** [6] Select 'Server' radio button to operate in server mode.",
      "*** [7] Select 'Monitor' radio button to monitor serial network.",
      "*** [8] Click OK to close the dialog window and apply the changes.",
      "",
  };
}

std::string OpeningLine(const std::string& Port) { return "Opening Modbus connection on " + Port + "..."; }

std::string AboutVersionLine() { return std::string("Vantrel ") + Vantrel::VantrelVersion; }

namespace {

// localtime_r, which Windows has as localtime_s with its arguments the other way round.
void ToLocalTime(const std::time_t& Seconds, std::tm& Local) {
#ifdef _WIN32
  // Both variants fill the caller's structure, whereas plain localtime returns a shared buffer
  // that another call may overwrite.
  localtime_s(&Local, &Seconds);
#else
  localtime_r(&Seconds, &Local);
#endif
}

}  // namespace

// An empty text returns before the stamp is made, so the blank rows of the welcome text carry no
// time.
std::string FormatLogLine(const std::string& Text, std::chrono::system_clock::time_point When) {
  if (Text.empty()) {
    return "";
  }
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(When);
  std::tm Local{};
  ToLocalTime(Seconds, Local);
  // to_time_t may round; the milliseconds come from the same truncated second.
  const auto SinceEpoch = When.time_since_epoch();
  // floor rounds down even before the epoch, where duration_cast would go toward zero: -0.25 s
  // gives the second -1 and 750 ms. This keeps Millis within 0 to 999.
  const auto Whole = std::chrono::floor<std::chrono::seconds>(SinceEpoch);
  const auto Millis = std::chrono::duration_cast<std::chrono::milliseconds>(SinceEpoch - Whole).count();
  // If 12:00:00.700 were rounded up to 12:00:01, the stamp would read 12:00:01.700, almost a
  // second late. Converting again from the floored second gives 12:00:00.700.
  if (Whole.count() != Seconds) {
    const std::time_t Floor = static_cast<std::time_t>(Whole.count());
    ToLocalTime(Floor, Local);
  }
  char Stamp[32];
  // The usual stamp, such as "[12:00:00.700] ", takes 15 characters and the terminating zero, well
  // within the 32 bytes.
  std::snprintf(Stamp, sizeof Stamp, "[%02d:%02d:%02d.%03d] ", Local.tm_hour, Local.tm_min, Local.tm_sec,
                static_cast<int>(Millis));
  return Stamp + Text;
}

// LogFileName is used only when file logging is on; otherwise the notice says that the dropped
// lines cannot be read anywhere.
std::string PaneTrimNotice(int LineCap, bool LogToFile, const std::string& LogFileName) {
  const std::string Kept = "*** This pane keeps the newest " + std::to_string(LineCap) + " lines; ";
  return LogToFile ? Kept + "earlier lines are in " + LogFileName + "."
                   : Kept + "earlier lines are gone (file logging is off).";
}

}  // namespace VantrelDemo
