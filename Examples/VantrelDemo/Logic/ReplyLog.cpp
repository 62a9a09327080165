/*
 * Turns the outcome events of a Modbus client into lines of text, passed one at a time to the
 * function held in FLogLine. Attach ties each event to a member handler and Detach clears the same
 * events. The handlers share one course: Begin writes the DONE and outcome lines, details follow
 * only when it returns true, and End closes the entry. Blocks of values go through LogBits and
 * LogRegisters, which call the single-line loggers for each address. FView is the state that
 * shapes the text, and it is read each time register values are formatted.
 */
#include "Logic/ReplyLog.h"

#include <algorithm>

#include "Logic/FrameText.h"

namespace VantrelDemo {

using Vantrel::TServerReply;
using namespace std::placeholders;

namespace {

// There is no default case, so a value without a case of its own ends in the empty string and
// LogReply writes a blank line for it.
const char* OutcomeText(TServerReply Reply) {
  switch (Reply) {
    case TServerReply::srNone:
      return "FAILURE: Response timeout expired";
    case TServerReply::srInvalidFrame:
      return "FAILURE: Response frame corrupted";
    case TServerReply::srUnexpectedReply:
      return "FAILURE: Mistargeted response";
    case TServerReply::srUnmatchedReply:
      return "FAILURE: Unmatched response";
    case TServerReply::srExceptionReply:
      return "FAILURE: Modbus exception response";
    case TServerReply::srNormalReply:
      return "SUCCESS: Normal response";
    case TServerReply::srPortLost:
      return "FAILURE: Port lost";
  }
  return "";
}

// The line's ending after the quoted choice; true when it holds the result.
const char* DiagnosticEnding(Vantrel::TDiagnosticAction Action, bool& WithResult) {
  using A = Vantrel::TDiagnosticAction;
  // Cleared first, so only the group of actions that return a value has to set it, whatever the
  // caller passed in.
  WithResult = false;
  switch (Action) {
    case A::daReturnQueryData:
      return " action was performed by the server. It appears to be responding.";
    // Under the Modbus standard a server entering listen-only mode sends no response, so a normal
    // reply to this action is not expected.
    case A::daForceListenOnlyMode:
      return " action was performed by the server. It should never go here.";
    case A::daRestartCommsOption:
    case A::daRestartCommsOptionAndClearEventLog:
    case A::daClearCountersAndDiagnosticRegister:
    case A::daClearOverrunCounterAndFlag:
      return " action was performed by the server.";
    case A::daReturnDiagnosticRegister:
    case A::daReturnBusMessageCount:
    case A::daReturnBusCommErrorCount:
    case A::daReturnBusExceptionErrorCount:
    case A::daReturnServerMessageCount:
    case A::daReturnServerNoReplyCount:
    case A::daReturnServerNegativeAcknowledgeCount:
    case A::daReturnServerBusyCount:
    case A::daReturnBusCharacterOverrunCount:
      // This ending stops short of the number: the caller appends Result and the full stop, so a
      // Result of 7 closes the line with "action returned the value 7."
      WithResult = true;
      return " action returned the value ";
  }
  // Null means the action has no ending. The caller appends the ending to a std::string, which
  // must not be given null, so every action that IsKnownDiagnosticAction accepts needs a case
  // above.
  return nullptr;
}

}  // namespace

// The function is called without a test for emptiness, and an empty std::function throws
// std::bad_function_call, so LogLine must hold a callable.
TReplyLog::TReplyLog(TLogLine LogLine) : FLogLine(std::move(LogLine)) {}

// Each binding keeps the bare this pointer, which does not extend this object's life; an event
// fired after its destruction would use a dangling pointer. The placeholders stand for the event's
// arguments in order, so a handler whose parameters change needs its binding changed too.
void TReplyLog::Attach(Vantrel::TModbusClient& Client) {
  Client.SetOnCoilsRead(std::bind(&TReplyLog::ModbusClient1CoilsRead, this, _1, _2, _3, _4, _5));
  Client.SetOnDiscreteInputsRead(std::bind(&TReplyLog::ModbusClient1DiscreteInputsRead, this, _1, _2, _3, _4, _5));
  Client.SetOnSingleCoilWrite(std::bind(&TReplyLog::ModbusClient1SingleCoilWrite, this, _1, _2, _3, _4));
  Client.SetOnMultipleCoilsWrite(std::bind(&TReplyLog::ModbusClient1MultipleCoilsWrite, this, _1, _2, _3, _4, _5));
  Client.SetOnHoldingRegistersRead(std::bind(&TReplyLog::ModbusClient1HoldingRegistersRead, this, _1, _2, _3, _4, _5));
  Client.SetOnInputRegistersRead(std::bind(&TReplyLog::ModbusClient1InputRegistersRead, this, _1, _2, _3, _4, _5));
  Client.SetOnSingleRegisterWrite(std::bind(&TReplyLog::ModbusClient1SingleRegisterWrite, this, _1, _2, _3, _4));
  Client.SetOnMultipleRegistersWrite(
      std::bind(&TReplyLog::ModbusClient1MultipleRegistersWrite, this, _1, _2, _3, _4, _5));
  Client.SetOnSingleRegisterMaskWrite(
      std::bind(&TReplyLog::ModbusClient1SingleRegisterMaskWrite, this, _1, _2, _3, _4, _5));
  Client.SetOnMultipleRegistersReadWrite(
      std::bind(&TReplyLog::ModbusClient1MultipleRegistersReadWrite, this, _1, _2, _3, _4, _5, _6, _7, _8));
  Client.SetOnDiagnostics(std::bind(&TReplyLog::ModbusClient1Diagnostics, this, _1, _2, _3, _4));
  Client.SetOnExceptionStatusRead(std::bind(&TReplyLog::ModbusClient1ExceptionStatusRead, this, _1, _2, _3));
  Client.SetOnServerIdentificationReport(
      std::bind(&TReplyLog::ModbusClient1ServerIdentificationReport, this, _1, _2, _3, _4));
}

// Static because clearing needs no log object. It empties the events no matter who set them, and
// an event added to Attach must be added here too, or its binding stays behind in the client.
void TReplyLog::Detach(Vantrel::TModbusClient& Client) {
  Client.SetOnCoilsRead(nullptr);
  Client.SetOnDiscreteInputsRead(nullptr);
  Client.SetOnSingleCoilWrite(nullptr);
  Client.SetOnMultipleCoilsWrite(nullptr);
  Client.SetOnHoldingRegistersRead(nullptr);
  Client.SetOnInputRegistersRead(nullptr);
  Client.SetOnSingleRegisterWrite(nullptr);
  Client.SetOnMultipleRegistersWrite(nullptr);
  Client.SetOnSingleRegisterMaskWrite(nullptr);
  Client.SetOnMultipleRegistersReadWrite(nullptr);
  Client.SetOnDiagnostics(nullptr);
  Client.SetOnExceptionStatusRead(nullptr);
  Client.SetOnServerIdentificationReport(nullptr);
}

// With ID 12 the line reads "DONE: ", the label, then " [ID: 12]".
void TReplyLog::LogDone(Vantrel::Cardinal ID, const std::string& Label) {
  FLogLine("DONE: " + Label + " [ID: " + std::to_string(ID) + "]");
}

void TReplyLog::LogReply(TClient* Sender, const TInfo& Info) {
  FLogLine(OutcomeText(Info.Reply));
  // The code is looked up only for an exception reply, and its text comes from the client, so a
  // null Sender leaves just the outcome line.
  if (Info.Reply == TServerReply::srExceptionReply && Sender != nullptr)
    FLogLine("Server exception: " + Sender->ExceptionCodeToStr(Info.ExceptionCode));
}

void TReplyLog::LogBitCount(int Count, bool Coils) {
  // Zero takes the singular as well: 0 gives "0 coil was processed.", 1 gives "1 coil was
  // processed." and 2 gives "2 coils were processed."
  const bool One = Count == 0 || Count == 1;
  const char* Noun = Coils ? (One ? "coil was" : "coils were") : (One ? "discrete input was" : "discrete inputs were");
  FLogLine(std::to_string(Count) + " " + Noun + " processed.");
}

void TReplyLog::LogRegisterCount(int Count, bool Holding) {
  // Follows the same singular rule for 0 and 1 as LogBitCount.
  const bool One = Count == 0 || Count == 1;
  const char* Noun = Holding ? (One ? "holding register was" : "holding registers were")
                             : (One ? "input register was" : "input registers were");
  FLogLine(std::to_string(Count) + " " + Noun + " processed.");
}

void TReplyLog::LogBitValue(long Address, bool Value, bool Coil) {
  FLogLine(std::string(Coil ? "Coil" : "Discrete input") + " " + std::to_string(Address) + " is " +
           (Value ? "ON" : "OFF") + ".");
}

void TReplyLog::LogRegisterValue(long Address, Word Value, bool Holding, const std::string& Suffix) {
  // Nothing is put between the number and Suffix or after it, so any spacing or closing
  // punctuation has to come in Suffix itself.
  FLogLine(std::string("Value of ") + (Holding ? "holding" : "input") + " register " + std::to_string(Address) +
           " is " + std::to_string(Value) + Suffix);
}

void TReplyLog::LogExceptionStatusBit(int Index, bool Value) {
  FLogLine("Exception status bit " + std::to_string(Index) + " is " + (Value ? "ON" : "OFF") + ".");
}

// Writes the head of an entry in fixed order, first which command finished, then how. Only a
// normal reply returns true, because the values passed with any other outcome are not to be shown.
bool TReplyLog::Begin(TClient* Sender, const TInfo& Info, TClientCommand Command) {
  LogDone(Info.ID, CommandLabel(Command));
  LogReply(Sender, Info);
  return Info.Reply == TServerReply::srNormalReply;
}

// The empty line separates this entry from the next one.
void TReplyLog::End() { FLogLine(""); }

void TReplyLog::LogBits(Word Start, Word Count, const Vantrel::TBitValues& Values, bool Coils) {
  // The count line gives the count reported by the event, even if Values holds fewer entries.
  LogBitCount(Count, Coils);
  // Stops at the shorter of Count and the values present, so Values is not read past its end. The
  // sum is made in long because a Word would wrap: Start 65535 with I = 1 gives 65536, not 0.
  for (std::size_t I = 0; I < Count && I < Values.size(); ++I)
    LogBitValue(static_cast<long>(Start) + static_cast<long>(I), Values[I], Coils);
}

void TReplyLog::LogRegisters(Word Start, Word Count, const Vantrel::TRegValues& Values, bool Holding) {
  LogRegisterCount(Count, Holding);
  // The template argument is spelled out because Count and Values.size() have different types,
  // which std::min cannot deduce together.
  const std::size_t Shown = std::min<std::size_t>(Count, Values.size());
  // The block is formatted once, before the loop, and LogSuffix then takes the text for each index
  // from it. The span covers only the Shown registers; when that is zero, just the count line is
  // written.
  const auto Block = FormatBlock(std::span<const Word>(Values.data(), Shown), FView);
  for (std::size_t I = 0; I < Shown; ++I)
    LogRegisterValue(static_cast<long>(Start) + static_cast<long>(I), Values[I], Holding,
                     LogSuffix(Block, I, Start, FView));
}

void TReplyLog::ModbusClient1CoilsRead(TClient* Sender, const TInfo& Info, Word StartBit, Word BitCount,
                                       const Vantrel::TBitValues& BitValues) {
  if (Begin(Sender, Info, TClientCommand::ReadCoils)) LogBits(StartBit, BitCount, BitValues, true);
  // Stands outside the condition, here and in the other handlers, so that a failed transaction is
  // closed with its empty line too.
  End();
}

void TReplyLog::ModbusClient1DiscreteInputsRead(TClient* Sender, const TInfo& Info, Word StartBit, Word BitCount,
                                                const Vantrel::TBitValues& BitValues) {
  if (Begin(Sender, Info, TClientCommand::ReadDiscreteInputs)) LogBits(StartBit, BitCount, BitValues, false);
  End();
}

void TReplyLog::ModbusClient1SingleCoilWrite(TClient* Sender, const TInfo& Info, Word BitAddr, bool BitValue) {
  if (Begin(Sender, Info, TClientCommand::WriteSingleCoil)) {
    // The event carries one bool and no list of values, so the two lines are written directly
    // instead of through LogBits.
    LogBitCount(1, true);
    LogBitValue(BitAddr, BitValue, true);
  }
  End();
}

void TReplyLog::ModbusClient1MultipleCoilsWrite(TClient* Sender, const TInfo& Info, Word StartBit, Word BitCount,
                                                const Vantrel::TBitValues& BitValues) {
  if (Begin(Sender, Info, TClientCommand::WriteMultipleCoils)) LogBits(StartBit, BitCount, BitValues, true);
  End();
}

void TReplyLog::ModbusClient1HoldingRegistersRead(TClient* Sender, const TInfo& Info, Word StartReg, Word RegCount,
                                                  const Vantrel::TRegValues& RegValues) {
  if (Begin(Sender, Info, TClientCommand::ReadHoldingRegisters)) LogRegisters(StartReg, RegCount, RegValues, true);
  End();
}

void TReplyLog::ModbusClient1InputRegistersRead(TClient* Sender, const TInfo& Info, Word StartReg, Word RegCount,
                                                const Vantrel::TRegValues& RegValues) {
  if (Begin(Sender, Info, TClientCommand::ReadInputRegisters)) LogRegisters(StartReg, RegCount, RegValues, false);
  End();
}

void TReplyLog::ModbusClient1SingleRegisterWrite(TClient* Sender, const TInfo& Info, Word RegAddr, Word RegValue) {
  if (Begin(Sender, Info, TClientCommand::WriteSingleRegister)) {
    LogRegisterCount(1, true);
    // FormatBlock works on a run of registers, so the single value is wrapped in an array of one
    // and its suffix is taken at index 0.
    const Word Values[] = {RegValue};
    LogRegisterValue(RegAddr, RegValue, true, LogSuffix(FormatBlock(Values, FView), 0, RegAddr, FView));
  }
  End();
}

void TReplyLog::ModbusClient1MultipleRegistersWrite(TClient* Sender, const TInfo& Info, Word StartReg, Word RegCount,
                                                    const Vantrel::TRegValues& RegValues) {
  if (Begin(Sender, Info, TClientCommand::WriteMultipleRegisters)) LogRegisters(StartReg, RegCount, RegValues, true);
  End();
}

void TReplyLog::ModbusClient1SingleRegisterMaskWrite(TClient* Sender, const TInfo& Info, Word RegAddr, Word AndMask,
                                                     Word OrMask) {
  if (Begin(Sender, Info, TClientCommand::MaskWriteSingleRegister)) {
    LogRegisterCount(1, true);
    // The event brings the two masks but not the register's resulting content, so only the masks
    // can be logged.
    FLogLine("Register: " + std::to_string(RegAddr) + " | AND mask: " + std::to_string(AndMask) +
             " | OR mask: " + std::to_string(OrMask));
  }
  End();
}

void TReplyLog::ModbusClient1MultipleRegistersReadWrite(TClient* Sender, const TInfo& Info, Word StartRegToRead,
                                                        Word RegCountToRead, const Vantrel::TRegValues& RegValuesToRead,
                                                        Word StartRegToWrite, Word RegCountToWrite,
                                                        const Vantrel::TRegValues& RegValuesToWrite) {
  if (Begin(Sender, Info, TClientCommand::ReadWriteMultipleRegisters)) {
    // The write is logged first although the event lists the read first: the Modbus function
    // performs its write before its read, so the values read may already reflect it.
    FLogLine("WRITE OPERATION:");
    LogRegisters(StartRegToWrite, RegCountToWrite, RegValuesToWrite, true);
    FLogLine("READ OPERATION:");
    LogRegisters(StartRegToRead, RegCountToRead, RegValuesToRead, true);
  }
  End();
}

void TReplyLog::ModbusClient1Diagnostics(TClient* Sender, const TInfo& Info, Vantrel::TDiagnosticAction Action,
                                         Word Result) {
  // The test for a known action guards both DiagnosticChoice and DiagnosticEnding. A normal reply
  // with an unknown action gets only the head and the closing line.
  if (Begin(Sender, Info, TClientCommand::Diagnostics) && IsKnownDiagnosticAction(Action)) {
    bool WithResult = false;
    const char* Ending = DiagnosticEnding(Action, WithResult);
    std::string Line = std::string("\"") + DiagnosticChoice(Action) + "\"" + Ending;
    if (WithResult) Line += std::to_string(Result) + ".";
    FLogLine(Line);
  }
  End();
}

void TReplyLog::ModbusClient1ExceptionStatusRead(TClient* Sender, const TInfo& Info,
                                                 const Vantrel::TExceptionStatusValues& StatusValues) {
  if (Begin(Sender, Info, TClientCommand::ReadExceptionStatus)) {
    // The 8 is fixed text, while the loop below follows the size of StatusValues and numbers the
    // bits from 0.
    FLogLine("8 exception status bits were processed.");
    for (std::size_t I = 0; I < StatusValues.size(); ++I) LogExceptionStatusBit(static_cast<int>(I), StatusValues[I]);
  }
  End();
}

void TReplyLog::ModbusClient1ServerIdentificationReport(TClient* Sender, const TInfo& Info, int Count,
                                                        const Vantrel::TServerIdentificationData& Data) {
  if (Begin(Sender, Info, TClientCommand::ReportServerID)) {
    // The size comes from the event's Count, whereas the hex line covers whatever Data holds.
    FLogLine("Size of server identification info is " + std::to_string(Count) + " bytes.");
    FLogLine(BytesToHex(Data));
  }
  End();
}

}  // namespace VantrelDemo
