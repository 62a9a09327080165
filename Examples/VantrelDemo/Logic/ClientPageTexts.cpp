/*
 * Holds the wording of the client commands and the diagnostic actions in two tables and looks it
 * up by enum ordinal. Only the order ties a row to its enum value, so tables and enums must change
 * together. A value outside its table throws std::out_of_range instead of reading past the end.
 */
#include "Logic/ClientPageTexts.h"

#include <stdexcept>

namespace VantrelDemo {

namespace {

// The pointers refer to string literals, which live as long as the program, so CommandLabel and
// CommandCaption can return them without copying.
struct TCommandTexts {
  const char* Caption;
  const char* Label;
  const char* Purpose;  // the tooltip's lines after the first
};

// Row k belongs to the TClientCommand of ordinal k: WriteMultipleCoils has ordinal 8 and takes the
// ninth row. A new command needs its row at the same position and a higher ClientCommandCount.
// Surplus rows do not compile, but a missing row would leave null pointers at the end. Caption and
// label are not interchangeable, as the Diagnostics and Mask Write rows show.
constexpr std::array<TCommandTexts, ClientCommandCount> Commands{{
    {"Read Coils", "Read Coils (code $01)",
     "This command is used to read the status of a contiguous block of coils in a remote server."},
    {"Read Discrete Inputs", "Read Discrete Inputs (code $02)",
     "This command is used to read the status of a contiguous block of discrete inputs in a remote server."},
    {"Read Holding Registers", "Read Holding Registers (code $03)",
     "This command is used to read the contents of a contiguous block of holding registers in a remote server."},
    {"Read Input Registers", "Read Input Registers (code $04)",
     "This command is used to read the contents of a contiguous block of input registers in a remote server."},
    {"Write Single Coil", "Write Single Coil (code $05)",
     "This command is used to write a single coil in a remote server."},
    {"Write Single Register", "Write Single Register (code $06)",
     "This command is used to write a single holding register in a remote server."},
    {"Read Exception Status", "Read Exception Status (code $07)",
     "This command is used to read the contents of eight exception status outputs in a remote server."},
    {"Diagnostics (select desired action from the list above)", "Diagnostics (code $08)",
     "This command is used to perform a series of tests for checking the communication system\r\n"
     "between a client and a server, or for checking various internal error conditions within a server."},
    {"Write Multiple Coils", "Write Multiple Coils (code $0F)",
     "This command is used to write a contiguous block of coils in a remote server."},
    {"Write Multiple Registers", "Write Multiple Registers (code $10)",
     "This command is used to write a contiguous block of holding registers in a remote server."},
    {"Report Server ID", "Report Server ID (code $11)",
     "This command is used to read the description of the type, the current status, and other information "
     "specific to a remote server."},
    {"Mask Write Single Register", "Mask Write Register (code $16)",
     "This command is used to modify the contents of a specified holding register in a remote server using\r\n"
     "a combination of an AND mask, an OR mask, and the register's current contents."},
    {"Read/Write Multiple Registers", "Read/Write Multiple Registers (code $17)",
     "This command is used to perform a combination of one read operation and one write operation in a single "
     "Modbus transaction."},
}};

// The position is the ordinal of the action and not its Modbus sub-function code: "Return
// Diagnostic Register" stands at position 3, while its sub-function is 2. Reordering would show
// the wrong text without any error.
constexpr std::array<const char*, DiagnosticActionCount> Choices{
    "Return Query Data",
    "Restart Comms Option",
    "Restart Comms Option And Clear Event Log",
    "Return Diagnostic Register",
    "Force Listen Only Mode",
    "Clear Counters And Diagnostic Register",
    "Return Bus Message Count",
    "Return Bus Comm Error Count",
    "Return Bus Exception Error Count",
    "Return Server Message Count",
    "Return Server No Reply Count",
    "Return Server Negative Acknowledge Count",
    "Return Server Busy Count",
    "Return Bus Character Overrun Count",
    "Clear Overrun Counter And Flag",
};

// A negative value becomes a huge unsigned index, so the single comparison guards both ends.
// Ordinal 12 gives the last row and 13 throws.
const TCommandTexts& TextsOf(TClientCommand Command) {
  const auto Index = static_cast<std::size_t>(Command);
  if (Index >= Commands.size()) throw std::out_of_range("unknown client command");
  return Commands[Index];
}

}  // namespace

const char* CommandLabel(TClientCommand Command) { return TextsOf(Command).Label; }

const char* CommandCaption(TClientCommand Command) { return TextsOf(Command).Caption; }

// The label ends the first line. Purpose may hold a CR LF of its own, as for Diagnostics, so the
// number of tooltip lines varies.
std::string CommandTooltip(TClientCommand Command) {
  const TCommandTexts& Texts = TextsOf(Command);
  return std::string("Asynchronously initiates a transaction based on Modbus command \"") + Texts.Label + "\".\r\n" +
         Texts.Purpose;
}

// Lets a caller test an action without catching an exception. Ordinals 0 through 14 pass, and
// negative ones fail through the unsigned conversion.
bool IsKnownDiagnosticAction(Vantrel::TDiagnosticAction Action) {
  const auto Index = static_cast<std::size_t>(Action);
  return Index < Choices.size();
}

// The test has to come first because the array's operator[] does not check its index.
const char* DiagnosticChoice(Vantrel::TDiagnosticAction Action) {
  if (!IsKnownDiagnosticAction(Action)) throw std::out_of_range("unknown diagnostic action");
  return Choices[static_cast<std::size_t>(Action)];
}

}  // namespace VantrelDemo
