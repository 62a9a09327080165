// The window's handlers of the client's thirteen outcome events: a DONE line, the outcome, the
// decoded values on a normal reply, and a closing empty line.
#pragma once

#include <functional>
#include <string>

#include "Logic/ClientPageTexts.h"
#include "Logic/ValueFormat.h"
#include "ModbusClient.h"

namespace VantrelDemo {

class TReplyLog {
 public:
  using TLogLine = std::function<void(const std::string& Text)>;

  explicit TReplyLog(TLogLine LogLine);
  TReplyLog(const TReplyLog&) = delete;
  TReplyLog& operator=(const TReplyLog&) = delete;

  // Assigns the thirteen handlers to Client's events; Detach before this object goes.
  void Attach(Vantrel::TModbusClient& Client);
  static void Detach(Vantrel::TModbusClient& Client);

  // Register values are also shown in View's format, after their decimal form; the unsigned
  // format (the default) adds nothing.
  void SetValueView(TValueView View) { FView = View; }
  TValueView ValueView() const { return FView; }

  using TInfo = Vantrel::TTransactionInfo;
  using Word = Vantrel::Word;
  using TClient = Vantrel::TModbusClient;

  void ModbusClient1CoilsRead(TClient* Sender, const TInfo& Info, Word StartBit, Word BitCount,
                              const Vantrel::TBitValues& BitValues);
  void ModbusClient1DiscreteInputsRead(TClient* Sender, const TInfo& Info, Word StartBit, Word BitCount,
                                       const Vantrel::TBitValues& BitValues);
  void ModbusClient1SingleCoilWrite(TClient* Sender, const TInfo& Info, Word BitAddr, bool BitValue);
  void ModbusClient1MultipleCoilsWrite(TClient* Sender, const TInfo& Info, Word StartBit, Word BitCount,
                                       const Vantrel::TBitValues& BitValues);
  void ModbusClient1HoldingRegistersRead(TClient* Sender, const TInfo& Info, Word StartReg, Word RegCount,
                                         const Vantrel::TRegValues& RegValues);
  void ModbusClient1InputRegistersRead(TClient* Sender, const TInfo& Info, Word StartReg, Word RegCount,
                                       const Vantrel::TRegValues& RegValues);
  void ModbusClient1SingleRegisterWrite(TClient* Sender, const TInfo& Info, Word RegAddr, Word RegValue);
  void ModbusClient1MultipleRegistersWrite(TClient* Sender, const TInfo& Info, Word StartReg, Word RegCount,
                                           const Vantrel::TRegValues& RegValues);
  void ModbusClient1SingleRegisterMaskWrite(TClient* Sender, const TInfo& Info, Word RegAddr, Word AndMask,
                                            Word OrMask);
  void ModbusClient1MultipleRegistersReadWrite(TClient* Sender, const TInfo& Info, Word StartRegToRead,
                                               Word RegCountToRead, const Vantrel::TRegValues& RegValuesToRead,
                                               Word StartRegToWrite, Word RegCountToWrite,
                                               const Vantrel::TRegValues& RegValuesToWrite);
  void ModbusClient1Diagnostics(TClient* Sender, const TInfo& Info, Vantrel::TDiagnosticAction Action, Word Result);
  void ModbusClient1ExceptionStatusRead(TClient* Sender, const TInfo& Info,
                                        const Vantrel::TExceptionStatusValues& StatusValues);
  void ModbusClient1ServerIdentificationReport(TClient* Sender, const TInfo& Info, int Count,
                                               const Vantrel::TServerIdentificationData& Data);

  void LogDone(Vantrel::Cardinal ID, const std::string& Label);
  // The outcome line, and for an exception reply the client's text of its code.
  void LogReply(TClient* Sender, const TInfo& Info);
  void LogBitCount(int Count, bool Coils);
  void LogRegisterCount(int Count, bool Holding);
  void LogBitValue(long Address, bool Value, bool Coil);
  // Suffix follows the decimal value (a formatted value, see SetValueView).
  void LogRegisterValue(long Address, Word Value, bool Holding, const std::string& Suffix = {});
  void LogExceptionStatusBit(int Index, bool Value);

 private:
  // DONE and outcome; true when the details follow.
  bool Begin(TClient* Sender, const TInfo& Info, TClientCommand Command);
  void End();
  void LogBits(Word Start, Word Count, const Vantrel::TBitValues& Values, bool Coils);
  void LogRegisters(Word Start, Word Count, const Vantrel::TRegValues& Values, bool Holding);

  TLogLine FLogLine;
  TValueView FView;
};

}  // namespace VantrelDemo
