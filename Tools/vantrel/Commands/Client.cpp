/*
 * Takes one Modbus request from option texts to a printable result. ResolvePollOptions turns the
 * texts into numbers, TClientLine sends the request and gathers the reply, and OutcomeColumns and
 * JsonOutcome render it. The client's callbacks write into the one TOutcome that TClientLine
 * holds, so requests go one at a time. Submit clears that outcome, Await pumps until the
 * transaction callback sets Done, and Classify then turns the kind of reply into an exit code and
 * a message. Refusals the library throws during setup or sending become TUsageError, while
 * failures on the line are reported through the outcome.
 */
#include "Client.h"

#include <fmt/format.h>

#include "Capture.h"
#include "Commands.h"

namespace VantrelCli {

using namespace Vantrel;
using namespace std::chrono_literals;

// Fills the parsed fields of Poll from its text fields. It has to run before a TClientLine is
// built from Poll, whose constructor takes the first entry of Addresses and the Timeout in
// milliseconds.
void ResolvePollOptions(TPollOptions& Poll) {
  Poll.Addresses = ParseAddressList(Poll.AddressText, 1, MaxServerAddress, "--address");
  const auto Timeout =
      DurationOption(Poll.TimeoutText, "--timeout", Poll.TimeoutShort, "-o", Millisecond, 600 * Second);
  // DurationOption is handed only an upper limit, so the lower one is checked here.
  if (Timeout < Millisecond) throw TUsageError(fmt::format("--timeout: {} is below 1 ms", Poll.TimeoutText));
  // Rounds microseconds up to whole milliseconds, so the wait is never shorter than asked: 1500 us
  // gives (1500 + 999) / 1000 = 2, and 1000 us gives 1.
  Poll.Timeout = static_cast<unsigned>((Timeout.count() + 999) / 1000);
  Poll.Interval = DurationOption(Poll.IntervalText, "--interval", Poll.IntervalShort, "-l", Second, Day);
}

// The commands excluded here have columns keyed by bit number, by "data", by the name of the
// diagnostic action or by FILE:RECORD, so JsonOutcome leaves out "base" for them. A new command
// with such keys belongs in this list.
bool HasItemAddresses(TCommand Command) {
  return Command != TCommand::ReadExceptionStatus && Command != TCommand::ReportServerId &&
         Command != TCommand::Diagnostics && Command != TCommand::ReadFileRecord &&
         Command != TCommand::WriteFileRecord;
}

namespace {

// Starts the client call that belongs to the command. The reply comes later, through the handlers
// set in CollectOutcomes, and Submit ignores the number returned here.
Cardinal SubmitTo(TModbusClient& Client, const TRequest& R) {
  switch (R.Command) {
    case TCommand::ReadCoils:
      return Client.ReadCoils(R.Start, R.Quantity);
    case TCommand::ReadDiscreteInputs:
      return Client.ReadDiscreteInputs(R.Start, R.Quantity);
    case TCommand::ReadHoldingRegisters:
      return Client.ReadHoldingRegisters(R.Start, R.Quantity);
    case TCommand::ReadInputRegisters:
      return Client.ReadInputRegisters(R.Start, R.Quantity);
    case TCommand::ReadExceptionStatus:
      return Client.ReadExceptionStatus();
    case TCommand::ReportServerId:
      return Client.ReportServerID();
    case TCommand::Diagnostics:
      return Client.Diagnostics(R.Action);
    case TCommand::WriteCoil:
      // A single write sends only the first value; at() throws on an empty list instead of reading
      // past its end.
      return Client.WriteSingleCoil(R.Start, R.Bits.at(0));
    case TCommand::WriteRegister:
      return Client.WriteSingleRegister(R.Start, R.Registers.at(0));
    case TCommand::WriteCoils:
      return Client.WriteMultipleCoils(R.Start, R.Bits);
    case TCommand::WriteRegisters:
      return Client.WriteMultipleRegisters(R.Start, R.Registers);
    case TCommand::MaskWrite:
      return Client.MaskWriteSingleRegister(R.Start, R.AndMask, R.OrMask);
    case TCommand::ReadWriteRegisters:
      return Client.ReadWriteMultipleRegisters(R.Start, R.Quantity, R.WriteStart, R.Registers);
    case TCommand::ReadFileRecord:
    case TCommand::WriteFileRecord: {
      TModbusFileRecordList List;
      // Both file commands build the same kind of list: a block to read gives a register count, a
      // block to write gives the values themselves.
      for (const auto& Block : R.Files) {
        if (R.Command == TCommand::ReadFileRecord) {
          List.Add(Block.File, Block.Record, Block.Count);
        } else {
          List.Add(Block.File, Block.Record, Block.Values);
        }
      }
      return R.Command == TCommand::ReadFileRecord ? Client.ReadFileRecord(List) : Client.WriteFileRecord(List);
    }
  }
  // Reached only by a value that no case names. With no default label in the switch, a compiler
  // can warn when a new command is left out.
  throw TUsageError("unknown command");
}

// The handlers hold Out by reference, so it must stay the same object for as long as the client
// may call them; Submit therefore assigns to Outcome and never replaces it. Writes have no value
// handler here, because OutcomeColumns shows their values from the request.
void CollectOutcomes(TModbusClient& Client, TOutcome& Out) {
  auto Bits = [&Out](TModbusClient*, const TTransactionInfo&, Word, Word, const TBitValues& V) { Out.Bits = V; };
  auto Regs = [&Out](TModbusClient*, const TTransactionInfo&, Word, Word, const TRegValues& V) { Out.Registers = V; };
  Client.SetOnCoilsRead(Bits);
  Client.SetOnDiscreteInputsRead(Bits);
  Client.SetOnHoldingRegistersRead(Regs);
  Client.SetOnInputRegistersRead(Regs);
  Client.SetOnMultipleRegistersReadWrite([&Out](TModbusClient*, const TTransactionInfo&, Word, Word,
                                                const TRegValues& V, Word, Word,
                                                const TRegValues&) { Out.Registers = V; });
  Client.SetOnExceptionStatusRead(
      [&Out](TModbusClient*, const TTransactionInfo&, const TExceptionStatusValues& V) { Out.Bits = V; });
  Client.SetOnDiagnostics(
      [&Out](TModbusClient*, const TTransactionInfo&, TDiagnosticAction, Word Result) { Out.Result = Result; });
  Client.SetOnServerIdentificationReport(
      [&Out](TModbusClient*, const TTransactionInfo&, int, const TServerIdentificationData& D) { Out.Data = D; });
  Client.SetOnFileRecordRead([&Out](TModbusClient*, const TTransactionInfo&, const TModbusFileRecordList& List) {
    // Copies the records into blocks of our own, register by register, so the outcome does not
    // depend on the library's list after the callback returns.
    Out.Files.clear();
    for (int I = 0; I < List.Count(); ++I) {
      const auto& Record = List.Items(I);
      TRecordBlock Block{Record.FileID(), Record.StartReg(), Record.RegCount(), {}};
      for (int V = 0; V < Record.RegCount(); ++V) Block.Values.push_back(Record.RegValues(V));
      Out.Files.push_back(std::move(Block));
    }
  });
  // Done is what Await waits for, and Info carries the kind of reply that Classify reads, so both
  // are set together.
  Client.SetOnTransactionProcessed([&Out](TModbusClient*, const TTransactionInfo& Info, Byte, bool) {
    Out.Info = Info;
    Out.Done = true;
  });
}

}  // namespace

// Reads take their values from the outcome, writes from the request, so a write shows what was
// sent. The outcome says nothing useful for a failed request; JsonOutcome calls this only when the
// exit code is ExitOk.
std::vector<TColumn> OutcomeColumns(const TRequest& R, const TOutcome& O, const TValueOptions& Values) {
  std::vector<TColumn> Columns;
  auto Number = [](long long V) { return fmt::format("{}", V); };
  // FILE:RECORD per register, for what was read and what was written alike.
  auto RecordColumns = [&](const std::vector<TRecordBlock>& Files) {
    for (const auto& Block : Files) {
      for (std::size_t I = 0; I < Block.Values.size(); ++I) {
        // Each register gets a key of its own: file 4, record 10 with three values gives 4:10,
        // 4:11 and 4:12.
        Columns.push_back({fmt::format("{}:{}", Block.File, Block.Record + I), Number(Block.Values[I])});
      }
    }
  };
  switch (R.Command) {
    case TCommand::ReadCoils:
    case TCommand::ReadDiscreteInputs:
    case TCommand::ReadExceptionStatus:
      for (std::size_t I = 0; I < O.Bits.size(); ++I)
        Columns.push_back({Number(R.Start + static_cast<long long>(I)), O.Bits[I] ? "1" : "0"});
      break;
    case TCommand::ReadHoldingRegisters:
    case TCommand::ReadInputRegisters:
    case TCommand::ReadWriteRegisters:
    case TCommand::WriteRegister:
    case TCommand::WriteRegisters: {
      const bool Read = IsRegisterRead(R.Command);
      // FormatRegisters may join several registers into one text, so the keys advance by Width:
      // with two registers per value and start 100 they are 100, 102, 104. Register writes go
      // through the same formatting as reads.
      const auto Texts = FormatRegisters(Read ? O.Registers : R.Registers, Values.Format, Values.Order);
      const int Width = RegistersPerValue(Values.Format);
      for (std::size_t I = 0; I < Texts.size(); ++I) {
        // Hex text and values that are not finite numbers have no JSON number form, so they are
        // marked to be quoted.
        Columns.push_back({Number(R.Start + static_cast<long long>(I) * Width), Texts[I],
                           Values.Format == TValueFormat::Hex || !IsFiniteNumber(Texts[I])});
      }
      break;
    }
    case TCommand::Diagnostics:
      Columns.push_back({DiagnosticActionName(R.Action), Number(O.Result)});
      break;
    case TCommand::ReportServerId:
      Columns.push_back({"data", Hex(O.Data), true});
      break;
    case TCommand::ReadFileRecord:
      RecordColumns(O.Files);
      break;
    case TCommand::WriteCoil:
    case TCommand::WriteCoils:
      for (std::size_t I = 0; I < R.Bits.size(); ++I)
        Columns.push_back({Number(R.Start + static_cast<long long>(I)), R.Bits[I] ? "1" : "0"});
      break;
    case TCommand::MaskWrite:
      Columns.push_back({Number(R.Start), fmt::format("and=0x{:04X} or=0x{:04X}", R.AndMask, R.OrMask), true});
      break;
    case TCommand::WriteFileRecord:
      RecordColumns(R.Files);
      break;
  }
  return Columns;
}

// Builds the object piece by piece: a success carries "values", a failure "error" and "exit_code"
// instead. RequestId is put in as it stands, so it must already be valid JSON, such as 7 or a
// quoted string. Time and the command name are not escaped either, so they must hold no quote or
// backslash.
std::string JsonOutcome(const TRequest& R, const TOutcome& O, const TPollResult& Result, const TValueOptions& Values,
                        int Address, const std::string& Time, const std::string& RequestId) {
  const auto Columns = Result.ExitCode == ExitOk ? OutcomeColumns(R, O, Values) : std::vector<TColumn>{};
  std::string Line = RequestId.empty() ? "{" : fmt::format(R"({{"request":{},)", RequestId);
  Line += fmt::format(R"("time":"{}","command":"{}","server":{},"id":{},"ok":{})", Time, CommandName(R.Command),
                      Address, O.Info.ID, Result.ExitCode == ExitOk);
  if (Result.ExitCode != ExitOk) {
    Line += fmt::format(R"(,"error":{},"exit_code":{})", JsonString(Result.Error), Result.ExitCode);
    // Only a server's exception reply has a code to show; a timeout or a bad reply leaves the
    // field out.
    if (O.Info.Reply == TServerReply::srExceptionReply) Line += fmt::format(R"(,"exception":{})", O.Info.ExceptionCode);
  } else {
    if (HasItemAddresses(R.Command)) Line += R"(,"base":0)";
    Line += R"(,"values":{)";
    for (std::size_t I = 0; I < Columns.size(); ++I) {
      Line += fmt::format("{}{}:{}", I ? "," : "", JsonString(Columns[I].Key),
                          Columns[I].Quoted ? JsonString(Columns[I].Value) : Columns[I].Value);
    }
    Line += "}";
  }
  return Line + "}";
}

// The TLine base has configured the connection before this body runs; the port is still closed,
// and Open comes later. Poll is kept by reference, so the caller's options must outlive this
// object, and Addresses must not be empty.
TClientLine::TClientLine(const TLineOptions& Line, const TPollOptions& Poll, bool FollowById)
    : TLine(Line, FollowById), Poll(Poll) {
  try {
    Connection.SetReceiveTimeout(Poll.Timeout);
    // Adds one for the first attempt: 2 retries pass 3, the same figure that Await and Classify
    // reckon with.
    Connection.SetMaxRetries(Poll.Retries + 1);
    Client.SetServerAddress(Poll.Addresses.front());
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
  Client.SetConnection(&Connection);
  CollectOutcomes(Client, Outcome);
}

// Clears the outcome before sending; a Done left from the previous request would end the next
// Await at once with old values. The address is set on each call, so one client can poll several
// servers in turn.
void TClientLine::Submit(const TRequest& R, int Address) {
  Outcome = TOutcome{};
  try {
    Client.SetServerAddress(Address);
    SubmitTo(Client, R);
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
}

// The limit covers all attempts plus a margin: a timeout of 1000 ms with 2 retries gives 3 x 1 s +
// 2 s = 5 s. Pump asks for Done before Lost, so an outcome that has arrived counts even if the
// port went away in the meantime.
bool TClientLine::Await() {
  // The connection owes an outcome long before this.
  const auto Attempt = std::chrono::milliseconds(Poll.Timeout) * (Poll.Retries + 1) + 2s;
  return Pump([this] { return Outcome.Done; }, Clock::now() + Attempt, [this] { return Lost(); });
}

// Meaningful only after Await returned true. After false the outcome may still hold the defaults
// Submit gave it, and the caller has to look at WasLost and the stop request instead.
TPollResult TClientLine::Classify() {
  const TOutcome& O = Outcome;
  switch (O.Info.Reply) {
    case TServerReply::srNormalReply:
      // An empty result means success: exit code 0 and no error text.
      return {};
    case TServerReply::srExceptionReply:
      return {ExitException,
              fmt::format("exception {} ({})", O.Info.ExceptionCode, Client.ExceptionCodeToStr(O.Info.ExceptionCode))};
    case TServerReply::srNone:
      return {ExitTimeout, fmt::format("timeout: no reply in {} attempt(s) of {} ms", Poll.Retries + 1, Poll.Timeout)};
    case TServerReply::srInvalidFrame:
      return {ExitBadReply, "bad reply: invalid frame (error check failed)"};
    case TServerReply::srUnexpectedReply:
      return {ExitBadReply, "bad reply: from another server or for another function"};
    case TServerReply::srUnmatchedReply:
      return {ExitBadReply, "bad reply: does not match the request"};
    case TServerReply::srPortLost:
      return {ExitPort, "port lost: the request failed"};
  }
  return {ExitBadReply, "bad reply"};
}

}  // namespace VantrelCli
