// The client pages' commands against a device we did not write: a pymodbus server in ASCII on
// the far side of a virtual null-modem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Logic/ClientCommands.h"
#include "Logic/ReplyLog.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

using namespace VantrelDemo;
using namespace std::chrono_literals;
using VantrelTest::PumpUntil;
using Lines = std::vector<std::string>;

namespace {

// The pymodbus server, started on Device and ended by its id when this goes.
class TPymodbusServer {
 public:
  explicit TPymodbusServer(const std::string& Device) {
    int Pipe[2];
    // O_CLOEXEC keeps the two pipe ends themselves out of the child. The copies that dup2 makes on
    // its standard streams do not carry the flag and stay open.
    if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    ::fcntl(Pipe[0], F_SETFL, O_NONBLOCK);
    // The script is looked up beside this source file, so the working directory does not matter.
    const std::string Script =
        (std::filesystem::path(__FILE__).parent_path() / "ClientCommandsPymodbusServer.py").string();
    // A name without a slash is searched for in PATH by posix_spawnp, which makes the second
    // choice work.
    const std::string Python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> Args{Python, Script, Device, "1"};
    // Argv points into the strings of Args, so Args must be complete before this loop and stay
    // unchanged until the spawn.
    std::vector<char*> Argv;
    for (std::string& Arg : Args) Argv.push_back(Arg.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // Both output streams go into one pipe: the READY line and any error text of Python end up in
    // FText, which the tests print when a check fails.
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
    // The error comes back as the return value, not in errno.
    const int Error = ::posix_spawnp(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    FOutput = Pipe[0];
    if (Error != 0) {
      // Marks that there is no child, so WaitReady gives up at once and the destructor signals
      // nobody. The reason is kept in FText for the failure message.
      FPid = -1;
      FText = std::string("cannot start python3: ") + std::strerror(Error);
    }
  }

  ~TPymodbusServer() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int Status = 0;
      const auto Deadline = std::chrono::steady_clock::now() + 5s;
      // waitpid with WNOHANG returns 0 as long as the child runs and reaps it once it has ended. A
      // child that ignores SIGTERM for five seconds is killed, so the tests neither hang nor leave
      // a process behind.
      while (::waitpid(FPid, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > Deadline) {
          ::kill(FPid, SIGKILL);
          ::waitpid(FPid, &Status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    ::close(FOutput);
  }

  // A copy would end the same child and close the same descriptor a second time.
  TPymodbusServer(const TPymodbusServer&) = delete;
  TPymodbusServer& operator=(const TPymodbusServer&) = delete;

  // Returns false when the child never started or did not print READY within 15 seconds. The pipe
  // is read on each check, since nothing else collects the output meanwhile.
  bool WaitReady() {
    return FPid > 0 && PumpUntil(
                           [&] {
                             Drain();
                             return FText.find("READY") != std::string::npos;
                           },
                           15s);
  }
  const std::string& Text() {
    Drain();
    return FText;
  }

 private:
  void Drain() {
    // The descriptor does not block: read returns -1 when the pipe is empty for now and 0 when the
    // writer is gone, and both end the loop. The text adds up in FText, so a word split over two
    // reads is still found.
    char Buffer[1024];
    ssize_t N;
    while ((N = ::read(FOutput, Buffer, sizeof Buffer)) > 0) FText.append(Buffer, static_cast<std::size_t>(N));
  }

  pid_t FPid = -1;
  int FOutput = -1;
  std::string FText;
};

class ClientCommandsPymodbus : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn.SetPort(Line.NearPath());
    Conn.SetTransmissionMode(Vantrel::TTransmissionMode::tmASCII);
    Conn.SetParity(Vantrel::TParityScheme::psNone);
    Conn.SetReceiveTimeout(1500);
    Conn.SetMaxRetries(1);
    Client.SetConnection(&Conn);
    Replies.Attach(Client);
    Conn.Open();
    ASSERT_TRUE(Peer.WaitReady()) << Peer.Text();
  }

  void TearDown() override {
    Conn.Close();
    TReplyLog::Detach(Client);
  }

  // Runs one command and returns its DONE block without the DONE line.
  Lines Run(TClientCommand Command) {
    // The log must be empty before the command: the wait below accepts the first DONE block it
    // sees, and the first line is taken as this command's INIT.
    Logged.clear();
    Commands.Execute(Command);
    const bool Done = PumpUntil(
        [&] {
          const auto It = std::find_if(Logged.begin(), Logged.end(),
                                       [](const std::string& L) { return L.rfind("DONE: ", 0) == 0; });
          return It != Logged.end() && std::find(It, Logged.end(), "") != Logged.end();
        },
        8s);
    // Not a fatal check, as gtest allows those only in functions that return void. The empty
    // result below tells the caller instead.
    EXPECT_TRUE(Done) << Peer.Text();
    // Searched again after the wait, because iterators into Logged do not survive its growth.
    const auto It =
        std::find_if(Logged.begin(), Logged.end(), [](const std::string& L) { return L.rfind("DONE: ", 0) == 0; });
    if (It == Logged.end()) return {};
    // The DONE line must carry the ID of the INIT line at the front of the log.
    EXPECT_EQ(*It, "DONE: " + std::string(CommandLabel(Command)) + " " +
                       Logged.front().substr(Logged.front().rfind("[ID: ")));
    return Lines(It + 1, Logged.end());
  }

  void Set(TClientField Field, const char* Text) { Commands.SetFieldText(Field, Text); }

  Lines Logged, Errors;
  // Line comes before Peer, whose constructor needs the far path. Destruction runs backwards, so
  // the server process is ended while its port still exists.
  Vantrel::TVirtualNullModem Line;
  TPymodbusServer Peer{Line.FarPath()};
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusClient Client;
  TReplyLog Replies{[this](const std::string& T) { Logged.push_back(T); }};
  TClientCommands Commands{Client, Conn, [this](const std::string& T) { Logged.push_back(T); },
                           [this](const std::string& M) { Errors.push_back(M); }};
};

}  // namespace

TEST_F(ClientCommandsPymodbus, ReadsWritesAndExceptionsOfAnIndependentServer) {
  Set(TClientField::ReadStartRegEdit, "5");
  Set(TClientField::ReadRegCountEdit, "10");
  // The peer may still be opening its port: a first read may time out.
  Lines Read;
  // A read changes nothing on the device, so it can be repeated freely. After five failures Read
  // holds the last one, and the comparison below reports it.
  for (int Attempt = 0; Attempt < 5; ++Attempt) {
    Read = Run(TClientCommand::ReadHoldingRegisters);
    if (!Read.empty() && Read.front() == "SUCCESS: Normal response") break;
  }
  Lines Expected{"SUCCESS: Normal response", "10 holding registers were processed."};
  // The device's holding registers start as 3000 plus their address.
  for (int A = 5; A < 15; ++A)
    Expected.push_back("Value of holding register " + std::to_string(A) + " is " + std::to_string(3000 + A));
  Expected.push_back("");
  ASSERT_EQ(Read, Expected) << Peer.Text();

  Set(TClientField::WriteStartRegEdit, "20");
  Set(TClientField::WriteRegCountEdit, "2");
  Commands.UpdateRegisterList();
  ASSERT_TRUE(Commands.EditRegisterValue(0, "1"));
  // Stored as two's complement, so the log shows 65535.
  ASSERT_TRUE(Commands.EditRegisterValue(1, "-1"));
  EXPECT_EQ(Run(TClientCommand::WriteMultipleRegisters),
            (Lines{"SUCCESS: Normal response", "2 holding registers were processed.",
                   "Value of holding register 20 is 1", "Value of holding register 21 is 65535", ""}));

  Set(TClientField::MaskWriteRegAddrEdit, "30");  // 3030 = $0BD6
  // The AND mask keeps the high byte and the OR mask fills the low one: $0B00 | $000F = $0B0F.
  Set(TClientField::AndMaskEdit, "$FF00");
  Set(TClientField::OrMaskEdit, "$0F");
  EXPECT_EQ(Run(TClientCommand::MaskWriteSingleRegister),
            (Lines{"SUCCESS: Normal response", "1 holding register was processed.",
                   "Register: 30 | AND mask: 65280 | OR mask: 15", ""}));

  // One read over registers 20 to 30 checks both writes.
  Set(TClientField::ReadStartRegEdit, "20");
  Set(TClientField::ReadRegCountEdit, "11");
  const Lines Back = Run(TClientCommand::ReadHoldingRegisters);
  // The outcome, the count line, eleven values and the closing empty line. Register R stands at
  // index 2 + R - 20, so register 30 is at 12.
  ASSERT_EQ(Back.size(), 14u);
  EXPECT_EQ(Back[2], "Value of holding register 20 is 1");
  EXPECT_EQ(Back[3], "Value of holding register 21 is 65535");
  EXPECT_EQ(Back[12], "Value of holding register 30 is 2831");  // $0B0F

  Set(TClientField::WriteStartBitEdit, "3");
  Set(TClientField::WriteBitCountEdit, "2");
  Commands.UpdateCoilList();
  // Row 0 stays unmarked, so coil 3 is written as OFF and only coil 4 as ON.
  Commands.CoilList().SetChecked(1, true);
  EXPECT_EQ(Run(TClientCommand::WriteMultipleCoils),
            (Lines{"SUCCESS: Normal response", "2 coils were processed.", "Coil 3 is OFF.", "Coil 4 is ON.", ""}));
  // The two reads that follow share this range. Coil 4 is ON and discrete input 4 is OFF, so the
  // two kinds of bits are seen to be separate.
  Set(TClientField::ReadStartBitEdit, "3");
  Set(TClientField::ReadBitCountEdit, "3");
  EXPECT_EQ(Run(TClientCommand::ReadDiscreteInputs),
            (Lines{"SUCCESS: Normal response", "3 discrete inputs were processed.", "Discrete input 3 is OFF.",
                   "Discrete input 4 is OFF.", "Discrete input 5 is ON.", ""}));
  EXPECT_EQ(Run(TClientCommand::ReadCoils), (Lines{"SUCCESS: Normal response", "3 coils were processed.",
                                                   "Coil 3 is OFF.", "Coil 4 is ON.", "Coil 5 is OFF.", ""}));

  Set(TClientField::ReadStartRegEdit, "99");
  Set(TClientField::ReadRegCountEdit, "2");
  EXPECT_EQ(Run(TClientCommand::ReadInputRegisters),
            (Lines{"FAILURE: Modbus exception response", "Server exception: Illegal data address", ""}));
  // The exception came from the server, so it belongs in the log and not among the client's
  // errors.
  EXPECT_EQ(Errors, Lines{});
}
