// The client against an independent server: a libmodbus RTU server on the far side of the
// virtual null-modem answers every command libmodbus serves; values are read back after they
// were written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"
#include "unit/ClientFixture.h"

// Checks the client end to end against a libmodbus server running as a separate process at the
// other end of a virtual serial line. The fixture starts the server, waits until it announces
// itself and only then opens the connection. Requests go through Run, which pumps events until the
// outcome is in, and the tests compare the recorded event text with literal values. Later reads in
// a test depend on its earlier writes, so the order of the requests matters. The suite runs twice,
// once for each way of finding the end of a frame.
extern char** environ;

using namespace Vantrel;
using namespace std::chrono_literals;
using ClientTest::EventRecord;
using ClientTest::RecordEvents;
using VantrelTest::PumpUntil;

namespace {

using Clock = std::chrono::steady_clock;

// The libmodbus server program, started with its standard input and output on pipes; ended by
// closing its input, or by its id when it does not go.
class ServerPeer {
 public:
  // A failed start does not throw: it leaves FPid at -1 and the reason in Text(), so WaitFor
  // returns false and the caller can print why.
  ServerPeer(const std::string& Device, int Address) {
    int In[2];
    int Out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held In[1] itself,
    // closing FInput would never show it the end of its input. The copies made by dup2 below stay
    // open across the exec.
    if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], STDERR_FILENO);
    const std::string Program = std::string(VANTREL_PEER_DIR) + "/libmodbus_rtu_server";
    const std::string AddressText = std::to_string(Address);
    char* Argv[] = {const_cast<char*>(Program.c_str()), const_cast<char*>(Device.c_str()),
                    const_cast<char*>(AddressText.c_str()), nullptr};
    const int Error = ::posix_spawn(&FPid, Program.c_str(), &Actions, nullptr, Argv, environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(In[0]);
    ::close(Out[1]);
    FInput = In[1];
    // Reading must not block, because Drain reads until nothing is left.
    FOutput = Out[0];
    ::fcntl(FOutput, F_SETFL, O_NONBLOCK);
    // posix_spawn returns the error number instead of setting errno. FPid is reset because its
    // content is unspecified after a failure.
    if (Error != 0) {
      FPid = -1;
      FText = "cannot start " + Program + ": " + std::strerror(Error);
    }
  }

  ~ServerPeer() {
    // The check on FPid matters for kill too: an id of -1 would address every process the test may
    // signal.
    if (FPid > 0 && !Exited()) {
      CloseInput();
      if (!WaitExit(3s)) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &FStatus, 0);
      }
    }
    // Needed when the server had already exited; after the branch above it does nothing.
    CloseInput();
    ::close(FOutput);
  }

  // A copy would close the same descriptors and wait for the same process a second time.
  ServerPeer(const ServerPeer&) = delete;
  ServerPeer& operator=(const ServerPeer&) = delete;

  pid_t Pid() const { return FPid; }
  const std::string& Text() const { return FText; }

  // Waits up to Timeout until its output holds Line.
  bool WaitFor(const std::string& Line, Clock::duration Timeout) {
    const auto Deadline = Clock::now() + Timeout;
    // Searches everything received since the start, so a line that came in earlier is found at
    // once.
    while (FText.find(Line) == std::string::npos) {
      // Rounds down to whole milliseconds: 0.6 ms left becomes 0 and counts as expired. A negative
      // value must not reach poll, which would then wait without limit.
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
      if (Left <= 0 || FPid < 0) return false;
      pollfd P{FOutput, POLLIN, 0};
      if (::poll(&P, 1, static_cast<int>(Left)) > 0) Drain();
      // The server may write its last words between the read above and its exit, so one more Drain
      // comes before the final answer.
      if (Exited()) {
        Drain();
        return FText.find(Line) != std::string::npos;
      }
    }
    return true;
  }

  void CloseInput() {
    if (FInput >= 0) ::close(FInput);
    FInput = -1;
  }

  bool WaitExit(Clock::duration Timeout) {
    const auto Deadline = Clock::now() + Timeout;
    while (!Exited()) {
      if (Clock::now() >= Deadline) return false;
      // waitpid has no timeout of its own, hence the short sleeps between checks.
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  bool Exited() {
    // A child can be reaped only once, so the result is kept; another waitpid would fail and
    // FStatus would no longer be confirmed.
    if (FExited) return true;
    if (FPid > 0 && ::waitpid(FPid, &FStatus, WNOHANG) == FPid) FExited = true;
    return FExited;
  }

  // The exit code of a normal exit, or -1.
  int ExitCode() const { return FExited && WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1; }

 private:
  void Drain() {
    char Buffer[512];
    ssize_t N;
    while ((N = ::read(FOutput, Buffer, sizeof Buffer)) > 0) FText.append(Buffer, static_cast<std::size_t>(N));
  }

  pid_t FPid = -1;
  int FInput = -1;
  int FOutput = -1;
  int FStatus = 0;
  bool FExited = false;
  std::string FText;
};

// Parameter: whether the connection ends frames by their announced length.
class ClientInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Peer = std::make_unique<ServerPeer>(Line.FarPath(), 1);
    // A fatal failure here skips the test body but not TearDown, which therefore checks whether
    // the connection was opened.
    ASSERT_TRUE(Peer->WaitFor("READY", 10s)) << Peer->Text();
    Conn.SetPort(Line.NearPath());
    Conn.SetParity(TParityScheme::psNone);
    Conn.SetReceiveTimeout(1000);
    Conn.SetMaxRetries(2);
    Conn.SetFrameEndByLength(GetParam());
    Client.SetConnection(&Conn);
    RecordEvents(Client, Events);
    Conn.Open();
  }

  void TearDown() override {
    if (Conn.Active()) Conn.Close();
  }

  // Sends one request and waits for its outcome: the command event's line and its Info.
  std::pair<std::string, TTransactionInfo> Run(const std::function<void()>& Send) {
    Events.clear();
    Send();
    const bool Done = PumpUntil([&] { return Events.size() >= 2; }, 10s);
    EXPECT_TRUE(Done) << Peer->Text();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a timeout is recorded
    // above and an empty result is returned.
    if (!Done) return {"", {}};
    return {Events[0].Text, Events[0].Info};
  }

  // A normal reply's event line.
  std::string Normal(const std::function<void()>& Send) {
    auto [Text, Info] = Run(Send);
    EXPECT_EQ(Info.Reply, TServerReply::srNormalReply) << Text;
    return Text;
  }

  // Members are destroyed in reverse order: the client before its connection, and the server
  // process before the line it has open.
  TVirtualNullModem Line;
  std::unique_ptr<ServerPeer> Peer;
  TModbusConnection Conn;
  TModbusClient Client;
  std::vector<EventRecord> Events;
};

}  // namespace

TEST_P(ClientInterop, EveryServedCommandAgainstLibmodbus) {
  const std::array<Word, 3> Regs = {111, 222, 333};
  EXPECT_EQ(Normal([&] { Client.WriteMultipleRegisters(10, Regs); }), "MultipleRegistersWrite 10 3 [006F 00DE 014D]");
  EXPECT_EQ(Normal([&] { Client.ReadHoldingRegisters(10, 3); }), "HoldingRegistersRead 10 3 [006F 00DE 014D]");

  EXPECT_EQ(Normal([&] { Client.WriteSingleRegister(20, 0xBEEF); }), "SingleRegisterWrite 20 BEEF");
  // The result is (old AND first mask) OR (second mask AND NOT first mask): BEEF gives 00EF, plus
  // 1200, which makes 12EF.
  EXPECT_EQ(Normal([&] { Client.MaskWriteSingleRegister(20, 0x00FF, 0x1200); }),
            "SingleRegisterMaskWrite 20 00FF 1200");
  EXPECT_EQ(Normal([&] { Client.ReadHoldingRegisters(20, 1); }), "HoldingRegistersRead 20 1 [12EF]");

  const std::array<Word, 2> Swap = {0xA1A1, 0xB2B2};
  // The write to 31 and 32 takes place before the read of 30 to 32, so the reply already holds the
  // new values; 30 is still 0.
  EXPECT_EQ(Normal([&] { Client.ReadWriteMultipleRegisters(30, 3, 31, Swap); }),
            "MultipleRegistersReadWrite 30 3 [0000 A1A1 B2B2] 31 2 [A1A1 B2B2]");

  const std::array<bool, 9> Coils = {true, false, true, true, false, false, false, false, true};
  EXPECT_EQ(Normal([&] { Client.WriteMultipleCoils(5, Coils); }), "MultipleCoilsWrite 5 9 101100001");
  EXPECT_EQ(Normal([&] { Client.WriteSingleCoil(3, true); }), "SingleCoilWrite 3 1");
  EXPECT_EQ(Normal([&] { Client.WriteSingleCoil(5, false); }), "SingleCoilWrite 5 0");
  // Coil 3 is on from the single write. Coils 5 to 13 hold the pattern 101100001 with its first
  // bit since turned off, which leaves 7, 8 and 13 on.
  EXPECT_EQ(Normal([&] { Client.ReadCoils(0, 14); }), "CoilsRead 0 14 00010001100001");

  EXPECT_EQ(Normal([&] { Client.ReadDiscreteInputs(0, 10); }), "DiscreteInputsRead 0 10 1001001001");
  EXPECT_EQ(Normal([&] { Client.ReadInputRegisters(98, 2); }), "InputRegistersRead 98 2 [0832 0833]");

  TServerIdentificationData Id;
  Client.SetOnServerIdentificationReport(
      [&](TModbusClient*, const TTransactionInfo& Info, int Count, const TServerIdentificationData& Data) {
        // Run waits for two events, so this handler has to add one itself.
        Events.push_back({"report", Info});
        EXPECT_EQ(Count, static_cast<int>(Data.size()));
        Id = Data;
      });
  Normal([&] { Client.ReportServerID(); });
  // Fatal, because the lines below index the first five bytes.
  ASSERT_GE(Id.size(), 5u);
  EXPECT_EQ(Id[1], 0xFF);  // run indicator on
  EXPECT_EQ(std::string(Id.begin() + 2, Id.begin() + 5), "LMB");
}

TEST_P(ClientInterop, AddressOutsideTheMapIsAnException) {
  // The server's map ends at 99. Register 100 is the first one past it, while the coil read starts
  // inside at 95 and runs out at 104.
  const std::function<void()> Requests[] = {
      [&] { Client.ReadHoldingRegisters(100, 1); },
      [&] { Client.ReadCoils(95, 10); },
      [&] { Client.WriteSingleCoil(500, true); },
      [&] { Client.WriteSingleRegister(100, 1); },
  };
  for (const auto& Send : Requests) {
    const auto [Text, Info] = Run(Send);
    SCOPED_TRACE(Text);
    EXPECT_EQ(Info.Reply, TServerReply::srExceptionReply);
    EXPECT_EQ(Info.Exception, TServerException::seIllegalDataAddress);
    EXPECT_EQ(Info.ExceptionCode, 2);
    EXPECT_EQ(Info.Retries, 1u);
  }
}

TEST_P(ClientInterop, PeerEndsCleanlyOnSigterm) {
  EXPECT_EQ(Normal([&] { Client.ReadInputRegisters(0, 1); }), "InputRegistersRead 0 1 [07D0]");
  ASSERT_EQ(::kill(Peer->Pid(), SIGTERM), 0);
  // WaitExit also collects the status that ExitCode decodes. A server killed by the signal,
  // instead of leaving its loop, would give -1.
  ASSERT_TRUE(Peer->WaitExit(5s));
  EXPECT_EQ(Peer->ExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrameEnd, ClientInterop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "ByLength" : "BySilence";
                         });
