// `vantrel gateway` on the paced null-modem at 115200 bit/s, against the line's own limit: a
// server (`vantrel serve`) on the far side; first the library's queued client straight on the
// near side (the line's limit, and a single transaction's time), then the gateway on the near
// side with Modbus TCP clients on loopback: 1 client one request at a time, 1 client with 4 in
// flight, 8 clients; the latency the gateway adds at the median; the memory of idle connections.
//
//   vantrel_bench_gateway [--quick] [--transactions N] [--connections N]
//
// Exits 1 when a reply is wrong or missing; the targets are reported, not enforced.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "SystemServices.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

// Times the same register read over two routes to one server child: straight through the library,
// then through a gateway child that TCP client threads talk to. The order in main matters, as both
// routes use the near end of the line: the direct run closes its port before the gateway starts.
// Readiness and the gateway's port number are taken from the children's output. Failures from the
// callback and the client threads meet in one atomic counter, which decides the exit status of a
// completed run.
extern char** environ;

using namespace Vantrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t BitRate = 115200;
constexpr Word Registers = 10;
std::atomic<int> Wrong{0};

// A child whose standard output and error are read all along (a server logs every frame), ended
// (SIGTERM) and reaped by its destructor.
class TProcess {
 public:
  // Args[0] must be a path to the executable, since posix_spawn does not search PATH. Failing to
  // make the pipe or the child ends the whole benchmark with status 2.
  explicit TProcess(const std::vector<std::string>& Args) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) std::exit(2);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
    std::vector<char*> Argv;
    for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    if (::posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    FOut = Pipe[0];
    FReader = std::thread([this] {
      char Buffer[4096];
      for (ssize_t N; (N = ::read(FOut, Buffer, sizeof Buffer)) > 0;) {
        std::lock_guard<std::mutex> Lock(FMutex);
        // Past the cap the output is still read but dropped, so the child cannot block on a full
        // pipe. The size is checked before appending, so the text may reach 65535 + 4096 bytes.
        if (FText.size() < 65536) FText.append(Buffer, static_cast<std::size_t>(N));
      }
    });
  }
  // The child ends first, since its exit closes the pipe and lets the join return; FOut is closed
  // last because the thread reads from it until then.
  ~TProcess() {
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    FReader.join();
    ::close(FOut);
  }
  pid_t Pid() const { return FPid; }
  bool WaitFor(const std::string& Mark, std::chrono::milliseconds Timeout) {
    const auto Until = Clock::now() + Timeout;
    while (Text().find(Mark) == std::string::npos && Clock::now() < Until) std::this_thread::sleep_for(10ms);
    return Text().find(Mark) != std::string::npos;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> Lock(FMutex);
    return FText;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  mutable std::mutex FMutex;
  std::string FText;
  std::thread FReader;
};

// Takes a copy so that sorting leaves the caller's order alone. An even count yields the upper
// middle value: of 4 times, the third smallest.
double Median(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

struct TDirect {
  double Rate = 0;      // queued transactions a second: the line's limit
  double MedianMs = 0;  // one transaction at a time
};

// The first pass waits for each transaction before issuing the next, which gives the single round
// trip; the second queues them all at once, which gives the rate.
TDirect MeasureDirect(const std::string& Path, int Transactions) {
  TModbusConnection Connection;
  Connection.SetPort(Path);
  Connection.SetCustomBaudRate(BitRate);
  Connection.SetParity(TParityScheme::psNone);
  Connection.SetFrameEndByLength(true);
  Connection.SetReceiveTimeout(1000);
  TModbusClient Client;
  Client.SetConnection(&Connection);
  Client.SetServerAddress(1);
  int Done = 0;
  // A failed transaction counts as done too, so the waits below still end after one.
  Client.SetOnTransactionProcessed([&](TModbusClient*, const TTransactionInfo& Info, Byte, bool) {
    if (Info.Reply != TServerReply::srNormalReply) ++Wrong;
    ++Done;
  });
  Connection.Open();
  TDirect Result;
  std::vector<double> Times;
  for (int I = 0; I < Transactions; ++I) {
    const auto Start = Clock::now();
    Client.ReadHoldingRegisters(0, Registers);
    VantrelTest::PumpUntil([&] { return Done == I + 1; });
    Times.push_back(Ms(Clock::now() - Start));
  }
  Result.MedianMs = Median(Times);
  Done = 0;
  const auto Start = Clock::now();
  for (int I = 0; I < Transactions; ++I) Client.ReadHoldingRegisters(0, Registers);
  VantrelTest::PumpUntil([&] { return Done == Transactions; }, 60000ms);
  Result.Rate = Transactions / std::chrono::duration<double>(Clock::now() - Start).count();
  Connection.Close();
  return Result;
}

int Connect(int Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    ::close(Fd);
    return -1;
  }
  const int One = 1;
  // Without this, Nagle's algorithm could hold back a 12-byte request while an earlier one is
  // unacknowledged, which would distort the run with several in flight.
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return Fd;
}

// A reply may arrive in pieces, so it reads until Size bytes are in. The 5 s limit applies to each
// wait, not to the whole; a timeout, an error or a closed connection gives false.
bool ReadAll(int Fd, std::uint8_t* Data, std::size_t Size) {
  for (std::size_t Got = 0; Got < Size;) {
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, 5000) <= 0) return false;
    const ssize_t N = ::recv(Fd, Data + Got, Size - Got, 0);
    if (N <= 0) return false;
    Got += static_cast<std::size_t>(N);
  }
  return true;
}

// One TCP client: Count requests with Window in flight; the round trips of window 1.
std::vector<double> RunClient(int Port, int Count, int Window) {
  std::vector<double> Times;
  const int Fd = Connect(Port);
  if (Fd < 0) {
    ++Wrong;
    return Times;
  }
  std::vector<Clock::time_point> Sent(static_cast<std::size_t>(Count));
  auto Send = [&](int I) {
    // A Modbus TCP header (transaction number, protocol 0, length 6, unit 1), then function 3
    // reading from address 0. The number is the request's index, high byte first: 300 goes out as
    // 1, 44.
    const std::uint8_t Request[12] = {
        static_cast<std::uint8_t>(I >> 8), static_cast<std::uint8_t>(I), 0, 0, 0, 6, 1, 0x03, 0, 0, 0, Registers};
    Sent[static_cast<std::size_t>(I)] = Clock::now();
    if (::send(Fd, Request, sizeof Request, MSG_NOSIGNAL) != sizeof Request) ++Wrong;
  };
  int Next = 0;
  for (; Next < std::min(Window, Count); ++Next) Send(Next);
  for (int I = 0; I < Count; ++I) {
    std::uint8_t Reply[9 + 2 * Registers];
    // Replies are expected in the order of the requests. The first bad or missing one ends this
    // client's run and adds one to Wrong, however many were still to come.
    if (!ReadAll(Fd, Reply, sizeof Reply) || ((Reply[0] << 8) | Reply[1]) != I || Reply[7] != 0x03) {
      ++Wrong;
      break;
    }
    Times.push_back(Ms(Clock::now() - Sent[static_cast<std::size_t>(I)]));
    // Each reply releases one more request. With Count 100 and Window 4, reply 0 sends request 4
    // and reply 95 sends request 99; the last four replies send nothing.
    if (Next < Count) Send(Next++);
  }
  ::close(Fd);
  return Times;
}

struct TTcpResult {
  double Rate = 0;
  double MedianMs = 0;
};

TTcpResult MeasureTcp(int Port, int Clients, int Transactions, int Window) {
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<std::vector<double>> Times(static_cast<std::size_t>(Clients));
  std::vector<std::thread> Threads;
  const auto Start = Clock::now();
  for (int C = 0; C < Clients; ++C) {
    Threads.emplace_back(
        [&, C] { Times[static_cast<std::size_t>(C)] = RunClient(Port, Transactions / Clients, Window); });
  }
  for (auto& T : Threads) T.join();
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  std::vector<double> All;
  for (const auto& T : Times) All.insert(All.end(), T.begin(), T.end());
  // The division above rounds down (100 transactions over 8 clients make 12 each, 96 in all), so
  // the rate is taken from the replies received.
  return {static_cast<double>(All.size()) / Seconds, Median(All)};
}

long RssKb(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("VmRSS:", 0) == 0) return std::atol(Line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int Transactions = 400;
  int Connections = 1000;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--quick") {
      Transactions = 80;
      Connections = 200;
    } else if (Arg == "--transactions" && I + 1 < argc) {
      // At least 8, so that the eight-client run leaves one transaction for each client.
      Transactions = std::max(8, std::atoi(argv[++I]));
    } else if (Arg == "--connections" && I + 1 < argc) {
      Connections = std::max(1, std::atoi(argv[++I]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--transactions N] [--connections N]\n", argv[0]);
      return 2;
    }
  }
  rlimit Limit{};
  getrlimit(RLIMIT_NOFILE, &Limit);
  // Set before the children are spawned, because they inherit it: the gateway, like this process,
  // needs a descriptor for each held connection. 1000 connections ask for 1256, capped by the hard
  // limit.
  Limit.rlim_cur = std::min<rlim_t>(Limit.rlim_max, static_cast<rlim_t>(Connections) + 256);
  setrlimit(RLIMIT_NOFILE, &Limit);

  StartupSuite();
  TVirtualNullModem Line;
  Line.SetPacing(BitRate, 10);
  const auto Map = std::filesystem::temp_directory_path() / ("vantrel-bench-map-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the map is written out before the
  // server is started.
  std::ofstream(Map) << "server 1\nholding 0..99 7 rw\n";
  const std::string Rate = std::to_string(BitRate);
  TProcess Serve({VANTREL_TOOL, "serve", Line.FarPath(), "--map", Map.string(), "--baud", Rate, "--parity", "none"});
  if (!Serve.WaitFor("serving", 10s)) {
    std::fprintf(stderr, "the server did not start:\n%s\n", Serve.Text().c_str());
    return 2;
  }
  const TDirect Direct = MeasureDirect(Line.NearPath(), Transactions);

  // Port 0 lets the system pick a free port, read back below. The 16 spare connections leave room
  // for the measuring client beside the held ones.
  TProcess Gateway({VANTREL_TOOL, "gateway", Line.NearPath(), "--baud", Rate, "--parity", "none", "--listen",
                    "127.0.0.1:0", "--max-connections", std::to_string(Connections + 16), "--timeout", "1000"});
  const std::string Mark = "gateway listening on 127.0.0.1:";
  if (!Gateway.WaitFor(Mark, 10s)) {
    std::fprintf(stderr, "the gateway did not start:\n%s\n", Gateway.Text().c_str());
    return 2;
  }
  const std::string Started = Gateway.Text();
  const int Port = std::atoi(Started.c_str() + Started.find(Mark) + Mark.size());
  const TTcpResult One = MeasureTcp(Port, 1, Transactions, 1);
  const TTcpResult Pipelined = MeasureTcp(Port, 1, Transactions, 4);
  const TTcpResult Eight = MeasureTcp(Port, 8, Transactions, 1);

  // Taken after the earlier runs, so memory the gateway gained while serving them is not put down
  // to the idle connections.
  const long Before = RssKb(Gateway.Pid());
  std::vector<int> Held;
  for (int I = 0; I < Connections; ++I) {
    const int Fd = Connect(Port);
    if (Fd >= 0) Held.push_back(Fd);
  }
  std::this_thread::sleep_for(500ms);  // accepted and settled
  const TTcpResult WhileHeld = MeasureTcp(Port, 1, std::min(Transactions, 40), 1);
  const long After = RssKb(Gateway.Pid());
  for (int Fd : Held) ::close(Fd);
  std::filesystem::remove(Map);

  std::printf(
      "vantrel gateway, paced null-modem at %u bit/s (8N1), read %u holding registers (8 + %u bytes), "
      "%d transactions a row\n",
      BitRate, Registers, 5 + 2 * Registers, Transactions);
  std::printf("%-44s %10s %9s %10s\n", "", "trans/s", "of limit", "median ms");
  auto Row = [&](const char* Name, double R, double M) {
    std::printf("%-44s %10.1f %9.3f %10.3f\n", Name, R, R / Direct.Rate, M);
  };
  // The median is given as 0 because queued transactions are not timed one by one.
  Row("direct: queued client (the line's limit)", Direct.Rate, 0);
  Row("direct: one transaction at a time", 1000.0 / Direct.MedianMs, Direct.MedianMs);
  Row("gateway: 1 TCP client, one at a time", One.Rate, One.MedianMs);
  Row("gateway: 1 TCP client, 4 in flight", Pipelined.Rate, Pipelined.MedianMs);
  Row("gateway: 8 TCP clients, one at a time each", Eight.Rate, Eight.MedianMs);
  Row("gateway: 1 client beside the idle connections", WhileHeld.Rate, WhileHeld.MedianMs);
  std::printf("latency added at the median: %.3f ms (target < 0.3)\n", One.MedianMs - Direct.MedianMs);
  std::printf("throughput with 1 client (4 in flight) / 8 clients: %.3f / %.3f of the limit (target >= 0.95)\n",
              Pipelined.Rate / Direct.Rate, Eight.Rate / Direct.Rate);
  std::printf("%zu idle connections: %.1f MB more resident memory (%.1f -> %.1f MB; target < 50 MB for 1000)\n",
              Held.size(), (After - Before) / 1024.0, Before / 1024.0, After / 1024.0);
  std::printf("wrong or missing replies: %d\n", Wrong.load());
  ShutdownSuite();
  return Wrong.load() == 0 ? 0 : 1;
}
