#include "Commands.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "Capture.h"
#ifdef VANTREL_GATEWAY
#include "Gateway/GatewayCommand.h"
#endif
#include "ItemMapFile.h"
#include "Platform.h"
#include "Requests.h"
#include "Session.h"
#include "Vantrel.h"
#include "port/SerialDevice.h"

namespace VantrelCli {

using namespace Vantrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ExitCodesHelp() {
  return fmt::format(
      "Exit codes:\n"
      "  {:<3} success\n"
      "  {:<3} the server answered with a Modbus exception\n"
      "  {:<3} bad argument, unknown option or bad map file\n"
      "  {:<3} timeout: no reply within --timeout after --retries\n"
      "  {:<3} bad reply: a reply that failed its check or did not match the request\n"
      "  {:<3} the port could not be opened, or was lost without --reconnect\n"
      "  {:<3} interrupted by Ctrl-C (SIGINT); SIGTERM ends with the run's own code\n"
      "With --count, the code of the last poll that failed (0 when none did).",
      ExitOk, ExitException, ExitUsage, ExitTimeout, ExitBadReply, ExitPort, ExitInterrupted);
}

namespace {

std::atomic<bool> StopRequested{false};
std::atomic<int> StopSignal{0};

void OnStopSignal(int Signal) {
  StopSignal.store(Signal);
  StopRequested.store(true);
}

struct TLineOptions {
  std::string Port;
  long Baud = 19200;
  std::string Parity = "even";
  int StopBits = 1;
  int DataBits = 8;
  bool Ascii = false;
  bool Reconnect = false;
  std::string FrameEnd = "length";  // read, write and serve
};

struct TPollOptions {
  std::string AddressText = "1";
  std::string TimeoutText = "1000";  // a bare number: milliseconds
  std::string TimeoutShort;          // -o: with its unit
  unsigned Retries = 0;
  long Count = 1;
  std::string IntervalText = "1";  // a bare number: seconds
  std::string IntervalShort;       // -l: with its unit
  bool Json = false;
  std::string Format = "u16";
  std::string WordOrder = "high-first";
  std::vector<std::string> Words;
  // From the texts above.
  std::vector<int> Addresses;
  unsigned Timeout = 1000;  // milliseconds
  std::chrono::microseconds Interval{};
};

struct TServeOptions {
  std::string Map;
  std::vector<std::string> AddressTexts{"1"};
  std::string DurationText = "0";
  std::vector<int> Addresses;
  std::chrono::microseconds Duration{};
};

struct TMonitorOptions {
  bool Csv = false;
  bool Json = false;
  std::string DurationText = "0";
  std::chrono::microseconds Duration{};
  unsigned Silence = 1;
};

constexpr auto Millisecond = std::chrono::microseconds(1000);
constexpr auto Second = std::chrono::microseconds(1000000);
constexpr auto Day = std::chrono::microseconds(86400LL * 1000000);

// Short options take mbpoll's letters, whose bare numbers count other units: they want a unit.
std::chrono::microseconds DurationOption(const std::string& Long, const std::string& LongName, const std::string& Short,
                                         const std::string& ShortName, std::chrono::microseconds BareUnit,
                                         std::chrono::microseconds Max) {
  if (Short.empty()) return ParseDuration(Long, BareUnit, Max, LongName);
  if (!HasUnit(Short)) {
    throw TUsageError(fmt::format("{}: '{}' needs a unit, such as {}ms or {}s (or use {})", ShortName, Short, Short,
                                  Short, LongName));
  }
  return ParseDuration(Short, BareUnit, Max, ShortName);
}

void ResolvePollOptions(TPollOptions& Poll) {
  Poll.Addresses = ParseAddressList(Poll.AddressText, 1, MaxServerAddress, "--address");
  const auto Timeout =
      DurationOption(Poll.TimeoutText, "--timeout", Poll.TimeoutShort, "-o", Millisecond, 600 * Second);
  if (Timeout < Millisecond) throw TUsageError(fmt::format("--timeout: {} is below 1 ms", Poll.TimeoutText));
  Poll.Timeout = static_cast<unsigned>((Timeout.count() + 999) / 1000);
  Poll.Interval = DurationOption(Poll.IntervalText, "--interval", Poll.IntervalShort, "-l", Second, Day);
}

// Whether the request's values are keyed by item addresses (which the output says are 0-based).
bool HasItemAddresses(TCommand Command) {
  return Command != TCommand::ReadExceptionStatus && Command != TCommand::ReportServerId &&
         Command != TCommand::Diagnostics && Command != TCommand::ReadFileRecord &&
         Command != TCommand::WriteFileRecord;
}

// CLI11's own check would show its bound as a 309-digit number.
const CLI::Validator NotNegative(
    [](std::string& Text) {
      char* End = nullptr;
      const double Value = std::strtod(Text.c_str(), &End);
      return End != Text.c_str() && Value < 0 ? Text + " is negative" : std::string();
    },
    "");

void AddLineOptions(CLI::App& Command, TLineOptions& Line, bool WithReconnect, bool WithFrameEnd = true) {
  Command.add_option("PORT", Line.Port, "serial port, e.g. /dev/ttyUSB0 or /dev/serial/by-id/...")->required();
  Command.add_option("-b,--baud", Line.Baud, "bit rate")->capture_default_str()->check(CLI::Range(50L, 4000000L));
  Command.add_option("-P,--parity", Line.Parity, "none, even or odd")
      ->capture_default_str()
      ->check(CLI::IsMember({"none", "even", "odd"}));
  Command.add_option("-s,--stop-bits", Line.StopBits, "1 or 2")->capture_default_str()->check(CLI::IsMember({1, 2}));
  Command.add_option("-d,--data-bits", Line.DataBits, "7 or 8 (7: ASCII only)")
      ->capture_default_str()
      ->check(CLI::IsMember({7, 8}));
  Command.add_flag("--ascii", Line.Ascii, "Modbus ASCII framing (default: RTU)");
  if (WithFrameEnd) {
    Command
        .add_option("--frame-end", Line.FrameEnd,
                    "how an RTU frame ends: length (once the frame its first bytes announce is complete; the t3.5 "
                    "is kept before each send) or silence (after the silent interval, at least 16 ms: for devices "
                    "whose frames cannot be sized by their bytes)")
        ->capture_default_str()
        ->check(CLI::IsMember({"length", "silence"}));
  }
  if (WithReconnect) {
    Command.add_flag("--reconnect", Line.Reconnect,
                     "survive the port disappearing: wait for it to come back (by its /dev/serial/by-id/ name when "
                     "there is one) and go on");
  }
}

TBaudRate BaudRateMember(long Baud) {
  for (int I = 0; I < static_cast<int>(TBaudRate::brCustom); ++I) {
    if (BaudRateValue(static_cast<TBaudRate>(I)) == static_cast<Cardinal>(Baud)) return static_cast<TBaudRate>(I);
  }
  return TBaudRate::brCustom;
}

void Configure(TModbusConnection& Connection, const TLineOptions& Line, const std::string& Path) {
  if (Line.DataBits == 7 && !Line.Ascii) throw TUsageError("--data-bits 7 needs --ascii: RTU frames are 8-bit");
  Connection.SetPort(Path);
  const TBaudRate Rate = BaudRateMember(Line.Baud);
  if (Rate == TBaudRate::brCustom) {
    Connection.SetCustomBaudRate(static_cast<Cardinal>(Line.Baud));
  } else {
    Connection.SetBaudRate(Rate);
  }
  Connection.SetParity(Line.Parity == "none"  ? TParityScheme::psNone
                       : Line.Parity == "odd" ? TParityScheme::psOdd
                                              : TParityScheme::psEven);
  Connection.SetStopBits(Line.StopBits == 2 ? TStopBits::sb2 : TStopBits::sb1);
  Connection.SetDataBits(Line.DataBits == 7 ? TDataBits::db7 : TDataBits::db8);
  Connection.SetTransmissionMode(Line.Ascii ? TTransmissionMode::tmASCII : TTransmissionMode::tmRTU);
  Connection.SetFrameEndByLength(Line.FrameEnd == "length");
}

std::uint64_t CharacterMicroseconds(const TLineOptions& Line) {
  const long Bits = 1 + Line.DataBits + (Line.Parity == "none" ? 0 : 1) + Line.StopBits;
  return static_cast<std::uint64_t>(Bits * 1000000L / Line.Baud);
}

std::uint64_t SteadyMicroseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

std::int64_t WallOffsetMicroseconds() {
  const auto Wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return Wall - static_cast<std::int64_t>(SteadyMicroseconds());
}

void PrintLine(std::FILE* Stream, const std::string& Line) {
  fmt::print(Stream, "{}\n", Line);
  std::fflush(Stream);
}

}  // namespace

std::string PortPath(const std::string& Port) {
  if (Port.rfind("./", 0) == 0 || Port.rfind("../", 0) == 0) {
    return std::filesystem::absolute(Port).lexically_normal().string();
  }
  return PortNameToPath(Port);
}

namespace {

// A lost port as the library tells it (OnPortLost). With --reconnect the port is followed by its
// /dev/serial/by-id/ link, so that it comes back under the same name as a new device.
class TPortWatch {
 public:
  TPortWatch(const std::string& Path, bool FollowById) : FPath(FollowById ? StablePortPath(Path) : Path) {
    if (FPath != Path) PrintLine(stderr, fmt::format("vantrel: following {} as {}", Path, FPath));
  }
  const std::string& Path() const { return FPath; }
  void Watch(TModbusConnection& Connection) {
    Connection.SetOnPortLost([this](TModbusConnection*, const std::string&) { FLost = true; });
  }
  bool Present() const { return PortPresent(FPath); }
  void Opened() { FLost = false; }
  bool Lost() const { return FLost; }

 private:
  std::string FPath;
  bool FLost = false;
};

// Runs the main-thread queue until Done holds, the time is up, a stop was asked for or Lost
// says the port went away. True when Done held.
bool Pump(const std::function<bool()>& Done, Clock::time_point Until, const std::function<bool()>& Lost) {
  while (!Done()) {
    if (StopRequested.load() || Clock::now() >= Until || (Lost && Lost())) return false;
    MainThread::WaitForWork(20ms);
    MainThread::ProcessMessages();
  }
  return true;
}

// Opens the connection; false (after a message) when the port cannot be opened.
bool OpenPort(TModbusConnection& Connection, const std::string& Path) {
  try {
    Connection.Open();
    return true;
  } catch (const std::exception& Error) {
    PrintLine(stderr, fmt::format("vantrel: cannot open {}: {}", Path, Error.what()));
    return false;
  }
}

// Closes, then waits for the port to come back and reopens it. False when stopped first.
bool Reconnect(TModbusConnection& Connection, TPortWatch& Watch) {
  PrintLine(stderr, fmt::format("vantrel: port {} lost; waiting for it to come back", Watch.Path()));
  Connection.Close();
  while (!StopRequested.load()) {
    MainThread::WaitForWork(250ms);
    MainThread::ProcessMessages();
    if (!Watch.Present()) continue;
    try {
      Connection.Open();
      Watch.Opened();
      PrintLine(stderr, fmt::format("vantrel: port {} is back", Watch.Path()));
      return true;
    } catch (const std::exception&) {
      // Not ready yet (udev may still be setting it up): try again.
    }
  }
  return false;
}

// ---- read / write -------------------------------------------------------------------------

struct TOutcome {
  bool Done = false;
  TTransactionInfo Info;
  std::vector<bool> Bits;
  std::vector<Word> Registers;
  Word Result = 0;
  std::vector<Byte> Data;
  std::vector<TRecordBlock> Files;
};

Cardinal Submit(TModbusClient& Client, const TRequest& R) {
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
  throw TUsageError("unknown command");
}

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
    Out.Files.clear();
    for (int I = 0; I < List.Count(); ++I) {
      const auto& Record = List.Items(I);
      TRecordBlock Block{Record.FileID(), Record.StartReg(), Record.RegCount(), {}};
      for (int V = 0; V < Record.RegCount(); ++V) Block.Values.push_back(Record.RegValues(V));
      Out.Files.push_back(std::move(Block));
    }
  });
  Client.SetOnTransactionProcessed([&Out](TModbusClient*, const TTransactionInfo& Info, Byte, bool) {
    Out.Info = Info;
    Out.Done = true;
  });
}

struct TColumn {
  std::string Key;      // address or name
  std::string Value;    // as text
  bool Quoted = false;  // JSON: a string, not a number
};

std::vector<TColumn> OutcomeColumns(const TRequest& R, const TOutcome& O, const TValueOptions& Values) {
  std::vector<TColumn> Columns;
  auto Number = [](long long V) { return fmt::format("{}", V); };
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
      const auto Texts = FormatRegisters(Read ? O.Registers : R.Registers, Values.Format, Values.Order);
      const int Width = RegistersPerValue(Values.Format);
      for (std::size_t I = 0; I < Texts.size(); ++I) {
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
      for (const auto& Block : O.Files) {
        for (std::size_t I = 0; I < Block.Values.size(); ++I) {
          Columns.push_back({fmt::format("{}:{}", Block.File, Block.Record + I), Number(Block.Values[I])});
        }
      }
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
      for (const auto& Block : R.Files) {
        for (std::size_t I = 0; I < Block.Values.size(); ++I) {
          Columns.push_back({fmt::format("{}:{}", Block.File, Block.Record + I), Number(Block.Values[I])});
        }
      }
      break;
  }
  return Columns;
}

struct TPollResult {
  int ExitCode = ExitOk;
  std::string Error;
};

TPollResult Classify(const TOutcome& O, TModbusClient& Client, const TPollOptions& Poll) {
  switch (O.Info.Reply) {
    case TServerReply::srNormalReply:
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

// One reply as a JSON object; RequestId ("" for none) leads a session's reply.
std::string JsonOutcome(const TRequest& R, const TOutcome& O, const TPollResult& Result, const TValueOptions& Values,
                        int Address, const std::string& Time, const std::string& RequestId) {
  const auto Columns = Result.ExitCode == ExitOk ? OutcomeColumns(R, O, Values) : std::vector<TColumn>{};
  std::string Line = RequestId.empty() ? "{" : fmt::format(R"({{"request":{},)", RequestId);
  Line += fmt::format(R"("time":"{}","command":"{}","server":{},"id":{},"ok":{})", Time, CommandName(R.Command),
                      Address, O.Info.ID, Result.ExitCode == ExitOk);
  if (Result.ExitCode != ExitOk) {
    Line += fmt::format(R"(,"error":{},"exit_code":{})", JsonString(Result.Error), Result.ExitCode);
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

void PrintOutcome(const TRequest& R, const TOutcome& O, const TPollResult& Result, const TPollOptions& Poll,
                  const TValueOptions& Values, long PollNumber, int Address, std::int64_t WallOffset) {
  const std::string Time = IsoTime(static_cast<std::int64_t>(SteadyMicroseconds()) + WallOffset);
  if (Poll.Json) {
    PrintLine(stdout, JsonOutcome(R, O, Result, Values, Address, Time, ""));
    return;
  }
  const auto Columns = Result.ExitCode == ExitOk ? OutcomeColumns(R, O, Values) : std::vector<TColumn>{};
  const std::string Server = Poll.Addresses.size() > 1 ? fmt::format("server {}", Address) : "";
  if (Poll.Count != 1) {
    PrintLine(stdout, fmt::format("# poll {} at {}{}{}", PollNumber, Time, Server.empty() ? "" : ", ", Server));
  } else if (!Server.empty()) {
    PrintLine(stdout, "# " + Server);
  }
  if (Result.ExitCode != ExitOk) {
    PrintLine(stderr, fmt::format("vantrel: {}", Result.Error));
    return;
  }
  std::string Text;
  for (const auto& Column : Columns) Text += fmt::format("{:<8} {}\n", Column.Key, Column.Value);
  fmt::print("{}", Text);
  std::fflush(stdout);
}

int RunClient(const TLineOptions& Line, const TPollOptions& Poll, bool Write) {
  TValueOptions Values{ParseValueFormat(Poll.Format), ParseWordOrder(Poll.WordOrder)};
  const TRequest Request = Write ? ParseWriteRequest(Poll.Words, Values) : ParseReadRequest(Poll.Words, Values);
  TPortWatch Watch(PortPath(Line.Port), Line.Reconnect);
  TModbusConnection Connection;
  TModbusClient Client;
  TOutcome Outcome;
  try {
    Configure(Connection, Line, Watch.Path());
    Connection.SetReceiveTimeout(Poll.Timeout);
    Connection.SetMaxRetries(Poll.Retries + 1);
    Client.SetServerAddress(Poll.Addresses.front());
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
  Client.SetConnection(&Connection);
  CollectOutcomes(Client, Outcome);
  Watch.Watch(Connection);
  if (!OpenPort(Connection, Watch.Path())) return ExitPort;
  Watch.Opened();
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  bool WasLost = false;
  auto Lost = [&Watch, &WasLost] { return WasLost = Watch.Lost(); };
  int ExitCode = ExitOk;
  const auto Attempt = std::chrono::milliseconds(Poll.Timeout) * (Poll.Retries + 1) + 2s;
  auto NextPoll = Clock::now();
  if (!Poll.Json && HasItemAddresses(Request.Command)) PrintLine(stdout, "# addresses are 0-based");
  bool Stopped = false;
  for (long N = 1; !Stopped && (Poll.Count == 0 || N <= Poll.Count); ++N) {
    if (StopRequested.load()) break;
    // One request to each server in turn; a lost port ends the round.
    for (const int Address : Poll.Addresses) {
      if (Lost()) break;  // told while the last outcome was delivered
      Outcome = TOutcome{};
      try {
        Client.SetServerAddress(Address);
        Submit(Client, Request);
      } catch (const EVantrelError& Error) {
        throw TUsageError(Error.what());
      }
      const bool Done = Pump([&] { return Outcome.Done; }, Clock::now() + Attempt, Lost);
      WasLost = WasLost || (Done && Outcome.Info.Reply == TServerReply::srPortLost);
      if (!Done || WasLost) {
        if (StopRequested.load()) break;
        if (!WasLost) {
          // The connection owes an outcome long before this; say so rather than wait for ever.
          PrintOutcome(Request, Outcome, {ExitTimeout, "timeout: the request got no outcome"}, Poll, Values, N, Address,
                       WallOffset);
          ExitCode = ExitTimeout;
          continue;
        }
        // The request in flight is lost with the port: it fails now, not after its timeout.
        PrintOutcome(Request, Outcome, {ExitPort, fmt::format("port {} lost: the request failed", Watch.Path())}, Poll,
                     Values, N, Address, WallOffset);
        ExitCode = ExitPort;
        if (!Line.Reconnect) return ExitPort;
        Stopped = !Reconnect(Connection, Watch);
        WasLost = false;
        NextPoll = Clock::now();
        break;
      }
      const TPollResult Result = Classify(Outcome, Client, Poll);
      PrintOutcome(Request, Outcome, Result, Poll, Values, N, Address, WallOffset);
      if (Result.ExitCode != ExitOk) ExitCode = Result.ExitCode;
    }
    if (Stopped || StopRequested.load()) continue;
    if (!WasLost) {
      if (Poll.Count != 0 && N == Poll.Count) break;
      NextPoll += std::chrono::duration_cast<Clock::duration>(Poll.Interval);
      if (NextPoll < Clock::now()) NextPoll = Clock::now();
      Pump([] { return false; }, NextPoll, Lost);
      Lost();  // the last messages may have told it as the wait ended
    }
    if (WasLost && !StopRequested.load()) {
      if (!Line.Reconnect) {
        PrintLine(stderr, fmt::format("vantrel: port {} lost", Watch.Path()));
        return ExitPort;
      }
      if (!Reconnect(Connection, Watch)) break;
      NextPoll = Clock::now();
    }
  }
  Connection.Close();
  return ExitCode;
}

// ---- run: a session of JSON lines ---------------------------------------------------------

int RunSession(const TLineOptions& Line, const TPollOptions& Poll) {
  TPortWatch Watch(PortPath(Line.Port), false);
  TModbusConnection Connection;
  TModbusClient Client;
  TOutcome Outcome;
  try {
    Configure(Connection, Line, Watch.Path());
    Connection.SetReceiveTimeout(Poll.Timeout);
    Connection.SetMaxRetries(Poll.Retries + 1);
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
  Client.SetConnection(&Connection);
  CollectOutcomes(Client, Outcome);
  Watch.Watch(Connection);
  if (!OpenPort(Connection, Watch.Path())) return ExitPort;
  Watch.Opened();
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  auto Now = [WallOffset] { return IsoTime(static_cast<std::int64_t>(SteadyMicroseconds()) + WallOffset); };
  bool WasLost = false;
  auto Lost = [&Watch, &WasLost] { return WasLost = Watch.Lost(); };
  const auto Attempt = std::chrono::milliseconds(Poll.Timeout) * (Poll.Retries + 1) + 2s;
  int ExitCode = ExitOk;
  std::string Text;
  // SIGINT breaks the read (no SA_RESTART), and the session ends.
  while (!StopRequested.load() && std::getline(std::cin, Text)) {
    if (Text.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string Id = "null";
    auto Fail = [&](int Code, const std::string& Error) {
      PrintLine(stdout, fmt::format(R"({{"request":{},"time":"{}","ok":false,"error":{},"exit_code":{}}})", Id, Now(),
                                    JsonString(Error), Code));
      ExitCode = Code;
    };
    TRequest Request;
    TValueOptions Values;
    int Address = Poll.Addresses.front();
    try {
      const TSessionRequest Asked = ParseSessionLine(Text, Id);
      Values = {ParseValueFormat(Asked.Format.value_or(Poll.Format)),
                ParseWordOrder(Asked.WordOrder.value_or(Poll.WordOrder))};
      Request = Asked.Write ? ParseWriteRequest(Asked.Words, Values) : ParseReadRequest(Asked.Words, Values);
      Address = Asked.Address.value_or(Address);
      Outcome = TOutcome{};
      Client.SetServerAddress(Address);
      Submit(Client, Request);
    } catch (const TUsageError& Error) {
      Fail(ExitUsage, Error.what());
      continue;
    } catch (const EVantrelError& Error) {
      Fail(ExitUsage, Error.what());
      continue;
    }
    if (!Pump([&] { return Outcome.Done; }, Clock::now() + Attempt, Lost)) {
      if (StopRequested.load()) break;
      if (WasLost) {
        Fail(ExitPort, fmt::format("port {} lost: the request failed", Watch.Path()));
        break;
      }
      Fail(ExitTimeout, "timeout: the request got no outcome");
      continue;
    }
    const TPollResult Result = Classify(Outcome, Client, Poll);
    PrintLine(stdout, JsonOutcome(Request, Outcome, Result, Values, Address, Now(), Id));
    if (Result.ExitCode != ExitOk) ExitCode = Result.ExitCode;
    if (Outcome.Info.Reply == TServerReply::srPortLost) break;  // the session ends with its port
  }
  Connection.Close();
  return ExitCode;
}

// ---- monitor ------------------------------------------------------------------------------

}  // namespace

std::string CaptureHint(const TSummary& Summary, unsigned SilenceMs) {
  // A few bad frames are noise; most of them is a setting.
  if (Summary.Frames < 10 || Summary.Corrupt * 2 <= Summary.Frames) return {};
  return fmt::format(
      "{} of {} frames failed their check: an adapter that delivers bytes in bursts cuts frames apart, so raise "
      "--silence (now {} ms; try {}); otherwise check --baud, --parity and --ascii",
      Summary.Corrupt, Summary.Frames, SilenceMs, std::max(20u, SilenceMs * 4));
}

namespace {

int RunMonitor(const TLineOptions& Line, const TMonitorOptions& Options) {
  const TOutputFormat Format = Options.Json  ? TOutputFormat::Json
                               : Options.Csv ? TOutputFormat::Csv
                                             : TOutputFormat::Text;
  TPortWatch Watch(PortPath(Line.Port), Line.Reconnect);
  TModbusConnection Connection;
  try {
    Configure(Connection, Line, Watch.Path());
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
  Connection.SetConnectionMode(TConnectionMode::cmMonitor);
  // Frames that come apart keep their own time stamps; only those are measured gaps.
  Connection.SetMinSilentInterval(Options.Silence);
  const std::uint64_t CharacterUs = CharacterMicroseconds(Line);
  TPairer Pairer(CharacterUs, Line.Ascii ? 0 : Connection.InterFrameDelay());
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  std::optional<TFrameData> Raw;  // the raw copy of the frame whose verdict comes next
  auto Emit = [&](const TCapturedFrame& Frame) {
    TRecord Record = Pairer.Add(Frame);
    if (!Record.Valid && Raw) Record.RawHex = Hex(*Raw);
    PrintLine(stdout, FormatRecord(Record, Format, WallOffset));
  };
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData& Data) { Raw = Data; });
  Connection.SetOnCapturedFrame([&](TModbusConnection*, const TInspectCapturedFrameEventArgs& Args) {
    TCapturedFrame Frame;
    Frame.TimeUs = Args.TimeStampUs;
    Frame.Verdict = Line.Ascii ? "LRC ok" : "CRC ok";
    Frame.Frame = {Args.ServerAddress, Args.CommandCode};
    Frame.Frame.insert(Frame.Frame.end(), Args.CommandData.begin(), Args.CommandData.end());
    Frame.RawSize = Raw ? Raw->size() : Frame.Frame.size() + 2;
    Raw.reset();
    Emit(Frame);
  });
  Connection.SetOnInvalidFrameDiscard([&](TComponent*) {
    if (!Raw) return;  // the empty receive that a close breaks off
    // The worker waits in this call, so the frame has just ended: its start is now minus its length.
    const TRawCheck Check = CheckRawFrame(*Raw, Line.Ascii);
    TCapturedFrame Frame;
    Frame.Valid = false;
    Frame.Verdict = Check.Verdict;
    Frame.Frame = Check.Frame;
    Frame.RawSize = Raw->size();
    const std::uint64_t Length = Raw->size() * CharacterUs;
    const std::uint64_t Now = SteadyMicroseconds();
    Frame.TimeUs = Now > Length ? Now - Length : 0;
    Emit(Frame);
    Raw.reset();
  });
  if (Format == TOutputFormat::Csv) PrintLine(stdout, CsvHeader());
  Watch.Watch(Connection);
  if (!OpenPort(Connection, Watch.Path())) return ExitPort;
  Watch.Opened();
  const auto Until = Options.Duration.count() > 0
                         ? Clock::now() + std::chrono::duration_cast<Clock::duration>(Options.Duration)
                         : Clock::time_point::max();
  int ExitCode = ExitOk;
  while (!StopRequested.load() && Clock::now() < Until) {
    if (Pump([] { return false; }, Until, [&Watch] { return Watch.Lost(); })) break;
    if (StopRequested.load() || Clock::now() >= Until) break;
    if (!Line.Reconnect) {
      PrintLine(stderr, fmt::format("vantrel: port {} lost", Watch.Path()));
      ExitCode = ExitPort;
      break;
    }
    if (!Reconnect(Connection, Watch)) break;
  }
  Connection.Close();
  MainThread::ProcessMessages();  // frames posted just before the close
  const TSummary Summary = Pairer.Finish();
  PrintLine(Format == TOutputFormat::Csv ? stderr : stdout, FormatSummary(Summary, Format));
  if (const std::string Hint = CaptureHint(Summary, Options.Silence); !Hint.empty()) {
    PrintLine(stderr, "vantrel: " + Hint);
  }
  return ExitCode;
}

// ---- serve --------------------------------------------------------------------------------

void ServeItems(TModbusServer& Server, TServedItems& Items) {
  const int Address = Server.Address();
  auto Exists = [&Items, Address](TItemKind Kind) {
    return [&Items, Address, Kind](TModbusServer*, Word A, bool& Allow) {
      Allow = Items.Find(Address, Kind, A) != nullptr;
    };
  };
  Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
  Server.SetOnCanReadCoil(Exists(TItemKind::Coil));
  Server.SetOnCanReadDiscreteInput(Exists(TItemKind::DiscreteInput));
  Server.SetOnCanReadHoldingRegister(Exists(TItemKind::HoldingRegister));
  Server.SetOnCanReadInputRegister(Exists(TItemKind::InputRegister));
  auto Value = [&Items, Address](TItemKind Kind, Word A) { return Items.Find(Address, Kind, A)->Value; };
  Server.SetOnGetCoilValue([=](TModbusServer*, Word A, bool& V) { V = Value(TItemKind::Coil, A) != 0; });
  Server.SetOnGetDiscreteInputValue(
      [=](TModbusServer*, Word A, bool& V) { V = Value(TItemKind::DiscreteInput, A) != 0; });
  Server.SetOnGetHoldingRegisterValue(
      [=](TModbusServer*, Word A, Word& V) { V = Value(TItemKind::HoldingRegister, A); });
  Server.SetOnGetInputRegisterValue([=](TModbusServer*, Word A, Word& V) { V = Value(TItemKind::InputRegister, A); });
  Server.SetOnCanWriteCoil([&Items, Address](TModbusServer*, Word A, bool, TItemWriteStatus& Status) {
    const TMapItem* Item = Items.Find(Address, TItemKind::Coil, A);
    if (Item != nullptr && Item->Writeable) Status = TItemWriteStatus::iwsAllowWrite;
  });
  Server.SetOnCanWriteHoldingRegister([&Items, Address](TModbusServer*, Word A, Word V, TItemWriteStatus& Status) {
    const TMapItem* Item = Items.Find(Address, TItemKind::HoldingRegister, A);
    if (Item == nullptr || !Item->Writeable) return;
    Status =
        V < Item->MinValue || V > Item->MaxValue ? TItemWriteStatus::iwsIllegalValue : TItemWriteStatus::iwsAllowWrite;
  });
  Server.SetOnSetCoilValue([&Items, Address](TModbusServer*, Word A, bool V) {
    Items.Find(Address, TItemKind::Coil, A)->Value = V ? 1 : 0;
  });
  Server.SetOnSetHoldingRegisterValue([&Items, Address](TModbusServer*, Word A, Word V) {
    Items.Find(Address, TItemKind::HoldingRegister, A)->Value = V;
  });
}

int RunServe(const TLineOptions& Line, const TServeOptions& Options) {
  TServedItems Items = TServedItems::Load(Options.Map, Options.Addresses);
  for (const auto& Warning : Items.Warnings()) PrintLine(stderr, fmt::format("vantrel: {}: {}", Options.Map, Warning));
  const auto Addresses = Items.Servers();
  if (Addresses.empty()) throw TUsageError(fmt::format("map file '{}' holds no items", Options.Map));
  TModbusConnection Connection;
  try {
    Configure(Connection, Line, PortPath(Line.Port));
  } catch (const EVantrelError& Error) {
    throw TUsageError(Error.what());
  }
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  std::vector<std::unique_ptr<TModbusServer>> Servers;
  for (int A : Addresses) {
    auto Server = std::make_unique<TModbusServer>();
    Server->SetAddress(A);
    Server->SetConnection(&Connection);
    ServeItems(*Server, Items);
    Servers.push_back(std::move(Server));
  }
  TPairer Log(CharacterMicroseconds(Line), 0);
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  auto LogFrame = [&](const TFrameData& Data) {
    const TRawCheck Check = CheckRawFrame(Data, Line.Ascii);
    TCapturedFrame Frame{SteadyMicroseconds(), Check.Valid, Check.Verdict, Check.Frame, Data.size()};
    TRecord Record = Log.Add(Frame);
    if (!Record.Valid) Record.RawHex = Hex(Data);
    PrintLine(stdout, FormatRecord(Record, TOutputFormat::Text, WallOffset));
  };
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData& Data) { LogFrame(Data); });
  Connection.SetOnFrameSend([&](TModbusConnection*, const TFrameData& Data) { LogFrame(Data); });
  if (!OpenPort(Connection, PortPath(Line.Port))) return ExitPort;
  std::string List;
  for (int A : Addresses) List += fmt::format("{}{}", List.empty() ? "" : ", ", A);
  PrintLine(stderr, fmt::format("vantrel: serving {} item(s) as server(s) {} on {} ({})", Items.Size(), List, Line.Port,
                                Line.Ascii ? "ASCII" : "RTU"));
  const auto Until = Options.Duration.count() > 0
                         ? Clock::now() + std::chrono::duration_cast<Clock::duration>(Options.Duration)
                         : Clock::time_point::max();
  Pump([] { return false; }, Until, {});
  Connection.Close();
  MainThread::ProcessMessages();
  return ExitOk;
}

}  // namespace

int RunVantrel(int argc, char** argv) {
  CLI::App App{"vantrel: Modbus serial-line client, server and monitor"};
  App.require_subcommand(1);
  App.name("vantrel");  // parse() of a word list takes no program name
  App.footer(ExitCodesHelp());
  App.set_version_flag("--version", fmt::format("vantrel {} (suite {})", VANTREL_PACKAGE_VERSION, VantrelVersion));

  TLineOptions Line;
  TPollOptions Poll;
  auto AddPoll = [&](CLI::App& Command, const std::string& Kinds) {
    AddLineOptions(Command, Line, true);
    // Required, but checked after the words that follow "--" have joined.
    Command.add_option("REQUEST", Poll.Words, "KIND and its arguments (below); values after -- may be negative");
    Command
        .add_option("-a,--address", Poll.AddressText,
                    "server address, or a list polled in turn: 1,2,5:9 (a colon spans a range)")
        ->type_name("LIST")
        ->capture_default_str();
    CLI::Option* Timeout =
        Command
            .add_option("--timeout", Poll.TimeoutText,
                        "wait for a reply: 500ms, 1s, 2.5s (units us, ms, s, min); a bare number is milliseconds")
            ->type_name("DURATION")
            ->capture_default_str()
            ->check(NotNegative);
    Command.add_option("-o", Poll.TimeoutShort, "--timeout with its unit (-o 1s): mbpoll's -o counts seconds")
        ->type_name("DURATION")
        ->excludes(Timeout);
    Command.add_option("--retries", Poll.Retries, "attempts after the first when no valid reply comes")
        ->capture_default_str()
        ->check(CLI::Range(0u, 100u));
    Command.add_option("--count", Poll.Count, "requests to send (0: until interrupted)")
        ->capture_default_str()
        ->check(NotNegative);
    CLI::Option* Interval = Command
                                .add_option("--interval", Poll.IntervalText,
                                            "from one poll to the next: 100ms, 1s, 1min; a bare number is seconds")
                                ->type_name("DURATION")
                                ->capture_default_str()
                                ->check(NotNegative);
    Command
        .add_option("-l", Poll.IntervalShort, "--interval with its unit (-l 500ms): mbpoll's -l counts milliseconds")
        ->type_name("DURATION")
        ->excludes(Interval);
    Command.add_flag("-j,--json", Poll.Json, "one JSON object per reply");
    Command
        .add_option("-f,--format", Poll.Format, "register values: u16, s16, hex, or u32, s32, f32 over register pairs")
        ->capture_default_str()
        ->check(CLI::IsMember({"u16", "s16", "hex", "u32", "s32", "f32"}));
    Command
        .add_option("--word-order", Poll.WordOrder,
                    "32-bit values: high-first or low-first register (mbpoll's default is low-first)")
        ->capture_default_str()
        ->check(CLI::IsMember({"high-first", "low-first"}));
    Command.footer(Kinds + "\n\n" + ExitCodesHelp());
  };
  CLI::App* Read = App.add_subcommand("read", "read items from a server (client)");
  AddPoll(*Read, ReadKindsHelp());
  CLI::App* Write = App.add_subcommand("write", "write items of a server (client)");
  AddPoll(*Write, WriteKindsHelp());

  TLineOptions RunLine;
  TPollOptions RunPoll;
  CLI::App* RunCommand =
      App.add_subcommand("run", "a session for scripts: JSON requests on standard input, one JSON reply line each");
  AddLineOptions(*RunCommand, RunLine, false);
  RunCommand->add_option("-a,--address", RunPoll.AddressText, "server address of requests that name none")
      ->type_name("ADDRESS")
      ->capture_default_str();
  RunCommand
      ->add_option("--timeout", RunPoll.TimeoutText,
                   "wait for a reply: 500ms, 1s, 2.5s (units us, ms, s, min); a bare number is milliseconds")
      ->type_name("DURATION")
      ->capture_default_str()
      ->check(NotNegative);
  RunCommand->add_option("--retries", RunPoll.Retries, "attempts after the first when no valid reply comes")
      ->capture_default_str()
      ->check(CLI::Range(0u, 100u));
  RunCommand->add_option("-f,--format", RunPoll.Format, "register values of requests that name no \"format\"")
      ->capture_default_str()
      ->check(CLI::IsMember({"u16", "s16", "hex", "u32", "s32", "f32"}));
  RunCommand->add_option("--word-order", RunPoll.WordOrder, "32-bit values of requests that name no \"word_order\"")
      ->capture_default_str()
      ->check(CLI::IsMember({"high-first", "low-first"}));
  RunCommand->footer(
      "One request per line, a JSON object:\n"
      "  {\"id\":1,\"read\":[\"holding\",0,4],\"address\":7,\"format\":\"f32\",\"word_order\":\"low-first\"}\n"
      "  {\"id\":\"b\",\"write\":[\"register\",5,-7],\"format\":\"s16\"}\n"
      "\"read\"/\"write\" hold the words of `vantrel read/write PORT ...`; id, address, format and\n"
      "word_order may be left out. Each gets one line: the --json object of read/write with\n"
      "\"request\" (the id, or null) first; a request that fails before it is sent gets\n"
      "{\"request\":ID,\"time\":...,\"ok\":false,\"error\":TEXT,\"exit_code\":2}. The session ends at the\n"
      "end of the input, with the code of the last request that failed.\n\n" +
      ExitCodesHelp());

  TLineOptions ServeLine;
  TServeOptions Serve;
  CLI::App* ServeCommand = App.add_subcommand("serve", "answer as one or more servers from an item map");
  AddLineOptions(*ServeCommand, ServeLine, false);
  ServeCommand->add_option("--map", Serve.Map, "item map: a ServerItems.dat record file (*.dat) or a text map")
      ->required();
  ServeCommand
      ->add_option("-a,--address", Serve.AddressTexts,
                   "server address(es) for a .dat map and for text items before any 'server' line: 1 2 or 1,2,5:9")
      ->capture_default_str();
  ServeCommand
      ->add_option("--duration", Serve.DurationText,
                   "how long to serve: 90s, 10min; a bare number is seconds (0: until interrupted)")
      ->type_name("DURATION")
      ->capture_default_str()
      ->check(NotNegative);
  ServeCommand->footer(
      "Text map lines (# starts a comment):\n"
      "  server ADDRESS...                           following items belong to these servers\n"
      "  coil|discrete|holding|input ADDRESS[..LAST] VALUE [rw|ro] [min=N] [max=N]\n"
      "Items are read-only unless rw; a write outside min..max is refused (exception 3), a write to a\n"
      "read-only or missing item with exception 2. Each query and reply is logged on standard output.\n\n" +
      ExitCodesHelp());

  TLineOptions MonitorLine;
  TMonitorOptions Monitor;
  CLI::App* MonitorCommand = App.add_subcommand("monitor", "capture the line passively and pair replies with requests");
  // The monitor splits what it hears by length anyway; --silence tunes it.
  AddLineOptions(*MonitorCommand, MonitorLine, true, false);
  MonitorCommand->add_flag("--csv", Monitor.Csv, "CSV lines with a header (summary on standard error)");
  MonitorCommand->add_flag("--json", Monitor.Json, "one JSON object per frame, then the summary");
  MonitorCommand
      ->add_option("--duration", Monitor.DurationText,
                   "how long to capture: 90s, 10min; a bare number is seconds (0: until SIGINT/SIGTERM)")
      ->type_name("DURATION")
      ->capture_default_str()
      ->check(NotNegative);
  MonitorCommand
      ->add_option("--silence", Monitor.Silence,
                   "least silence in ms that ends an RTU frame; 1 follows the line's own t3.5 "
                   "(raise it for adapters that deliver bytes in bursts)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u));
  MonitorCommand->footer(
      "One line per frame: time (UTC, microseconds), gap since the previous frame, sequence number,\n"
      "address, function, role (request, reply, exception, unknown or corrupt), decoded fields, the\n"
      "CRC/LRC verdict, and for a reply the request it answers with the response time. GAP<t3.5 marks\n"
      "an RTU frame that followed the previous one with less than 3.5 characters of silence.\n"
      "A summary follows on exit: frames, pairs, unanswered requests, corrupt frames, exceptions\n"
      "per server. When most frames fail their check, standard error says which option to raise.\n\n" +
      ExitCodesHelp());

#ifdef VANTREL_GATEWAY
  TLineOptions GatewayLine;
  const auto Gateway =
      VantrelGateway::AddGatewayCommand(App, [&](CLI::App& Command) { AddLineOptions(Command, GatewayLine, false); });
#endif

  // CLI11 would only say that a command is missing.
  const std::string First = argc > 1 ? argv[1] : "";
  if (!First.empty() && First[0] != '-' && First != "read" && First != "write" && First != "run" && First != "serve" &&
      First != "monitor" && First != "gateway") {
    fmt::print(stderr, "vantrel: unknown command '{}' (read, write, run, serve, monitor, gateway; see --help)\n",
               argv[1]);
    return ExitUsage;
  }
  // CLI11 hands the words after "--" back to the main command once REQUEST has one: they are
  // request words (a negative value) and join REQUEST here.
  std::vector<std::string> Args(argv + 1, argv + argc);
  std::vector<std::string> AfterMark;
  if (First == "read" || First == "write") {
    if (const auto Mark = std::find(Args.begin(), Args.end(), "--"); Mark != Args.end()) {
      AfterMark.assign(Mark + 1, Args.end());
      Args.erase(Mark, Args.end());
    }
  }
  std::reverse(Args.begin(), Args.end());  // CLI11 takes a reversed vector
  try {
    App.parse(Args);
    Poll.Words.insert(Poll.Words.end(), AfterMark.begin(), AfterMark.end());
    if ((Read->parsed() || Write->parsed()) && Poll.Words.empty()) {
      throw CLI::RequiredError("REQUEST");
    }
  } catch (const CLI::ParseError& Error) {
    const int Code = App.exit(Error);
    return Code == 0 ? ExitOk : ExitUsage;
  }
  if (Monitor.Csv && Monitor.Json) {
    fmt::print(stderr, "vantrel: --csv and --json exclude each other\n");
    return ExitUsage;
  }

  InstallStopSignals(OnStopSignal);
  StartupSuite();
  int Code = ExitOk;
  try {
    if (Read->parsed() || Write->parsed()) {
      ResolvePollOptions(Poll);
      Code = RunClient(Line, Poll, Write->parsed());
    } else if (RunCommand->parsed()) {
      ResolvePollOptions(RunPoll);
      Code = RunSession(RunLine, RunPoll);
    } else if (ServeCommand->parsed()) {
      for (const auto& Text : Serve.AddressTexts) {
        const auto Part = ParseAddressList(Text, 1, MaxServerAddress, "--address");
        Serve.Addresses.insert(Serve.Addresses.end(), Part.begin(), Part.end());
      }
      Serve.Duration = ParseDuration(Serve.DurationText, Second, 366 * Day, "--duration");
      Code = RunServe(ServeLine, Serve);
#ifdef VANTREL_GATEWAY
    } else if (Gateway->Command->parsed()) {
      Code = VantrelGateway::RunGatewayCommand(
          *Gateway, GatewayLine.Port,
          [&](TModbusConnection& Connection, const std::string& Port) {
            Configure(Connection, GatewayLine, PortPath(Port));
          },
          [] { return StopRequested.load(); });
#endif
    } else {
      Monitor.Duration = ParseDuration(Monitor.DurationText, Second, 366 * Day, "--duration");
      Code = RunMonitor(MonitorLine, Monitor);
    }
  } catch (const TUsageError& Error) {
    fmt::print(stderr, "vantrel: {}\n", Error.what());
    Code = ExitUsage;
  } catch (const std::exception& Error) {
    // What the port or the system refused on the way.
    fmt::print(stderr, "vantrel: {}\n", Error.what());
    Code = ExitPort;
  }
  ShutdownSuite();
  // A user's interrupt ends the run as interrupted, whatever its outcome so far.
  return StopSignal.load() == SIGINT ? ExitInterrupted : Code;
}

}  // namespace VantrelCli
