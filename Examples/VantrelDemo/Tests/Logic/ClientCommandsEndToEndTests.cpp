// The client pages' commands and the reply log end to end: the library's server answers on the
// far side of a virtual null-modem from a shared item map, and the log shows INIT, the frames
// and the DONE block with the far side's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Logic/ClientCommands.h"
#include "Logic/FrameText.h"
#include "Logic/ReplyLog.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/ItemMap.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

using namespace VantrelDemo;
using namespace std::chrono_literals;
using Vantrel::Byte;
using Vantrel::TDiagnosticAction;
using Vantrel::Word;
using VantrelTest::PumpFor;
using VantrelTest::PumpUntil;
using Lines = std::vector<std::string>;

namespace {

// The library's server, taught the five commands it does not serve itself (exception status,
// diagnostics, server ID, mask write, read/write registers), all from the same item map.
class TFarServer : public Vantrel::TModbusServer {
 public:
  explicit TFarServer(VantrelTest::TItemMap& Map) : FMap(Map) {}

  // Counts each transaction handed to this server, broadcasts and the ones passed on to the base
  // class included. StartFarServer sets it back to 0 so that a test counts only its own queries.
  int Queries = 0;
  static constexpr Byte ServerID[] = {0x56, 0x54, 0xFF};

  void ProcessTransaction(Vantrel::TModbusTransaction& Transaction) override {
    ++Queries;
    const Vantrel::TModbusBuffer& Query = Transaction.QueryBuffer();
    // The error check at the end of the frame is left out of the length. A frame with fewer than
    // two bytes before it has no command byte; it counts as command 0 and goes to the base class.
    const int Size = Query.Size() - Connection()->ErrorCheckSize();
    const Byte* Q = Query.StartPtr();
    const Byte Command = Size >= 2 ? Q[1] : 0;
    if (Command != 0x07 && Command != 0x08 && Command != 0x11 && Command != 0x16 && Command != 0x17) {
      Vantrel::TModbusServer::ProcessTransaction(Transaction);
      return;
    }
    // Reads a big-endian word from the query. Byte 0 is the address and byte 1 the command, so the
    // first field of a request starts at index 2.
    auto At = [&](int Index) { return static_cast<Word>(Q[Index] << 8 | Q[Index + 1]); };
    std::vector<Byte> Data;
    auto PutWord = [&](Word Value) {
      Data.push_back(static_cast<Byte>(Value >> 8));
      Data.push_back(static_cast<Byte>(Value & 0xFF));
    };
    switch (Command) {
      case 0x07: {  // coils 0..7 stand for the status outputs
        Byte Status = 0;
        for (int I = 0; I < 8; ++I)
          if (FMap.Coils[static_cast<std::size_t>(I)]) Status = static_cast<Byte>(Status | 1 << I);
        Data.push_back(Status);
        break;
      }
      // The reply repeats the sub-function and adds one word. Sub-functions 0x02 and 0x0B to 0x12
      // answer with the holding register of the same number, the rest echo the query's data word.
      // Sub-function 0x0B therefore returns register 11, which SetUp filled with 111.
      case 0x08: {
        const Word Sub = At(2);
        PutWord(Sub);
        const bool ReturnsValue = Sub == 0x0002 || (Sub >= 0x000B && Sub <= 0x0012);
        PutWord(ReturnsValue ? FMap.Holding[Sub] : At(4));
        break;
      }
      case 0x11:
        Data.push_back(static_cast<Byte>(std::size(ServerID)));
        Data.insert(Data.end(), std::begin(ServerID), std::end(ServerID));
        break;
      case 0x16: {
        const Word Addr = At(2), And = At(4), Or = At(6);
        Word& Reg = FMap.Holding.at(Addr);
        // Bits set in the AND mask keep their old value, the cleared ones take the bit of the OR
        // mask. With 0x82, AND 0xF0 and OR 0x05 this is 0x80 | 0x05 = 0x85.
        Reg = static_cast<Word>((Reg & And) | (Or & ~And));
        // A mask write is answered with the address and both masks as they came in, six bytes in
        // all.
        for (int I = 2; I < 8; ++I) Data.push_back(Q[I]);
        break;
      }
      case 0x17: {
        const Word ReadStart = At(2), ReadCount = At(4), WriteStart = At(6), WriteCount = At(8);
        // The write comes before the read, so a reply over overlapping ranges already holds the
        // new values. The values start at index 11 because byte 10 is the byte count of the
        // written data.
        for (int I = 0; I < WriteCount; ++I) FMap.Holding.at(WriteStart + I) = At(11 + 2 * I);
        Data.push_back(static_cast<Byte>(2 * ReadCount));
        for (int I = 0; I < ReadCount; ++I) PutWord(FMap.Holding.at(ReadStart + I));
        break;
      }
      default:
        break;
    }
    // By now a broadcast has had its effect on the map; only the reply is left out.
    if (Transaction.Info.Address == 0) return;  // broadcasts get no reply
    Vantrel::TModbusBuffer& Reply = Transaction.ReplyBuffer();
    // The reply is built from an empty buffer in wire order: address, command, data, and the error
    // check last.
    Reply.SetSize(0);
    Reply.Seek(Vantrel::TSeekMode::smBufStart);
    Reply.PutByte(Address());
    Reply.PutByte(Command);
    Reply.PutBlock(Data.data(), static_cast<int>(Data.size()));
    Connection()->EmitErrorCheck(Reply);
  }

 private:
  // Held by reference, so the map must outlive the server; the fixture declares Map before Server
  // for this.
  VantrelTest::TItemMap& FMap;
};

std::string Hex(const Vantrel::TFrameData& Data) { return BytesToHex(Data); }

// A client and a server connection on the two ends of one virtual line. The command handlers, the
// reply log and the frame hooks all write to Logged, so the order of its lines is the order of the
// events, and the helpers below cut that one list into its parts.
class ClientCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Map.Serve(Server);
    // Each holding register starts as 100 plus its address, so a value read back tells which
    // register it came from: register 10 reads 110.
    for (int I = 0; I < VantrelTest::TItemMap::Items; ++I)
      Map.Holding[static_cast<std::size_t>(I)] = static_cast<Word>(100 + I);
    Conn.SetPort(Line.NearPath());
    Conn.SetReceiveTimeout(1500);
    Conn.SetMaxRetries(1);
    // The two frame hooks turn raw traffic into TX and RX lines. Before relies on these prefixes
    // to tell frames from other lines.
    Conn.SetOnFrameSend([this](Vantrel::TModbusConnection*, const Vantrel::TFrameData& D) { Log("TX: " + Hex(D)); });
    Conn.SetOnFrameReceive([this](Vantrel::TModbusConnection*, const Vantrel::TFrameData& D) { Log("RX: " + Hex(D)); });
    Client.SetConnection(&Conn);
    Replies.Attach(Client);
    Conn.Open();
  }

  void TearDown() override {
    Conn.Close();
    // NoResponderLogsTheTimeoutBlock never opens the far connection, hence the check.
    if (FarConn.Active()) FarConn.Close();
    TReplyLog::Detach(Client);
  }

  // Puts the library's server on the far side and waits until its loop answers.
  void StartFarServer() {
    FarConn.SetPort(Line.FarPath());
    FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    Server.SetConnection(&FarConn);
    FarConn.Open();
    // The server loop purges the port as it starts: probe until a read gets its answer.
    bool Up = false;
    // A lost probe ends in a DONE block too, with a failure line, so a closed block is not enough:
    // the loop goes on until one reports success, five times at most.
    for (int Probe = 0; Probe < 5 && !Up; ++Probe) {
      Logged.clear();
      Commands.ReadInputRegistersButtonClick();
      Up = WaitBlock() && std::find(Logged.begin(), Logged.end(), "SUCCESS: Normal response") != Logged.end();
    }
    // A fatal assertion leaves only this helper, not the test that called it. That is why the
    // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Up) << "the far server never answered";
    // Forgets the probes, so the log and the query count of the test start from nothing.
    Logged.clear();
    Server.Queries = 0;
  }

  void Log(const std::string& Text) { Logged.push_back(Text); }

  // Waits for a DONE block to close with its empty line.
  bool WaitBlock(std::chrono::milliseconds Timeout = 8000ms) {
    // Looks at the first DONE line in the log, so a block left from an earlier command would
    // satisfy it at once: clear Logged before the next command. The empty line is searched from
    // DONE on, as the block arrives line by line.
    return PumpUntil(
        [&] {
          const auto Done = std::find_if(Logged.begin(), Logged.end(),
                                         [](const std::string& L) { return L.rfind("DONE: ", 0) == 0; });
          return Done != Logged.end() && std::find(Done, Logged.end(), "") != Logged.end();
        },
        Timeout);
  }

  // The ID of the last INIT line.
  std::string LastId() const {
    // The result runs from "[ID: " to the end of the line, closing bracket included, so tests can
    // append it to an expected label as it is.
    for (auto It = Logged.rbegin(); It != Logged.rend(); ++It)
      if (It->rfind("INIT: ", 0) == 0) return It->substr(It->rfind("[ID: "));
    return "?";
  }

  // The lines from the DONE line on.
  Lines DoneBlock() const {
    // Without a DONE line both iterators are the end of the log and the result is empty.
    const auto Done =
        std::find_if(Logged.begin(), Logged.end(), [](const std::string& L) { return L.rfind("DONE: ", 0) == 0; });
    return Lines(Done, Logged.end());
  }

  // The kinds of the lines before DONE: INIT, then TX and RX lines without their bytes.
  Lines Before() const {
    // Frames are reduced to their kind so that a test can check how many went each way, and in
    // which order, without spelling out their bytes. INIT and other lines stay whole.
    Lines Kinds;
    for (const std::string& L : Logged) {
      if (L.rfind("DONE: ", 0) == 0) break;
      Kinds.push_back(L.rfind("TX: ", 0) == 0 ? "TX" : L.rfind("RX: ", 0) == 0 ? "RX" : L);
    }
    return Kinds;
  }

  // Filled by the error callback of Commands and kept apart from the log, so a test can tell a
  // refused request from a failed reply.
  std::vector<std::string> Errors;
  Lines Logged;
  // The order of these members matters: Server is built from Map, Commands from Client and Conn,
  // and the callbacks write to Errors and Logged. Destruction runs backwards, so what is used goes
  // after its users.
  VantrelTest::TItemMap Map;
  Vantrel::TVirtualNullModem Line;
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusClient Client;
  Vantrel::TModbusConnection FarConn;
  TFarServer Server{Map};
  TReplyLog Replies{[this](const std::string& Text) { Log(Text); }};
  TClientCommands Commands{Client, Conn, [this](const std::string& Text) { Log(Text); },
                           [this](const std::string& Message) { Errors.push_back(Message); }};
};

// Returns a std::string so that the expected lines can be joined with +.
std::string Label(TClientCommand Command) { return CommandLabel(Command); }

}  // namespace

TEST_F(ClientCommandsEndToEnd, EveryCommandLogsInitFramesAndTheFarSidesValues) {
  ASSERT_NO_FATAL_FAILURE(StartFarServer());
  using C = TClientCommand;
  using F = TClientField;
  // The cases run in order and build on each other: field texts, list rows and the far side's
  // items carry over from one to the next. A case that is moved or removed can change what the
  // later ones expect.
  struct TCase {
    C Command;
    // Empty when the command needs no input of its own.
    std::function<void()> Prepare;
    Lines Details;                     // between the outcome line and the closing empty line
    std::function<bool()> FarChanged;  // the far side's state afterwards (none: reads)
  };
  auto Set = [&](F Field, const char* Text) { Commands.SetFieldText(Field, Text); };
  const std::vector<TCase> Cases = {
      {C::WriteMultipleCoils,
       [&] {
         // The list must be rebuilt from the two fields before its rows are marked. Rows 0 and 2
         // of a list starting at 3 are coils 3 and 5.
         Set(F::WriteStartBitEdit, "3");
         Set(F::WriteBitCountEdit, "3");
         Commands.UpdateCoilList();
         Commands.CoilList().SetChecked(0, true);
         Commands.CoilList().SetChecked(2, true);
       },
       {"3 coils were processed.", "Coil 3 is ON.", "Coil 4 is OFF.", "Coil 5 is ON."},
       [&] { return Map.Coils[3] && !Map.Coils[4] && Map.Coils[5]; }},
      {C::ReadCoils,
       [&] {
         Set(F::ReadStartBitEdit, "2");
         // The dollar sign marks a hexadecimal number. Four coils from 2 on cover the three just
         // written and the one before them.
         Set(F::ReadBitCountEdit, "$4");
       },
       {"4 coils were processed.", "Coil 2 is OFF.", "Coil 3 is ON.", "Coil 4 is OFF.", "Coil 5 is ON."},
       nullptr},
      {C::ReadDiscreteInputs,
       [&] {
         Set(F::ReadStartBitEdit, "7");
         Set(F::ReadBitCountEdit, "2");
       },
       {"2 discrete inputs were processed.", "Discrete input 7 is OFF.", "Discrete input 8 is ON."},
       nullptr},
      {C::WriteSingleCoil,
       [&] {
         // Shrinks the list to the one row that a single write takes.
         Set(F::WriteStartBitEdit, "9");
         Set(F::WriteBitCountEdit, "1");
         Commands.UpdateCoilList();
         Commands.CoilList().SetChecked(0, true);
       },
       {"1 coil was processed.", "Coil 9 is ON."},
       [&] { return Map.Coils[9]; }},
      {C::ReadHoldingRegisters,
       [&] {
         Set(F::ReadStartRegEdit, "10");
         Set(F::ReadRegCountEdit, "2");
       },
       {"2 holding registers were processed.", "Value of holding register 10 is 110",
        "Value of holding register 11 is 111"},
       nullptr},
      {C::ReadInputRegisters,
       [&] { Set(F::ReadRegCountEdit, "1"); },
       {"1 input register was processed.", "Value of input register 10 is 1010"},
       nullptr},
      {C::WriteSingleRegister,
       [&] {
         Set(F::WriteStartRegEdit, "20");
         Set(F::WriteRegCountEdit, "1");
         Commands.UpdateRegisterList();
         // A negative value is stored as its two's complement: 65536 - 5536 = 60000.
         Commands.EditRegisterValue(0, "-5536");
       },
       {"1 holding register was processed.", "Value of holding register 20 is 60000"},
       [&] { return Map.Holding[20] == 60000; }},
      {C::WriteMultipleRegisters,
       [&] {
         // The start stays at 20 and row 0 keeps its 60000 through the rebuild, so only the new
         // second row needs a value. 0x1234 is the 4660 in the log.
         Set(F::WriteRegCountEdit, "2");
         Commands.UpdateRegisterList();
         Commands.EditRegisterValue(1, "0x1234");
       },
       {"2 holding registers were processed.", "Value of holding register 20 is 60000",
        "Value of holding register 21 is 4660"},
       [&] { return Map.Holding[20] == 60000 && Map.Holding[21] == 0x1234; }},
      {C::ReadWriteMultipleRegisters,
       [&] {
         // The read range 21 to 22 includes register 22, which the same request writes. The
         // expected 77 in the read part shows that the write went first.
         Set(F::ReadStartRegEdit, "21");
         Set(F::ReadRegCountEdit, "2");
         Set(F::WriteStartRegEdit, "22");
         Set(F::WriteRegCountEdit, "1");
         Commands.UpdateRegisterList();
         Commands.EditRegisterValue(0, "77");
       },
       {"WRITE OPERATION:", "1 holding register was processed.", "Value of holding register 22 is 77",
        "READ OPERATION:", "2 holding registers were processed.", "Value of holding register 21 is 4660",
        "Value of holding register 22 is 77"},
       [&] { return Map.Holding[22] == 77; }},
      {C::MaskWriteSingleRegister,
       [&] {
         Set(F::MaskWriteRegAddrEdit, "30");  // holds 130 = 0x82
         Set(F::AndMaskEdit, "$F0");
         Set(F::OrMaskEdit, "5");
       },
       {"1 holding register was processed.", "Register: 30 | AND mask: 240 | OR mask: 5"},
       [&] { return Map.Holding[30] == 0x85; }},
      {C::ReadExceptionStatus,
       nullptr,
       {"8 exception status bits were processed.", "Exception status bit 0 is OFF.", "Exception status bit 1 is OFF.",
        "Exception status bit 2 is OFF.", "Exception status bit 3 is ON.", "Exception status bit 4 is OFF.",
        "Exception status bit 5 is ON.", "Exception status bit 6 is OFF.", "Exception status bit 7 is OFF."},
       nullptr},
      {C::Diagnostics,
       [&] { Commands.DiagnosticAction = TDiagnosticAction::daReturnBusMessageCount; },
       {"\"Return Bus Message Count\" action returned the value 111."},
       nullptr},
      {C::Diagnostics,
       [&] { Commands.DiagnosticAction = TDiagnosticAction::daReturnQueryData; },
       {"\"Return Query Data\" action was performed by the server. It appears to be responding."},
       nullptr},
      {C::ReportServerID, nullptr, {"Size of server identification info is 3 bytes.", "56 54 FF "}, nullptr},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Label(Case.Command));
    Logged.clear();
    if (Case.Prepare) Case.Prepare();
    // Drops anything Prepare may have logged, so that the list starts with this command's INIT
    // line.
    Logged.clear();
    Commands.Execute(Case.Command);
    // A fatal check, as the later cases need the state this one leaves behind.
    ASSERT_TRUE(WaitBlock()) << ::testing::PrintToString(Logged);
    // The same ID must stand in the INIT and the DONE line; it is what ties a reply to its
    // request.
    const std::string Id = LastId();
    EXPECT_EQ(Before(), (Lines{"INIT: " + Label(Case.Command) + " " + Id, "TX", "RX"}));
    Lines Expected{"DONE: " + Label(Case.Command) + " " + Id, "SUCCESS: Normal response"};
    Expected.insert(Expected.end(), Case.Details.begin(), Case.Details.end());
    Expected.push_back("");
    EXPECT_EQ(DoneBlock(), Expected);
    // The far side has answered by the time DONE is logged, so its map can be checked without
    // another wait.
    if (Case.FarChanged) {
      EXPECT_TRUE(Case.FarChanged());
    }
  }
  EXPECT_EQ(Errors, Lines{});
}

TEST_F(ClientCommandsEndToEnd, AReadPastTheMapLogsTheServersException) {
  ASSERT_NO_FATAL_FAILURE(StartFarServer());
  // Asks for registers 99 and 100, the second of which lies past the end of the map. The whole
  // request is refused: the block has the exception line and no value, not even that of register
  // 99.
  Commands.SetFieldText(TClientField::ReadStartRegEdit, "99");
  Commands.SetFieldText(TClientField::ReadRegCountEdit, "2");
  Commands.ReadHoldingRegistersButtonClick();
  ASSERT_TRUE(WaitBlock());
  const std::string Id = LastId();
  EXPECT_EQ(DoneBlock(), (Lines{"DONE: Read Holding Registers (code $03) " + Id, "FAILURE: Modbus exception response",
                                "Server exception: Illegal data address", ""}));
}

TEST_F(ClientCommandsEndToEnd, NoResponderLogsTheTimeoutBlock) {
  Commands.ReadCoilsButtonClick();
  // Nobody opened the far end, so the block comes only after the receive timeout of 1.5 seconds.
  // The limit here just has to be well above that.
  ASSERT_TRUE(WaitBlock(10s));
  const std::string Id = LastId();
  EXPECT_EQ(DoneBlock(), (Lines{"DONE: Read Coils (code $01) " + Id, "FAILURE: Response timeout expired", ""}));
  // MaxRetries 1 is one attempt: the query went out once, nothing came back.
  EXPECT_EQ(Before(), (Lines{"INIT: Read Coils (code $01) " + Id, "TX"}));
}

TEST_F(ClientCommandsEndToEnd, ACorruptedReplyLogsTheCorruptedFrameBlock) {
  ASSERT_NO_FATAL_FAILURE(StartFarServer());
  Vantrel::TVirtualNullModem::TFaults Faults;
  Faults.CorruptIndex = 3;
  Faults.CorruptMask = 0x40;
  // The fault is set only now, since StartFarServer needs undamaged replies to its probes.
  Line.SetFaults(Faults);
  Commands.ReadHoldingRegistersButtonClick();
  ASSERT_TRUE(WaitBlock(10s));
  Line.SetFaults({});
  const std::string Id = LastId();
  EXPECT_EQ(DoneBlock(),
            (Lines{"DONE: Read Holding Registers (code $03) " + Id, "FAILURE: Response frame corrupted", ""}));
  // The damaged frame still shows as RX: the log has what came in, and the outcome line tells that
  // it was rejected.
  EXPECT_EQ(Before(), (Lines{"INIT: Read Holding Registers (code $03) " + Id, "TX", "RX"}));
  // The server did get the query, so the damage hit the reply, and the client did not ask again.
  EXPECT_EQ(Server.Queries, 1);
}

TEST_F(ClientCommandsEndToEnd, ForcedBroadcastsReachTheFarSideAndNoDoneFollows) {
  ASSERT_NO_FATAL_FAILURE(StartFarServer());
  Commands.DiscreteBroadcast = true;
  Commands.RegisterBroadcast = true;
  Commands.SetFieldText(TClientField::WriteStartBitEdit, "40");
  Commands.SetFieldText(TClientField::WriteBitCountEdit, "2");
  Commands.UpdateCoilList();
  Commands.CoilList().SetChecked(1, true);
  Commands.SetFieldText(TClientField::WriteStartRegEdit, "41");
  Commands.UpdateRegisterList();
  Commands.EditRegisterValue(0, "4242");
  // Coil 40 is switched on beforehand because its row is unmarked. Finding it off afterwards
  // proves that the broadcast wrote the zero too and did not just skip it.
  Map.Coils[40] = true;

  Commands.WriteMultipleCoilsButtonClick();
  Commands.WriteSingleRegisterButtonClick();
  // With no DONE line to wait for, the far side's own count tells that both broadcasts have
  // arrived.
  ASSERT_TRUE(PumpUntil([&] { return Server.Queries == 2; }, 8s));
  PumpFor(2s);  // longer than the receive timeout: a DONE block would be here by now
  // Two lines for each request, INIT and the note, and then the two frames. Both requests are
  // logged before the first TX line, as the buttons do not wait for the line.
  ASSERT_EQ(Logged.size(), 6u) << ::testing::PrintToString(Logged);
  const std::string Note = "Broadcasting mode: No reply is expected to be returned from a remote server(s).";
  EXPECT_EQ(Logged[0].rfind("INIT: Write Multiple Coils (code $0F) [ID: ", 0), 0u);
  EXPECT_EQ(Logged[1], Note);
  EXPECT_EQ(Logged[2].rfind("INIT: Write Single Register (code $06) [ID: ", 0), 0u);
  EXPECT_EQ(Logged[3], Note);
  // Address 00 is the broadcast address. 0x0028 is coil 40, then come two coils, one data byte and
  // its value 02: only the second coil is on. The comparison stops before the error check.
  EXPECT_EQ(Logged[4].rfind("TX: 00 0F 00 28 00 02 01 02 ", 0), 0u);
  // 0x0029 is register 41 and 0x1092 is 4242.
  EXPECT_EQ(Logged[5].rfind("TX: 00 06 00 29 10 92 ", 0), 0u);
  EXPECT_FALSE(Map.Coils[40]);
  EXPECT_TRUE(Map.Coils[41]);
  EXPECT_EQ(Map.Holding[41], 4242);
}

TEST_F(ClientCommandsEndToEnd, DiscardedTransactionsOfASlowResponderLogNothing) {
  ASSERT_NO_FATAL_FAILURE(StartFarServer());
  Vantrel::TVirtualNullModem::TFaults Slow;
  Slow.Delay = 700ms;
  Line.SetFaults(Slow);
  // Raised well above the 700 ms delay, so that a slow reply is still a reply and not a timeout.
  Conn.SetReceiveTimeout(4000);
  // The clicks return at once, so the three requests pile up behind the slow line.
  for (int I = 0; I < 3; ++I) Commands.ReadHoldingRegistersButtonClick();
  const int Pending = Conn.CountPendingTransactions(nullptr);
  // The worker may already hold the first one.
  EXPECT_GE(Pending, 2);
  EXPECT_LE(Pending, 3);
  // From here on nothing may be reported for the requests that were still waiting.
  Conn.DiscardPendingTransactions(nullptr);
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 0);
  Lines Inits;
  for (const std::string& L : Logged)
    if (L.rfind("INIT: ", 0) == 0) Inits.push_back(L.substr(L.rfind("[ID: ")));
  // INIT is logged on the click, so the discarded requests have their lines as well.
  ASSERT_EQ(Inits.size(), 3u);
  PumpFor(3s);  // the in-flight one, if any, completes within this; the others never do
  Line.SetFaults({});
  Lines Dones;
  for (const std::string& L : Logged)
    if (L.rfind("DONE: ", 0) == 0) Dones.push_back(L.substr(L.rfind("[ID: ")));
  EXPECT_LE(Dones.size(), 1u);
  // Requests go out in order, so only the first can have been on the line when the others were
  // discarded.
  for (const std::string& Id : Dones) EXPECT_EQ(Id, Inits[0]);
  EXPECT_EQ(std::count(Dones.begin(), Dones.end(), Inits[1]) + std::count(Dones.begin(), Dones.end(), Inits[2]), 0);
}

TEST_F(ClientCommandsEndToEnd, RefusalsOfTheClientAreReportedWithoutAnInitLine) {
  ASSERT_NO_FATAL_FAILURE(StartFarServer());
  // Start 65535 with two coils: the list labels coil 65536, the client refuses the range.
  Commands.SetFieldText(TClientField::WriteStartBitEdit, "65535");
  Commands.SetFieldText(TClientField::WriteBitCountEdit, "2");
  // UpdateCoilList is not called here. The label checked next shows that the rows follow the
  // fields without it.
  Commands.WriteMultipleCoilsButtonClick();
  EXPECT_EQ(Commands.CoilList().Label(1), "Coil 65536");
  // 122 values to write are more than a combined read and write takes.
  Commands.SetFieldText(TClientField::WriteRegCountEdit, "122");
  Commands.ReadWriteMultipleRegistersButtonClick();
  // The last two refusals are about a closed connection. An ordinary read and a broadcast write
  // report it with different messages, found in Errors at 2 and 3; entries 0 and 1 belong to the
  // two range refusals above.
  Conn.Close();
  Commands.ReadCoilsButtonClick();
  Commands.DiscreteBroadcast = true;
  Commands.SetFieldText(TClientField::WriteBitCountEdit, "1");
  Commands.SetFieldText(TClientField::WriteStartBitEdit, "1");
  Commands.WriteSingleCoilButtonClick();
  // Gives late events time to arrive before the log is declared empty.
  PumpFor(200ms);
  EXPECT_EQ(Logged, Lines{});
  ASSERT_EQ(Errors.size(), 4u);
  EXPECT_EQ(Errors[2], "There is no active connection");
  EXPECT_EQ(Errors[3], "Connection MUST be active for the requested action to be performed");
  EXPECT_EQ(Server.Queries, 0);
}
