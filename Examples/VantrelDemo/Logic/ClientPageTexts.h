// The fixed texts of the client command pages: command labels, captions, tooltips, the
// diagnostic choices. Shared by the pages, the commands and the reply log.
#pragma once

#include <array>
#include <string>

#include "ModbusClient.h"

namespace VantrelDemo {

// The thirteen commands the pages send, in the order of their function codes.
enum class TClientCommand {
  ReadCoils,
  ReadDiscreteInputs,
  ReadHoldingRegisters,
  ReadInputRegisters,
  WriteSingleCoil,
  WriteSingleRegister,
  ReadExceptionStatus,
  Diagnostics,
  WriteMultipleCoils,
  WriteMultipleRegisters,
  ReportServerID,
  MaskWriteSingleRegister,
  ReadWriteMultipleRegisters
};
inline constexpr int ClientCommandCount = 13;

// The label used in the tooltip, the INIT line and the DONE line ("Read Coils (code $01)").
const char* CommandLabel(TClientCommand Command);
// The button's caption ("Read Coils").
const char* CommandCaption(TClientCommand Command);
// The button's tooltip, lines separated by CR LF.
std::string CommandTooltip(TClientCommand Command);

inline constexpr const char* BroadcastCaption = "Enforce broadcasting mode";
inline constexpr const char* BroadcastTooltip =
    "When checked, the query will be broadcasted to all remote servers instead of a single\r\n"
    "remote server in case of the unicast mode.\r\n"
    "No reply is expected to be returned from a remote server(s) in the broadcasting mode.";

inline constexpr int DiagnosticActionCount = 15;
// The choice at position k stands for the TDiagnosticAction of ordinal k.
const char* DiagnosticChoice(Vantrel::TDiagnosticAction Action);
// True for an action within the fifteen.
bool IsKnownDiagnosticAction(Vantrel::TDiagnosticAction Action);

}  // namespace VantrelDemo
