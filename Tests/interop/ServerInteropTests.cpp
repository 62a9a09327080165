// Independent Modbus clients (mbpoll, a libmodbus program, pymodbus) query a Vantrel server
// across the virtual null-modem: our server on the near side, the peer on the far path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/ItemMap.h"
#include "support/PeerRun.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

// Runs foreign Modbus client programs against a server in this process and checks both what they
// print and what ends up in the item map. Each test first calls Open with its transmission mode,
// which attaches the item map, opens the near end of the line and returns once a probe write has
// been stored. The peer program then gets the far end. Values move both ways: tests read back what
// a peer wrote, and set items directly for a peer to read. The suite runs once for each way of
// ending frames.
extern char** environ;

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpUntil;
using VantrelTest::RunPeer;
using VantrelTest::TPeerRun;

namespace {

// "[address]: value" lines of mbpoll's output.
std::map<int, int> MbpollValues(const std::string& Output) {
  std::map<int, int> Values;
  std::istringstream Lines(Output);
  std::string Text;
  while (std::getline(Lines, Text)) {
    int Address = 0, Value = 0;
    // Both numbers must be present, so headings and other text are skipped: "[10]: 111" gives 10
    // -> 111. If an address is repeated, the last value wins.
    if (std::sscanf(Text.c_str(), "[%d]: %d", &Address, &Value) == 2) Values[Address] = Value;
  }
  return Values;
}

std::string PythonWithPymodbus() {
  // The distribution's interpreter carries python3-pymodbus; a user's python3 may not.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Serves the item map the peers expect (see TItemMap).
// Parameter: whether the connection ends frames by their announced length.
class ServerInterop : public ::testing::TestWithParam<bool>, protected VantrelTest::TItemMap {
 protected:
  // Uses fatal assertions, which leave only this function; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that the test stops too.
  void Open(TTransmissionMode Mode) {
    Serve(Server);

    Conn.SetPort(Line.NearPath());
    Conn.SetConnectionMode(TConnectionMode::cmServer);
    Conn.SetTransmissionMode(Mode);
    Conn.SetFrameEndByLength(GetParam());
    Conn.SetParity(TParityScheme::psNone);
    Server.SetConnection(&Conn);
    Conn.Open();
    // The loop purges the port as it starts: a broadcast write that gets stored shows it is
    // past that, and leaves nothing on the peer's side of the line.
    Bytes Probe{0x00, 0x06, 0x00, Items - 1, 0xBE, 0xEF};
    if (Mode == TTransmissionMode::tmRTU) {
      // RTU sends the CRC with its low byte first, unlike the big-endian address and value before
      // it.
      const Word Crc = CRC16(Probe);
      Probe.push_back(static_cast<Byte>(Crc & 0xFF));
      Probe.push_back(static_cast<Byte>(Crc >> 8));
    } else {
      // The LRC covers the binary bytes, so it is added before they are turned into text. Each
      // byte then becomes two hex digits, BE as "BE", between the colon and CR LF.
      Probe.push_back(LRC8(Probe));
      std::string Text = ":";
      for (Byte B : Probe) {
        static const char Hex[] = "0123456789ABCDEF";
        Text += Hex[B >> 4];
        Text += Hex[B & 15];
      }
      Text += "\r\n";
      Probe.assign(Text.begin(), Text.end());
    }
    bool Up = false;
    // A probe sent too early may be purged, so it is repeated up to five times, a second apart.
    // Storing the same value twice does no harm.
    for (int Attempt = 0; Attempt < 5 && !Up; ++Attempt) {
      Line.FarWrite(Probe);
      Up = PumpUntil([&] { return Holding[Items - 1] == 0xBEEF; }, 1s);
    }
    ASSERT_TRUE(Up) << "the server loop never took a query";
    // Takes the probe's value out again, so that the tests start without it.
    Holding[Items - 1] = 0;
  }

  void TearDown() override {
    if (Conn.Active()) Conn.Close();
  }

  using Bytes = std::vector<Byte>;

  // Destruction runs backwards: the server goes before the connection it uses, and the connection
  // before the line.
  TVirtualNullModem Line;
  TModbusConnection Conn;
  TModbusServer Server;
};

std::vector<std::string> Mbpoll(const std::string& Port, std::vector<std::string> Args) {
  // With -0 the references count from 0 and match the item map's indexes. With -1 mbpoll polls
  // once and exits instead of repeating until the time limit.
  std::vector<std::string> All{"mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-0", "-1", "-o", "2"};
  All.insert(All.end(), Args.begin(), Args.end());
  // The device goes after the options and before the values to write.
  auto Values = std::find(All.begin(), All.end(), "--");
  // A read has no "--", so the port goes last. In a write it takes the place of the marker: "-r 10
  // -- 111" becomes "-r 10 PORT 111".
  if (Values == All.end()) {
    All.push_back(Port);
  } else {
    *Values = Port;
  }
  return All;
}

}  // namespace

TEST_P(ServerInterop, MbpollWritesAndReadsBackRegistersAndCoils) {
  ASSERT_NO_FATAL_FAILURE(Open(TTransmissionMode::tmRTU));
  const std::string Port = Line.FarPath();

  TPeerRun Run = RunPeer(Mbpoll(Port, {"-t", "4", "-r", "10", "--", "111", "222", "333"}), 20s);
  ASSERT_TRUE(Run.Exited) << Run.Output;
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  EXPECT_EQ(Holding[10], 111);
  EXPECT_EQ(Holding[11], 222);
  EXPECT_EQ(Holding[12], 333);

  // Set here and never written by mbpoll, so this value can reach its output only by way of the
  // server.
  Holding[13] = 4444;
  Run = RunPeer(Mbpoll(Port, {"-t", "4", "-r", "10", "-c", "4"}), 20s);
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  EXPECT_EQ(MbpollValues(Run.Output), (std::map<int, int>{{10, 111}, {11, 222}, {12, 333}, {13, 4444}})) << Run.Output;

  Run = RunPeer(Mbpoll(Port, {"-t", "0", "-r", "4", "--", "1", "0", "1"}), 20s);
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  EXPECT_EQ((std::array<bool, 3>{Coils[4], Coils[5], Coils[6]}), (std::array<bool, 3>{true, false, true}));

  Coils[7] = true;
  Run = RunPeer(Mbpoll(Port, {"-t", "0", "-r", "3", "-c", "5"}), 20s);
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  // Coil 3 was never written, 4 to 6 come from the write above and 7 was set directly.
  EXPECT_EQ(MbpollValues(Run.Output), (std::map<int, int>{{3, 0}, {4, 1}, {5, 0}, {6, 1}, {7, 1}})) << Run.Output;
}

TEST_P(ServerInterop, LibmodbusClientRunsEveryCommandAndRefusal) {
  ASSERT_NO_FATAL_FAILURE(Open(TTransmissionMode::tmRTU));
  const TPeerRun Run = RunPeer({std::string(VANTREL_PEER_DIR) + "/libmodbus_rtu_client", Line.FarPath(), "1"}, 60s);
  ASSERT_TRUE(Run.Exited) << Run.Output;
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  // The closing line is checked besides the exit code, which shows that the program got through
  // its whole list.
  EXPECT_NE(Run.Output.find("ALL PASSED"), std::string::npos) << Run.Output;
  EXPECT_EQ(Run.Output.find("FAIL"), std::string::npos) << Run.Output;
  // What it wrote is in our item map; what was refused is not.
  EXPECT_EQ((std::array<Word, 3>{Holding[10], Holding[11], Holding[12]}), (std::array<Word, 3>{111, 222, 333}));
  EXPECT_EQ(Holding[20], 4242);
  // The client tried to write 60001 here and was refused, so the item must be unchanged.
  EXPECT_EQ(Holding[21], 0);
  // The client writes 1010000101 to coils 0 to 9 and then turns coil 1 on, which gives 1110000101.
  const std::array<bool, 10> Expected{true, true, true, false, false, false, false, true, false, true};
  for (int I = 0; I < 10; ++I)
    EXPECT_EQ(Coils[static_cast<std::size_t>(I)], Expected[static_cast<std::size_t>(I)]) << I;
}

TEST_P(ServerInterop, PymodbusReadsRegistersInAscii) {
  ASSERT_NO_FATAL_FAILURE(Open(TTransmissionMode::tmASCII));
  Holding[10] = 5;
  Holding[11] = 600;
  // Too large for a signed 16-bit number: a peer or server that mixed up the sign would show
  // -5536.
  Holding[12] = 60000;
  const TPeerRun Run = RunPeer(
      {PythonWithPymodbus(), std::string(VANTREL_SCRIPT_DIR) + "/pymodbus_ascii_client.py", Line.FarPath(), "1"}, 60s);
  ASSERT_TRUE(Run.Exited) << Run.Output;
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  // The line ends are part of the expected text, so 777 cannot match the start of a longer number.
  // The input values are 1000 plus the address.
  for (const char* Expected :
       {"read holding 10 3: 5 600 60000\n", "read input 98 2: 1098 1099\n", "write holding 30: 30 777\n",
        "read holding 30 1: 777\n", "read holding 500 1: exception 2\n"}) {
    EXPECT_NE(Run.Output.find(Expected), std::string::npos) << Expected << "in:\n" << Run.Output;
  }
  // The script's own output is not enough: the written value must also have arrived in the item
  // map.
  EXPECT_EQ(Holding[30], 777);
}

INSTANTIATE_TEST_SUITE_P(FrameEnd, ServerInterop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "ByLength" : "BySilence";
                         });
