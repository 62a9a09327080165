// `vantrel gateway` between independent peers: libmodbus and pymodbus TCP clients (and a TLS
// client of Python's ssl module) on loopback, libmodbus RTU and pymodbus ASCII servers on
// virtual lines; bad input from raw sockets.
#ifdef VANTREL_GATEWAY
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Commands.h"
#include "ToolRun.h"
#include "support/VirtualNullModem.h"

namespace VantrelCliTest {
namespace {

using Vantrel::TVirtualNullModem;
using TBytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The gateway on an ephemeral loopback port; Port() is the one it took.
class TGatewayProcess {
 public:
  explicit TGatewayProcess(const std::vector<std::string>& Args) {
    std::vector<std::string> All{VANTREL_TOOL, "gateway"};
    All.insert(All.end(), Args.begin(), Args.end());
    All.insert(All.end(), {"--listen", "127.0.0.1:0"});
    FChild = std::make_unique<TChild>(All);
    const std::string Mark = "gateway listening on 127.0.0.1:";
    if (!FChild->WaitFor(Mark, 10s)) return;
    const std::string& Out = FChild->Output();
    FPort = std::atoi(Out.c_str() + Out.find(Mark) + Mark.size());
  }
  int Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }
  TChild& Child() { return *FChild; }
  // Ends it as Ctrl-C would and returns its output.
  std::string Stop() {
    FChild->Signal(SIGTERM);
    EXPECT_EQ(FChild->Wait(10s), VantrelCli::ExitOk) << FChild->Output();
    return FChild->Output();
  }

 private:
  std::unique_ptr<TChild> FChild;
  int FPort = 0;
};

// A raw Modbus TCP connection to the gateway.
class TTcp {
 public:
  explicit TTcp(int Port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<std::uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  }
  ~TTcp() { ::close(FFd); }
  TTcp(const TTcp&) = delete;
  TTcp& operator=(const TTcp&) = delete;
  bool Connected() const { return FConnected; }
  void Send(const TBytes& Bytes) {
    EXPECT_EQ(::send(FFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  // One whole reply (MBAP header and PDU) within Timeout; empty when none came or the gateway closed.
  TBytes Reply(std::chrono::milliseconds Timeout = 5000ms) {
    const auto Until = Clock::now() + Timeout;
    while (FIn.size() < 6 || FIn.size() < 6u + ((FIn[4] << 8) | FIn[5])) {
      if (!Receive(Until)) return {};
    }
    const std::size_t Size = 6u + ((FIn[4] << 8) | FIn[5]);
    TBytes Whole(FIn.begin(), FIn.begin() + static_cast<long>(Size));
    FIn.erase(FIn.begin(), FIn.begin() + static_cast<long>(Size));
    return Whole;
  }
  // True when the gateway closed the connection within Timeout (what it sent first is dropped).
  bool Closed(std::chrono::milliseconds Timeout) {
    const auto Until = Clock::now() + Timeout;
    while (Receive(Until)) FIn.clear();
    return FEnded;
  }

 private:
  bool Receive(Clock::time_point Until) {
    if (FEnded) return false;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now()).count();
    pollfd Fd{FFd, POLLIN, 0};
    if (Left <= 0 || ::poll(&Fd, 1, static_cast<int>(Left)) <= 0) return false;
    std::uint8_t Buffer[512];
    const ssize_t Got = ::recv(FFd, Buffer, sizeof Buffer, 0);
    if (Got <= 0) {
      FEnded = true;
      return false;
    }
    FIn.insert(FIn.end(), Buffer, Buffer + Got);
    return true;
  }

  int FFd;
  bool FConnected = false;
  bool FEnded = false;
  TBytes FIn;
};

TBytes Request(std::uint16_t Transaction, std::uint8_t Unit, const TBytes& Pdu) {
  TBytes Out{static_cast<std::uint8_t>(Transaction >> 8),
             static_cast<std::uint8_t>(Transaction),
             0,
             0,
             0,
             static_cast<std::uint8_t>(Pdu.size() + 1),
             Unit};
  Out.insert(Out.end(), Pdu.begin(), Pdu.end());
  return Out;
}

TBytes ReadHolding(std::uint16_t Start, std::uint16_t Count) {
  return {0x03, static_cast<std::uint8_t>(Start >> 8), static_cast<std::uint8_t>(Start), 0,
          static_cast<std::uint8_t>(Count)};
}

// A reply's PDU after checking its transaction and unit.
TBytes PduOf(const TBytes& Reply, std::uint16_t Transaction, std::uint8_t Unit) {
  if (Reply.size() < 8) return {};
  EXPECT_EQ((Reply[0] << 8) | Reply[1], Transaction);
  EXPECT_EQ(Reply[6], Unit);
  return TBytes(Reply.begin() + 7, Reply.end());
}

std::unique_ptr<TChild> RtuServer(const TVirtualNullModem& Line, const char* Unit) {
  auto Server = std::make_unique<TChild>(std::vector<std::string>{VANTREL_RTU_SERVER, Line.FarPath(), Unit});
  EXPECT_TRUE(Server->WaitFor("READY", 10s)) << Server->Output();
  return Server;
}

std::string Client(const TGatewayProcess& Gateway, const std::string& Unit, const std::string& Rounds,
                   const std::vector<std::string>& Steps) {
  std::vector<std::string> Args{VANTREL_TCP_CLIENT, "127.0.0.1", Gateway.PortText(), Unit, Rounds};
  Args.insert(Args.end(), Steps.begin(), Steps.end());
  TChild Peer(Args);
  EXPECT_EQ(Peer.Wait(60s), 0) << Peer.Output();
  return Peer.Output();
}

TEST(GatewayTool, LibmodbusClientReadsRtuServersRoutedByUnit) {
  TVirtualNullModem First, Second;
  const auto Server7 = RtuServer(First, "7");
  const auto Server12 = RtuServer(Second, "12");
  TGatewayProcess Gateway({First.NearPath(), "--parity", "none", "--units", "1-10", "--route",
                           "11-20=" + Second.NearPath(), "--timeout", "300", "--log"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  const std::string Out = Client(Gateway, "7", "1",
                                 {"ri:98:2", "wr:5:4660", "rh:4:3", "wc:3:1", "rc:2:3", "wm:20:300", "rh:20:2",
                                  "rw:21:7", "rh:150:1", "u:12", "ri:0:1", "u:30", "rh:0:1", "u:9", "rh:0:1"});
  for (const char* Expected :
       {"ri 98: 2098 2099\n", "wr 5: ok\n", "rh 4: 0 4660 0\n", "wc 3: ok\n", "rc 2: 0 1 0\n", "wm 20: ok\n",
        "rh 20: 300 301\n", "rw 21: 7 0\n", "rh 150: error Illegal data address\n",
        "ri 0: 2000\n",                                                           // unit 12, on the second line
        "rh 0: error Gateway path unavailable\n",                                 // unit 30: no route
        "rh 0: error Target device failed to respond\n", "done 1 errors 3\n"}) {  // unit 9: nobody
    EXPECT_NE(Out.find(Expected), std::string::npos) << "expected '" << Expected << "' in:\n" << Out;
  }
  const std::string Log = Gateway.Stop();
  EXPECT_NE(Log.find("port " + First.NearPath() + " (RTU) serves units 1-10"), std::string::npos) << Log;
  EXPECT_NE(Log.find("port " + Second.NearPath() + " (RTU) serves units 11-20"), std::string::npos) << Log;
  EXPECT_NE(Log.find("addr 7   read-input-registers request start=98 quantity=2 [CRC ok] port " + First.NearPath() +
                     " client 127.0.0.1:"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find("addr 12  read-input-registers reply values=2000 [CRC ok] reply to #1 after"), std::string::npos)
      << Log;
  EXPECT_EQ(Log.find("addr 30"), std::string::npos) << Log;  // never on a line
}

TEST(GatewayTool, PymodbusClientReadsAPymodbusAsciiServer) {
  TVirtualNullModem Line;
  TChild Server({Python(), std::string(VANTREL_CLI_SCRIPT_DIR) + "/pymodbus_ascii_server.py", Line.FarPath(), "5"});
  ASSERT_TRUE(Server.WaitFor("READY", 20s)) << Server.Output();
  TGatewayProcess Gateway(
      {Line.NearPath(), "--ascii", "--parity", "none", "--timeout", "500", "--retries", "2", "--units", "1-10"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  TChild Peer({Python(), std::string(VANTREL_CLI_SCRIPT_DIR) + "/pymodbus_tcp_client.py", "127.0.0.1",
               Gateway.PortText(), "5"});
  ASSERT_EQ(Peer.Wait(60s), 0) << Peer.Output();
  for (const char* Expected :
       {"holding 1: 3 6 9\n", "input 98: 598 599\n", "write 9: ok\n", "holding 9: 4321\n", "write coils 0: ok\n",
        "coils 0: 1 0 1\n", "diagnostics echo: 4660\n", "holding 120: exception 2\n", "unit 42: exception 10\n"}) {
    EXPECT_NE(Peer.Output().find(Expected), std::string::npos) << "expected '" << Expected << "' in:\n"
                                                               << Peer.Output() << Gateway.Child().Output();
  }
}

// Meters at 9600 bit/s, no parity, two stop bits, on the first port; an ASCII device at 38400
// bit/s odd parity on a routed one. The virtual lines garble bytes between ends set differently.
TEST(GatewayTool, ARoutedPortTakesItsOwnLineAndTimeout) {
  TVirtualNullModem Meters, Device;
  Meters.SetFarSettings(TVirtualNullModem::TLineSettings{.BitRate = 9600, .Parity = 'N', .StopBits = 2});
  Device.SetFarSettings(TVirtualNullModem::TLineSettings{.BitRate = 38400, .Parity = 'O', .StopBits = 2});
  const auto Meter = RtuServer(Meters, "7");
  TChild Ascii({Python(), std::string(VANTREL_CLI_SCRIPT_DIR) + "/pymodbus_ascii_server.py", Device.FarPath(), "12"});
  ASSERT_TRUE(Ascii.WaitFor("READY", 20s)) << Ascii.Output();
  const std::vector<std::string> Args{Meters.NearPath(),
                                      "-b",
                                      "9600",
                                      "--parity",
                                      "none",
                                      "-s",
                                      "2",
                                      "--units",
                                      "1-10",
                                      "--route",
                                      "11-20=" + Device.NearPath(),
                                      "--timeout",
                                      "200",
                                      "--port-line"};
  const TBytes ReadInput98{0x04, 0, 98, 0, 2};
  auto Ask = [](TTcp& Tcp, std::uint16_t T, std::uint8_t Unit, const TBytes& Pdu) {
    const auto Start = Clock::now();
    Tcp.Send(Request(T, Unit, Pdu));
    const TBytes Answer = PduOf(Tcp.Reply(), T, Unit);
    return std::make_pair(Answer, Clock::now() - Start);
  };
  {
    // The mode alone is not enough: the rest of the line is the first port's, which the device
    // cannot read.
    auto Wrong = Args;
    Wrong.push_back(Device.NearPath() + "@ascii");
    TGatewayProcess Gateway(Wrong);
    ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
    TTcp Tcp(Gateway.Port());
    EXPECT_EQ(Ask(Tcp, 1, 12, ReadInput98).first, (TBytes{0x84, 0x0B}));
    Gateway.Stop();
  }
  auto Right = Args;
  Right.push_back(Device.NearPath() + "@baud=38400,parity=odd,ascii,timeout=1s");
  TGatewayProcess Gateway(Right);
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  TTcp Tcp(Gateway.Port());
  // Both lines answer (the device's stop bits are the first port's); 2098 and 598 say who.
  EXPECT_EQ(Ask(Tcp, 2, 7, ReadInput98).first, (TBytes{0x04, 4, 0x08, 0x32, 0x08, 0x33}));
  EXPECT_EQ(Ask(Tcp, 3, 12, ReadInput98).first, (TBytes{0x04, 4, 0x02, 0x56, 0x02, 0x57}));
  EXPECT_EQ(Ask(Tcp, 4, 12, {0x06, 0, 9, 0x10, 0xE1}).first, (TBytes{0x06, 0, 9, 0x10, 0xE1}));
  EXPECT_EQ(Ask(Tcp, 5, 12, ReadHolding(9, 1)).first, (TBytes{0x03, 2, 0x10, 0xE1}));
  // Nobody at unit 19 on the routed line: its own timeout of 1 s; unit 9 on the first, 200 ms.
  const auto [Routed, RoutedTook] = Ask(Tcp, 6, 19, ReadHolding(0, 1));
  EXPECT_EQ(Routed, (TBytes{0x83, 0x0B}));
  EXPECT_GE(RoutedTook, 950ms);
  const auto [First, FirstTook] = Ask(Tcp, 7, 9, ReadHolding(0, 1));
  EXPECT_EQ(First, (TBytes{0x83, 0x0B}));
  EXPECT_LT(FirstTook, 900ms);
  const std::string Log = Gateway.Stop();
  EXPECT_NE(Log.find("port " + Meters.NearPath() + " (RTU) serves units 1-10\n"), std::string::npos) << Log;
  EXPECT_NE(Log.find("port " + Device.NearPath() + " (ASCII) serves units 11-20\n"), std::string::npos) << Log;
}

TEST(GatewayTool, BadPortLinesAreRefusedBeforeAnyPortOpens) {
  // The ports do not exist: a usage error must come first.
  const std::string First = "/nonexistent/ttyA", Routed = "/nonexistent/ttyB";
  const std::vector<std::pair<std::string, std::string>> Cases{
      {Routed + "@parity=mark", "--port-line '" + Routed + "@parity=mark': --parity: mark not in"},
      {"/nonexistent/ttyC@baud=9600", "--port-line: no --route names /nonexistent/ttyC"},
      {First + "@baud=9600", "--port-line: " + First + " is PORT"},
  };
  for (const auto& [Line, Message] : Cases) {
    SCOPED_TRACE(Line);
    const TToolRun Run =
        RunTool({"gateway", First, "--listen", "127.0.0.1:0", "--route", "5=" + Routed, "--port-line", Line});
    EXPECT_EQ(Run.ExitCode, VantrelCli::ExitUsage) << Run.Output;
    EXPECT_NE(Run.Output.find(Message), std::string::npos) << Run.Output;
    EXPECT_EQ(Run.Output.find("cannot open"), std::string::npos) << Run.Output;
  }
}

TEST(GatewayTool, EightClientsInterleaveWithTheirTransactionIdsAndTakeTurns) {
  TVirtualNullModem Line;
  const auto Server = RtuServer(Line, "7");
  // Generous: a timeout here would show as a wrong value, not as slowness (the peers run under load).
  TGatewayProcess Gateway({Line.NearPath(), "--parity", "none", "--timeout", "1000", "--retries", "2"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  {
    // Each client writes its own register and reads it back; libmodbus checks every reply's id.
    std::vector<std::unique_ptr<TChild>> Clients;
    for (int K = 0; K < 8; ++K) {
      Clients.push_back(std::make_unique<TChild>(
          std::vector<std::string>{VANTREL_TCP_CLIENT, "127.0.0.1", Gateway.PortText(), "7", "20",
                                   "cycle:" + std::to_string(10 + K) + ":" + std::to_string(1000 * (K + 1))}));
    }
    for (auto& C : Clients) {
      EXPECT_EQ(C->Wait(60s), 0) << C->Output();
      EXPECT_NE(C->Output().find("done 20 errors 0\n"), std::string::npos) << C->Output();
    }
  }
  // One client sends eight requests at once, another one right after: its turn comes after
  // those already on the line and about one more, not after all eight (a first-come queue
  // would answer it last).
  TTcp Busy(Gateway.Port()), Other(Gateway.Port());
  ASSERT_TRUE(Busy.Connected() && Other.Connected());
  TBytes Burst;
  for (std::uint16_t T = 0; T < 8; ++T) {
    const TBytes One = Request(static_cast<std::uint16_t>(0xA000 + T), 7, ReadHolding(10 + T, 1));
    Burst.insert(Burst.end(), One.begin(), One.end());
  }
  Busy.Send(Burst);
  Other.Send(Request(0x5555, 7, ReadHolding(10, 1)));
  auto Value = [](int Register) {
    const int V = 1000 * (Register - 10 + 1) + 19;  // the last cycle's value
    return TBytes{0x03, 2, static_cast<std::uint8_t>(V >> 8), static_cast<std::uint8_t>(V)};
  };
  std::string Order;  // B for the busy client's replies, O for the other's, as they arrive
  const auto Until = Clock::now() + 20s;
  while (Order.size() < 9 && Clock::now() < Until) {
    if (const TBytes Reply = Busy.Reply(2ms); !Reply.empty()) {
      const auto T = Count(Order, "B");
      EXPECT_EQ(PduOf(Reply, static_cast<std::uint16_t>(0xA000 + T), 7), Value(10 + static_cast<int>(T)));
      Order += "B";
    }
    if (const TBytes Reply = Other.Reply(2ms); !Reply.empty()) {
      EXPECT_EQ(PduOf(Reply, 0x5555, 7), Value(10));
      Order += "O";
    }
  }
  ASSERT_EQ(Order.size(), 9u) << Order;
  EXPECT_LE(Order.find('O'), 5u) << Order;
}

long ResidentKb(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("VmRSS:", 0) == 0) return std::atol(Line.c_str() + 6);
  }
  return -1;
}

std::filesystem::path TempDir(const std::string& Name) {
  const auto Dir = std::filesystem::temp_directory_path() / ("vantrel-" + Name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  return Dir;
}

TEST(GatewayTool, ADeadUnitIsAnsweredAtOnceAfterItsTimeoutsAndDoesNotHoldTheLine) {
  TVirtualNullModem Line;
  const auto Dir = TempDir("dead-unit");
  std::ofstream(Dir / "map.txt") << "server 7\nholding 0..9 42 rw\n";
  TChild Serve({VANTREL_TOOL, "serve", Line.FarPath(), "--map", (Dir / "map.txt").string(), "--duration", "60"});
  ASSERT_TRUE(Serve.WaitFor("serving", 10s)) << Serve.Output();
  TGatewayProcess Gateway(
      {Line.NearPath(), "--timeout", "1000", "--backoff-after", "2", "--backoff", "60", "--queue", "4"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  TTcp Dead(Gateway.Port()), Live(Gateway.Port());
  auto Ask = [](TTcp& Tcp, std::uint16_t T, std::uint8_t Unit) {
    const auto Start = Clock::now();
    Tcp.Send(Request(T, Unit, ReadHolding(0, 1)));
    const TBytes Pdu = PduOf(Tcp.Reply(10s), T, Unit);
    return std::make_pair(Pdu, Clock::now() - Start);
  };
  // Two timeouts in a row, each after the whole timeout...
  for (std::uint16_t T = 1; T <= 2; ++T) {
    const auto [Pdu, Took] = Ask(Dead, T, 9);
    EXPECT_EQ(Pdu, (TBytes{0x83, 0x0B}));
    EXPECT_GE(Took, 900ms);
  }
  // ...then unit 9 is answered at once, and unit 7 goes on with no timeout in its way (the first
  // read after a timeout waits for the line's late-reply guard of 200 ms).
  for (std::uint16_t T = 3; T < 13; ++T) {
    Dead.Send(Request(T, 9, ReadHolding(0, 1)));
    const auto [Pdu, Took] = Ask(Live, T, 7);
    EXPECT_EQ(Pdu, (TBytes{0x03, 2, 0, 42}));
    EXPECT_LT(Took, 600ms);
    EXPECT_EQ(PduOf(Dead.Reply(600ms), T, 9), (TBytes{0x83, 0x0B}));
  }
  Gateway.Stop();
  Serve.Signal(SIGTERM);
  EXPECT_EQ(Serve.Wait(10s), VantrelCli::ExitOk);
  // The dead unit was asked on the line only for its two timeouts.
  EXPECT_EQ(Count(Serve.Output(), "addr 9 "), 2u) << Serve.Output();
  std::filesystem::remove_all(Dir);
}

// A unit that answers again (here: its server restarted with it in the map) is asked on the line
// once its back-off has run out, and answered normally from then on.
TEST(GatewayTool, AUnitIsAskedAgainWhenItsBackOffEnds) {
  TVirtualNullModem Line;
  const auto Dir = TempDir("back-off-end");
  std::ofstream(Dir / "without.txt") << "server 7\nholding 0..9 42 rw\n";
  std::ofstream(Dir / "with.txt") << "server 7 9\nholding 0..9 42 rw\n";
  auto Serve = [&](const char* Map) {
    auto Child = std::make_unique<TChild>(std::vector<std::string>{VANTREL_TOOL, "serve", Line.FarPath(), "--map",
                                                                   (Dir / Map).string(), "--duration", "60"});
    EXPECT_TRUE(Child->WaitFor("serving", 10s)) << Child->Output();
    return Child;
  };
  auto Server = Serve("without.txt");
  TGatewayProcess Gateway({Line.NearPath(), "--timeout", "500", "--backoff-after", "1", "--backoff", "4"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  TTcp Tcp(Gateway.Port());
  std::uint16_t T = 0;
  auto Ask = [&] {
    Tcp.Send(Request(++T, 9, ReadHolding(0, 1)));
    return PduOf(Tcp.Reply(10s), T, 9);
  };
  const TBytes Busy{0x83, 0x0B};
  EXPECT_EQ(Ask(), Busy);  // the timeout that starts the back-off
  const auto BackOffStart = Clock::now();
  Server->Signal(SIGTERM);
  EXPECT_EQ(Server->Wait(10s), VantrelCli::ExitOk);
  Server = Serve("with.txt");
  // Answered at once while the back-off lasts, though the unit would answer now.
  TBytes Pdu;
  while ((Pdu = Ask()) == Busy && Clock::now() - BackOffStart < 30s) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Pdu, (TBytes{0x03, 2, 0, 42}));
  EXPECT_GE(Clock::now() - BackOffStart, 3s);  // the whole back-off, give or take the restart
  EXPECT_EQ(Ask(), (TBytes{0x03, 2, 0, 42}));
  Gateway.Stop();
  Server->Signal(SIGTERM);
  EXPECT_EQ(Server->Wait(10s), VantrelCli::ExitOk);
  // Only the two asked after the back-off reached the restarted server.
  EXPECT_EQ(Count(Server->Output(), "addr 9   read-holding-registers request"), 2u) << Server->Output();
  std::filesystem::remove_all(Dir);
}

TEST(GatewayTool, UnitZeroBroadcastsAWriteAnsweredOnlyWhenAsked) {
  TVirtualNullModem Line;
  const auto Server = RtuServer(Line, "7");
  for (const bool Answered : {false, true}) {
    SCOPED_TRACE(Answered ? "--broadcast-reply" : "no reply");
    std::vector<std::string> Args{Line.NearPath(), "--parity", "none", "--timeout", "300"};
    if (Answered) Args.push_back("--broadcast-reply");
    TGatewayProcess Gateway(Args);
    ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
    TTcp Tcp(Gateway.Port());
    const std::uint8_t Value = Answered ? 0x22 : 0x11;
    const TBytes Write{0x06, 0, 5, 0x12, Value};
    Tcp.Send(Request(1, 0, Write));
    if (Answered) {
      EXPECT_EQ(PduOf(Tcp.Reply(), 1, 0), Write);
    } else {
      EXPECT_TRUE(Tcp.Reply(300ms).empty());
    }
    // A read cannot be broadcast.
    Tcp.Send(Request(2, 0, ReadHolding(5, 1)));
    EXPECT_EQ(PduOf(Tcp.Reply(), 2, 0), (TBytes{0x83, 0x01}));
    // The write reached the server on the line.
    Tcp.Send(Request(3, 7, ReadHolding(5, 1)));
    EXPECT_EQ(PduOf(Tcp.Reply(), 3, 7), (TBytes{0x03, 2, 0x12, Value}));
    if (!Answered) {
      // A flood of broadcasts waits on the line's queue only up to a bound; the rest are refused
      // as busy, and the line goes on serving.
      TBytes Flood;
      for (int I = 0; I < 30; ++I) {
        const TBytes One = Request(static_cast<std::uint16_t>(100 + I), 0, Write);
        Flood.insert(Flood.end(), One.begin(), One.end());
      }
      Tcp.Send(Flood);
      const TBytes Busy = Tcp.Reply();
      ASSERT_GE(Busy.size(), 8u);
      EXPECT_EQ(TBytes(Busy.begin() + 7, Busy.end()), (TBytes{0x86, 0x06}));
      EXPECT_GE((Busy[0] << 8) | Busy[1], 100);
      Tcp.Send(Request(4, 7, ReadHolding(5, 1)));
      TBytes Read;
      for (int I = 0; I < 30 && Read.empty(); ++I) {
        const TBytes Next = Tcp.Reply();
        if (Next.size() >= 2 && ((Next[0] << 8) | Next[1]) == 4) Read = Next;
      }
      EXPECT_EQ(PduOf(Read, 4, 7), (TBytes{0x03, 2, 0x12, Value}));
    }
    Gateway.Stop();
  }
}

TEST(GatewayTool, TlsServesWithAndWithoutRequiredClientCertificates) {
  const auto Dir = TempDir("tls");
  auto OpenSsl = [&](const std::vector<std::string>& Args) {
    std::vector<std::string> All{"openssl"};
    All.insert(All.end(), Args.begin(), Args.end());
    TChild Run(All);
    ASSERT_EQ(Run.Wait(30s), 0) << Run.Output();
  };
  const std::string D = Dir.string() + "/";
  const std::vector<std::string> Key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto Req = [&](const std::vector<std::string>& Args) {
    std::vector<std::string> All{"req"};
    All.insert(All.end(), Key.begin(), Key.end());
    All.insert(All.end(), Args.begin(), Args.end());
    OpenSsl(All);
  };
  Req({"-x509", "-keyout", D + "ca.key", "-out", D + "ca.pem", "-days", "2", "-subj", "/CN=vantrel test CA"});
  for (const std::string Name : {"server", "client"}) {
    Req({"-keyout", D + Name + ".key", "-out", D + Name + ".csr", "-subj", "/CN=" + Name});
    OpenSsl({"x509", "-req", "-in", D + Name + ".csr", "-CA", D + "ca.pem", "-CAkey", D + "ca.key", "-CAcreateserial",
             "-out", D + Name + ".pem", "-days", "2"});
  }
  TVirtualNullModem Line;
  const auto Server = RtuServer(Line, "7");
  const std::string Script = std::string(VANTREL_CLI_SCRIPT_DIR) + "/tls_client.py";
  struct TCase {
    bool RequireClient;
    bool WithClientCertificate;
    std::string Expected;
  };
  const std::vector<TCase> Cases{
      {false, false, "registers: 0 0 0"},
      {true, true, "registers: 0 0 0"},
      {true, false, "refused"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(fmt::format("required {} given {}", Case.RequireClient, Case.WithClientCertificate));
    std::vector<std::string> Args{Line.NearPath(),  "--parity",          "none",
                                  "--tls-cert",     D + "server.pem",    "--tls-key",
                                  D + "server.key", "--request-timeout", "2"};
    if (Case.RequireClient) Args.insert(Args.end(), {"--tls-ca", D + "ca.pem"});
    TGatewayProcess Gateway(Args);
    ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
    std::vector<std::string> Peer{Python(), Script, "127.0.0.1", Gateway.PortText(), D + "ca.pem", "7"};
    if (Case.WithClientCertificate) Peer.insert(Peer.end(), {D + "client.pem", D + "client.key"});
    TChild Client(Peer);
    Client.Wait(30s);
    EXPECT_NE(Client.Output().find(Case.Expected), std::string::npos) << Client.Output();
    // Plain Modbus TCP on a TLS listener gets nothing and is closed.
    TTcp Plain(Gateway.Port());
    Plain.Send(Request(1, 7, ReadHolding(0, 1)));
    EXPECT_TRUE(Plain.Closed(5s));
    if (!Case.RequireClient) {
      // A handshake that never starts is given up after the request timeout (2 s).
      TTcp Silent(Gateway.Port());
      EXPECT_FALSE(Silent.Closed(1s));
      EXPECT_TRUE(Silent.Closed(5s));
    }
    Gateway.Stop();
  }
  std::filesystem::remove_all(Dir);
}

TEST(GatewayTool, BadInputClosesOnlyTheConnectionThatSentIt) {
  TVirtualNullModem Line;
  const auto Server = RtuServer(Line, "7");
  TGatewayProcess Gateway({Line.NearPath(), "--parity", "none", "--timeout", "300", "--max-connections", "210",
                           "--request-timeout", "1", "--idle-timeout", "3"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  TTcp Good(Gateway.Port());
  std::uint16_t T = 0;
  auto GoodIsServed = [&] {
    ++T;
    Good.Send(Request(T, 7, ReadHolding(0, 1)));
    return PduOf(Good.Reply(), T, 7) == TBytes{0x03, 2, 0, 0};
  };
  ASSERT_TRUE(GoodIsServed());
  // Refused at once (well within the request timeout of 1 s), or when the timeout runs out.
  struct TBad {
    const char* Name;
    TBytes Bytes;
    bool AtOnce;
  };
  const std::vector<TBad> Bad{
      {"protocol 1", {0, 1, 0, 1, 0, 6, 7, 0x03, 0, 0, 0, 1}, true},
      {"length 0", {0, 1, 0, 0, 0, 0, 7}, true},
      {"length 1", {0, 1, 0, 0, 0, 1, 7}, true},
      {"length 255", {0, 1, 0, 0, 0, 255, 7}, true},
      {"a length that says less", {0, 1, 0, 0, 0, 4, 7, 0x03, 0, 0, 0, 1}, true},
      {"a length that says more", {0, 1, 0, 0, 0, 8, 7, 0x03, 0, 0, 0, 1, 0, 0}, true},
      {"a good request, then junk", {0, 1, 0, 0, 0, 6, 7, 0x03, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0}, true},
      {"a length that promises bytes never sent", {0, 1, 0, 0, 0, 200, 7, 0x03}, false},
  };
  for (const auto& Case : Bad) {
    SCOPED_TRACE(Case.Name);
    TTcp Tcp(Gateway.Port());
    Tcp.Send(Case.Bytes);
    EXPECT_EQ(Tcp.Closed(600ms), Case.AtOnce);
    EXPECT_TRUE(Tcp.Closed(4s));
  }
  EXPECT_TRUE(GoodIsServed());
  {
    // A request at one byte every 400 ms does not arrive within the request timeout.
    TTcp Trickle(Gateway.Port());
    const TBytes Slow = Request(1, 7, ReadHolding(0, 1));
    bool Closed = false;
    std::size_t Sent = 0;
    while (Sent < Slow.size() && !Closed) {
      Trickle.Send({Slow[Sent++]});
      Closed = Trickle.Closed(400ms);
    }
    EXPECT_TRUE(Closed);
    EXPECT_GE(Sent, 2u);  // not before the timeout
    EXPECT_LT(Sent, Slow.size());
    EXPECT_TRUE(GoodIsServed());
  }
  {
    // Connections held open up to the limit, at a small cost each; the next is closed at once.
    const long Before = ResidentKb(Gateway.Child().Pid());
    std::vector<std::unique_ptr<TTcp>> Held;
    for (int I = 0; I < 209; ++I) Held.push_back(std::make_unique<TTcp>(Gateway.Port()));
    EXPECT_TRUE(GoodIsServed());
    EXPECT_GT(Before, 0);
    EXPECT_LT(ResidentKb(Gateway.Child().Pid()) - Before, 10 * 1024);
    TTcp Over(Gateway.Port());
    EXPECT_TRUE(Over.Closed(2s));
    Held.back()->Send(Request(9, 7, ReadHolding(0, 1)));
    EXPECT_EQ(PduOf(Held.back()->Reply(), 9, 7), (TBytes{0x03, 2, 0, 0}));
  }
  // A connection that falls idle goes after the idle timeout, not before. (The held ones may
  // not all be gone yet: the first tries may meet the limit.)
  std::unique_ptr<TTcp> Idle;
  for (int Try = 0; Try < 50 && !Idle; ++Try) {
    auto Tcp = std::make_unique<TTcp>(Gateway.Port());
    Tcp->Send(Request(10, 7, ReadHolding(0, 1)));
    if (!Tcp->Reply(1s).empty()) Idle = std::move(Tcp);
  }
  ASSERT_TRUE(Idle);
  const auto Since = Clock::now();
  EXPECT_TRUE(Idle->Closed(8s));
  EXPECT_GE(Clock::now() - Since, 2s);
  Gateway.Stop();
}

TEST(GatewayTool, ALostPortAnswersPathUnavailableUntilItIsBack) {
  TVirtualNullModem Line;
  const auto Server = RtuServer(Line, "7");
  TGatewayProcess Gateway({Line.NearLinkPath(), "--parity", "none", "--timeout", "300", "--reopen", "100ms"});
  ASSERT_NE(Gateway.Port(), 0) << Gateway.Child().Output();
  TTcp Tcp(Gateway.Port());
  std::uint16_t T = 0;
  auto Ask = [&] {
    ++T;
    Tcp.Send(Request(T, 7, ReadHolding(0, 1)));
    return PduOf(Tcp.Reply(), T, 7);
  };
  EXPECT_EQ(Ask(), (TBytes{0x03, 2, 0, 0}));
  Line.Unplug();
  ASSERT_TRUE(Gateway.Child().WaitFor("lost", 10s)) << Gateway.Child().Output();
  EXPECT_EQ(Ask(), (TBytes{0x83, 0x0A}));
  Line.Replug();
  ASSERT_TRUE(Gateway.Child().WaitFor("is back", 10s)) << Gateway.Child().Output();
  EXPECT_EQ(Ask(), (TBytes{0x03, 2, 0, 0})) << Gateway.Stop();
  Gateway.Stop();
}

}  // namespace
}  // namespace VantrelCliTest
#endif
