// A monitor on a busy line: an independent client and server's traffic (queries and replies of
// mixed function codes, some exceptions, a few unanswered; 1% of the frames corrupted) crosses
// the virtual null-modem with the timing of a real line, and a monitor connection on the near
// side reports it. Per row: intact frames captured intact, corrupted frames reported invalid,
// frames invented, order kept; once with frames ending by length, once with the defaults.
//
//   vantrel_bench_monitor [--quick] [--transactions N] [--seed S]
//   vantrel_bench_monitor --matrix [--rounds N]
//
// Exits 1 when a run with frames ending by length invents a frame or breaks the order.
// --matrix runs the field fault matrix (Tests/support/FaultMatrix.h) at length instead: every
// fault N times (10 by default) against a client, a server and a monitor; exits 1 when a row
// delivers wrong data or hangs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ModbusConnection.h"
#include "support/FaultMatrix.h"
#include "support/MonitorTraffic.h"
#include "support/Pump.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Bytes = std::vector<Byte>;
using Clock = std::chrono::steady_clock;

namespace {

struct TRow {
  const char* Line;
  TTransmissionMode Mode;
  std::uint32_t BitRate;          // pacing; 0: bursts
  std::chrono::microseconds Gap;  // between frames, or between bursts
  std::size_t Burst;              // bytes a burst (0: paced frames)
};

struct TSettings {
  const char* Name;
  bool ByLength;
  Cardinal SilentInterval;  // 0: the default
};

struct TResult {
  std::size_t Intact = 0, IntactCaptured = 0;
  std::size_t Corrupted = 0, CorruptedReported = 0;
  std::size_t Invented = 0;
  std::size_t InvalidReports = 0;  // as many as corrupted frames when nothing else went wrong
  bool OrderKept = true;
  double Seconds = 0;
};

// One frame with its error check, as it crosses the line, and whether it was damaged.
struct TSent {
  Bytes Frame;  // address, code, data
  Bytes Line;
  bool Corrupted = false;
};

std::vector<TSent> MakeLine(TTransmissionMode Mode, int Transactions, std::uint32_t Seed) {
  const auto Traffic = VantrelTest::MonitorTraffic(Transactions, Seed);
  std::vector<TSent> Sent;
  for (const auto& F : Traffic)
    Sent.push_back({F, VantrelTest::LineForm(Mode, VantrelTest::WithErrorCheck(Mode, F)), false});
  // 1% of the frames, at least one, never two in a row; one byte each, anywhere in the frame.
  std::mt19937 Random(Seed * 7919u + 1);
  const std::size_t Count = std::max<std::size_t>(1, Sent.size() / 100);
  std::set<std::size_t> Chosen;
  while (Chosen.size() < Count) {
    const std::size_t I = 1 + Random() % (Sent.size() - 2);
    if (!Chosen.count(I - 1) && !Chosen.count(I + 1)) Chosen.insert(I);
  }
  for (const std::size_t I : Chosen) {
    Bytes& L = Sent[I].Line;
    L[Random() % L.size()] ^= static_cast<Byte>(1 + Random() % 255);
    Sent[I].Corrupted = true;
  }
  return Sent;
}

TResult Run(const TRow& Row, const TSettings& Settings, int Transactions, std::uint32_t Seed) {
  TVirtualNullModem Line;
  TModbusConnection Monitor;
  Monitor.SetPort(Line.NearPath());
  Monitor.SetConnectionMode(TConnectionMode::cmMonitor);
  Monitor.SetTransmissionMode(Row.Mode);
  Monitor.SetBaudRate(Row.BitRate == 115200 ? TBaudRate::br115200 : TBaudRate::br19200);
  Monitor.SetFrameEndByLength(Settings.ByLength);
  if (Settings.SilentInterval != 0) Monitor.SetSilentInterval(Settings.SilentInterval);
  // What the monitor reported, in order: a captured frame, or an empty one for an invalid frame.
  std::vector<Bytes> Events;
  Monitor.SetOnInspectCapturedFrame([&](TModbusConnection*, Byte Address, Byte Command, const TFrameData& Data) {
    Bytes F{Address, Command};
    F.insert(F.end(), Data.begin(), Data.end());
    Events.push_back(std::move(F));
  });
  Monitor.SetOnInvalidFrameDiscard([&](TComponent*) { Events.emplace_back(); });
  Monitor.Open();
  VantrelTest::PumpFor(100ms);  // past the purge the loop starts with

  const std::vector<TSent> Sent = MakeLine(Row.Mode, Transactions, Seed);
  std::vector<Bytes> Chunks;
  if (Row.Burst == 0) {
    for (const TSent& S : Sent) Chunks.push_back(S.Line);
  } else {
    Bytes Stream;
    for (const TSent& S : Sent) Stream.insert(Stream.end(), S.Line.begin(), S.Line.end());
    for (std::size_t I = 0; I < Stream.size(); I += Row.Burst) {
      Chunks.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(I),
                          Stream.begin() + static_cast<std::ptrdiff_t>(std::min(Stream.size(), I + Row.Burst)));
    }
  }
  Line.SetPacing(Row.Burst == 0 ? Row.BitRate : 0, 11);
  const auto Start = Clock::now();
  Line.FarWriteWithGaps(Chunks, Row.Gap);
  // Until everything has crossed and the line has been quiet long enough for any silence.
  const bool Crossed = Line.WaitNearDelivered(600s);
  VantrelTest::PumpFor(Row.Mode == TTransmissionMode::tmASCII && Settings.SilentInterval >= 1000 ? 1500ms : 300ms);
  TResult R;
  R.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  Monitor.Close();
  if (!Crossed) std::fprintf(stderr, "%s: the line did not deliver everything\n", Row.Line);
  // The close's own discard, if the loop was waiting, is no frame of the line.
  if (!Events.empty() && Events.back().empty()) Events.pop_back();

  // Captures matched to the sent frames front to back; whatever matches none is invented.
  std::vector<long> MatchOf(Events.size(), -1);
  std::size_t Next = 0;
  for (std::size_t E = 0; E < Events.size(); ++E) {
    if (Events[E].empty()) continue;
    std::size_t I = Next;
    while (I < Sent.size() && (Sent[I].Corrupted || Sent[I].Frame != Events[E])) ++I;
    if (I < Sent.size()) {
      MatchOf[E] = static_cast<long>(I);
      Next = I + 1;
      ++R.IntactCaptured;
      continue;
    }
    ++R.Invented;
    for (std::size_t J = 0; J < Next; ++J) {
      if (!Sent[J].Corrupted && Sent[J].Frame == Events[E]) R.OrderKept = false;  // late or twice
    }
  }
  // A corrupted frame is reported when an invalid frame comes between its neighbours' captures.
  std::vector<bool> Reported(Sent.size(), false);
  for (std::size_t E = 0; E < Events.size(); ++E) {
    if (!Events[E].empty()) continue;
    ++R.InvalidReports;
    long Before = -1;
    for (std::size_t B = E; B-- > 0;) {
      if (MatchOf[B] >= 0) {
        Before = MatchOf[B];
        break;
      }
    }
    long After = static_cast<long>(Sent.size());
    for (std::size_t A = E + 1; A < Events.size(); ++A) {
      if (MatchOf[A] >= 0) {
        After = MatchOf[A];
        break;
      }
    }
    for (long I = Before + 1; I < After; ++I) Reported[static_cast<std::size_t>(I)] = true;
  }
  for (std::size_t I = 0; I < Sent.size(); ++I) {
    if (Sent[I].Corrupted) {
      ++R.Corrupted;
      if (Reported[I]) ++R.CorruptedReported;
    } else {
      ++R.Intact;
    }
  }
  return R;
}

int RunMatrix(int Rounds) {
  using namespace VantrelTest;
  std::printf("Field fault matrix: %d faults a row (a fault of the whole line: %d transactions under it)\n\n", Rounds,
              2 * Rounds);
  std::printf("%s", MatrixTableHead().c_str());
  bool Sound = true;
  for (TMatrixTarget Target : {TMatrixTarget::Client, TMatrixTarget::Server, TMatrixTarget::Monitor}) {
    for (const TMatrixSetup& Setup : MatrixSetups(Target)) {
      const TMatrixRow Row = RunMatrixRow(Setup, Rounds);
      std::printf("%s", MatrixTableLine(Row).c_str());
      std::fflush(stdout);
      if (Row.Wrong != 0 || Row.Hangs != 0) {
        Sound = false;
        std::fprintf(stderr, "%s: %s\n", MatrixRowName(Setup).c_str(), Row.Note.c_str());
      }
    }
  }
  return Sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  (void)MainThread::IsMainThread();  // this thread runs the main-thread queue
  int Transactions = 200;
  std::uint32_t Seed = 1;
  bool Matrix = false;
  int Rounds = 10;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--matrix")
      Matrix = true;
    else if (Arg == "--rounds" && I + 1 < argc)
      Rounds = std::max(1, std::atoi(argv[++I]));
    else if (Arg == "--quick")
      Transactions = 10;
    else if (Arg == "--transactions" && I + 1 < argc)
      Transactions = std::max(3, std::atoi(argv[++I]));
    else if (Arg == "--seed" && I + 1 < argc)
      Seed = static_cast<std::uint32_t>(std::atoi(argv[++I]));
    else {
      std::fprintf(stderr, "usage: %s [--quick] [--transactions N] [--seed S]\n       %s --matrix [--rounds N]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (Matrix) return RunMatrix(Rounds);
  using namespace std::chrono;
  const TRow Rows[] = {
      {"RTU 19200, gap t3.5 (2.0 ms)", TTransmissionMode::tmRTU, 19200, 2005us, 0},
      {"RTU 19200, gap 2 x t3.5", TTransmissionMode::tmRTU, 19200, 4010us, 0},
      {"RTU 19200, gap 10 ms", TTransmissionMode::tmRTU, 19200, 10ms, 0},
      {"RTU 115200, gap t3.5 (1.75 ms)", TTransmissionMode::tmRTU, 115200, 1750us, 0},
      {"RTU 115200, gap 2 x t3.5", TTransmissionMode::tmRTU, 115200, 3500us, 0},
      {"RTU 115200, gap 10 ms", TTransmissionMode::tmRTU, 115200, 10ms, 0},
      {"ASCII, 16 ms bursts of 30 bytes", TTransmissionMode::tmASCII, 0, 16ms, 30},
  };
  const TSettings ByLength{"FrameEndByLength", true, 0};
  const TSettings AsciiTuned{"SilentInterval 1000", true, 1000};
  const TSettings Defaults{"defaults", false, 0};
  std::printf("Monitor capture: %d transactions a row, seed %u, 1%% of frames corrupted\n\n", Transactions, Seed);
  std::printf(
      "| line | monitor settings | intact captured | corrupted reported invalid | invalid reports | invented | order "
      "kept |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool Sound = true;
  for (const TRow& Row : Rows) {
    const bool Ascii = Row.Mode == TTransmissionMode::tmASCII;
    for (const TSettings* S : {Ascii ? &AsciiTuned : &ByLength, &Defaults}) {
      const TResult R = Run(Row, *S, Transactions, Seed);
      const double Percent =
          R.Intact == 0 ? 100.0 : 100.0 * static_cast<double>(R.IntactCaptured) / static_cast<double>(R.Intact);
      std::printf("| %s | %s | %zu / %zu (%.1f%%) | %zu / %zu | %zu | %zu | %s |\n", Row.Line, S->Name,
                  R.IntactCaptured, R.Intact, Percent, R.CorruptedReported, R.Corrupted, R.InvalidReports, R.Invented,
                  R.OrderKept ? "yes" : "no");
      std::fflush(stdout);
      if (S->ByLength && (R.Invented != 0 || !R.OrderKept)) Sound = false;
    }
  }
  return Sound ? 0 : 1;
}
