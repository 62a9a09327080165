// Round trips on virtual serial lines. Every client runs in a process of its own against the
// same libmodbus RTU server (in this process, on the line's far side), so each one's CPU time
// is its own: our client with the t3.5 kept and without it, libmodbus, our port layer driven on
// one thread (no worker, no delivery: what is left is the cost of those), Qt SerialBus's RTU
// client and pymodbus's. Ratios are taken within one run; the order of the clients rotates
// from run to run. Many lines, and one line at the bound, run on simulated lines
// (LineSimulator.h): one thread of this process carries every line and its server, and its
// CPU is counted apart from the client's process.
//
//   vantrel_bench_roundtrip [--transactions N] [--runs R]   peers, then where the time goes
//                           [--baseline OTHER-BUILD]        also another build of ours
//   vantrel_bench_roundtrip --paced [--transactions N]      ours against the line's limit
//   vantrel_bench_roundtrip --lines L [--seconds S]         L paced lines polled at once
//                           [--registers N] [--simulator-threads T] [--slice-us U]
//   vantrel_bench_roundtrip --bound [--transactions N] [--runs R]   one line: latency at the bound
//   vantrel_bench_roundtrip --quick                         all of it, briefly (CI)
// Exits 1 when one of our clients or libmodbus gave no figures or a wrong value, or when the
// machine refused the lines asked for.
#include <fcntl.h>
#include <modbus/modbus.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FreshSettings.h"
#include "LineSimulator.h"
#include "PeerServer.h"
#include "SimulatedServer.h"
#include "Vantrel.h"
#include "port/PosixSerialDevice.h"
#include "support/PeerRun.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using VantrelBench::SimulatedRegister;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int CBaud = 115200;

struct TFigures {
  double Queued = 0;  // transactions a second, all queued at once (back to back where no queue)
  double Single = 0;  // transactions a second, one at a time
  double MedianUs = 0;
  double P99Us = 0;
  // User + system CPU of the client's process, and its voluntary context switches (each a
  // sleep and a wake-up), a transaction: queued, and one at a time.
  double CpuQueuedUs = 0, CpuSingleUs = 0;
  double SleepsQueued = 0, SleepsSingle = 0;
  int Failed = 0;
  int Wrong = 0;  // of the failed, replies with values other than the server's
};

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const auto Index = static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1) + 0.5);
  return Values[std::min(Index, Values.size() - 1)];
}

double Median(std::vector<double> Values) { return Percentile(std::move(Values), 0.5); }

double Seconds(const timeval& T) { return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) / 1e6; }

double CpuSeconds(int Who = RUSAGE_SELF) {
  rusage Usage{};
  getrusage(Who, &Usage);
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

long Wakeups() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_nvcsw;
}

// The process's CPU and sleeps since it was made, a transaction.
class TUsageMeter {
 public:
  TUsageMeter() : FCpu(CpuSeconds()), FWakeups(Wakeups()) {}
  double CpuUs(int Transactions) const { return (CpuSeconds() - FCpu) * 1e6 / Transactions; }
  double Sleeps(int Transactions) const { return static_cast<double>(Wakeups() - FWakeups) / Transactions; }

 private:
  double FCpu;
  long FWakeups;
};

double ThreadCpuUs() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) * 1e6 + static_cast<double>(T.tv_nsec) / 1e3;
}

double Us(Clock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

void PrintResult(const std::string& Name, const TFigures& F) {
  std::printf("RESULT %s %.1f %.1f %.1f %.1f %.1f %.1f %d %.2f %.2f %d\n", Name.c_str(), F.Queued, F.Single, F.MedianUs,
              F.P99Us, F.CpuQueuedUs, F.CpuSingleUs, F.Failed, F.SleepsQueued, F.SleepsSingle, F.Wrong);
}

// The libmodbus peer with the simulated server's values, so every client checks what it reads on
// either kind of line.
struct TPeerServer : VantrelBench::TPeerServer {
  explicit TPeerServer(const std::string& Path, int Baud = CBaud)
      : VantrelBench::TPeerServer(Path, Baud, [](int I) { return SimulatedRegister(0, static_cast<Word>(I)); }) {}
};

// The main thread either sleeps until an outcome wakes it, as an application's event loop
// does, or keeps polling, so that no wake-up is needed. Asleep, it looks at the clock only
// every 100 ms: a shorter wait would add wake-ups of its own on a slow line.
bool Pump(const std::function<bool()>& Done, Clock::duration Limit, bool Asleep = true) {
  const auto Deadline = Clock::now() + Limit;
  while (!Done()) {
    const auto Now = Clock::now();
    if (Now > Deadline) return false;
    if (Asleep)
      MainThread::WaitForWork(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now), 1ms, 100ms));
    MainThread::ProcessMessages();
  }
  return true;
}

// Physical limit of a paced 8E1 line: query of 8 bytes, reply of 5 + 2n, a t3.5 before each.
double LineLimit(int Rate, int Count) {
  const double T35 = Rate > 19200 ? 1750e-6 : 3.5 * 11.0 / Rate;
  const double Bits = (8 + 5 + 2 * Count) * 11.0;
  return 1.0 / (Bits / Rate + 2 * T35);
}

// ---- Clients, each in its own process ----------------------------------------------------

// True when Values are registers Start.. of the server on Line.
template <typename TValue>
bool ValuesRight(std::size_t Line, Word Start, int Count, std::span<const TValue> Values) {
  if (Values.size() != static_cast<std::size_t>(Count)) return false;
  for (int I = 0; I < Count; ++I) {
    if (Values[static_cast<std::size_t>(I)] != SimulatedRegister(Line, static_cast<Word>(Start + I))) return false;
  }
  return true;
}

struct TOurSide {
  TModbusConnection Connection;
  TModbusClient Client;
  TOurSide(const std::string& Path, TBaudRate Baud, bool KeepDelay) {
    Connection.SetPort(Path);
    Connection.SetBaudRate(Baud);
    Connection.SetFrameEndByLength(true);
    Connection.SetKeepInterFrameDelay(KeepDelay);
    // The frame-end silence stays at its 16 ms: complete frames end by their length anyway, and
    // a short silence would split frames whenever this busy machine stalls a paced line.
    Client.SetConnection(&Connection);
  }
};

// Our client: N reads queued at once, then N reads one at a time.
TFigures RunOurs(const std::string& Path, TBaudRate Baud, bool KeepDelay, int Count, int Transactions) {
  TOurSide Side(Path, Baud, KeepDelay);
  std::vector<Clock::time_point> Started(static_cast<std::size_t>(2 * Transactions + 1));
  std::vector<double> Latencies;
  int Done = 0, Wrong = 0;
  int Outcomes[6] = {};
  Cardinal Base = 0;
  TFigures F;
  Side.Client.SetOnHoldingRegistersRead(
      [&](TModbusClient*, const TTransactionInfo& Info, Word Start, Word, const TRegValues& Values) {
        if (Info.Reply != TServerReply::srNormalReply) {
          ++F.Failed;
        } else if (!ValuesRight<Word>(0, Start, Count, Values)) {
          ++F.Failed;
          ++Wrong;
        }
        ++Outcomes[static_cast<int>(Info.Reply)];
        Latencies.push_back(Us(Clock::now() - Started[Info.ID - Base]));
        ++Done;
      });
  Side.Connection.Open();
  Base = Side.Connection.GetNextUniqueID() + 1;

  const TUsageMeter QueuedUsage;
  auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    Started[Side.Client.ReadHoldingRegisters(0, static_cast<Word>(Count)) - Base] = Clock::now();
  }
  Pump([&] { return Done == Transactions; }, 120s);
  F.Queued = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  F.CpuQueuedUs = QueuedUsage.CpuUs(Transactions);
  F.SleepsQueued = QueuedUsage.Sleeps(Transactions);

  const TUsageMeter SingleUsage;
  Latencies.clear();
  Done = 0;
  Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    const int Target = Done + 1;
    Started[Side.Client.ReadHoldingRegisters(0, static_cast<Word>(Count)) - Base] = Clock::now();
    Pump([&] { return Done >= Target; }, 10s);
  }
  F.Single = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  F.CpuSingleUs = SingleUsage.CpuUs(Transactions);
  F.SleepsSingle = SingleUsage.Sleeps(Transactions);
  F.MedianUs = Median(Latencies);
  F.P99Us = Percentile(Latencies, 0.99);
  Side.Connection.Close();
  F.Wrong = Wrong;
  if (F.Failed > 0) {
    std::fprintf(stderr,
                 "ours: %d transactions failed (none %d, invalid %d, unexpected %d, unmatched %d, exception %d, "
                 "wrong values %d)\n",
                 F.Failed, Outcomes[0], Outcomes[1], Outcomes[2], Outcomes[3], Outcomes[4], Wrong);
  }
  return F;
}

// Stages of the thread-free loop, microseconds.
struct TLoopStages {
  std::vector<double> Write, Drain, FirstByte, Rest;
};

// Query, wait, read until the reply is complete: our port layer with no threads in between.
TFigures RunDeviceLoop(const std::string& Path, int Count, int Transactions, TLoopStages* Stages = nullptr) {
  TPosixSerialDevice Device;
  TDeviceSettings Settings;
  Settings.BaudRate = static_cast<std::uint32_t>(CBaud);
  if (!Device.Open(Path) || !Device.Configure(Settings)) {
    std::fprintf(stderr, "device loop: cannot open %s\n", Path.c_str());
    std::exit(2);
  }
  Byte Query[8] = {1, 3, 0, 0, 0, static_cast<Byte>(Count), 0, 0};
  const Word Crc = CRC16({Query, 6});
  Query[6] = static_cast<Byte>(Crc & 0xFF);
  Query[7] = static_cast<Byte>(Crc >> 8);
  const int Expected = 5 + 2 * Count;
  std::vector<Byte> Reply(static_cast<std::size_t>(Expected));
  std::vector<double> Latencies;
  TFigures F;
  const TUsageMeter Usage;
  const auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    const auto T0 = Clock::now();
    Device.Purge();
    Device.Write(Query, sizeof Query, 1000);
    const auto T1 = Clock::now();
    Device.Drain(1000);
    const auto T2 = Clock::now();
    int Received = 0;
    Clock::time_point T3{};
    while (Received < Expected && Device.WaitForCharacter(1000) == TWaitResult::Data) {
      if (Received == 0) T3 = Clock::now();
      Received += Device.ReadAvailable(Reply.data() + Received, Expected - Received);
    }
    const auto T4 = Clock::now();
    std::vector<Word> Values;
    for (int J = 0; J < Count && Received == Expected; ++J)
      Values.push_back(static_cast<Word>(Reply[static_cast<std::size_t>(3 + 2 * J)] << 8 |
                                         Reply[static_cast<std::size_t>(4 + 2 * J)]));
    const bool Whole = Received == Expected && CRC16({Reply.data(), static_cast<std::size_t>(Expected - 2)}) ==
                                                   (Reply[static_cast<std::size_t>(Expected - 2)] |
                                                    Reply[static_cast<std::size_t>(Expected - 1)] << 8);
    if (!Whole) {
      ++F.Failed;
    } else if (!ValuesRight<Word>(0, 0, Count, Values)) {
      ++F.Failed;
      ++F.Wrong;
    }
    Latencies.push_back(Us(T4 - T0));
    if (Stages != nullptr && Received == Expected) {
      Stages->Write.push_back(Us(T1 - T0));
      Stages->Drain.push_back(Us(T2 - T1));
      Stages->FirstByte.push_back(Us(T3 - T2));
      Stages->Rest.push_back(Us(T4 - T3));
    }
  }
  F.Queued = F.Single = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  F.CpuQueuedUs = F.CpuSingleUs = Usage.CpuUs(Transactions);
  F.SleepsQueued = F.SleepsSingle = Usage.Sleeps(Transactions);
  F.MedianUs = Median(Latencies);
  F.P99Us = Percentile(Latencies, 0.99);
  Device.Close();
  if (F.Failed > 0) std::fprintf(stderr, "device loop: %d transactions failed\n", F.Failed);
  return F;
}

// libmodbus has no queue: its "queued" figure is the same back-to-back calls.
TFigures RunLibmodbus(const std::string& Path, int Count, int Transactions) {
  modbus_t* Context = modbus_new_rtu(Path.c_str(), CBaud, 'E', 8, 1);
  modbus_set_slave(Context, 1);
  if (modbus_connect(Context) != 0) {
    std::fprintf(stderr, "libmodbus: cannot open %s: %s\n", Path.c_str(), modbus_strerror(errno));
    std::exit(2);
  }
  // A client before this one may have left a late reply behind; read ahead by one, every
  // reply would look like an instant answer.
  modbus_flush(Context);
  std::uint16_t Values[MODBUS_MAX_READ_REGISTERS];
  std::vector<double> Latencies;
  TFigures F;
  const TUsageMeter Usage;
  const auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    const auto T0 = Clock::now();
    if (modbus_read_registers(Context, 0, Count, Values) != Count) {
      if (F.Failed++ == 0) std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
    } else if (!ValuesRight<std::uint16_t>(0, 0, Count, {Values, static_cast<std::size_t>(Count)})) {
      if (F.Failed++ == 0) std::fprintf(stderr, "libmodbus: wrong values\n");
      ++F.Wrong;
    }
    Latencies.push_back(Us(Clock::now() - T0));
  }
  F.Queued = F.Single = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  F.CpuQueuedUs = F.CpuSingleUs = Usage.CpuUs(Transactions);
  F.SleepsQueued = F.SleepsSingle = Usage.Sleeps(Transactions);
  F.MedianUs = Median(Latencies);
  F.P99Us = Percentile(Latencies, 0.99);
  modbus_close(Context);
  modbus_free(Context);
  if (F.Failed > 0) std::fprintf(stderr, "libmodbus: %d transactions failed\n", F.Failed);
  return F;
}

// One transaction at a time, stamped where it crosses a thread or the line: on the caller's
// request (main), before and after the write and after the receive (the worker-thread events),
// and at delivery (main). Prints medians, microseconds.
void RunBreakdown(const std::string& Path, int Count, int Transactions) {
  struct TStamps {
    std::vector<Clock::time_point> Request, Sending, Sent, Received, Delivered;
    std::vector<double> CpuSending, CpuSent, CpuReceived;  // worker thread's CPU clock
  };
  std::map<bool, std::vector<std::pair<std::string, double>>> Rows;
  for (const bool Asleep : {true, false}) {
    TOurSide Side(Path, TBaudRate::br115200, false);
    TStamps S;
    for (auto* V : {&S.Request, &S.Sending, &S.Sent, &S.Received, &S.Delivered})
      V->resize(static_cast<std::size_t>(Transactions));
    for (auto* V : {&S.CpuSending, &S.CpuSent, &S.CpuReceived}) V->resize(static_cast<std::size_t>(Transactions));
    // The worker's index of the transaction on the line; only the worker touches it.
    std::size_t OnLine = 0;
    Side.Connection.SetOnBeforeFrameSendAsync([&](TComponent*) {
      if (OnLine >= S.Sending.size()) return;
      S.Sending[OnLine] = Clock::now();
      S.CpuSending[OnLine] = ThreadCpuUs();
    });
    Side.Connection.SetOnAfterFrameSendAsync([&](TComponent*) {
      if (OnLine >= S.Sent.size()) return;
      S.Sent[OnLine] = Clock::now();
      S.CpuSent[OnLine] = ThreadCpuUs();
    });
    Side.Connection.SetOnPreprocessIncomingFrame([&](TModbusConnection*, Byte*, int, int& Size) {
      if (Size <= 0 || OnLine >= S.Received.size()) return;
      S.Received[OnLine] = Clock::now();
      S.CpuReceived[OnLine] = ThreadCpuUs();
      ++OnLine;
    });
    int Done = 0, Failed = 0;
    Side.Client.SetOnHoldingRegistersRead(
        [&](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TRegValues&) {
          if (Info.Reply != TServerReply::srNormalReply) ++Failed;
          S.Delivered[static_cast<std::size_t>(Done++)] = Clock::now();
        });
    Side.Connection.Open();
    const double MainCpu0 = CpuSeconds(RUSAGE_THREAD);
    const TUsageMeter Usage;
    for (int I = 0; I < Transactions; ++I) {
      S.Request[static_cast<std::size_t>(I)] = Clock::now();
      Side.Client.ReadHoldingRegisters(0, static_cast<Word>(Count));
      Pump([&] { return Done > I; }, 10s, Asleep);
    }
    const double MainCpu = (CpuSeconds(RUSAGE_THREAD) - MainCpu0) * 1e6 / Transactions;
    const double ProcessCpu = Usage.CpuUs(Transactions);
    const double Slept = Usage.Sleeps(Transactions);
    Side.Connection.Close();
    if (Failed > 0 || Done != Transactions) std::fprintf(stderr, "breakdown: %d failed, %d delivered\n", Failed, Done);
    std::vector<double> ToWorker, Write, WaitRead, Delivery, Total, CpuWrite, CpuWaitRead, CpuAfter;
    for (std::size_t I = 1; I + 1 < static_cast<std::size_t>(Done); ++I) {
      ToWorker.push_back(Us(S.Sending[I] - S.Request[I]));
      Write.push_back(Us(S.Sent[I] - S.Sending[I]));
      WaitRead.push_back(Us(S.Received[I] - S.Sent[I]));
      Delivery.push_back(Us(S.Delivered[I] - S.Received[I]));
      Total.push_back(Us(S.Delivered[I] - S.Request[I]));
      CpuWrite.push_back(S.CpuSent[I] - S.CpuSending[I]);
      CpuWaitRead.push_back(S.CpuReceived[I] - S.CpuSent[I]);
      CpuAfter.push_back(S.CpuSending[I + 1] - S.CpuReceived[I]);
    }
    Rows[Asleep] = {{"caller to worker (wall)", Median(ToWorker)},
                    {"write + drain (wall)", Median(Write)},
                    {"  worker CPU", Median(CpuWrite)},
                    {"wait + read the reply (wall)", Median(WaitRead)},
                    {"  worker CPU", Median(CpuWaitRead)},
                    {"delivery to the main thread (wall)", Median(Delivery)},
                    {"request to outcome (wall)", Median(Total)},
                    {"worker CPU, reply to next query", Median(CpuAfter)},
                    {"main thread CPU a transaction", MainCpu},
                    {"process CPU a transaction", ProcessCpu},
                    {"sleeps a transaction, all threads", Slept}};
  }
  std::printf("\nWhere the time goes: %d registers one at a time, t3.5 off, median of %d (us)\n", Count, Transactions);
  std::printf("%-40s %14s %14s\n", "stage", "main asleep", "main polling");
  for (std::size_t I = 0; I < Rows[true].size(); ++I) {
    std::printf("%-40s %14.1f %14.1f\n", Rows[true][I].first.c_str(), Rows[true][I].second, Rows[false][I].second);
  }
  TLoopStages Stages;
  RunDeviceLoop(Path, Count, Transactions, &Stages);
  std::printf("%-40s write %.1f, drain %.1f, first byte %.1f, rest %.1f\n",
              "the thread-free loop, same line:", Median(Stages.Write), Median(Stages.Drain), Median(Stages.FirstByte),
              Median(Stages.Rest));
  std::printf(
      "\"main asleep\": the main thread waits on the queue and each outcome wakes it (as an event\n"
      "loop does); \"main polling\": it never sleeps, so delivery needs no wake-up. The worker's\n"
      "CPU from reply to next query covers checking the reply, posting it, sleeping and waking.\n");
}

// Sleeps (voluntary context switches) and CPU seconds of this process's threads, the main
// thread apart from the others (the connections' workers).
struct TThreadUsage {
  long MainSleeps = 0, OtherSleeps = 0;
  double MainCpu = 0, OtherCpu = 0;
};

TThreadUsage UsageByThread() {
  TThreadUsage U;
  const std::string Main = std::to_string(::getpid());
  const double Tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const bool IsMain = Entry.path().filename() == Main;
    std::ifstream Status(Entry.path() / "status");
    for (std::string Line; std::getline(Status, Line);) {
      if (Line.rfind("voluntary_ctxt_switches:", 0) == 0)
        (IsMain ? U.MainSleeps : U.OtherSleeps) += std::stol(Line.substr(24));
    }
    // utime and stime, the 14th and 15th fields; the name before them may hold spaces.
    std::ifstream Stat(Entry.path() / "stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
    std::string Skip;
    for (int I = 3; I < 14; ++I) Fields >> Skip;
    double User = 0, System = 0;
    Fields >> User >> System;
    (IsMain ? U.MainCpu : U.OtherCpu) += (User + System) / Tick;
  }
  return U;
}

long long SteadyNs(Clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(T.time_since_epoch()).count();
}

// Lines polled at once, two reads queued on each at all times, for Seconds after a second of
// warm-up; each read starts elsewhere, and what it returns is checked against its line's
// server. Prints each line's rate, failures and wrong values, then the process's CPU and sleeps
// over the same window, and the window (steady clock, shared with the simulator's process).
void RunLines(const std::vector<std::string>& Paths, int Count, double Seconds) {
  std::vector<std::unique_ptr<TOurSide>> Sides;
  std::vector<long> Done(Paths.size(), 0), Failed(Paths.size(), 0), Wrong(Paths.size(), 0);
  std::vector<Word> NextStart(Paths.size(), 0);
  bool Polling = true;
  int Outstanding = 0;
  const auto Read = [&](std::size_t I) {
    Sides[I]->Client.ReadHoldingRegisters(NextStart[I], static_cast<Word>(Count));
    NextStart[I] = static_cast<Word>((NextStart[I] + 37) % 1000);
    ++Outstanding;
  };
  for (std::size_t I = 0; I < Paths.size(); ++I) {
    auto& Side = *Sides.emplace_back(std::make_unique<TOurSide>(Paths[I], TBaudRate::br115200, true));
    Side.Client.SetOnHoldingRegistersRead(
        [&, I](TModbusClient*, const TTransactionInfo& Info, Word Start, Word, const TRegValues& Values) {
          ++Done[I];
          --Outstanding;
          if (Info.Reply != TServerReply::srNormalReply)
            ++Failed[I];
          else if (!ValuesRight<Word>(I, Start, Count, Values))
            ++Wrong[I];
          if (Polling) Read(I);
        });
  }
  for (std::size_t I = 0; I < Sides.size(); ++I) {
    Sides[I]->Connection.Open();
    for (int K = 0; K < 2; ++K) Read(I);
  }
  Pump([] { return false; }, 1s);
  const auto Before = Done;
  const double Cpu0 = CpuSeconds();
  const long Wakeups0 = Wakeups();
  const TThreadUsage Threads0 = UsageByThread();
  const auto Start = Clock::now();
  Pump([] { return false; }, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds)));
  const auto End = Clock::now();
  const TThreadUsage Threads1 = UsageByThread();
  const double Wall = std::chrono::duration<double>(End - Start).count();
  const double Cpu = CpuSeconds() - Cpu0;
  const long Slept = Wakeups() - Wakeups0;
  const auto After = Done;
  Polling = false;
  Pump([&] { return Outstanding == 0; }, 10s);
  for (auto& Side : Sides) Side->Connection.Close();
  long Total = 0;
  for (std::size_t I = 0; I < Paths.size(); ++I) {
    std::printf("LINE %zu %.2f %ld %ld\n", I, static_cast<double>(After[I] - Before[I]) / Wall, Failed[I], Wrong[I]);
    Total += After[I] - Before[I];
  }
  std::printf("RESULT lines %.4f %.4f %ld %ld %lld %lld %ld %ld %.3f %.3f\n", Cpu, Wall, Total, Slept, SteadyNs(Start),
              SteadyNs(End), Threads1.MainSleeps - Threads0.MainSleeps, Threads1.OtherSleeps - Threads0.OtherSleeps,
              Threads1.MainCpu - Threads0.MainCpu, Threads1.OtherCpu - Threads0.OtherCpu);
}

int ClientMain(int argc, char** argv) {
  // --client NAME PORT REGISTERS TRANSACTIONS, or --client lines REGISTERS SECONDS PORT...
  const std::string Name = argv[2];
  if (Name == "lines") {
    RunLines(std::vector<std::string>(argv + 5, argv + argc), std::atoi(argv[3]), std::atof(argv[4]));
    return 0;
  }
  const std::string Path = argv[3];
  const int Count = std::atoi(argv[4]), Transactions = std::atoi(argv[5]);
  if (Name == "ours-t35")
    PrintResult(Name, RunOurs(Path, TBaudRate::br115200, true, Count, Transactions));
  else if (Name == "ours")
    PrintResult(Name, RunOurs(Path, TBaudRate::br115200, false, Count, Transactions));
  else if (Name == "libmodbus")
    PrintResult(Name, RunLibmodbus(Path, Count, Transactions));
  else if (Name == "loop")
    PrintResult(Name, RunDeviceLoop(Path, Count, Transactions));
  else if (Name == "breakdown")
    RunBreakdown(Path, Count, Transactions);
  else
    return 2;
  return 0;
}

// ---- The driver ---------------------------------------------------------------------------

using VantrelBench::TFreshSettings;

std::string SelfPath() {
  char Buffer[4096];
  const ssize_t N = ::readlink("/proc/self/exe", Buffer, sizeof Buffer - 1);
  return N > 0 ? std::string(Buffer, static_cast<std::size_t>(N)) : std::string("vantrel_bench_roundtrip");
}

std::string Directory(const std::string& Path) { return Path.substr(0, Path.rfind('/') + 1); }

struct TPeer {
  std::string Name;                  // the key of its figures
  std::string Label;                 // as the tables show it
  std::vector<std::string> Command;  // followed by PORT REGISTERS TRANSACTIONS
  std::string ResultName = {};       // as its RESULT line names it, when not Name
};

// Baseline: another build of this program, to weigh a change of ours in the same runs.
std::vector<TPeer> Peers(const std::string& Baseline) {
  const std::string Self = SelfPath();
  std::vector<TPeer> List = {
      {"ours-t35", "ours, t3.5 kept", {Self, "--client", "ours-t35"}},
      {"ours", "ours, t3.5 off", {Self, "--client", "ours"}},
      {"libmodbus", "libmodbus", {Self, "--client", "libmodbus"}},
      {"loop", "our port, one thread", {Self, "--client", "loop"}},
  };
  if (!Baseline.empty()) List.push_back({"baseline", "baseline, t3.5 off", {Baseline, "--client", "ours"}, "ours"});
  const std::string Qt = Directory(Self) + "vantrel_bench_qt_peer";
  if (::access(Qt.c_str(), X_OK) == 0)
    List.push_back({"qt", "Qt SerialBus", {Qt}});
  else
    std::printf("(Qt SerialBus peer not built: Qt6 SerialBus was not found)\n");
  // The distribution's interpreter carries python3-pymodbus; a user's python3 may not.
  const std::string Python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  List.push_back({"pymodbus", "pymodbus", {Python, VANTREL_BENCH_PEERS "/pymodbus_peer.py"}});
  return List;
}

// Runs Command to its end (bounded) and returns its output, standard error included.
std::string RunChild(const std::vector<std::string>& Command, std::chrono::milliseconds Limit) {
  const VantrelTest::TPeerRun Run = VantrelTest::RunPeer(Command, Limit);
  if (!Run.Exited || Run.ExitCode != 0) {
    std::fprintf(stderr, "%s: %s (exit %d)\n", Command.back().c_str(), Run.Exited ? "failed" : "timed out",
                 Run.ExitCode);
  }
  return Run.Output;
}

// The RESULT line's figures for Name, if there is one; other lines are shown.
bool ParseResult(const std::string& Output, const std::string& Name, TFigures& F) {
  std::istringstream Lines(Output);
  std::string Line;
  bool Found = false;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    std::string Tag, Who;
    Fields >> Tag >> Who;
    if (Tag == "RESULT" && Who == Name) {
      Fields >> F.Queued >> F.Single >> F.MedianUs >> F.P99Us >> F.CpuQueuedUs >> F.CpuSingleUs >> F.Failed >>
          F.SleepsQueued >> F.SleepsSingle;
      Found = !Fields.fail();
      // The peers and older builds of ours print no count of wrong values.
      if (!(Fields >> F.Wrong)) F.Wrong = 0;
    } else if (!Line.empty()) {
      std::fprintf(stderr, "%s\n", Line.c_str());
    }
  }
  return Found;
}

struct TSeries {
  std::vector<double> Queued, Single, Median, P99, CpuQueued, CpuSingle, SleepsQueued, SleepsSingle;
  int Failed = 0;
};

using TRatios = std::map<std::string, std::vector<double>>;

// Ours/theirs, measured in one run.
void AddRatios(TRatios& Ratios, const std::string& Key, const TFigures& O, const TFigures& P) {
  Ratios[Key + " queued"].push_back(O.Queued / P.Queued);
  Ratios[Key + " single"].push_back(O.Single / P.Single);
  Ratios[Key + " latency"].push_back(O.MedianUs / P.MedianUs);
  Ratios[Key + " cpu"].push_back(O.CpuQueuedUs / P.CpuQueuedUs);
  Ratios[Key + " cpu single"].push_back(O.CpuSingleUs / P.CpuSingleUs);
  Ratios[Key + " sleeps"].push_back(O.SleepsQueued / P.SleepsQueued);
}

struct TRatio {
  std::string Label;
  std::vector<double> Values;
  std::string Target;
  bool Inverted = false;  // theirs/ours
};

void PrintRatio(TRatio R) {
  if (R.Values.empty()) return;
  if (R.Inverted) {
    for (double& V : R.Values) V = 1.0 / V;
  }
  std::printf("  %-44s %6.2f  (%.2f to %.2f)  %s\n", R.Label.c_str(), Median(R.Values),
              *std::min_element(R.Values.begin(), R.Values.end()), *std::max_element(R.Values.begin(), R.Values.end()),
              R.Target.c_str());
}

// False when one of our own clients (or libmodbus) gave no figures; a missing peer is shown only.
bool Compare(int Transactions, int Runs, const std::string& Baseline) {
  bool Complete = true;
  const std::vector<TPeer> List = Peers(Baseline);
  std::printf(
      "Unpaced virtual line, 115200 8E1 settings, %d transactions a mode, %d runs; every client in a\n"
      "process of its own against the same libmodbus server; the order rotates from run to run\n",
      Transactions, Runs);
  const auto Limit = std::chrono::milliseconds(30000 + 2 * Transactions * 20);
  for (int Count : {10, 125}) {
    std::map<std::string, TSeries> Series;
    TRatios Ratios;
    for (int R = 0; R < Runs; ++R) {
      TVirtualNullModem Line;
      TPeerServer Server(Line.FarPath());
      const TFreshSettings Fresh(Line.NearPath());
      std::map<std::string, TFigures> Run;
      for (std::size_t K = 0; K < List.size(); ++K) {
        const TPeer& Peer = List[(K + static_cast<std::size_t>(R)) % List.size()];
        auto Command = Peer.Command;
        Command.insert(Command.end(), {Line.NearPath(), std::to_string(Count), std::to_string(Transactions)});
        // Nothing of the previous client still in flight when the next one opens the line, and
        // none of its settings left behind (libmodbus cannot open a line pyserial and we set).
        std::this_thread::sleep_for(50ms);
        Fresh.Restore();
        TFigures F;
        if (!ParseResult(RunChild(Command, Limit), Peer.ResultName.empty() ? Peer.Name : Peer.ResultName, F)) {
          std::fprintf(stderr, "%s: no result\n", Peer.Label.c_str());
          if (Peer.Name != "qt" && Peer.Name != "pymodbus") Complete = false;
          continue;
        }
        if (F.Wrong > 0) {
          std::fprintf(stderr, "%s: %d replies with wrong values\n", Peer.Label.c_str(), F.Wrong);
          Complete = false;
        }
        Run[Peer.Name] = F;
        TSeries& S = Series[Peer.Name];
        S.Queued.push_back(F.Queued);
        S.Single.push_back(F.Single);
        S.Median.push_back(F.MedianUs);
        S.P99.push_back(F.P99Us);
        S.CpuQueued.push_back(F.CpuQueuedUs);
        S.CpuSingle.push_back(F.CpuSingleUs);
        S.SleepsQueued.push_back(F.SleepsQueued);
        S.SleepsSingle.push_back(F.SleepsSingle);
        S.Failed += F.Failed;
      }
      // Ratios within this run: throughput and CPU ours/theirs, latency theirs/ours against
      // the peers that keep the t3.5 (above 1: we are ahead), ours/libmodbus without it.
      auto Both = [&](const char* A, const char* B) { return Run.count(A) != 0 && Run.count(B) != 0; };
      for (const char* Peer : {"qt", "pymodbus"}) {
        if (!Both("ours-t35", Peer)) continue;
        const TFigures& P = Run[Peer];
        const std::string Key(Peer);
        AddRatios(Ratios, Key, Run["ours-t35"], P);
        // No client keeping the t3.5 answers sooner than the t3.5 plus the thread-free loop's
        // round trip: the best latency ratio this line allows.
        if (Run.count("loop") != 0) Ratios[Key + " ceiling"].push_back(P.MedianUs / (1750.0 + Run["loop"].MedianUs));
      }
      // How far our latency is from that bound, in microseconds.
      if (Both("ours-t35", "loop"))
        Ratios["bound gap"].push_back(Run["ours-t35"].MedianUs - 1750.0 - Run["loop"].MedianUs);
      if (Both("ours", "libmodbus")) {
        const TFigures& L = Run["libmodbus"];
        AddRatios(Ratios, "lib", Run["ours"], L);
        if (Run.count("ours-t35") != 0) Ratios["lib cpu t35"].push_back(Run["ours-t35"].CpuSingleUs / L.CpuSingleUs);
      }
      if (Both("ours", "baseline")) AddRatios(Ratios, "base", Run["ours"], Run["baseline"]);
    }
    std::printf("\n%d registers (medians over the runs)\n", Count);
    std::printf("%-24s %9s %9s %9s %9s %17s %17s %6s\n", "client", "queued/s", "single/s", "median us", "p99 us",
                "CPU us/trans q s", "sleeps/trans q s", "failed");
    for (const TPeer& Peer : List) {
      if (Series.count(Peer.Name) == 0) continue;
      const TSeries& S = Series[Peer.Name];
      std::printf("%-24s %9.0f %9.0f %9.0f %9.0f %8.1f %8.1f %8.2f %8.2f %6d\n", Peer.Label.c_str(), Median(S.Queued),
                  Median(S.Single), Median(S.Median), Median(S.P99), Median(S.CpuQueued), Median(S.CpuSingle),
                  Median(S.SleepsQueued), Median(S.SleepsSingle), S.Failed);
    }
    std::printf("Ratios, median of the runs (range):\n");
    std::printf(" t3.5 kept, as Qt SerialBus and pymodbus keep it:\n");
    PrintRatio({"ours - (t3.5 + one-thread loop), median, us", Ratios["bound gap"], "target <= 50"});
    for (const auto& [Key, Label] : {std::pair{"qt", "Qt SerialBus"}, std::pair{"pymodbus", "pymodbus"}}) {
      const std::string K(Key), L(Label);
      PrintRatio({"ours/" + L + ", queued throughput", Ratios[K + " queued"], "target >= 1.2"});
      PrintRatio({"ours/" + L + ", single throughput", Ratios[K + " single"], "target >= 1.2"});
      PrintRatio({L + "/ours, median latency", Ratios[K + " latency"], "target >= 1.2", true});
      PrintRatio({L + "/(t3.5 + one-thread loop), latency", Ratios[K + " ceiling"], "the most possible"});
      PrintRatio({"ours/" + L + ", CPU a transaction, queued", Ratios[K + " cpu"], ""});
      PrintRatio({"ours/" + L + ", CPU a transaction, single", Ratios[K + " cpu single"], ""});
      PrintRatio({"ours/" + L + ", sleeps a transaction, queued", Ratios[K + " sleeps"], ""});
    }
    std::printf(" t3.5 off, as libmodbus:\n");
    PrintRatio({"ours/libmodbus, queued throughput", Ratios["lib queued"], "target >= 0.9"});
    PrintRatio({"ours/libmodbus, median latency", Ratios["lib latency"], "target <= 1.3"});
    PrintRatio({"ours/libmodbus, CPU a transaction, queued", Ratios["lib cpu"], "target <= 1.5"});
    PrintRatio({"ours/libmodbus, CPU a transaction, single", Ratios["lib cpu single"], "target <= 1.5"});
    PrintRatio({"ours/libmodbus, sleeps a transaction, queued", Ratios["lib sleeps"], ""});
    PrintRatio({"ours with t3.5/libmodbus, CPU, single", Ratios["lib cpu t35"], "target <= 1.5"});
    if (!Baseline.empty()) {
      std::printf(" this build/the baseline, t3.5 off:\n");
      PrintRatio({"queued throughput", Ratios["base queued"], ""});
      PrintRatio({"median latency", Ratios["base latency"], ""});
      PrintRatio({"CPU a transaction, queued", Ratios["base cpu"], ""});
      PrintRatio({"sleeps a transaction, queued", Ratios["base sleeps"], ""});
      PrintRatio({"CPU a transaction, single", Ratios["base cpu single"], ""});
    }
  }
  std::printf(
      "\nlibmodbus, pymodbus and our one-thread loop have no request queue: their queued figure is\n"
      "back-to-back calls. Qt SerialBus queues in its client, as ours does.\n");
  TVirtualNullModem Line;
  TPeerServer Server(Line.FarPath());
  const std::string Breakdown =
      RunChild({SelfPath(), "--client", "breakdown", Line.NearPath(), "10", std::to_string(Transactions)}, Limit);
  std::fputs(Breakdown.c_str(), stdout);
  return Complete && Breakdown.find("Where the time goes") != std::string::npos;
}

void Paced(int Transactions) {
  std::printf("\nPaced virtual line (8E1, 11 bits a character), %d transactions queued\n", Transactions);
  std::printf("%-8s %-10s %12s %12s %12s %8s\n", "bit/s", "registers", "ours/s", "limit/s", "ratio", "failed");
  for (auto [Rate, Baud] : {std::pair{19200, TBaudRate::br19200}, std::pair{115200, TBaudRate::br115200}}) {
    for (int Count : {10, 125}) {
      TVirtualNullModem Line;
      Line.SetPacing(static_cast<std::uint32_t>(Rate), 11);
      TPeerServer Server(Line.FarPath(), Rate);
      const TFigures F = RunOurs(Line.NearPath(), Baud, true, Count, Transactions);
      const double Limit = LineLimit(Rate, Count);
      std::printf("%-8d %-10d %12.1f %12.1f %12.2f %8d\n", Rate, Count, F.Queued, Limit, F.Queued / Limit, F.Failed);
    }
  }
  std::printf(
      "The limit counts a t3.5 before each reply too; the libmodbus server answers without one,\n"
      "so the ratio can go a little above 1.\n");
}

struct TLinesOptions {
  int Count = 16;
  int Registers = 10;
  double Seconds = 20;
  std::size_t SimulatorThreads = 0;  // 0: one for every 16 lines, at most 4
  int SliceUs = 1000;
};

// A simulator thread keeps about 16 lines on time; with more, the lines it serves last in a
// busy round fall behind the limit for its sake, not ours.
std::size_t SimulatorThreadsFor(const TLinesOptions& O) {
  if (O.SimulatorThreads > 0) return O.SimulatorThreads;
  return std::clamp<std::size_t>((static_cast<std::size_t>(O.Count) + 15) / 16, 1, 4);
}

VantrelBench::TLineSettings SimulatedLine(const TLinesOptions& O) {
  VantrelBench::TLineSettings Settings;
  Settings.BitRate = CBaud;
  Settings.BitsPerCharacter = 11;
  Settings.InterFrameDelay = std::chrono::microseconds(1750);
  Settings.Slice = std::chrono::microseconds(O.SliceUs);
  Settings.Threads = SimulatorThreadsFor(O);
  return Settings;
}

// The simulated lines, or nothing when the machine refuses them (said on standard output).
std::unique_ptr<VantrelBench::TLineSimulator> MakeLines(const TLinesOptions& O) {
  try {
    return std::make_unique<VantrelBench::TLineSimulator>(static_cast<std::size_t>(O.Count), SimulatedLine(O));
  } catch (const std::system_error& Error) {
    std::printf("the machine refused %d lines: %s\n", O.Count, Error.what());
    return nullptr;
  }
}

bool Lines(const TLinesOptions& O) {
  std::printf(
      "\n%d simulated lines paced at 115200 bit/s (8E1), a server keeping the t3.5 on each, polled at\n"
      "once by one process (two reads of %d registers queued on each, t3.5 kept), %.0f s; the\n"
      "simulator: %zu thread(s) of this process, replies handed over every %d us and when complete\n",
      O.Count, O.Registers, O.Seconds,
      std::max<std::size_t>(1, std::min<std::size_t>(SimulatorThreadsFor(O), static_cast<std::size_t>(O.Count))),
      O.SliceUs);
  const auto Simulator = MakeLines(O);
  if (!Simulator) return false;
  std::vector<std::string> Command = {SelfPath(), "--client", "lines", std::to_string(O.Registers),
                                      std::to_string(O.Seconds)};
  for (std::size_t I = 0; I < Simulator->Lines(); ++I) Command.push_back(Simulator->Path(I));
  const std::string Output = RunChild(Command, std::chrono::milliseconds(30000 + static_cast<long>(O.Seconds * 1000)));
  const double Limit = LineLimit(CBaud, O.Registers);
  std::istringstream In(Output);
  std::string Line;
  std::vector<double> PerLine;
  long Failed = 0, Wrong = 0;
  double Cpu = 0, Wall = 0;
  long Total = 0, Slept = 0;
  long long StartNs = 0, EndNs = 0;
  TThreadUsage Threads;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Tag;
    Fields >> Tag;
    if (Tag == "LINE") {
      std::size_t Index;
      double Rate;
      long LineFailed, LineWrong;
      Fields >> Index >> Rate >> LineFailed >> LineWrong;
      PerLine.push_back(Rate);
      Failed += LineFailed;
      Wrong += LineWrong;
    } else if (Tag == "RESULT") {
      std::string Who;
      Fields >> Who >> Cpu >> Wall >> Total >> Slept >> StartNs >> EndNs >> Threads.MainSleeps >> Threads.OtherSleeps >>
          Threads.MainCpu >> Threads.OtherCpu;
    } else if (!Line.empty()) {
      std::fprintf(stderr, "%s\n", Line.c_str());
    }
  }
  if (PerLine.size() != Simulator->Lines() || Wall <= 0) {
    std::printf("no result\n");
    return false;
  }
  const auto At = [](long long Ns) { return Clock::time_point(std::chrono::nanoseconds(Ns)); };
  const VantrelBench::TSimulatorUsage Far = Simulator->UsageBetween(At(StartNs), At(EndNs));
  long Unanswered = 0, Dropped = 0;
  for (std::size_t I = 0; I < Simulator->Lines(); ++I) {
    Unanswered += Simulator->Counts(I).Unanswered;
    Dropped += Simulator->Counts(I).Dropped;
  }
  std::printf("each line's transactions a second and their ratio to the limit of %.1f/s:\n", Limit);
  for (std::size_t I = 0; I < PerLine.size(); ++I) {
    std::printf("  %3zu %6.1f %5.3f%s", I, PerLine[I], PerLine[I] / Limit,
                (I % 4 == 3 || I + 1 == PerLine.size()) ? "\n" : "");
  }
  const double Least = *std::min_element(PerLine.begin(), PerLine.end()) / Limit;
  const double Target = O.Count > 64 ? 0.9 : 0.95;
  std::printf("least ratio to the limit %.3f (target >= %.2f), median %.3f; failed %ld, wrong values %ld\n", Least,
              Target, Median(PerLine) / Limit, Failed, Wrong);
  const double Transactions = static_cast<double>(std::max(Total, 1L));
  std::printf(
      "our process: %.1f%% of one core (target < 50%%), %.1f us CPU and %.2f sleeps a transaction,\n"
      "  %ld transactions\n",
      100.0 * Cpu / Wall, Cpu * 1e6 / Transactions, static_cast<double>(Slept) / Transactions, Total);
  std::printf("  of which the main thread %.1f us and %.2f sleeps, the workers %.1f us and %.2f sleeps\n",
              Threads.MainCpu * 1e6 / Transactions, static_cast<double>(Threads.MainSleeps) / Transactions,
              Threads.OtherCpu * 1e6 / Transactions, static_cast<double>(Threads.OtherSleeps) / Transactions);
  const double Replies = static_cast<double>(std::max(Far.Replies, 1L));
  std::printf(
      "the simulator (lines and servers): %.1f%% of one core, %.1f us CPU and %.2f wake-ups a reply,\n"
      "  %ld replies, their last byte %.1f us late on average; frames left unanswered %ld, bytes no\n"
      "  client took %ld\n",
      100.0 * Far.CpuSeconds / Wall, Far.CpuSeconds * 1e6 / Replies, static_cast<double>(Far.Wakeups) / Replies,
      Far.Replies, Far.LateSeconds * 1e6 / Replies, Unanswered, Dropped);
  // Every line must have carried right values: a simulator or client that answers wrongly, or
  // not at all, gives no figures.
  return Wrong == 0 && *std::min_element(PerLine.begin(), PerLine.end()) > 0;
}

// One line, one transaction at a time, the t3.5 kept: our median latency against the least a
// client keeping the t3.5 can have there, the t3.5 plus the one-thread loop's round trip.
bool Bound(int Transactions, int Runs) {
  const int Registers = 10;
  std::printf(
      "\nOne simulated line at 115200 bit/s, %d reads of %d registers one at a time, t3.5 kept, %d run(s);\n"
      "the bound is the t3.5 (1750 us) plus the one-thread loop's median round trip on the same line\n",
      Transactions, Registers, Runs);
  TLinesOptions O;
  O.Count = 1;
  const auto Simulator = MakeLines(O);
  if (!Simulator) return false;
  const std::string Self = SelfPath();
  const auto Limit = std::chrono::milliseconds(30000 + Transactions * 40);
  const auto Client = [&](const char* Name, TFigures& F) {
    return ParseResult(
        RunChild({Self, "--client", Name, Simulator->Path(0), std::to_string(Registers), std::to_string(Transactions)},
                 Limit),
        Name, F);
  };
  std::printf("%-4s %14s %14s %12s %12s %7s\n", "run", "loop median", "ours median", "bound", "ours - bound", "failed");
  std::vector<double> Gaps;
  bool Complete = true;
  for (int R = 0; R < Runs; ++R) {
    TFigures Loop, Ours;
    // Alternated, so that neither always follows the other.
    const bool LoopFirst = R % 2 == 0;
    const bool Got =
        LoopFirst ? Client("loop", Loop) && Client("ours-t35", Ours) : Client("ours-t35", Ours) && Client("loop", Loop);
    // A timeout on a loaded machine is shown; a wrong value fails the run.
    if (!Got || Loop.Wrong + Ours.Wrong > 0) Complete = false;
    if (!Got) continue;
    const double BoundUs = 1750.0 + Loop.MedianUs;
    Gaps.push_back(Ours.MedianUs - BoundUs);
    std::printf("%-4d %14.1f %14.1f %12.1f %12.1f %7d\n", R, Loop.MedianUs, Ours.MedianUs, BoundUs, Gaps.back(),
                Loop.Failed + Ours.Failed);
  }
  if (Gaps.empty()) {
    std::printf("no result\n");
    return false;
  }
  std::printf("our median latency minus the bound: %.1f us, median of the runs (%.1f to %.1f; target <= 50)\n",
              Median(Gaps), *std::min_element(Gaps.begin(), Gaps.end()), *std::max_element(Gaps.begin(), Gaps.end()));
  return Complete;
}

// Many lines need two descriptors each on either side; the soft limit goes up to the hard one
// (the client's process inherits it). Returns the limit now in force.
rlim_t RaiseOpenFileLimit() {
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0) return 0;
  if (Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Limit);
    ::getrlimit(RLIMIT_NOFILE, &Limit);
  }
  return Limit.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  const rlim_t OpenFiles = RaiseOpenFileLimit();
  if (argc >= 3 && std::strcmp(argv[1], "--client") == 0) {
    StartupSuite();
    const int Code = argc >= 6 ? ClientMain(argc, argv) : 2;
    ShutdownSuite();
    return Code;
  }
  // Zero: the mode's own default.
  int Transactions = 0, Runs = 0;
  TLinesOptions LineOptions;
  LineOptions.Count = 0;
  bool PacedMode = false, Quick = false, BoundMode = false;
  std::string Baseline;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--transactions" && I + 1 < argc)
      Transactions = std::atoi(argv[++I]);
    else if (Arg == "--runs" && I + 1 < argc)
      Runs = std::atoi(argv[++I]);
    else if (Arg == "--lines" && I + 1 < argc)
      LineOptions.Count = std::atoi(argv[++I]);
    else if (Arg == "--seconds" && I + 1 < argc)
      LineOptions.Seconds = std::atof(argv[++I]);
    else if (Arg == "--registers" && I + 1 < argc)
      LineOptions.Registers = std::atoi(argv[++I]);
    else if (Arg == "--simulator-threads" && I + 1 < argc)
      LineOptions.SimulatorThreads = static_cast<std::size_t>(std::max(1, std::atoi(argv[++I])));
    else if (Arg == "--slice-us" && I + 1 < argc)
      LineOptions.SliceUs = std::max(0, std::atoi(argv[++I]));
    else if (Arg == "--baseline" && I + 1 < argc)
      Baseline = argv[++I];
    else if (Arg == "--paced")
      PacedMode = true;
    else if (Arg == "--bound")
      BoundMode = true;
    else if (Arg == "--quick")
      Quick = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--transactions N] [--runs R] [--baseline OTHER-BUILD] | --paced [--transactions N] |\n"
                   "       --lines L [--seconds S] [--registers N] [--simulator-threads T] [--slice-us U] |\n"
                   "       --bound [--transactions N] [--runs R] | --quick\n",
                   argv[0]);
      return 2;
    }
  }
  // Each side holds two descriptors a line: the simulator a master and a slave, our client
  // its port and the port's wake-up event.
  const int Needed = 2 * LineOptions.Count + 32;
  if (LineOptions.Count > 0 && static_cast<rlim_t>(Needed) > OpenFiles) {
    std::printf("open files are limited to %llu here; %d lines need about %d in each process\n",
                static_cast<unsigned long long>(OpenFiles), LineOptions.Count, Needed);
  }
  StartupSuite();
  bool Complete = true;
  if (Quick) {
    Complete = Compare(20, 1, Baseline);
    Paced(20);
    LineOptions.Count = 2;
    LineOptions.Seconds = 1;
    Complete = Lines(LineOptions) && Complete;
    Complete = Bound(30, 1) && Complete;
  } else if (LineOptions.Count > 0) {
    Complete = Lines(LineOptions);
  } else if (BoundMode) {
    Complete = Bound(Transactions > 0 ? Transactions : 300, Runs > 0 ? Runs : 3);
  } else if (PacedMode) {
    Paced(Transactions > 0 ? Transactions : 1000);
  } else {
    Complete = Compare(Transactions > 0 ? Transactions : 1000, Runs > 0 ? Runs : 5, Baseline);
  }
  ShutdownSuite();
  return Complete ? 0 : 1;
}
