// The requests of `vantrel read` and `vantrel write`, parsed from their words.
#pragma once

#include <string>
#include <vector>

#include "Capture.h"
#include "ModbusClient.h"
#include "Values.h"

namespace VantrelCli {

enum class TCommand {
  ReadCoils,
  ReadDiscreteInputs,
  ReadHoldingRegisters,
  ReadInputRegisters,
  ReadExceptionStatus,
  ReportServerId,
  Diagnostics,
  ReadFileRecord,
  WriteCoil,
  WriteRegister,
  WriteCoils,
  WriteRegisters,
  MaskWrite,
  ReadWriteRegisters,
  WriteFileRecord
};

struct TRecordBlock {
  Word File = 0;
  Word Record = 0;
  int Count = 0;
  std::vector<Word> Values;  // writes only
};

struct TRequest {
  TCommand Command = TCommand::ReadHoldingRegisters;
  Word Start = 0;     // first item; read-write: the first register read
  Word Quantity = 0;  // items (registers, not values, for the register kinds)
  std::vector<bool> Bits;
  std::vector<Word> Registers;  // written
  Word WriteStart = 0;          // read-write
  Word AndMask = 0;
  Word OrMask = 0;
  Vantrel::TDiagnosticAction Action = Vantrel::TDiagnosticAction::daReturnQueryData;
  std::vector<TRecordBlock> Files;
};

struct TValueOptions {
  TValueFormat Format = TValueFormat::U16;
  TWordOrder Order = TWordOrder::HighFirst;
};

// The words after `read PORT`: KIND and its arguments.
TRequest ParseReadRequest(const std::vector<std::string>& Words, const TValueOptions& Values);
// The words after `write PORT`.
TRequest ParseWriteRequest(const std::vector<std::string>& Words, const TValueOptions& Values);

Byte FunctionCode(TCommand Command);
// The command's name as the output shows it: its function's ("read-holding-registers").
std::string CommandName(TCommand Command);
bool IsRegisterRead(TCommand Command);

// Diagnostic action names, in the library's order ("return-query-data" ...).
const std::vector<std::string>& DiagnosticActionNames();
std::string DiagnosticActionName(Vantrel::TDiagnosticAction Action);

// The help text listing the kinds of each command.
std::string ReadKindsHelp();
std::string WriteKindsHelp();

}  // namespace VantrelCli
