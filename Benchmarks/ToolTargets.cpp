// The vantrel tool's speed against its targets, in one run on the tests' virtual null-modem
// with a libmodbus server on the far side:
//   1. unpaced: `vantrel read --count N` against mbpoll's polls a second;
//   2. unpaced: `vantrel run` with N requests against the round-trip benchmark's own client
//      with the t3.5 kept (one request at a time);
//   3. paced at 115200 bit/s (8E1): `vantrel read` with its defaults against the line's limit.
//
//   vantrel_bench_tool [--count N]   N polls and requests a measurement (1000)
//   vantrel_bench_tool --quick       briefly (CI)
#include <fcntl.h>
#include <modbus/modbus.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreshSettings.h"
#include "PeerServer.h"
#include "Vantrel.h"
#include "support/PeerRun.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using VantrelBench::TPeerServer;

using VantrelBench::TFreshSettings;

double Since(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

std::size_t Occurrences(const std::string& Text, const std::string& Part) {
  std::size_t N = 0;
  for (std::size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) ++N;
  return N;
}

// Seconds of the day of each "time":"...T12:34:56.789012" in Text.
std::vector<double> ReplyTimes(const std::string& Text) {
  std::vector<double> Times;
  const std::string Key = "\"time\":\"";
  for (std::size_t At = Text.find(Key); At != std::string::npos; At = Text.find(Key, At + 1)) {
    const std::size_t T = Text.find('T', At + Key.size());
    if (T == std::string::npos) break;
    const double Seconds = std::atoi(Text.c_str() + T + 1) * 3600.0 + std::atoi(Text.c_str() + T + 4) * 60.0 +
                           std::atof(Text.c_str() + T + 7);
    if (!Times.empty() && Seconds < Times.back())
      Times.push_back(Seconds + 86400);  // past midnight
    else
      Times.push_back(Seconds);
  }
  return Times;
}

// Replies a second from the first reply's time to the last's: what the line carried, without
// the program's start and its port's opening.
double SteadyRate(const std::string& Output) {
  const auto Times = ReplyTimes(Output);
  if (Times.size() < 2 || Times.back() <= Times.front()) return 0;
  return static_cast<double>(Times.size() - 1) / (Times.back() - Times.front());
}

// Physical limit of a paced 8E1 line: query of 8 bytes, reply of 5 + 2n, a t3.5 before each.
double LineLimit(int Rate, int Registers) {
  const double T35 = Rate > 19200 ? 1750e-6 : 3.5 * 11.0 / Rate;
  const double Bits = (8 + 5 + 2 * Registers) * 11.0;
  return 1.0 / (Bits / Rate + 2 * T35);
}

std::string Quote(const std::string& Text) { return "'" + Text + "'"; }

struct TRun {
  bool Ok = false;
  double Seconds = 0;
  std::string Output;
};

TRun Run(const std::vector<std::string>& Command, std::chrono::milliseconds Limit) {
  const auto Start = Clock::now();
  const VantrelTest::TPeerRun Peer = VantrelTest::RunPeer(Command, Limit);
  TRun R{Peer.Exited && Peer.ExitCode == 0, Since(Start), Peer.Output};
  if (!R.Ok)
    std::fprintf(stderr, "%s: %s (exit %d)\n%s", Command[0].c_str(), Peer.Exited ? "failed" : "timed out",
                 Peer.ExitCode, Peer.Output.substr(0, 2000).c_str());
  return R;
}

std::string RoundTripPath() {
  char Buffer[4096];
  const ssize_t N = ::readlink("/proc/self/exe", Buffer, sizeof Buffer - 1);
  const std::string Self = N > 0 ? std::string(Buffer, static_cast<std::size_t>(N)) : std::string();
  return Self.substr(0, Self.rfind('/') + 1) + "vantrel_bench_roundtrip";
}

struct TResult {
  const char* What;
  double Ours = 0;
  double Other = 0;
  double Target = 0;
  const char* OtherName;
};

}  // namespace

int main(int argc, char** argv) {
  int Polls = 1000;
  int Rounds = 3;
  double MbpollSeconds = 3;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--quick") {
      Polls = 100;
      Rounds = 1;
      MbpollSeconds = 1;
    } else if (Arg == "--count" && I + 1 < argc) {
      Polls = std::max(10, std::atoi(argv[++I]));
    } else {
      std::fprintf(stderr, "usage: %s [--count N | --quick]\n", argv[0]);
      return 2;
    }
  }
  StartupSuite();
  const std::string Tool = VANTREL_TOOL;
  const std::string Count = std::to_string(Polls);
  std::vector<TResult> Results;
  bool Ok = true;
  const auto Limit = std::chrono::milliseconds(static_cast<long>(60000 + Polls * 50));
  std::printf("vantrel against its targets: %d polls and requests a measurement, 1 holding register, best of %d\n",
              Polls, Rounds);
  {
    // 1 and 2: a pseudo-terminal line, bytes cross at once.
    TVirtualNullModem Line;
    TPeerServer Server(Line.FarPath(), 115200);
    const std::string Port = Line.NearPath();

    std::string Requests;
    for (int I = 0; I < Polls; ++I) Requests += "{\"read\":[\"holding\",0,1]}\n";
    const std::string RequestFile = "/tmp/vantrel-bench-tool-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream(RequestFile) << Requests;
    const auto MbpollLimit = std::chrono::milliseconds(static_cast<long>(MbpollSeconds * 1000));

    // Each a second: read, mbpoll, run, the library client; each measured Rounds times in a
    // rotating order, the best kept (this machine is shared: the best is the least disturbed).
    const std::function<double()> Measures[] = {
        [&] {
          const TRun Read = Run({"/bin/sh", "-c",
                                 "exec " + Quote(Tool) + " read " + Quote(Port) + " holding 0 -b 115200 --count " +
                                     Count + " --interval 0 > /dev/null"},
                                Limit);
          Ok = Ok && Read.Ok;
          return Polls / Read.Seconds;
        },
        [&] {
          // mbpoll polls until stopped, at most every 10 ms; stdbuf lets each poll's lines out at once.
          const auto Start = Clock::now();
          const VantrelTest::TPeerRun Mbpoll =
              VantrelTest::RunPeer({"stdbuf", "-oL", "mbpoll", "-m", "rtu", "-a", "1",  "-b", "115200", "-P", "even",
                                    "-t",     "4",   "-r",     "1",  "-c",  "1",  "-l", "10", "-o",     "1",  Port},
                                   MbpollLimit);
          const double Wall = Since(Start);
          const std::size_t Made = Occurrences(Mbpoll.Output, "-- Polling slave");
          if (Made == 0) {
            std::fprintf(stderr, "mbpoll made no poll:\n%s\n", Mbpoll.Output.substr(0, 2000).c_str());
            Ok = false;
          }
          return static_cast<double>(Made) / Wall;
        },
        [&] {
          const TRun Session = Run(
              {"/bin/sh", "-c",
               "exec " + Quote(Tool) + " run " + Quote(Port) + " -b 115200 < " + Quote(RequestFile) + " > /dev/null"},
              Limit);
          Ok = Ok && Session.Ok;
          return Polls / Session.Seconds;
        },
        [&] {
          // RESULT NAME queued single ...: its one-at-a-time figure is the session's peer.
          const TRun Client = Run({RoundTripPath(), "--client", "ours-t35", Port, "1", Count}, Limit);
          double Queued = 0, Single = 0;
          if (const auto At = Client.Output.find("RESULT ours-t35 "); At != std::string::npos) {
            std::istringstream(Client.Output.substr(At + 16)) >> Queued >> Single;
          }
          Ok = Ok && Client.Ok && Single > 0;
          return Single;
        },
    };
    const TFreshSettings Fresh(Port);
    double Best[4] = {};
    for (int Round = 0; Round < Rounds; ++Round) {
      for (int I = 0; I < 4; ++I) {
        const int Which = (I + Round) % 4;
        Fresh.Restore();
        Best[Which] = std::max(Best[Which], Measures[Which]());
      }
    }
    std::remove(RequestFile.c_str());
    Results.push_back({"read --count (polls/s, process start included)", Best[0], Best[1], 5.0, "mbpoll -l 10"});
    Results.push_back({"run, one request at a time (requests/s, process start included)", Best[2], Best[3], 0.8,
                       "library client, t3.5 kept"});
  }
  {
    // 3: the line paced at 115200 bit/s, 11 bits a character.
    TVirtualNullModem Line;
    Line.SetPacing(115200, 11);
    TPeerServer Server(Line.FarPath(), 115200);
    const TRun Read = Run(
        {Tool, "read", Line.NearPath(), "holding", "0", "-b", "115200", "--count", Count, "--interval", "0", "--json"},
        Limit);
    Ok = Ok && Read.Ok && Occurrences(Read.Output, "\"ok\":true") == static_cast<std::size_t>(Polls);
    Results.push_back({"read --count, paced 115200 8E1 (polls/s between first and last reply)", SteadyRate(Read.Output),
                       LineLimit(115200, 1), 0.95, "the line's limit"});
  }
  ShutdownSuite();

  std::printf("%-66s %10s %10s %7s %7s  %s\n", "measurement", "vantrel", "other", "ratio", "target", "other is");
  for (const auto& R : Results) {
    const double Ratio = R.Other > 0 ? R.Ours / R.Other : 0;
    std::printf("%-66s %10.1f %10.1f %7.2f %7.2f  %s%s\n", R.What, R.Ours, R.Other, Ratio, R.Target, R.OtherName,
                Ratio >= R.Target ? "" : "  (below target)");
  }
  if (!Ok) std::printf("some runs failed: see above\n");
  return Ok ? 0 : 1;
}
