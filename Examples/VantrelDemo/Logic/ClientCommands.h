// The commands of the client pages without widgets: field texts in, tests, calls of the client
// (or of the connection for forced broadcasts), the INIT lines, the two write lists.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "Logic/ClientPageTexts.h"
#include "Logic/CoilList.h"
#include "Logic/FieldChecks.h"
#include "Logic/RegisterList.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"

namespace VantrelDemo {

class TClientCommands {
 public:
  using TLogLine = std::function<void(const std::string& Text)>;
  // The central error report: shows Message (the focus has already moved).
  using TErrorReport = std::function<void(const std::string& Message)>;
  using TFocusField = std::function<void(TClientField Field)>;

  // Client, Connection and the two functions are used for the life of this object.
  TClientCommands(Vantrel::TModbusClient& Client, Vantrel::TModbusConnection& Connection, TLogLine LogLine,
                  TErrorReport ReportError);
  TClientCommands(const TClientCommands&) = delete;
  TClientCommands& operator=(const TClientCommands&) = delete;

  // Moves the input focus to a field before its error is reported (the pages install it).
  void SetOnFocusField(TFocusField Handler) { FOnFocusField = std::move(Handler); }
  const TFocusField& OnFocusField() const { return FOnFocusField; }

  // The fields' texts as the edits show them; each starts with its initial text.
  const std::string& FieldText(TClientField Field) const;
  void SetFieldText(TClientField Field, std::string Text);

  bool DiscreteBroadcast = false;
  bool RegisterBroadcast = false;
  Vantrel::TDiagnosticAction DiagnosticAction = Vantrel::TDiagnosticAction::daReturnQueryData;

  TCoilList& CoilList() { return FCoilList; }
  TRegisterList& RegisterList() { return FRegisterList; }

  // Rebuild the write lists from the write fields; on a field error the list stays, the error
  // is reported and the result is false.
  bool UpdateCoilList();
  bool UpdateRegisterList();
  // Counts the calls of both: a check queued before a command ran can tell that the command has
  // checked (and reported) the fields since.
  unsigned ListChecks() const { return FListChecks; }

  // A register list edit; an invalid text is reported and keeps the old value.
  bool EditRegisterValue(int Row, const std::string& Text);
  // The same in a value format (the list's formatted column); an error is reported.
  bool EditRegisterFormatted(int Row, const std::string& Text, TValueView View);

  // Sends Command as its button does; every error is reported, none escapes. Write commands
  // first rebuild their list, so that they always act on the addresses the fields show.
  void Execute(TClientCommand Command);

  void ReadCoilsButtonClick() { Execute(TClientCommand::ReadCoils); }
  void ReadDiscreteInputsButtonClick() { Execute(TClientCommand::ReadDiscreteInputs); }
  void WriteSingleCoilButtonClick() { Execute(TClientCommand::WriteSingleCoil); }
  void WriteMultipleCoilsButtonClick() { Execute(TClientCommand::WriteMultipleCoils); }
  void ReadHoldingRegistersButtonClick() { Execute(TClientCommand::ReadHoldingRegisters); }
  void ReadInputRegistersButtonClick() { Execute(TClientCommand::ReadInputRegisters); }
  void WriteSingleRegisterButtonClick() { Execute(TClientCommand::WriteSingleRegister); }
  void WriteMultipleRegistersButtonClick() { Execute(TClientCommand::WriteMultipleRegisters); }
  void ReadWriteMultipleRegistersButtonClick() { Execute(TClientCommand::ReadWriteMultipleRegisters); }
  void MaskWriteSingleRegisterButtonClick() { Execute(TClientCommand::MaskWriteSingleRegister); }
  void DiagnosticsButtonClick() { Execute(TClientCommand::Diagnostics); }
  void ReadExceptionStatusButtonClick() { Execute(TClientCommand::ReadExceptionStatus); }
  void ReportServerIDButtonClick() { Execute(TClientCommand::ReportServerID); }

  void LogInit(Vantrel::Cardinal ID, const std::string& Label);
  void LogBroadcastNote();

 private:
  struct TRange {
    long long Start;
    long long Count;
  };
  long long Validate(TClientField Field, long long Lowest, long long Highest) const;
  TRange ValidateDiscreteReadEdits() const;
  TRange ValidateDiscreteWriteEdits() const;
  TRange ValidateRegisterReadEdits() const;
  TRange ValidateRegisterWriteEdits() const;
  void Send(TClientCommand Command);
  void Report(const std::exception& Error);

  Vantrel::TModbusClient& FClient;
  Vantrel::TModbusConnection& FConnection;
  TLogLine FLogLine;
  TErrorReport FReportError;
  TFocusField FOnFocusField;
  std::array<std::string, ClientFieldCount> FTexts;
  TCoilList FCoilList;
  unsigned FListChecks = 0;
  TRegisterList FRegisterList;
};

}  // namespace VantrelDemo
