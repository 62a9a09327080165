/*
 * Turns a press of a client page's button into one Modbus request. The field texts are
 * range-checked, the numbers go to the client or, for forced broadcasts, to the connection, and
 * the returned ID is logged in an INIT line. Execute is the outer shell that catches errors and
 * Send is the switch that does the work. Writes take their addresses and values from the coil or
 * register list, which is rebuilt from the write fields just before sending. A field error is
 * reported once: by the Update methods for the lists, by Execute for the other fields.
 */
#include "Logic/ClientCommands.h"

#include <exception>
#include <span>

namespace VantrelDemo {

using Vantrel::Cardinal;
using Vantrel::Word;

namespace {

// Thrown when a single write finds the list not at one row: nothing to send, nothing to say.
struct TNotApplicable {};

}  // namespace

TClientCommands::TClientCommands(Vantrel::TModbusClient& Client, Vantrel::TModbusConnection& Connection,
                                 TLogLine LogLine, TErrorReport ReportError)
    : FClient(Client), FConnection(Connection), FLogLine(std::move(LogLine)), FReportError(std::move(ReportError)) {
  // The enum's ordinal is the index into FTexts, so a command sent before any edit already
  // validates the initial texts.
  for (int I = 0; I < ClientFieldCount; ++I)
    FTexts[static_cast<std::size_t>(I)] = ClientFieldInitialText(static_cast<TClientField>(I));
}

const std::string& TClientCommands::FieldText(TClientField Field) const {
  return FTexts.at(static_cast<std::size_t>(Field));
}

void TClientCommands::SetFieldText(TClientField Field, std::string Text) {
  FTexts.at(static_cast<std::size_t>(Field)) = std::move(Text);
}

// The focus moves before the exception goes on, so it is in place when a caller reports the error.
// The method is const and reports nothing itself.
long long TClientCommands::Validate(TClientField Field, long long Lowest, long long Highest) const {
  try {
    return ValidateEditValue(Field, FieldText(Field), Lowest, Highest);
  } catch (const EFieldError& Error) {
    if (FOnFocusField) FOnFocusField(Error.Field);
    throw;
  }
}

// Start is checked in its own statement first, so when both fields are wrong the error and the
// focus concern the start. Each value is tested alone: start 65535 with count 2 passes here.
TClientCommands::TRange TClientCommands::ValidateDiscreteReadEdits() const {
  const long long Start = Validate(TClientField::ReadStartBitEdit, 0, 65535);
  return {Start, Validate(TClientField::ReadBitCountEdit, 1, 2008)};
}

TClientCommands::TRange TClientCommands::ValidateDiscreteWriteEdits() const {
  const long long Start = Validate(TClientField::WriteStartBitEdit, 0, 65535);
  return {Start, Validate(TClientField::WriteBitCountEdit, 1, 1976)};
}

TClientCommands::TRange TClientCommands::ValidateRegisterReadEdits() const {
  const long long Start = Validate(TClientField::ReadStartRegEdit, 0, 65535);
  return {Start, Validate(TClientField::ReadRegCountEdit, 1, 125)};
}

TClientCommands::TRange TClientCommands::ValidateRegisterWriteEdits() const {
  const long long Start = Validate(TClientField::WriteStartRegEdit, 0, 65535);
  return {Start, Validate(TClientField::WriteRegCountEdit, 1, 123)};
}

void TClientCommands::Report(const std::exception& Error) {
  if (FReportError) FReportError(Error.what());
}

// The counter goes up before the check, so a failed check counts too. Rebuild is reached only when
// both fields are valid, which is why a field error leaves the old rows in place. Exceptions other
// than EFieldError pass to the caller.
bool TClientCommands::UpdateCoilList() {
  ++FListChecks;
  try {
    const TRange Range = ValidateDiscreteWriteEdits();
    FCoilList.Rebuild(Range.Start, static_cast<int>(Range.Count));
  } catch (const EFieldError& Error) {
    Report(Error);
    return false;
  }
  return true;
}

// Works as UpdateCoilList does and raises the same counter, so ListChecks cannot tell which of the
// two lists was checked.
bool TClientCommands::UpdateRegisterList() {
  ++FListChecks;
  try {
    const TRange Range = ValidateRegisterWriteEdits();
    FRegisterList.Rebuild(Range.Start, static_cast<int>(Range.Count));
  } catch (const EFieldError& Error) {
    Report(Error);
    return false;
  }
  return true;
}

// The list returns its error as a text instead of throwing; an empty optional means that the edit
// was accepted.
bool TClientCommands::EditRegisterValue(int Row, const std::string& Text) {
  const std::optional<std::string> Error = FRegisterList.EditValue(Row, Text);
  if (Error && FReportError) FReportError(*Error);
  return !Error;
}

bool TClientCommands::EditRegisterFormatted(int Row, const std::string& Text, TValueView View) {
  const std::optional<std::string> Error = FRegisterList.EditFormatted(Row, Text, View);
  if (Error && FReportError) FReportError(*Error);
  return !Error;
}

// FLogLine is called without a test for empty, unlike FReportError, so the constructor must be
// given a callable function.
void TClientCommands::LogInit(Cardinal ID, const std::string& Label) {
  FLogLine("INIT: " + Label + " [ID: " + std::to_string(ID) + "]");
}

void TClientCommands::LogBroadcastNote() {
  FLogLine("Broadcasting mode: No reply is expected to be returned from a remote server(s).");
}

// TNotApplicable is not derived from std::exception, so it needs its own handler. That handler
// stays empty because the cause was either reported already or calls for no message.
void TClientCommands::Execute(TClientCommand Command) {
  try {
    Send(Command);
  } catch (const TNotApplicable&) {
  } catch (const std::exception& Error) {
    Report(Error);
  }
}

void TClientCommands::Send(TClientCommand Command) {
  using C = TClientCommand;
  const std::string Label = CommandLabel(Command);
  // The cast alone would cut off high bits. It loses nothing here because the fields were limited
  // to 65535 at most, and row 0 of a list has the validated start as its address.
  auto Word16 = [](long long Value) { return static_cast<Word>(Value); };
  // The writes' addresses come from the lists; a stale list is rebuilt first.
  auto CoilsCurrent = [&] {
    // UpdateCoilList has already reported the field error. Throwing TNotApplicable leaves Send
    // without Execute reporting it a second time.
    if (!UpdateCoilList()) throw TNotApplicable{};
  };
  auto RegistersCurrent = [&] {
    if (!UpdateRegisterList()) throw TNotApplicable{};
  };
  // The ID is an argument, so the request has been handed over before the INIT line is written. If
  // that call throws, no INIT line appears and Execute reports the error.
  auto Finish = [&](Cardinal ID, bool Broadcast) {
    LogInit(ID, Label);
    if (Broadcast) LogBroadcastNote();
  };

  switch (Command) {
    case C::ReadCoils:
    case C::ReadDiscreteInputs: {
      const TRange Range = ValidateDiscreteReadEdits();
      const Cardinal ID = Command == C::ReadCoils
                              ? FClient.ReadCoils(Word16(Range.Start), Word16(Range.Count))
                              : FClient.ReadDiscreteInputs(Word16(Range.Start), Word16(Range.Count));
      Finish(ID, false);
      return;
    }
    case C::ReadHoldingRegisters:
    case C::ReadInputRegisters: {
      const TRange Range = ValidateRegisterReadEdits();
      const Cardinal ID = Command == C::ReadHoldingRegisters
                              ? FClient.ReadHoldingRegisters(Word16(Range.Start), Word16(Range.Count))
                              : FClient.ReadInputRegisters(Word16(Range.Start), Word16(Range.Count));
      Finish(ID, false);
      return;
    }
    case C::WriteSingleCoil: {
      CoilsCurrent();
      // This test must follow the rebuild, since the row count comes from the write count field.
      // With a count of 1 the coil is sent; with 3 the command ends silently.
      if (!FCoilList.SingleWriteEnabled()) throw TNotApplicable{};
      const Word Addr = Word16(FCoilList.Address(0));
      const bool Value = FCoilList.Checked(0);
      // The flag is read once, so the choice of the call and the broadcast note in the log always
      // agree.
      const bool Broadcast = DiscreteBroadcast;
      Finish(Broadcast ? FConnection.WriteSingleCoil(Addr, Value, nullptr) : FClient.WriteSingleCoil(Addr, Value),
             Broadcast);
      return;
    }
    case C::WriteMultipleCoils: {
      CoilsCurrent();
      const Word Start = Word16(FCoilList.Address(0));
      // Values returns a copy of the marks, kept in a local so that it outlives the call below.
      const Vantrel::TBitValues Values = FCoilList.Values();
      const bool Broadcast = DiscreteBroadcast;
      Finish(Broadcast ? FConnection.WriteMultipleCoils(Start, Values, nullptr)
                       : FClient.WriteMultipleCoils(Start, Values),
             Broadcast);
      return;
    }
    case C::WriteSingleRegister: {
      RegistersCurrent();
      // As for the single coil, the row count is meaningful only after the rebuild.
      if (!FRegisterList.SingleWriteEnabled()) throw TNotApplicable{};
      const Word Addr = Word16(FRegisterList.Address(0));
      const Word Value = FRegisterList.Value(0);
      const bool Broadcast = RegisterBroadcast;
      Finish(
          Broadcast ? FConnection.WriteSingleRegister(Addr, Value, nullptr) : FClient.WriteSingleRegister(Addr, Value),
          Broadcast);
      return;
    }
    case C::WriteMultipleRegisters: {
      RegistersCurrent();
      const Word Start = Word16(FRegisterList.Address(0));
      const std::span<const Word> Values(FRegisterList.Values());
      const bool Broadcast = RegisterBroadcast;
      Finish(Broadcast ? FConnection.WriteMultipleRegisters(Start, Values, nullptr)
                       : FClient.WriteMultipleRegisters(Start, Values),
             Broadcast);
      return;
    }
    case C::ReadWriteMultipleRegisters: {
      // The read fields come first: an error there is thrown to Execute before the write list is
      // rebuilt or the check counter raised. RegisterBroadcast is not consulted, because this
      // command also reads and goes through the client.
      const TRange Read = ValidateRegisterReadEdits();
      RegistersCurrent();
      const Word WriteStart = Word16(FRegisterList.Address(0));
      Finish(FClient.ReadWriteMultipleRegisters(Word16(Read.Start), Word16(Read.Count), WriteStart,
                                                std::span<const Word>(FRegisterList.Values())),
             false);
      return;
    }
    case C::MaskWriteSingleRegister: {
      // The three fields are checked in this order, so the first invalid one gets the focus and
      // the message, and nothing is sent.
      const long long Addr = Validate(TClientField::MaskWriteRegAddrEdit, 0, 65535);
      const long long AndMask = Validate(TClientField::AndMaskEdit, 0, 65535);
      const long long OrMask = Validate(TClientField::OrMaskEdit, 0, 65535);
      Finish(FClient.MaskWriteSingleRegister(Word16(Addr), Word16(AndMask), Word16(OrMask)), false);
      return;
    }
    // This command and the two below depend on no edit field, so no validation precedes them.
    case C::Diagnostics:
      Finish(FClient.Diagnostics(DiagnosticAction), false);
      return;
    case C::ReadExceptionStatus:
      Finish(FClient.ReadExceptionStatus(), false);
      return;
    case C::ReportServerID:
      Finish(FClient.ReportServerID(), false);
      return;
  }
}

}  // namespace VantrelDemo
