/*
 * Turns the words after the port of a read or write command into a TRequest, and maps commands to
 * function codes and names. Both parsers walk the words with a TWords cursor: the first word picks
 * the branch, the branch takes its arguments in order, and End refuses whatever is left. Limits
 * per request come from the library's function table through MaxItems, and formats wider than one
 * register are converted to register counts here. Wrong input raises TUsageError, so a returned
 * request is complete for its kind.
 */
#include "Requests.h"

#include <fmt/format.h>

#include <iterator>

#include "Capture.h"
#include "ModbusCommands.h"

namespace VantrelCli {

using Vantrel::TDiagnosticAction;

namespace {

// The position is the numeric value of TDiagnosticAction: ParseReadRequest casts an index to the
// enum and DiagnosticActionName casts back. Reordering this list without the enum would send a
// different action than the one named.
const std::vector<std::string> DiagnosticNames = {
    "return-query-data",    "restart-comms",         "restart-comms-clear-log",
    "diagnostic-register",  "listen-only",           "clear-counters",
    "bus-message-count",    "bus-comm-error-count",  "bus-exception-count",
    "server-message-count", "server-no-reply-count", "server-nak-count",
    "server-busy-count",    "bus-overrun-count",     "clear-overrun"};

// A cursor over the argument words. FNext only moves forward, and running out of words is reported
// with the name of the missing argument and the usage text.
class TWords {
 public:
  TWords(const std::vector<std::string>& Words, std::string Usage) : FWords(Words), FUsage(std::move(Usage)) {}
  std::size_t Left() const { return FWords.size() - FNext; }
  const std::string& Next(const char* What) {
    if (FNext >= FWords.size()) throw TUsageError(fmt::format("missing {}; usage: {}", What, FUsage));
    return FWords[FNext++];
  }
  Word NextWord(const char* What) { return static_cast<Word>(ParseInteger(Next(What), 0, 0xFFFF, What)); }
  // Hands over everything that is left, possibly nothing, so callers check for an empty result
  // themselves. End passes afterwards.
  std::vector<std::string> Rest() {
    std::vector<std::string> Out(FWords.begin() + static_cast<long>(FNext), FWords.end());
    FNext = FWords.size();
    return Out;
  }
  void End() const {
    if (FNext < FWords.size()) throw TUsageError(fmt::format("unexpected '{}'; usage: {}", FWords[FNext], FUsage));
  }

 private:
  // Held by reference, and Next returns references into it, so the words must outlive the cursor.
  const std::vector<std::string>& FWords;
  std::string FUsage;
  std::size_t FNext = 0;
};

// FILE:RECORD:COUNT for reads, FILE:RECORD for writes.
TRecordBlock ParseRecordBlock(const std::string& Text, bool WithCount) {
  TRecordBlock Block;
  const auto First = Text.find(':');
  // The second colon is looked for only if there is a first; npos + 1 would wrap to 0 and search
  // from the start.
  const auto Second = First == std::string::npos ? std::string::npos : Text.find(':', First + 1);
  // The second colon must be present exactly when a count is wanted: "4:10" fails for reads and
  // "4:10:2" for writes.
  if (First == std::string::npos || (WithCount != (Second != std::string::npos))) {
    throw TUsageError(
        fmt::format("file record '{}': expected {}", Text, WithCount ? "FILE:RECORD:COUNT" : "FILE:RECORD"));
  }
  Block.File = static_cast<Word>(ParseInteger(Text.substr(0, First), 0, 0xFFFF, "file number"));
  // For "4:10:2" the colons are at 1 and 4, so two characters, "10", are taken. Without a second
  // colon the rest of the text is the record.
  Block.Record = static_cast<Word>(
      ParseInteger(Text.substr(First + 1, Second == std::string::npos ? std::string::npos : Second - First - 1), 0,
                   Vantrel::MaxFileRecordNumber, "record number"));
  if (WithCount) Block.Count = static_cast<int>(ParseInteger(Text.substr(Second + 1), 1, 124, "record length"));
  return Block;
}

// The most items of Code one request carries, from the library's table; Write: the write half
// of a read-write request.
int MaxItems(Byte Code, bool Write = false) {
  const Vantrel::TFunctionInfo& Info = Vantrel::FunctionInfo(Code);
  return Write ? Info.MaxWriteCount : Info.MaxCount;
}

Word Quantity(TWords& Args, const TValueOptions& Values, bool Registers, long long Max) {
  // The user counts values while the request counts registers. With a Max of 125 and a format of
  // two registers, up to 62 values are accepted and 62 becomes 124. Dividing Max first keeps the
  // product within the limit. A missing quantity means one value.
  const int Width = Registers ? RegistersPerValue(Values.Format) : 1;
  const long long Count = Args.Left() > 0 ? ParseInteger(Args.Next("quantity"), 1, Max / Width, "quantity") : 1;
  return static_cast<Word>(Count * Width);
}

// Written values: Items bits, or registers of Values.Format.
void CheckWriteCount(std::size_t Items, int Max, bool Registers, const TValueOptions& Values) {
  if (Items <= static_cast<std::size_t>(Max)) return;
  // Only the wording depends on the width. For a format of two registers, 70 values arrive as 140
  // items, and the message names both numbers.
  const int Width = Registers ? RegistersPerValue(Values.Format) : 1;
  if (Width == 1) {
    throw TUsageError(
        fmt::format("{} {} values: at most {} in one request", Items, Registers ? "register" : "coil", Max));
  }
  throw TUsageError(
      fmt::format("{} values of --format are {} registers: at most {} in one request", Items / Width, Items, Max));
}

}  // namespace

// The kinds and diagnostic actions are spelled out by hand, so a change to ParseReadRequest or
// DiagnosticNames has to be made here as well. The text also follows the error for an unknown
// kind.
std::string ReadKindsHelp() {
  return "KIND and its arguments:\n"
         "  coils START [QUANTITY]            (0x01)\n"
         "  discrete-inputs START [QUANTITY]  (0x02)\n"
         "  holding START [QUANTITY]          (0x03; QUANTITY counts values of --format)\n"
         "  input START [QUANTITY]            (0x04)\n"
         "  exception-status                  (0x07)\n"
         "  diagnostics ACTION                (0x08; ACTION: return-query-data, restart-comms,\n"
         "                                     restart-comms-clear-log, diagnostic-register, listen-only,\n"
         "                                     clear-counters, bus-message-count, bus-comm-error-count,\n"
         "                                     bus-exception-count, server-message-count,\n"
         "                                     server-no-reply-count, server-nak-count, server-busy-count,\n"
         "                                     bus-overrun-count, clear-overrun)\n"
         "  server-id                         (0x11)\n"
         "  file FILE:RECORD:COUNT...         (0x14)\n"
         "START is a 0-based protocol address: holding register 40001 is 'holding 0' (mbpoll: -r 1).";
}

// Kept in step with the branches of ParseWriteRequest by hand, and shown with its error for an
// unknown kind.
std::string WriteKindsHelp() {
  return "KIND and its arguments:\n"
         "  coil ADDRESS VALUE                (0x05; VALUE 1/0, on/off, true/false)\n"
         "  register ADDRESS VALUE            (0x06)\n"
         "  coils START VALUE...              (0x0F)\n"
         "  registers START VALUE...          (0x10; VALUEs in --format)\n"
         "  mask ADDRESS AND OR               (0x16)\n"
         "  read-write READ_START READ_QUANTITY WRITE_START VALUE...  (0x17)\n"
         "  file FILE:RECORD VALUE... [FILE:RECORD VALUE...]...       (0x15)\n"
         "START and ADDRESS are 0-based protocol addresses: holding register 40001 is 0 (mbpoll: -r 1).\n"
         "A negative value goes after --: write PORT register 5 --format s16 -- -7";
}

// Each branch sets Command and just the fields its kind uses; the others keep the defaults of
// TRequest. Values matters only to the register kinds, where its format decides how many registers
// one value takes.
TRequest ParseReadRequest(const std::vector<std::string>& Words, const TValueOptions& Values) {
  TRequest R;
  TWords Args(Words, "read PORT KIND ARGS... (see --help)");
  const std::string Kind = Args.Next("KIND");
  if (Kind == "coils" || Kind == "discrete-inputs") {
    R.Command = Kind == "coils" ? TCommand::ReadCoils : TCommand::ReadDiscreteInputs;
    R.Start = Args.NextWord("start address");
    // Discrete inputs share the limit looked up for coils, just as input registers below share
    // that of holding registers.
    R.Quantity = Quantity(Args, Values, false, MaxItems(Vantrel::cmdReadCoils));
  } else if (Kind == "holding" || Kind == "input") {
    R.Command = Kind == "holding" ? TCommand::ReadHoldingRegisters : TCommand::ReadInputRegisters;
    R.Start = Args.NextWord("start address");
    R.Quantity = Quantity(Args, Values, true, MaxItems(Vantrel::cmdReadHoldingRegisters));
  } else if (Kind == "exception-status") {
    R.Command = TCommand::ReadExceptionStatus;
  } else if (Kind == "server-id") {
    R.Command = TCommand::ReportServerId;
  } else if (Kind == "diagnostics") {
    R.Command = TCommand::Diagnostics;
    const std::string& Name = Args.Next("diagnostic action");
    // The index found becomes the action; stopping at the size of the list means the name is
    // unknown.
    std::size_t I = 0;
    while (I < DiagnosticNames.size() && DiagnosticNames[I] != Name) ++I;
    if (I == DiagnosticNames.size()) throw TUsageError(fmt::format("unknown diagnostic action '{}'", Name));
    R.Action = static_cast<TDiagnosticAction>(I);
  } else if (Kind == "file") {
    R.Command = TCommand::ReadFileRecord;
    // Takes all remaining words, so one request can read several blocks, each with its own count.
    for (const auto& Block : Args.Rest()) R.Files.push_back(ParseRecordBlock(Block, true));
    if (R.Files.empty()) throw TUsageError("missing FILE:RECORD:COUNT");
  } else {
    throw TUsageError(fmt::format("unknown read kind '{}'\n{}", Kind, ReadKindsHelp()));
  }
  // Catches surplus words, such as a number after "exception-status" or a third argument to
  // "holding".
  Args.End();
  return R;
}

// Works like ParseReadRequest, but kinds with a list of values take all remaining words through
// Rest, and their number is checked once they are parsed.
TRequest ParseWriteRequest(const std::vector<std::string>& Words, const TValueOptions& Values) {
  TRequest R;
  TWords Args(Words, "write PORT KIND ARGS... (see --help)");
  const std::string Kind = Args.Next("KIND");
  if (Kind == "coil") {
    R.Command = TCommand::WriteCoil;
    R.Start = Args.NextWord("coil address");
    R.Bits = {ParseBit(Args.Next("coil value"))};
  } else if (Kind == "register") {
    R.Command = TCommand::WriteRegister;
    R.Start = Args.NextWord("register address");
    R.Registers = ParseRegisterValue(Args.Next("register value"), Values.Format, Values.Order);
    // The parser returns as many registers as the format needs, so a 32-bit format yields two and
    // is refused here.
    if (R.Registers.size() != 1) throw TUsageError("a single register holds one 16-bit value; use 'registers'");
  } else if (Kind == "coils") {
    R.Command = TCommand::WriteCoils;
    R.Start = Args.NextWord("start address");
    for (const auto& Text : Args.Rest()) R.Bits.push_back(ParseBit(Text));
    if (R.Bits.empty()) throw TUsageError("missing coil values");
    CheckWriteCount(R.Bits.size(), MaxItems(Vantrel::cmdWriteMultipleCoils), false, Values);
  } else if (Kind == "registers") {
    R.Command = TCommand::WriteRegisters;
    R.Start = Args.NextWord("start address");
    const auto Texts = Args.Rest();
    R.Registers = ParseRegisterValues(Texts, Values.Format, Values.Order);
    if (R.Registers.empty()) throw TUsageError("missing register values");
    // Registers are counted, not words typed: 10 values of a two-register format count as 20
    // against the limit.
    CheckWriteCount(R.Registers.size(), MaxItems(Vantrel::cmdWriteMultipleRegisters), true, Values);
  } else if (Kind == "mask") {
    R.Command = TCommand::MaskWrite;
    R.Start = Args.NextWord("register address");
    R.AndMask = Args.NextWord("AND mask");
    R.OrMask = Args.NextWord("OR mask");
  } else if (Kind == "read-write") {
    R.Command = TCommand::ReadWriteRegisters;
    R.Start = Args.NextWord("read start address");
    const int Width = RegistersPerValue(Values.Format);
    // Scaled as in Quantity, except that the read quantity must be given, since more arguments
    // follow it.
    R.Quantity =
        static_cast<Word>(ParseInteger(Args.Next("read quantity"), 1,
                                       MaxItems(Vantrel::cmdReadWriteMultipleRegisters) / Width, "read quantity") *
                          Width);
    R.WriteStart = Args.NextWord("write start address");
    const auto Texts = Args.Rest();
    R.Registers = ParseRegisterValues(Texts, Values.Format, Values.Order);
    if (R.Registers.empty()) throw TUsageError("missing register values");
    // The write half has a limit of its own in the library's table, hence the true; the read half
    // above used the other one.
    CheckWriteCount(R.Registers.size(), MaxItems(Vantrel::cmdReadWriteMultipleRegisters, true), true, Values);
  } else if (Kind == "file") {
    R.Command = TCommand::WriteFileRecord;
    for (const auto& Text : Args.Rest()) {
      // A colon marks the start of a new block, and plain numbers go to the latest one. "4:1 10 20
      // 4:7 30" gives file 4 record 1 the values 10 and 20, and record 7 the value 30.
      if (Text.find(':') != std::string::npos) {
        R.Files.push_back(ParseRecordBlock(Text, false));
      } else if (R.Files.empty()) {
        throw TUsageError(fmt::format("value '{}' before any FILE:RECORD", Text));
      } else {
        R.Files.back().Values.push_back(static_cast<Word>(ParseInteger(Text, 0, 0xFFFF, "record value")));
      }
    }
    if (R.Files.empty()) throw TUsageError("missing FILE:RECORD VALUE...");
    // A second pass, because a block's values are complete only when the next block or the end is
    // reached. It also finds a block followed directly by another, as in "4:1 4:7 30".
    for (auto& Block : R.Files) {
      if (Block.Values.empty())
        throw TUsageError(fmt::format("file {} record {}: no values", Block.File, Block.Record));
      Block.Count = static_cast<int>(Block.Values.size());
    }
  } else {
    throw TUsageError(fmt::format("unknown write kind '{}'\n{}", Kind, WriteKindsHelp()));
  }
  Args.End();
  return R;
}

Byte FunctionCode(TCommand Command) {
  using namespace Vantrel;
  // In the order of TCommand.
  static constexpr Byte Codes[] = {cmdReadCoils,
                                   cmdReadDiscreteInputs,
                                   cmdReadHoldingRegisters,
                                   cmdReadInputRegisters,
                                   cmdReadExceptionStatus,
                                   cmdReportServerID,
                                   cmdDiagnostics,
                                   cmdReadFileRecord,
                                   cmdWriteSingleCoil,
                                   cmdWriteSingleRegister,
                                   cmdWriteMultipleCoils,
                                   cmdWriteMultipleRegisters,
                                   cmdMaskWriteSingleRegister,
                                   cmdReadWriteMultipleRegisters,
                                   cmdWriteFileRecord};
  // Stops the build when the table's length no longer fits the position of WriteFileRecord. It
  // compares lengths only, so two swapped entries would still compile.
  static_assert(std::size(Codes) == static_cast<std::size_t>(TCommand::WriteFileRecord) + 1);
  return Codes[static_cast<std::size_t>(Command)];
}

std::string CommandName(TCommand Command) { return FunctionName(FunctionCode(Command)); }

// Read-write counts as a read too, because its reply carries registers.
bool IsRegisterRead(TCommand Command) {
  return Command == TCommand::ReadHoldingRegisters || Command == TCommand::ReadInputRegisters ||
         Command == TCommand::ReadWriteRegisters;
}

const std::vector<std::string>& DiagnosticActionNames() { return DiagnosticNames; }

std::string DiagnosticActionName(TDiagnosticAction Action) {
  const auto I = static_cast<std::size_t>(Action);
  // A value beyond the list gives "?"; a negative one becomes a huge index in the cast and ends
  // there as well.
  return I < DiagnosticNames.size() ? DiagnosticNames[I] : "?";
}

}  // namespace VantrelCli
