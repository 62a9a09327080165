// The main window's fixed texts and the text forms computed from the components' state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ModbusConnection.h"

namespace VantrelDemo {

inline constexpr const char* ApplicationTitle = "Vantrel VCL Demo";

inline constexpr const char* SettingsFileBaseName = "VantrelDemo.dat";
inline constexpr const char* TransactionLogFileBaseName = "TransactionLog.txt";
inline constexpr const char* ServerItemsFileBaseName = "ServerItems.dat";
inline constexpr const char* IntroductionFileBaseName = "Introduction.rtf";

inline constexpr const char* LoggingToScreenOnly = "*** Transactions are now being logged to screen only.";
inline constexpr const char* LoggingToScreenAndFile = "*** Transactions are now being logged to both screen and file.";
inline constexpr const char* FailedToOpenConnection = "Failed to open Modbus connection. %s\r\n";
inline constexpr const char* PendingDiscarded = "*** All pending transactions have been discarded.";
// How often a lost port is looked for, to open it again when it is back.
inline constexpr unsigned ReopenIntervalMs = 1000;
inline constexpr const char* AfterOpenLine = "Modbus connection has been successfully opened.\r\n";
inline constexpr const char* BeforeCloseLine = "Closing Modbus connection...";
inline constexpr const char* AfterCloseLine = "Modbus Connection has been closed.\r\n";
inline constexpr const char* NotAValidServerAddress = "'%s' is not a valid server address.";

inline constexpr const char* ClientOptionsTitle = "Modbus Client Options";
inline constexpr const char* ClientOptionsPrompt =
    "Enter the address of a remote server (acceptable values are 1 through 247):";
inline constexpr const char* ServerOptionsTitle = "Modbus Server Options";
inline constexpr const char* ServerOptionsPrompt =
    "Enter the address of a local server (acceptable values are 1 through 247):";
inline constexpr const char* ConnectionOptionsTitle = "Modbus Connection Options";

// Replaces the first "%s" of Format with Text (the message templates hold at most one).
std::string FormatText(const char* Format, const std::string& Text);

// "Client", "Server" or "Monitor".
std::string ModeName(Vantrel::TConnectionMode Mode);
// "Vantrel VCL Demo [Client Mode]".
std::string MainCaption(Vantrel::TConnectionMode Mode);

// What the window shows per connection mode.
struct TModeView {
  std::string Caption;
  bool ClientOptionsVisible = false;
  bool ServerOptionsVisible = false;
  bool DiscardVisible = false;
  bool RegisterAccessVisible = false;
  bool DiscreteAccessVisible = false;
  bool ServerDiagnosticsVisible = false;
  bool ItemMapVisible = false;
};
TModeView ModeView(Vantrel::TConnectionMode Mode);

// Status bar panel 0 and panel 1.
std::string ConnectionStatusText(bool Active, const std::string& Port);
// A port that went away: the first status panel while it is away, and the log's lines.
std::string LostConnectionStatusText(const std::string& Port, bool Reopening);
std::string PortLostLine(const std::string& Port, const std::string& Reason, bool Reopening);
std::string PortBackLine(const std::string& Port);
std::string AddressStatusText(Vantrel::TConnectionMode Mode, int ClientServerAddress, int LocalServerAddress);
// Status bar panel 2 in client mode.
std::string PendingTransactionsText(int Count);

// The rows of the welcome text, one LogLine each ("" for an empty row).
std::vector<std::string> WelcomeLines(bool LogToFile);
std::string OpeningLine(const std::string& Port);
// "Vantrel 2.42 (December 27, 2013)".
std::string AboutVersionLine();

// The one line logged when the pane first drops its oldest lines: where they can still be read.
std::string PaneTrimNotice(int LineCap, bool LogToFile, const std::string& LogFileName);

// "[hh:nn:ss.zzz] Text" in local time; an empty Text gives an empty line.
std::string FormatLogLine(const std::string& Text, std::chrono::system_clock::time_point When);

}  // namespace VantrelDemo
