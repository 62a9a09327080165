// `vantrel monitor`: the line captured passively, replies paired with their requests.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "Capture.h"
#include "Commands.h"
#include "Line.h"
#include "Pcap.h"
#include "Platform.h"
#include "Subcommand.h"
#include "Values.h"

namespace VantrelCli {

using namespace Vantrel;

// Captures a serial line passively, prints one record per frame and ends with a summary. The
// command's handler checks the options and calls RunMonitor, whose connection callbacks turn good
// and bad frames alike into a TCapturedFrame; the pairer makes a record of it, which goes to the
// output and, if asked for, to a pcap. Raw bytes arrive in one callback and the verdict in a later
// one, so an optional they share carries the bytes across. The port is closed and the queue
// drained before the pairer finishes, and CaptureHint then judges the totals.
std::string CaptureHint(const TSummary& Summary, unsigned SilenceMs) {
  // A few bad frames are noise; most of them is a setting.
  if (Summary.Frames < 10 || Summary.Corrupt * 2 <= Summary.Frames) return {};
  // With 20 frames, 10 corrupt ones give no hint and 11 do. The suggested silence is four times
  // the present one but at least 20 ms: 1 leads to 20, 10 leads to 40.
  return fmt::format(
      "{} of {} frames failed their check: an adapter that delivers bytes in bursts cuts frames apart, so raise "
      "--silence (now {} ms; try {}); otherwise check --baud, --parity and --ascii",
      Summary.Corrupt, Summary.Frames, SilenceMs, std::max(20u, SilenceMs * 4));
}

namespace {

struct TMonitorOptions {
  TLineOptions Line;
  bool Csv = false;
  bool Json = false;
  std::string DurationText = "0";
  // Filled from DurationText when the command runs, not while the command line is parsed.
  std::chrono::microseconds Duration{};
  unsigned Silence = 1;
  std::string Pcap;  // "-": standard output
};

struct TCloseFile {
  void operator()(std::FILE* File) const {
    // Standard output is only borrowed for "--pcap -"; closing it here would take it from the rest
    // of the process.
    if (File != stdout) std::fclose(File);
  }
};

// Null for an empty path, which means no pcap was asked for. A file that cannot be created is a
// usage error, thrown before the port is opened.
std::unique_ptr<std::FILE, TCloseFile> OpenPcap(const std::string& Path) {
  if (Path.empty()) return nullptr;
  std::FILE* File = Path == "-" ? stdout : std::fopen(Path.c_str(), "wb");
  if (File == nullptr) throw TUsageError(fmt::format("--pcap: cannot write '{}': {}", Path, std::strerror(errno)));
  return std::unique_ptr<std::FILE, TCloseFile>(File);
}

// Returns ExitPort when the port cannot be opened or is lost without --reconnect; a run ended by
// its duration or a stop signal gives ExitOk, however many frames were corrupt.
int RunMonitor(const TMonitorOptions& Options) {
  const TLineOptions& Line = Options.Line;
  const TOutputFormat Format = Options.Json  ? TOutputFormat::Json
                               : Options.Csv ? TOutputFormat::Csv
                                             : TOutputFormat::Text;
  TLine Port(Line, Line.Reconnect);
  TModbusConnection& Connection = Port.Connection;
  TPortWatch& Watch = Port.Watch;
  // Declared before the writer that uses it: locals are destroyed in reverse order, so the writer
  // is gone before the file is closed.
  const auto PcapFile = OpenPcap(Options.Pcap);
  std::optional<TPcapWriter> Pcap;
  if (PcapFile) Pcap.emplace(PcapFile.get());
  // A pcap on standard output leaves it to the capture alone.
  std::FILE* const Out = Options.Pcap == "-" ? stderr : stdout;
  Connection.SetConnectionMode(TConnectionMode::cmMonitor);
  // Frames that come apart keep their own time stamps; only those are measured gaps.
  Connection.SetMinSilentInterval(Options.Silence);
  const std::uint64_t CharacterUs = CharacterMicroseconds(Line);
  // An ASCII line passes 0 as the inter-frame delay, as the t3.5 silence is a rule of RTU framing
  // only.
  TPairer Pairer(CharacterUs, Line.Ascii ? 0 : Connection.InterFrameDelay());
  const std::int64_t WallOffset = WallOffsetMicroseconds();
  std::optional<TFrameData> Raw;  // the raw copy of the frame whose verdict comes next
  // The one path for both kinds of frame, so the pairer sees them in the order of their verdicts.
  // Only invalid records carry the raw bytes as hex.
  auto Emit = [&](const TCapturedFrame& Frame) {
    TRecord Record = Pairer.Add(Frame);
    if (!Record.Valid && Raw) Record.RawHex = Hex(*Raw);
    PrintLine(Out, FormatRecord(Record, Format, WallOffset));
    if (Pcap) {
      // The record's time, as the line shows it: never before the previous frame's.
      const std::vector<Byte> NoRaw;
      Pcap->Write(static_cast<std::int64_t>(Record.TimeUs) + WallOffset, PcapFrame(Frame, Raw ? *Raw : NoRaw));
    }
  };
  // Keeps a copy, because the verdict comes in a separate callback. Both verdict handlers reset
  // it, so that no frame is shown with the bytes of an earlier one.
  Connection.SetOnFrameReceive([&](TModbusConnection*, const TFrameData& Data) { Raw = Data; });
  Connection.SetOnCapturedFrame([&](TModbusConnection*, const TInspectCapturedFrameEventArgs& Args) {
    TCapturedFrame Frame;
    Frame.TimeUs = Args.TimeStampUs;
    Frame.Verdict = Line.Ascii ? "LRC ok" : "CRC ok";
    Frame.Frame = {Args.ServerAddress, Args.CommandCode};
    // Puts address and function back in front of the data, giving the frame without its checksum:
    // 4 data bytes make 6 here. If no raw copy is at hand, the size adds 2 for the CRC, making 8.
    Frame.Frame.insert(Frame.Frame.end(), Args.CommandData.begin(), Args.CommandData.end());
    Frame.RawSize = Raw ? Raw->size() : Frame.Frame.size() + 2;
    Emit(Frame);
    Raw.reset();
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
    // With 1000 us per character, 8 bytes that end at 50000 began at 42000. The comparison keeps
    // the unsigned subtraction from wrapping to a huge time.
    Frame.TimeUs = Now > Length ? Now - Length : 0;
    Emit(Frame);
    Raw.reset();
  });
  if (Format == TOutputFormat::Csv) PrintLine(Out, CsvHeader());
  if (!Port.Open()) return ExitPort;
  // Taken after the port has opened, so the duration counts capture time alone; 0 gives a deadline
  // that is never reached.
  const auto Until = Deadline(Options.Duration);
  int ExitCode = ExitOk;
  while (!StopRequested.load() && Clock::now() < Until) {
    // Done never holds, so Pump comes back only for the deadline, a stop or a lost port, and the
    // tests that follow find out which.
    if (Pump([] { return false; }, Until, [&Watch] { return Watch.Lost(); })) break;
    // Tested before the loss is handled, so a port that vanishes just as the run ends does not
    // turn the exit code into a failure.
    if (StopRequested.load() || Clock::now() >= Until) break;
    if (!Line.Reconnect) {
      PrintLine(stderr, fmt::format("vantrel: port {} lost", Watch.Path()));
      ExitCode = ExitPort;
      // Leaves the loop rather than the function, so what was captured before the loss still gets
      // its summary.
      break;
    }
    // False means a stop signal came while waiting for the port, which is an ordinary end.
    if (!Reconnect(Connection, Watch)) break;
  }
  Connection.Close();
  MainThread::ProcessMessages();  // frames posted just before the close
  // Must follow the drain: frames still in the queue reach the pairer through the callbacks and
  // would otherwise be left out of the totals.
  const TSummary Summary = Pairer.Finish();
  // The summary is no CSV row, so it is kept out of the CSV stream; text and JSON have it after
  // their frame lines.
  PrintLine(Format == TOutputFormat::Csv ? stderr : Out, FormatSummary(Summary, Format));
  if (Pcap && !Pcap->Good()) PrintLine(stderr, fmt::format("vantrel: --pcap: writing '{}' failed", Options.Pcap));
  if (const std::string Hint = CaptureHint(Summary, Options.Silence); !Hint.empty()) {
    PrintLine(stderr, "vantrel: " + Hint);
  }
  return ExitCode;
}

}  // namespace

TSubcommand AddMonitorCommand(CLI::App& App) {
  // CLI11 writes parsed values straight into these fields, so they must outlive this function. The
  // shared pointer captured by Run keeps them alive until the command has run.
  auto Options = std::make_shared<TMonitorOptions>();
  TMonitorOptions& Monitor = *Options;
  CLI::App* MonitorCommand = App.add_subcommand("monitor", "capture the line passively and pair replies with requests");
  // The monitor splits what it hears by length anyway; --silence tunes it.
  AddLineOptions(*MonitorCommand, Options->Line, true, false);
  MonitorCommand->add_flag("--csv", Monitor.Csv, "CSV lines with a header (summary on standard error)");
  MonitorCommand->add_flag("--json", Monitor.Json, "one JSON object per frame, then the summary");
  AddDurationOption(*MonitorCommand, Monitor.DurationText, "how long to capture", StopKeysHelp);
  MonitorCommand
      ->add_option("--silence", Monitor.Silence,
                   "least silence in ms that ends an RTU frame; 1 follows the line's own t3.5 "
                   "(raise it for adapters that deliver bytes in bursts)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u));
  MonitorCommand
      ->add_option("--pcap", Monitor.Pcap,
                   "also write every frame with its time stamp to FILE as a pcap for Wireshark (- : standard "
                   "output, the frame lines then go to standard error); see below")
      ->type_name("FILE");
  MonitorCommand->footer(
      "One line per frame: time (UTC, microseconds), gap since the previous frame, sequence number,\n"
      "address, function, role (request, reply, exception, unknown or corrupt), decoded fields, the\n"
      "CRC/LRC verdict, and for a reply the request it answers with the response time. GAP<t3.5 marks\n"
      "an RTU frame that followed the previous one with less than 3.5 characters of silence.\n"
      "A summary follows on exit: frames, pairs, unanswered requests, corrupt frames, exceptions\n"
      "per server. When most frames fail their check, standard error says which option to raise.\n"
      "The pcap's link type is DLT_USER0 (147); map it to Modbus RTU in Wireshark (Preferences,\n"
      "Protocols, DLT_USER: \"mbrtu\") or in tshark with\n"
      "  -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'\n"
      "Valid ASCII frames are written in RTU form (address, function, data, a computed CRC).\n\n" +
      ExitCodesHelp());
  TSubcommand Entry;
  Entry.Command = MonitorCommand;
  Entry.Run = [Options] {
    // Rejected here because RunMonitor would silently let JSON win over CSV.
    if (Options->Csv && Options->Json) throw TUsageError("--csv and --json exclude each other");
    Options->Duration = ParseDuration(Options->DurationText, Second, 366 * Day, "--duration");
    return RunMonitor(*Options);
  };
  return Entry;
}

}  // namespace VantrelCli
