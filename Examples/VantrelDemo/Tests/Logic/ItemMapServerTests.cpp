// The local server answering from the item map: the handlers on their own, and end to end
// with pymodbus as the remote client across a virtual null-modem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ItemMapTestFolder.h"
#include "Logic/ItemMap.h"
#include "Logic/ServerItemHandlers.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/PeerRun.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

// Tests how Modbus requests are answered from the item map, first by calling the handlers directly
// and then through a running server. In the direct tests the server argument is null, and the map,
// the log lines and the reported row numbers are inspected after each call. In the end-to-end test
// a Python client sends ASCII frames over a virtual line; frames and row changes are collected in
// one event list, so their relative order can be checked. The map has to be filled and the
// handlers attached before the connection opens, and the connection is closed before they are
// detached.
extern char** environ;

using namespace VantrelDemo;
using namespace std::chrono_literals;
using Vantrel::TItemWriteStatus;
using VantrelTest::PumpUntil;
using VantrelTest::RunPeer;
using VantrelTest::TPeerRun;

namespace {

// Fills a map with ordinary and odd items and records what the handlers report: log lines in
// Lines, changed rows in Changed. No server or connection is involved.
class ServerItemHandlersTest : public ::testing::Test {
 protected:
  ServerItemHandlersTest() {
    Map.Add(NewServerItem(1, TItemKind::ikCoil, 2, 0, 0, true));  // a file's odd value: on
    Map.Add(NewServerItem(2, TItemKind::ikCoil, 1, 0, 0, false));
    Map.Add(NewServerItem(1, TItemKind::ikHoldingRegister, 100, 10, 65535, true));
    Map.Add(NewServerItem(2, TItemKind::ikHoldingRegister, 7, 0, 65535, false));
    Map.Add(NewServerItem(3, TItemKind::ikInputRegister, 3, 0, 65535, true));
    // NewServerItem takes write access as a bool, so the odd byte 2, which a file can contain, has
    // to be set afterwards.
    TServerItem Odd = NewServerItem(4, TItemKind::ikHoldingRegister, 0, 0, 65535, true);
    Odd.Writeable = 2;
    Map.Add(Odd);
    // Address 5 exists only under the unknown kind 7, so requests for a holding or input register
    // 5 must find nothing.
    Map.Add(NewServerItem(5, static_cast<TItemKind>(7), 9, 0, 65535, true));
    // A file's duplicate of holding register 1, after it in row order.
    Map.Add(NewServerItem(1, TItemKind::ikHoldingRegister, 200, 0, 0, false));
    Handlers.SetOnRowChanged([this](int Row) { Changed.push_back(Row); });
  }

  TItemMap Map;
  std::vector<std::string> Lines;
  std::vector<int> Changed;
  // Declared after Map because it is constructed from it. The log callback captures the fixture
  // and appends to Lines.
  TServerItemHandlers Handlers{Map, [this](const std::string& Text) { Lines.push_back(Text); }};
};

TEST_F(ServerItemHandlersTest, WriteChecksFollowTheItemAndLogWhatTheyRefuse) {
  struct TCase {
    TItemKind Kind;
    Word Addr;
    Word Value;
    TItemWriteStatus Expected;
    const char* Line;  // nullptr: none
  };
  // Register 1 accepts 10 to 65535, so both limits pass and 9 is an illegal value. A missing or
  // read-only item is an illegal address whatever the value: register 2 refuses even the 7 it
  // already holds. Register 4 shows that a Writeable byte of 2 allows writing.
  const TCase Cases[] = {
      {TItemKind::ikCoil, 1, 1, TItemWriteStatus::iwsAllowWrite, nullptr},
      {TItemKind::ikCoil, 2, 0, TItemWriteStatus::iwsIllegalAddress,
       "[Write Request Error] No writeable coil found at local server address 2."},
      {TItemKind::ikCoil, 9, 1, TItemWriteStatus::iwsIllegalAddress,
       "[Write Request Error] No writeable coil found at local server address 9."},
      {TItemKind::ikHoldingRegister, 1, 65535, TItemWriteStatus::iwsAllowWrite, nullptr},
      {TItemKind::ikHoldingRegister, 1, 10, TItemWriteStatus::iwsAllowWrite, nullptr},
      {TItemKind::ikHoldingRegister, 1, 9, TItemWriteStatus::iwsIllegalValue,
       "[Write Request Error] Illegal value (9) for holding register at local server address 1."},
      {TItemKind::ikHoldingRegister, 2, 7, TItemWriteStatus::iwsIllegalAddress,
       "[Write Request Error] No writeable holding register found at local server address 2."},
      // An input register of that address is no holding register.
      {TItemKind::ikHoldingRegister, 3, 3, TItemWriteStatus::iwsIllegalAddress,
       "[Write Request Error] No writeable holding register found at local server address 3."},
      {TItemKind::ikHoldingRegister, 4, 40000, TItemWriteStatus::iwsAllowWrite, nullptr},
      {TItemKind::ikHoldingRegister, 5, 9, TItemWriteStatus::iwsIllegalAddress,
       "[Write Request Error] No writeable holding register found at local server address 5."},
  };
  for (const TCase& Case : Cases) {
    Lines.clear();
    // Status starts as allowed, so each refusal expected below must have been written by the
    // handler.
    TItemWriteStatus Status = TItemWriteStatus::iwsAllowWrite;
    if (Case.Kind == TItemKind::ikCoil)
      Handlers.ModbusServer1CanWriteCoil(nullptr, Case.Addr, Case.Value != 0, Status);
    else
      Handlers.ModbusServer1CanWriteHoldingRegister(nullptr, Case.Addr, Case.Value, Status);
    EXPECT_EQ(Status, Case.Expected) << Case.Addr << " " << Case.Value;
    // Comparing the whole list shows that a refused write logs exactly one line and an allowed one
    // logs nothing.
    EXPECT_EQ(Lines, Case.Line ? std::vector<std::string>{Case.Line} : std::vector<std::string>{})
        << Case.Addr << " " << Case.Value;
  }
}

TEST_F(ServerItemHandlersTest, ValuesComeFromTheFirstMatchingRowAndMissingItemsLeaveTheServerDefault) {
  bool Bit = false;
  // The stored value is 2, and any non-zero value reads as on.
  Handlers.ModbusServer1GetCoilValue(nullptr, 1, Bit);
  EXPECT_TRUE(Bit);
  Bit = true;
  // The map has no discrete input 1, only a coil and holding registers at that address. Bit must
  // therefore keep the true it was given.
  Handlers.ModbusServer1GetDiscreteInputValue(nullptr, 1, Bit);
  EXPECT_TRUE(Bit);
  Word Reg = 0;
  Handlers.ModbusServer1GetHoldingRegisterValue(nullptr, 1, Reg);
  // Two rows match register 1; the first holds 100 and its duplicate 200.
  EXPECT_EQ(Reg, 100);
  // An arbitrary marker value: if it is still there after the call, the handler did not touch the
  // output for a missing register. Address 3 exists only as an input register.
  Reg = 0xBEEF;
  Handlers.ModbusServer1GetHoldingRegisterValue(nullptr, 3, Reg);
  EXPECT_EQ(Reg, 0xBEEF);
  Handlers.ModbusServer1GetInputRegisterValue(nullptr, 3, Reg);
  EXPECT_EQ(Reg, 3);

  bool Allow = true;
  Handlers.ModbusServer1CanReadInputRegister(nullptr, 5, Allow);
  EXPECT_FALSE(Allow);
  EXPECT_EQ(Lines, std::vector<std::string>{"[Read Request Error] No input register found at local server address 5."});
  // Allow starts as false, so the true expected for coil 1 below has to be written by the handler.
  Allow = false;
  Handlers.ModbusServer1CanReadDiscreteInput(nullptr, 1, Allow);
  EXPECT_FALSE(Allow);
  Handlers.ModbusServer1CanReadCoil(nullptr, 1, Allow);
  EXPECT_TRUE(Allow);

  Handlers.ModbusServer1SetCoilValue(nullptr, 1, false);
  Handlers.ModbusServer1SetHoldingRegisterValue(nullptr, 4, 4321);
  Handlers.ModbusServer1SetHoldingRegisterValue(nullptr, 3, 1);  // none there: nothing happens
  Handlers.ModbusServer1SetHoldingRegisterValue(nullptr, 1, 11);
  // Rows: coil 1, coil 2, holding 1, its duplicate, holding 2, holding 4, input 3, kind 7.
  EXPECT_EQ(Changed, (std::vector<int>{0, 5, 2}));
  EXPECT_EQ(Map.Item(0).Value, 0);
  EXPECT_EQ(Map.Item(5).Value, 4321);
  EXPECT_EQ(Map.Item(6).Value, 3);
  EXPECT_EQ(Map.Item(2).Value, 11);
  EXPECT_EQ(Map.Item(3).Value, 200);

  std::vector<int> Accepted;
  // The counter is an int and is cast for the call, because an 8-bit counter would wrap from 255
  // to 0 and the loop would not end.
  for (int Command = 0; Command < 256; ++Command) {
    bool Accept = true;
    Handlers.ModbusServer1AcceptCommand(nullptr, static_cast<Byte>(Command), Accept);
    if (Accept) Accepted.push_back(Command);
  }
  // These are the standard Modbus functions for reading and writing coils, discrete inputs and
  // registers. Accept starts as true, so the handler has to clear it for the other codes.
  EXPECT_EQ(Accepted, (std::vector<int>{1, 2, 3, 4, 5, 6, 15, 16}));
}

// Builds a Modbus ASCII frame: a colon, the bytes as upper-case hex, then CR LF. The checksum is
// computed over the binary bytes before they become text. For 00 06 03 E7 00 01 the sum is F1 and
// its two's complement 0F, giving ":000603E700010F". Bytes is a copy, so appending to it does not
// affect the caller.
std::string AsciiFrame(std::vector<Byte> Bytes) {
  Bytes.push_back(Vantrel::LRC8(Bytes));
  std::string Text = ":";
  for (Byte B : Bytes) {
    static const char Hex[] = "0123456789ABCDEF";
    // The high four bits come first, so 0xE7 is written as E7.
    Text += Hex[B >> 4];
    Text += Hex[B & 15];
  }
  return Text + "\r\n";
}

// Runs a real server on the near end of a virtual line and leaves the far end free for the client
// process. SetUp returns only after the server has shown that it takes queries, with both logs
// empty again.
class ItemMapServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Map.Add(NewServerItem(0, TItemKind::ikCoil, 1, 0, 65535, true));
    Map.Add(NewServerItem(1, TItemKind::ikCoil, 0, 0, 65535, true));
    Map.Add(NewServerItem(3, TItemKind::ikCoil, 1, 0, 65535, true));
    Map.Add(NewServerItem(4, TItemKind::ikCoil, 1, 0, 65535, false));
    Map.Add(NewServerItem(7, TItemKind::ikDiscreteInput, 1, 0, 65535, true));
    // The upper limit of 50 lets the client provoke an illegal value with 70 and succeed with 42.
    Map.Add(NewServerItem(1, TItemKind::ikHoldingRegister, 5, 0, 50, true));
    Map.Add(NewServerItem(2, TItemKind::ikHoldingRegister, 4660, 0, 65535, true));
    Map.Add(NewServerItem(9, TItemKind::ikInputRegister, 4321, 0, 65535, true));
    Map.SaveServerItems(FileName);
    // A snapshot of the file, compared at the end to show that remote writes change only the map
    // in memory.
    Saved = ItemMapTest::ReadBytes(FileName);

    Handlers.Attach(Server);
    Handlers.SetOnRowChanged([this](int Row) {
      // The value is read from the map inside the callback, so the event also shows that the new
      // value was stored before the row was reported.
      Events.push_back("row " + std::to_string(Row) + " = " + std::to_string(Map.Item(Row).Value));
    });
    Conn.SetOnFrameReceive([this](Vantrel::TModbusConnection*, const Vantrel::TFrameData&) { Events.push_back("RX"); });
    Conn.SetOnFrameSend([this](Vantrel::TModbusConnection*, const Vantrel::TFrameData&) { Events.push_back("TX"); });
    Conn.SetPort(Line.NearPath());
    Conn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    Conn.SetTransmissionMode(Vantrel::TTransmissionMode::tmASCII);
    Conn.SetParity(Vantrel::TParityScheme::psNone);
    Server.SetConnection(&Conn);
    Conn.Open();
    // The server loop purges the port as it starts: a broadcast it has logged shows it is past
    // that, and leaves nothing on the peer's side of the line.
    const std::string Probe = AsciiFrame({0x00, 0x06, 0x03, 0xE7, 0x00, 0x01});
    const std::string ProbeLine =
        "[Write Request Error] No writeable holding register found at local server address 999.";
    bool Up = false;
    // A probe sent before the purge is lost, so it is repeated, up to five times with a second's
    // wait each.
    for (int Attempt = 0; Attempt < 5 && !Up; ++Attempt) {
      Line.FarWrite(Vantrel::TVirtualNullModem::TBytes(Probe.begin(), Probe.end()));
      Up = PumpUntil([&] { return !Lines.empty() && Lines.back() == ProbeLine; }, 1s);
    }
    ASSERT_TRUE(Up) << "the server loop never took a query";
    // Leaves time for callbacks of an earlier probe still under way, so that they are cleared here
    // and do not appear among the test's events.
    VantrelTest::PumpFor(50ms);
    Lines.clear();
    Events.clear();
  }

  // GoogleTest runs this even when an assertion in SetUp failed, hence the check that the
  // connection is open. Closing comes first so that no request is being served while the handlers
  // are removed.
  void TearDown() override {
    if (Conn.Active()) Conn.Close();
    TServerItemHandlers::Detach(Server);
  }

  ItemMapTest::TTempFolder Folder;
  const std::string FileName = ServerItemsFileName(Folder.Path());
  ItemMapTest::TBytes Saved;
  TItemMap Map;
  std::vector<std::string> Lines;
  std::vector<std::string> Events;
  TServerItemHandlers Handlers{Map, [this](const std::string& Text) { Lines.push_back(Text); }};
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusServer Server;
};

TEST_F(ItemMapServer, PymodbusClientReadsAndWritesTheMap) {
  // The client script is located beside this source file, so the test does not depend on the
  // working directory.
  const std::string Script = (std::filesystem::path(__FILE__).parent_path() / "ItemMapPymodbusClient.py").string();
  const std::string Python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Each entry is an operation, a start address and a count or value. The first reads coils 0 to
  // 3, and since coil 2 is missing the whole read is refused. The broadcast changes register 2,
  // and the read after it shows that the new value took effect.
  const std::vector<std::string> Requests{
      "read_coils:0:4", "write_register:1:70",     "write_register:1:42", "write_coil:4:0",
      "write_coil:3:0", "read_coils:0:2",          "read_holding:1:2",    "read_discrete:7:1",
      "read_input:9:1", "broadcast_register:2:77", "read_holding:2:1",    "read_input:8:2",
  };
  std::vector<std::string> Args{Python, Script, Line.FarPath(), "1"};
  Args.insert(Args.end(), Requests.begin(), Requests.end());
  const TPeerRun Run = RunPeer(Args, 60s);
  ASSERT_TRUE(Run.Exited) << Run.Output;
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  // Exception 2 is Modbus's illegal data address and 3 its illegal data value. Each text ends in a
  // newline, so a longer number cannot match by its first digits.
  for (const char* Expected :
       {"read_coils:0:4: exception 2\n", "write_register:1:70: exception 3\n", "write_register:1:42: 1 42\n",
        "write_coil:4:0: exception 2\n", "write_coil:3:0: 3 0\n", "read_coils:0:2: 1 0\n",
        "read_holding:1:2: 42 4660\n", "read_discrete:7:1: 1\n", "read_input:9:1: 4321\n",
        "broadcast_register:2:77: broadcast\n", "read_holding:2:1: 77\n", "read_input:8:2: exception 2\n"}) {
    EXPECT_NE(Run.Output.find(Expected), std::string::npos) << Expected << "in:\n" << Run.Output;
  }

  // Rows: 0 coil 0, 1 coil 1, 2 coil 3, 3 coil 4, 4 discrete input 7, 5 holding 1, 6 holding 2,
  // 7 input 9. A write changes its row before the reply goes out; the broadcast gets none.
  const std::vector<std::string> ExpectedEvents{
      "RX", "TX", "RX", "TX", "RX", "row 5 = 42", "TX", "RX", "TX",         "RX", "row 2 = 0", "TX", "RX",
      "TX", "RX", "TX", "RX", "TX", "RX",         "TX", "RX", "row 6 = 77", "RX", "TX",        "RX", "TX"};
  // Twelve requests give 12 RX, 11 TX because the broadcast has no reply, and 3 row changes: 26
  // events.
  EXPECT_TRUE(PumpUntil([&] { return Events.size() >= ExpectedEvents.size(); }, 5s));
  // Waits a little longer, so that a surplus event would arrive and break the exact comparison
  // below.
  VantrelTest::PumpFor(100ms);
  EXPECT_EQ(Events, ExpectedEvents);
  // Four requests are refused and each logs one line. A refused read names the first missing
  // address: coil 2 for the range 0 to 3, input register 8 for the range 8 to 9.
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       "[Read Request Error] No coil found at local server address 2.",
                       "[Write Request Error] Illegal value (70) for holding register at local server address 1.",
                       "[Write Request Error] No writeable coil found at local server address 4.",
                       "[Read Request Error] No input register found at local server address 8.",
                   }));
  // The refused 70 left no trace; the row holds the 42 accepted afterwards, and its limits are
  // unchanged.
  EXPECT_EQ(ServerItemRowTexts(Map.Item(5)),
            (TServerItemRowTexts{"1", "Holding Register", "42", "0", "50", "Read/Write"}));
  EXPECT_EQ(ServerItemRowTexts(Map.Item(2)), (TServerItemRowTexts{"3", "Coil", "Off", "N/A", "N/A", "Read/Write"}));
  EXPECT_EQ(Map.Item(6).Value, 77);
  // Remote writes reach the file only with the page's next save.
  EXPECT_EQ(ItemMapTest::ReadBytes(FileName), Saved);
}

}  // namespace
