// Round trips on one virtual serial line: our client and a libmodbus client, each against the
// same libmodbus RTU server on the far side. Prints transactions per second, median and 99th
// percentile latency, and the ratios ours/libmodbus; in paced mode, the ratio to the line's
// physical limit. A third loop drives our port layer alone, on the calling thread, the way
// libmodbus works: what is left between it and our client is the cost of the worker thread and
// of delivering outcomes to the main thread.
//
//   vantrel_bench_roundtrip [--transactions N] [--runs R] [--paced]
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Vantrel.h"
#include "port/PosixSerialDevice.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct TFigures {
  double PerSecond = 0;
  double MedianUs = 0;
  double P99Us = 0;
};

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const auto Index = static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1) + 0.5);
  return Values[std::min(Index, Values.size() - 1)];
}

double Median(std::vector<double> Values) { return Percentile(std::move(Values), 0.5); }

// A libmodbus RTU server answering on Path until stopped.
class TPeerServer {
 public:
  TPeerServer(const std::string& Path, int Baud) {
    FContext = modbus_new_rtu(Path.c_str(), Baud, 'E', 8, 1);
    FMapping = modbus_mapping_new(0, 0, 256, 0);
    for (int I = 0; I < 256; ++I) FMapping->tab_registers[I] = static_cast<std::uint16_t>(I * 3);
    modbus_set_slave(FContext, 1);
    if (modbus_connect(FContext) != 0) {
      std::fprintf(stderr, "peer server: %s\n", modbus_strerror(errno));
      std::exit(2);
    }
    modbus_set_indication_timeout(FContext, 0, 100000);
    FThread = std::thread([this] { Serve(); });
  }
  ~TPeerServer() {
    FStop = true;
    FThread.join();
    modbus_close(FContext);
    modbus_free(FContext);
    modbus_mapping_free(FMapping);
  }

 private:
  void Serve() {
    std::uint8_t Query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!FStop) {
      const int N = modbus_receive(FContext, Query);
      if (N > 0) modbus_reply(FContext, Query, N, FMapping);
    }
  }
  modbus_t* FContext = nullptr;
  modbus_mapping_t* FMapping = nullptr;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

bool Pump(const std::function<bool()>& Done, Clock::duration Limit) {
  const auto Deadline = Clock::now() + Limit;
  while (!Done()) {
    if (Clock::now() > Deadline) return false;
    MainThread::WaitForWork(5ms);
    MainThread::ProcessMessages();
  }
  return true;
}

// Our client: N reads queued at once, then N reads one at a time.
std::pair<TFigures, TFigures> RunOurs(const std::string& Path, TBaudRate Baud, bool PhysicalLine, int Count,
                                      int Transactions) {
  TModbusConnection Connection;
  Connection.SetPort(Path);
  Connection.SetBaudRate(Baud);
  Connection.SetFrameEndByLength(true);
  // An unpaced line has no bit times, so no t3.5 to keep; a paced one has.
  Connection.SetKeepInterFrameDelay(PhysicalLine);
  // The frame-end silence stays at its 16 ms: complete frames end by their length anyway, and
  // a short silence would split frames whenever this busy machine stalls the paced line.
  TModbusClient Client;
  Client.SetConnection(&Connection);
  std::vector<Clock::time_point> Started(static_cast<std::size_t>(2 * Transactions + 1));
  std::vector<double> Latencies;
  int Done = 0, Failed = 0;
  int Outcomes[6] = {};
  Cardinal Base = 0;
  Client.SetOnHoldingRegistersRead(
      [&](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TRegValues&) {
        if (Info.Reply != TServerReply::srNormalReply) ++Failed;
        ++Outcomes[static_cast<int>(Info.Reply)];
        Latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Started[Info.ID - Base]).count());
        ++Done;
      });
  Connection.Open();
  Base = Connection.GetNextUniqueID() + 1;

  TFigures Queued, Single;
  auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    Started[Client.ReadHoldingRegisters(0, static_cast<Word>(Count)) - Base] = Clock::now();
  }
  Pump([&] { return Done == Transactions; }, 120s);
  Queued.PerSecond = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();

  Latencies.clear();
  Done = 0;
  Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    const int Target = Done + 1;
    Started[Client.ReadHoldingRegisters(0, static_cast<Word>(Count)) - Base] = Clock::now();
    Pump([&] { return Done >= Target; }, 10s);
  }
  Single.PerSecond = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  Single.MedianUs = Median(Latencies);
  Single.P99Us = Percentile(Latencies, 0.99);
  Connection.Close();
  if (Failed > 0) {
    std::fprintf(stderr, "ours: %d transactions failed (none %d, invalid %d, unexpected %d, unmatched %d, exception %d)\n",
                 Failed, Outcomes[0], Outcomes[1], Outcomes[2], Outcomes[3], Outcomes[4]);
  }
  return {Queued, Single};
}

// Query, wait, read until the reply is complete: our port layer with no threads in between.
TFigures RunDeviceLoop(const std::string& Path, int Baud, int Count, int Transactions) {
  TPosixSerialDevice Device;
  TDeviceSettings Settings;
  Settings.BaudRate = static_cast<std::uint32_t>(Baud);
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
  int Failed = 0;
  const auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    const auto T0 = Clock::now();
    Device.Purge();
    Device.Write(Query, sizeof Query, 1000);
    Device.Drain(1000);
    int Received = 0;
    while (Received < Expected && Device.WaitForCharacter(1000) == TWaitResult::Data) {
      Received += Device.ReadAvailable(Reply.data() + Received, Expected - Received);
    }
    if (Received != Expected) ++Failed;
    Latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - T0).count());
  }
  TFigures F;
  F.PerSecond = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  F.MedianUs = Median(Latencies);
  F.P99Us = Percentile(Latencies, 0.99);
  Device.Close();
  if (Failed > 0) std::fprintf(stderr, "device loop: %d transactions failed\n", Failed);
  return F;
}

TFigures RunLibmodbus(const std::string& Path, int Baud, int Count, int Transactions) {
  modbus_t* Context = modbus_new_rtu(Path.c_str(), Baud, 'E', 8, 1);
  modbus_set_slave(Context, 1);
  modbus_connect(Context);
  std::uint16_t Values[MODBUS_MAX_READ_REGISTERS];
  std::vector<double> Latencies;
  int Failed = 0;
  const auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) {
    const auto T0 = Clock::now();
    if (modbus_read_registers(Context, 0, Count, Values) != Count) ++Failed;
    Latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - T0).count());
  }
  TFigures F;
  F.PerSecond = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  F.MedianUs = Median(Latencies);
  F.P99Us = Percentile(Latencies, 0.99);
  modbus_close(Context);
  modbus_free(Context);
  if (Failed > 0) std::fprintf(stderr, "libmodbus: %d transactions failed\n", Failed);
  return F;
}

void Unpaced(int Transactions, int Runs) {
  std::printf("Unpaced virtual line, %d transactions a run, median of %d runs\n", Transactions, Runs);
  std::printf("%-10s %14s %14s %12s %12s %12s %12s %10s %10s\n", "registers", "ours queued/s", "ours single/s",
              "ours med us", "ours p99 us", "lib med us", "loop med us", "tps ratio", "lat ratio");
  for (int Count : {10, 125}) {
    std::vector<double> Ratios, LatRatios, OursQ, OursS, OursMed, OursP99, LibMed, LoopMed;
    for (int R = 0; R < Runs; ++R) {
      TVirtualNullModem Line;
      TPeerServer Server(Line.FarPath(), 115200);
      // Every other run starts with libmodbus, so that neither side always gets the fresh line.
      TFigures Lib;
      const bool LibFirst = R % 2 == 1;
      if (LibFirst) Lib = RunLibmodbus(Line.NearPath(), 115200, Count, Transactions);
      const auto [Queued, Single] = RunOurs(Line.NearPath(), TBaudRate::br115200, false, Count, Transactions);
      if (!LibFirst) Lib = RunLibmodbus(Line.NearPath(), 115200, Count, Transactions);
      LoopMed.push_back(RunDeviceLoop(Line.NearPath(), 115200, Count, Transactions).MedianUs);
      OursQ.push_back(Queued.PerSecond);
      OursS.push_back(Single.PerSecond);
      OursMed.push_back(Single.MedianUs);
      OursP99.push_back(Single.P99Us);
      LibMed.push_back(Lib.MedianUs);
      Ratios.push_back(Queued.PerSecond / Lib.PerSecond);
      LatRatios.push_back(Single.MedianUs / Lib.MedianUs);
    }
    std::printf("%-10d %14.0f %14.0f %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f\n", Count, Median(OursQ),
                Median(OursS), Median(OursMed), Median(OursP99), Median(LibMed), Median(LoopMed), Median(Ratios),
                Median(LatRatios));
    std::printf("%-10s ratio range over the runs: tps %.2f to %.2f, latency %.2f to %.2f\n", "",
                *std::min_element(Ratios.begin(), Ratios.end()), *std::max_element(Ratios.begin(), Ratios.end()),
                *std::min_element(LatRatios.begin(), LatRatios.end()),
                *std::max_element(LatRatios.begin(), LatRatios.end()));
  }
}

void Paced(int Transactions) {
  std::printf("\nPaced virtual line (8E1, 11 bits a character), %d transactions queued\n", Transactions);
  std::printf("%-8s %-10s %12s %12s %12s\n", "bit/s", "registers", "ours/s", "limit/s", "ratio");
  for (auto [Rate, Baud] : {std::pair{19200, TBaudRate::br19200}, std::pair{115200, TBaudRate::br115200}}) {
    for (int Count : {10, 125}) {
      TVirtualNullModem Line;
      Line.SetPacing(static_cast<std::uint32_t>(Rate), 11);
      TPeerServer Server(Line.FarPath(), Rate);
      const auto [Queued, Single] = RunOurs(Line.NearPath(), Baud, true, Count, Transactions);
      (void)Single;
      // Query of 8 bytes, reply of 5 + 2n bytes, and a t3.5 before each of them.
      const double T35 = Rate > 19200 ? 1750e-6 : 3.5 * 11.0 / Rate;
      const double Bits = (8 + 5 + 2 * Count) * 11.0;
      const double Limit = 1.0 / (Bits / Rate + 2 * T35);
      std::printf("%-8d %-10d %12.1f %12.1f %12.2f\n", Rate, Count, Queued.PerSecond, Limit, Queued.PerSecond / Limit);
    }
  }
  std::printf("The limit counts a t3.5 before each reply too; the libmodbus server answers without one,\n"
              "so the ratio can go a little above 1.\n");
}

}  // namespace

int main(int argc, char** argv) {
  int Transactions = 2000, Runs = 3;
  bool PacedMode = false;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--transactions" && I + 1 < argc) Transactions = std::atoi(argv[++I]);
    else if (Arg == "--runs" && I + 1 < argc) Runs = std::atoi(argv[++I]);
    else if (Arg == "--paced") PacedMode = true;
  }
  StartupSuite();
  if (PacedMode) {
    Paced(Transactions);
  } else {
    Unpaced(Transactions, Runs);
  }
  ShutdownSuite();
  return 0;
}
