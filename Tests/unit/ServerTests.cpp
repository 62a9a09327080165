/*
 * Exercises a Modbus server frame by frame: a test builds a request body, wraps it with address
 * and error check, loads it into a reused transaction, and hands it to the server directly or
 * through the connection that routes it. The bytes left in the reply buffer are then compared with
 * an expected frame. Recording handlers compute item values from the address alone, so expected
 * replies can be calculated separately. They share a log, a list of raised exceptions and the
 * refuse and fail addresses, which stay set until a test changes them. The connection must be
 * opened before a query is made, because opening also creates the transaction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "internal/ConnectionAccess.h"
#include "support/PtyPair.h"
#include "support/TestFrames.h"

using namespace Vantrel;

namespace {

using Bytes = std::vector<Byte>;
using TRaised = std::tuple<Byte, TServerException, Byte>;

constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;
constexpr TTransmissionMode ASCII = TTransmissionMode::tmASCII;

// Works on an int so that callers can pass plain numbers; 0x1234 gives 0x12 here and 0x34 from Lo,
// and higher bits are dropped.
Byte Hi(int Value) { return static_cast<Byte>((Value >> 8) & 0xFF); }
Byte Lo(int Value) { return static_cast<Byte>(Value & 0xFF); }

using VantrelTest::WithErrorCheck;

// Both numbers go out high byte first, so Pdu4(0x03, 500, 2) is 03 01 F4 00 02. The same five
// bytes serve as a read query, as a single write with its echo, and as the confirmation of a
// multiple write.
Bytes Pdu4(Byte Command, int First, int Second) { return {Command, Hi(First), Lo(First), Hi(Second), Lo(Second)}; }

// Count goes into the count field; the data carry the given values only.
Bytes WriteCoilsPdu(int Start, int Count, const std::vector<bool>& Values) {
  Bytes Pdu = Pdu4(0x0F, Start, Count);
  // Rounds up to whole bytes: 10 values need 2. The limit tests go up to 1977 values, which is 248
  // bytes and still fits this one-byte field.
  Pdu.push_back(static_cast<Byte>((Values.size() + 7) / 8));
  for (std::size_t I = 0; I < Values.size(); ++I) {
    // A fresh zero byte starts every eighth value, so the OR below lands in a data byte and not in
    // the byte count. With no values there is no data byte.
    if (I % 8 == 0) Pdu.push_back(0);
    if (Values[I]) Pdu.back() = static_cast<Byte>(Pdu.back() | (1u << (I % 8)));
  }
  return Pdu;
}

Bytes WriteRegistersPdu(int Start, int Count, const std::vector<Word>& Values) {
  Bytes Pdu = Pdu4(0x10, Start, Count);
  // Taken from the values, not from Count, so a test can make the two disagree. It fits a byte up
  // to 127 values; the largest query here has 124, giving 248.
  Pdu.push_back(static_cast<Byte>(2 * Values.size()));
  for (Word V : Values) {
    Pdu.push_back(Hi(V));
    Pdu.push_back(Lo(V));
  }
  return Pdu;
}

// The item map the recording handlers serve.
bool CoilAt(Word Addr) { return Addr % 3 == 0; }
bool DiscreteInputAt(Word Addr) { return Addr % 2 == 1; }
// The cast wraps the product to 16 bits, so address 65535 gives 65530. Address 0 gives 1, which
// keeps a served value apart from a zero left by default.
Word HoldingAt(Word Addr) { return static_cast<Word>(Addr * 7 + 1); }
// The set top bit makes input registers differ from holding registers at the small addresses used
// here: address 5 reads 0x8005 here but 36 there.
Word InputAt(Word Addr) { return static_cast<Word>(0x8000 | Addr); }

// Builds the expected reply from the item map alone. Any command other than 0x01 takes the
// discrete input map, so callers should pass only 0x01 or 0x02.
Bytes ReadBitsReplyPdu(Byte Command, int Start, int Count) {
  Bytes Pdu{Command, static_cast<Byte>((Count + 7) / 8)};
  for (int I = 0; I < Count; ++I) {
    const Word Addr = static_cast<Word>(Start + I);
    if (I % 8 == 0) Pdu.push_back(0);
    // The bit position counts from Start, not from address 0: for coils from address 3, bit 0 is
    // coil 3 and bit 3 is coil 6.
    if (Command == 0x01 ? CoilAt(Addr) : DiscreteInputAt(Addr))
      Pdu.back() = static_cast<Byte>(Pdu.back() | (1u << (I % 8)));
  }
  return Pdu;
}

// Register counterpart of ReadBitsReplyPdu; any command but 0x03 takes the input register map. The
// largest count used, 125, gives a byte count of 250.
Bytes ReadRegistersReplyPdu(Byte Command, int Start, int Count) {
  Bytes Pdu{Command, static_cast<Byte>(2 * Count)};
  for (int I = 0; I < Count; ++I) {
    const Word Addr = static_cast<Word>(Start + I);
    const Word V = Command == 0x03 ? HoldingAt(Addr) : InputAt(Addr);
    Pdu.push_back(Hi(V));
    Pdu.push_back(Lo(V));
  }
  return Pdu;
}

// Returns a copy, so a reply can still be compared after the next query has reused the buffer.
Bytes Contents(const TModbusBuffer& Buffer) { return Bytes(Buffer.StartPtr(), Buffer.StartPtr() + Buffer.Size()); }

void Load(TModbusTransaction& Transaction, Byte InfoAddress, const Bytes& Frame) {
  TModbusBuffer& Query = Transaction.QueryBuffer();
  // Like the worker thread: a new size over the same memory, older bytes left behind it.
  Query.SetSize(0);
  Query.PutBlock(Frame.data(), static_cast<int>(Frame.size()));
  // The address is passed beside the frame as well as in its first byte. Callers keep the two
  // equal, except for an empty frame, which has no first byte.
  Transaction.Info.Address = InfoAddress;
  // Emptied so that a test expecting silence does not see the reply of the previous query.
  Transaction.ReplyBuffer().SetSize(0);
}

// Bool values arrive converted to int, so a coil event ends in 1 or 0, as in "SetCoilValue 7=1".
std::string Event(const std::string& Name, int Addr, int Value) {
  return Name + " " + std::to_string(Addr) + "=" + std::to_string(Value);
}

// A server-mode connection on a pseudo-terminal (so that CheckConnected passes), a server at
// address 1 and a transaction reused for every query, as the worker thread does.
class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (Conn.Active()) Conn.Close();
  }

  // The port, role, mode and parity are set before the connection opens, and Mode is kept because
  // Frame needs it to pick the error check. The transaction takes the connection's own capacity,
  // which the limit tests rely on to show that the largest replies fit.
  void Open(TTransmissionMode AMode) {
    Mode = AMode;
    Conn.SetPort(Pty.SlavePath());
    Conn.SetConnectionMode(TConnectionMode::cmServer);
    Conn.SetTransmissionMode(Mode);
    Conn.SetParity(TParityScheme::psNone);
    Conn.Open();
    Server.SetConnection(&Conn);
    T = std::make_unique<TModbusTransaction>(Conn.TransactionBufferCapacity());
  }

  // Records every event of S; the check events refuse RefuseAddr (with RefuseWith for writes),
  // the value and store events raise at FailAddr.
  void Record(TModbusServer& S, const std::string& Tag = "") {
    // The handlers keep a pointer to the fixture but their own copy of Tag, so log lines of two
    // servers can be told apart. A test may replace single handlers afterwards; the others go on
    // recording.
    S.SetOnAcceptCommand([this, Tag](TModbusServer*, Byte Command, bool& Accept) {
      Log.push_back(Tag + "Accept " + std::to_string(Command));
      Accept = true;
    });
    // Makes one check handler per event name. Name is copied into the inner lambda because the
    // argument is gone by the time the handler runs.
    auto CanRead = [this, Tag](const std::string& Name) {
      return [this, Tag, Name](TModbusServer*, Word Addr, bool& Allow) {
        Log.push_back(Tag + Name + " " + std::to_string(Addr));
        // An empty optional equals no address, so with RefuseAddr unset everything is allowed,
        // address 0 included.
        Allow = Addr != RefuseAddr;
      };
    };
    S.SetOnCanReadCoil(CanRead("CanReadCoil"));
    S.SetOnCanReadDiscreteInput(CanRead("CanReadDiscreteInput"));
    S.SetOnCanReadHoldingRegister(CanRead("CanReadHoldingRegister"));
    S.SetOnCanReadInputRegister(CanRead("CanReadInputRegister"));
    S.SetOnCanWriteCoil([this, Tag](TModbusServer*, Word Addr, bool Value, TItemWriteStatus& Status) {
      Log.push_back(Tag + Event("CanWriteCoil", Addr, Value));
      Status = Addr == RefuseAddr ? RefuseWith : TItemWriteStatus::iwsAllowWrite;
    });
    S.SetOnCanWriteHoldingRegister([this, Tag](TModbusServer*, Word Addr, Word Value, TItemWriteStatus& Status) {
      Log.push_back(Tag + Event("CanWriteHoldingRegister", Addr, Value));
      Status = Addr == RefuseAddr ? RefuseWith : TItemWriteStatus::iwsAllowWrite;
    });
    // Handlers call this after logging, so the item that raises still appears in the log and is
    // counted. With FailAddr unset it does nothing.
    auto Fail = [this](Word Addr) {
      if (Addr == FailAddr) throw std::runtime_error("item failure");
    };
    S.SetOnGetCoilValue([this, Tag, Fail](TModbusServer*, Word Addr, bool& Value) {
      Log.push_back(Tag + "GetCoilValue " + std::to_string(Addr));
      Fail(Addr);
      Value = CoilAt(Addr);
    });
    S.SetOnGetDiscreteInputValue([this, Tag, Fail](TModbusServer*, Word Addr, bool& Value) {
      Log.push_back(Tag + "GetDiscreteInputValue " + std::to_string(Addr));
      Fail(Addr);
      Value = DiscreteInputAt(Addr);
    });
    S.SetOnGetHoldingRegisterValue([this, Tag, Fail](TModbusServer*, Word Addr, Word& Value) {
      Log.push_back(Tag + "GetHoldingRegisterValue " + std::to_string(Addr));
      Fail(Addr);
      Value = HoldingAt(Addr);
    });
    S.SetOnGetInputRegisterValue([this, Tag, Fail](TModbusServer*, Word Addr, Word& Value) {
      Log.push_back(Tag + "GetInputRegisterValue " + std::to_string(Addr));
      Fail(Addr);
      Value = InputAt(Addr);
    });
    S.SetOnSetCoilValue([this, Tag, Fail](TModbusServer*, Word Addr, bool Value) {
      Log.push_back(Tag + Event("SetCoilValue", Addr, Value));
      Fail(Addr);
    });
    S.SetOnSetHoldingRegisterValue([this, Tag, Fail](TModbusServer*, Word Addr, Word Value) {
      Log.push_back(Tag + Event("SetHoldingRegisterValue", Addr, Value));
      Fail(Addr);
    });
    // Takes no Tag: exceptions of all recorded servers land in one list without a mark of their
    // origin.
    S.SetOnCommandHandlerException(
        [this](TModbusServer*, Byte Command, TServerException E, Byte Code) { Raised.emplace_back(Command, E, Code); });
  }

  // Used for queries and expected replies alike, since both are address, body and the error check
  // of the current mode.
  Bytes Frame(Byte Address, const Bytes& Pdu) const {
    Bytes Data{Address};
    Data.insert(Data.end(), Pdu.begin(), Pdu.end());
    return WithErrorCheck(Mode, Data);
  }

  // Hands a query to the server directly, in the fixture's reused transaction.
  Bytes Ask(const Bytes& Pdu, Byte Address = 1) { return AskIn(*T, Pdu, Address); }

  Bytes AskIn(TModbusTransaction& Transaction, const Bytes& Pdu, Byte Address = 1) {
    Load(Transaction, Address, Frame(Address, Pdu));
    Server.ProcessTransaction(Transaction);
    return Contents(Transaction.ReplyBuffer());
  }

  // Hands a query to the connection, which picks the server(s).
  Bytes Route(const Bytes& Pdu, Byte Address) {
    Load(*T, Address, Frame(Address, Pdu));
    TConnectionAccess::ProcessRemoteTransaction(Conn, *T);
    return Contents(T->ReplyBuffer());
  }

  Bytes Normal(const Bytes& Pdu, Byte Address = 1) const { return Frame(Address, Pdu); }
  // An exception reply is the command with its top bit set, then one code: command 0x03 refused
  // with code 2 becomes 83 02. A command that already has the bit, such as 0x81, goes back
  // unchanged.
  Bytes Exception(Byte Command, Byte Code, Byte Address = 1) const {
    return Frame(Address, {static_cast<Byte>(Command | 0x80), Code});
  }

  // Matches the name plus a blank at the start of the line, so one event name cannot match a
  // longer one. Lines with a tag are counted only if the tag is part of Name.
  int Count(const std::string& Name) const {
    int N = 0;
    for (const std::string& Line : Log) {
      if (Line.compare(0, Name.size() + 1, Name + " ") == 0) ++N;
    }
    return N;
  }

  // Events about items: everything but command acceptance.
  int ItemEvents() const { return static_cast<int>(Log.size()) - Count("Accept"); }

  // Members are destroyed in reverse order, so the server goes before the connection it is
  // registered with, and the connection before its pseudo-terminal.
  VantrelTest::PtyPair Pty;
  TModbusConnection Conn;
  TModbusServer Server;
  TTransmissionMode Mode = RTU;
  std::unique_ptr<TModbusTransaction> T;
  std::vector<std::string> Log;
  std::vector<TRaised> Raised;
  // Empty means that no item is refused; 0 is a real address and cannot stand for "none".
  std::optional<Word> RefuseAddr;
  // Applies to write checks only, as read checks can answer just yes or no.
  TItemWriteStatus RefuseWith = TItemWriteStatus::iwsIllegalAddress;
  std::optional<Word> FailAddr;
};

class ServerQueries : public ServerFixture {
 protected:
  void SetUp() override {
    Open(RTU);
    Record(Server);
  }
};

class ServerInBothModes : public ServerFixture, public ::testing::WithParamInterface<TTransmissionMode> {
 protected:
  void SetUp() override {
    Open(GetParam());
    Record(Server);
  }
};

// Test names must be made of letters, digits and underscores, so the mode is spelled out and not
// printed as a value.
std::string ModeName(const ::testing::TestParamInfo<TTransmissionMode>& Info) {
  return Info.param == RTU ? "RTU" : "ASCII";
}

// Compares the whole message, not just the type. An exception of another type is not caught here
// and fails the test through the framework.
void ExpectVantrelError(const std::function<void()>& Call, const std::string& Message) {
  try {
    Call();
    ADD_FAILURE() << "expected EVantrelError \"" << Message << "\"";
  } catch (const EVantrelError& E) {
    EXPECT_EQ(std::string(E.what()), Message);
  }
}

}  // namespace

// ---- The component -----------------------------------------------------------------------------

TEST(ServerComponent, AddressAcceptsOneTo247Only) {
  TModbusServer S;
  EXPECT_EQ(S.Address(), 1);
  for (int Bad : {0, 248, 255}) {
    // A rejected value must leave the former address in place, which the next line checks after
    // each attempt.
    ExpectVantrelError([&] { S.SetAddress(static_cast<Byte>(Bad)); }, "Value must be between 1 and 247");
    EXPECT_EQ(S.Address(), 1) << Bad;
  }
  S.SetAddress(247);
  EXPECT_EQ(S.Address(), 247);
}

TEST(ServerComponent, ConnectionRegistersAndForgetsEitherSide) {
  auto Conn = std::make_unique<TModbusConnection>();
  TModbusServer First;
  auto Second = std::make_unique<TModbusServer>();
  First.SetConnection(Conn.get());
  Second->SetConnection(Conn.get());
  // Setting the same connection again must neither add a second entry nor move the server behind
  // Second; registration order decides who answers a shared address.
  First.SetConnection(Conn.get());
  ASSERT_EQ(Conn->ServerCount(), 2);
  EXPECT_EQ(Conn->Servers(0), &First);
  EXPECT_EQ(Conn->Servers(1), Second.get());

  // A destroyed server takes itself off the connection's list, so the connection keeps no dangling
  // pointer.
  Second.reset();
  ASSERT_EQ(Conn->ServerCount(), 1);
  First.SetConnection(nullptr);
  EXPECT_EQ(Conn->ServerCount(), 0);

  First.SetConnection(Conn.get());
  // The other direction: the connection goes first and clears the pointer held by its server,
  // which outlives it here.
  Conn.reset();
  EXPECT_EQ(First.Connection(), nullptr);
}

TEST(ServerComponent, RefusesQueriesWithoutAnActiveConnection) {
  VantrelTest::PtyPair Pty;
  TModbusConnection Conn;
  Conn.SetPort(Pty.SlavePath());
  Conn.SetConnectionMode(TConnectionMode::cmServer);
  Conn.SetParity(TParityScheme::psNone);
  TModbusServer S;
  bool Asked = false;
  S.SetOnAcceptCommand([&](TModbusServer*, Byte, bool& Accept) { Asked = Accept = true; });
  TModbusTransaction Tr(256);
  const Bytes Query = WithErrorCheck(RTU, {1, 0x03, 0, 0, 0, 1});
  // Marker bytes for the reply buffer. Finding them unchanged proves that the refusal comes before
  // the server touches the reply.
  const Bytes Earlier{9, 9, 9};

  auto ExpectRefused = [&](const char* Situation) {
    SCOPED_TRACE(Situation);
    Load(Tr, 1, Query);
    Tr.ReplyBuffer().PutBlock(Earlier.data(), 3);
    ExpectVantrelError([&] { S.CheckConnected(); }, "There is no active connection");
    ExpectVantrelError([&] { S.ProcessTransaction(Tr); }, "There is no active connection");
    EXPECT_EQ(Contents(Tr.ReplyBuffer()), Earlier);
    EXPECT_FALSE(Asked);
  };
  ExpectRefused("no connection");
  S.SetConnection(&Conn);
  ExpectRefused("inactive");
  Conn.Open();
  // Loading holds the server back even though Open has already been called; queries are accepted
  // once Loaded has ended that state.
  Conn.BeginLoading();
  Conn.SetActive(true);
  ExpectRefused("loading");
  Conn.Loaded();
  ASSERT_TRUE(Conn.Active());
  EXPECT_NO_THROW(S.CheckConnected());
  Conn.Close();
}

// Outside ProcessTransaction there is no query to reply to, so both calls raise. This server has
// no connection either, yet the message is the one about the transaction.
TEST(ServerComponent, EmitExceptionReplyNeedsAQueryInProgress) {
  TModbusServer S;
  ExpectVantrelError([&] { S.CheckActiveTransaction(); }, "There is no active transaction");
  ExpectVantrelError([&] { S.EmitExceptionReply(TServerException::seServerBusy); }, "There is no active transaction");
}

// ---- Dispatch ----------------------------------------------------------------------------------

TEST_F(ServerQueries, KnownAnswerFrames) {
  Server.SetOnGetHoldingRegisterValue([](TModbusServer*, Word, Word& Value) { Value = 0x1234; });
  // The check bytes are written out, not computed, so a mistake shared by the server and the
  // WithErrorCheck helper would still show. They are RTU check bytes, matching the mode opened in
  // SetUp.
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}), (Bytes{0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}));
  RefuseAddr = 0;
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}), (Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}));
}

TEST_F(ServerQueries, AddressChangedWhileAnsweringTakesEffectWithTheNextQuery) {
  Server.SetOnGetHoldingRegisterValue([](TModbusServer*, Word, Word& Value) { Value = 0x1234; });
  Server.SetOnAcceptCommand([](TModbusServer* Sender, Byte, bool& Accept) {
    Accept = true;
    // Flips between 1 and 3 while the query is being answered. The first reply must still carry 1
    // and the second 3, so the address for a reply has to be fixed before the handlers run.
    Sender->SetAddress(Sender->Address() == 1 ? 3 : 1);
  });
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}), (Bytes{0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}));
  EXPECT_EQ(Server.Address(), 3);
  RefuseAddr = 0;
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}, 3), Exception(0x03, 0x02, 3));
  EXPECT_EQ(Server.Address(), 1);
}

// With no accept handler set, the command counts as refused: code 1 for the supported commands and
// for 0x07, 0x11 and 0x2B alike. The queries carry complete data, so nothing else can be the
// cause.
TEST_F(ServerQueries, ServerWithoutHandlersRefusesEveryCommand) {
  TModbusServer Bare;
  Bare.SetConnection(&Conn);
  const Bytes Pdus[] = {Pdu4(0x01, 0, 1),
                        Pdu4(0x02, 0, 1),
                        Pdu4(0x03, 0, 1),
                        Pdu4(0x04, 0, 1),
                        Pdu4(0x05, 0, 0xFF00),
                        Pdu4(0x06, 0, 7),
                        WriteCoilsPdu(0, 1, {true}),
                        WriteRegistersPdu(0, 1, {7}),
                        {0x07},
                        {0x11},
                        {0x2B, 0x0E, 1, 0}};
  for (const Bytes& Pdu : Pdus) {
    Load(*T, 1, Frame(1, Pdu));
    Bare.ProcessTransaction(*T);
    EXPECT_EQ(Contents(T->ReplyBuffer()), Exception(Pdu[0], 1)) << int(Pdu[0]);
  }
}

// Here the commands pass, but the check handlers are unset, and an unset check refuses its item.
// Reads and writes both answer code 2, not a default value.
TEST_F(ServerQueries, ServerThatOnlyAcceptsRefusesEveryItem) {
  TModbusServer Lean;
  Lean.SetConnection(&Conn);
  Lean.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
  const Bytes Pdus[] = {Pdu4(0x01, 0, 1),
                        Pdu4(0x02, 0, 1),
                        Pdu4(0x03, 0, 1),
                        Pdu4(0x04, 0, 1),
                        Pdu4(0x05, 0, 0xFF00),
                        Pdu4(0x06, 0, 7),
                        WriteCoilsPdu(0, 1, {true}),
                        WriteRegistersPdu(0, 1, {7})};
  for (const Bytes& Pdu : Pdus) {
    Load(*T, 1, Frame(1, Pdu));
    Lean.ProcessTransaction(*T);
    EXPECT_EQ(Contents(T->ReplyBuffer()), Exception(Pdu[0], 2)) << int(Pdu[0]);
  }
}

// These commands are turned down before any handler is asked. 0x81 and 0x90 already carry the
// exception bit, so the reply repeats them unchanged while the event gets them without it.
TEST_F(ServerQueries, UnsupportedCommandsAreRefusedWithoutAskingAcceptCommand) {
  for (Byte Command : {Byte{0x00}, Byte{0x07}, Byte{0x08}, Byte{0x17}, Byte{0x7F}, Byte{0x81}, Byte{0x90}}) {
    Log.clear();
    Raised.clear();
    EXPECT_EQ(Ask({Command, 0, 0, 0, 1}), Exception(Command, 1)) << int(Command);
    EXPECT_TRUE(Log.empty()) << int(Command);
    ASSERT_EQ(Raised.size(), 1u);
    // The mask makes 0x81 arrive as 1. Raised is cleared for each command so that exactly one
    // event can be required.
    EXPECT_EQ(Raised[0], TRaised(Command & 0x7F, TServerException::seIllegalCommand, 1));
  }
}

TEST_F(ServerQueries, RefusedCommandIsIllegalAndNothingElseIsAsked) {
  std::vector<int> Offered;
  // Leaves the accept flag alone, so the test also shows that it starts out as false. It does not
  // write to Log either; a line there would have to come from an item event.
  Server.SetOnAcceptCommand([&](TModbusServer* Sender, Byte Command, bool&) {
    EXPECT_EQ(Sender, &Server);
    Offered.push_back(Command);
  });
  EXPECT_EQ(Ask(Pdu4(0x03, 0, 2)), Exception(0x03, 1));
  EXPECT_EQ(Ask(Pdu4(0x06, 0, 2)), Exception(0x06, 1));
  EXPECT_EQ(Offered, (std::vector<int>{3, 6}));
  EXPECT_TRUE(Log.empty());
}

TEST_F(ServerQueries, CommandHandlerExceptionGetsTheCommandWithoutTheFlag) {
  RefuseAddr = 0;
  EXPECT_EQ(Ask(Pdu4(0x03, 0, 1)), Exception(0x03, 2));
  // The event gets 3 although the reply on the wire starts with 0x83.
  EXPECT_EQ(Raised, (std::vector<TRaised>{{3, TServerException::seIllegalDataAddress, 2}}));
}

TEST_F(ServerQueries, TheExceptionReplyIsInTheBufferWhenItsEventFires) {
  RefuseAddr = 0;
  Bytes Seen;
  Server.SetOnCommandHandlerException(
      [&](TModbusServer*, Byte, TServerException, Byte) { Seen = Contents(T->ReplyBuffer()); });
  EXPECT_EQ(Ask(Pdu4(0x03, 0, 1)), Exception(0x03, 2));
  EXPECT_EQ(Seen, Exception(0x03, 2));
}

// Freed inside any of its handlers, the server is not touched again and nothing is answered.
TEST_F(ServerQueries, AServerFreedByItsOwnHandlerIsLeftAlone) {
  using TArm = std::function<void(TModbusServer&, std::unique_ptr<TModbusServer>&)>;
  // Each case replaces one recording handler by one that frees the server at a different stage.
  // The lambdas refer to the owning pointer itself, so resetting it destroys the server while its
  // own call is still running.
  const std::pair<const char*, TArm> Cases[] = {
      {"accept",
       [](TModbusServer& S, auto& Owner) {
         S.SetOnAcceptCommand([&Owner](TModbusServer*, Byte, bool& Accept) {
           Owner.reset();
           Accept = true;
         });
       }},
      {"check",
       [](TModbusServer& S, auto& Owner) {
         S.SetOnCanReadHoldingRegister([&Owner](TModbusServer*, Word, bool& Allow) {
           Owner.reset();
           Allow = true;
         });
       }},
      {"value",
       [](TModbusServer& S, auto& Owner) {
         S.SetOnGetHoldingRegisterValue([&Owner](TModbusServer*, Word, Word& Value) {
           Owner.reset();
           Value = 1;
         });
       }},
      {"exception",
       [](TModbusServer& S, auto& Owner) {
         // Refuses the item first, so that an exception reply is built and its event fires. Even
         // that finished reply must be dropped once the event handler has freed the server.
         S.SetOnCanReadHoldingRegister([](TModbusServer*, Word, bool& Allow) { Allow = false; });
         S.SetOnCommandHandlerException([&Owner](TModbusServer*, Byte, TServerException, Byte) { Owner.reset(); });
       }},
  };
  for (const auto& [Name, Arm] : Cases) {
    SCOPED_TRACE(Name);
    auto Doomed = std::make_unique<TModbusServer>();
    // An address of its own makes the routing pick this server and leave the fixture's server at
    // address 1 out of it.
    Doomed->SetAddress(9);
    Record(*Doomed);
    Doomed->SetConnection(&Conn);
    // Must come after Record, which would otherwise overwrite the handler that frees the server.
    Arm(*Doomed, Doomed);
    // Three registers are asked for, so after the server is freed at the first one there would be
    // more items to process if it carried on.
    EXPECT_TRUE(Route(Pdu4(0x03, 0, 3), 9).empty());
    EXPECT_EQ(Doomed, nullptr);
    EXPECT_EQ(Conn.ServerCount(), 1);  // the fixture's own, still answering
    EXPECT_EQ(Route(Pdu4(0x03, 0, 1), 1), Normal({0x03, 0x02, Hi(HoldingAt(0)), Lo(HoldingAt(0))}));
  }
}

// Emitting a reply does not stop the read: both registers are still asked for, hence two events.
// The value 5 is discarded and only the exception frame remains.
TEST_F(ServerQueries, EmitExceptionReplyFromAValueHandlerIsWhatGoesOut) {
  Server.SetOnGetHoldingRegisterValue([](TModbusServer* Sender, Word, Word& Value) {
    Sender->EmitExceptionReply(TServerException::seServerBusy);
    Value = 5;
  });
  EXPECT_EQ(Ask(Pdu4(0x03, 10, 2)), Exception(0x03, 6));
  // Once per EmitExceptionReply call, whatever the count of values.
  EXPECT_EQ(Raised,
            (std::vector<TRaised>{{3, TServerException::seServerBusy, 6}, {3, TServerException::seServerBusy, 6}}));

  Raised.clear();
  EXPECT_EQ(Ask(Pdu4(0x03, 10, 1)), Exception(0x03, 6));
  EXPECT_EQ(Raised, (std::vector<TRaised>{{3, TServerException::seServerBusy, 6}}));
}

// The refusal that follows replaces code 6 with code 2 in the buffer, but both events have fired
// by then, in that order.
TEST_F(ServerQueries, ServerReplacesAnEmittedReplyWithItsOwnException) {
  Server.SetOnCanReadCoil([](TModbusServer* Sender, Word, bool& Allow) {
    Sender->EmitExceptionReply(TServerException::seServerBusy);
    Allow = false;
  });
  EXPECT_EQ(Ask(Pdu4(0x01, 0, 4)), Exception(0x01, 2));
  EXPECT_EQ(Raised, (std::vector<TRaised>{{1, TServerException::seServerBusy, 6},
                                          {1, TServerException::seIllegalDataAddress, 2}}));
}

// An exception from a check handler passes through to the caller, unlike one from a value or store
// handler, which becomes code 4. The reply emitted just before is discarded too.
TEST_F(ServerQueries, ExceptionsOfCheckHandlersLeaveAndNothingIsAnswered) {
  Server.SetOnCanWriteHoldingRegister([](TModbusServer* Sender, Word, Word, TItemWriteStatus&) {
    Sender->EmitExceptionReply(TServerException::seServerBusy);
    throw std::runtime_error("check failed");
  });
  EXPECT_THROW(Ask(Pdu4(0x06, 1, 2)), std::runtime_error);
  EXPECT_EQ(T->ReplyBuffer().Size(), 0);
  EXPECT_EQ(Count("SetHoldingRegisterValue"), 0);
  // Shows that the transaction was released on the way out; otherwise this late call would find a
  // query still in progress.
  ExpectVantrelError([&] { Server.EmitExceptionReply(TServerException::seServerBusy); },
                     "There is no active transaction");
  // The next query is served as usual.
  EXPECT_EQ(Ask(Pdu4(0x03, 4, 1)), Normal(ReadRegistersReplyPdu(0x03, 4, 1)));
}

// ---- Reads -------------------------------------------------------------------------------------

struct LimitCase {
  Byte Command;
  int Count;
  bool Served;
};

// Combines each mode with each limit case, so every limit is tried with both error checks.
class ServerLimits : public ServerFixture,
                     public ::testing::WithParamInterface<std::tuple<TTransmissionMode, LimitCase>> {
 protected:
  void SetUp() override {
    Open(std::get<0>(GetParam()));
    Record(Server);
  }
};

// Served counts run in the connection's own transaction, proving the largest reply fits it;
// one more runs in a roomy transaction, so that only the count limit can refuse it.
TEST_P(ServerLimits, CountLimitPerCommand) {
  const LimitCase& C = std::get<1>(GetParam());
  TModbusTransaction Roomy(1024);
  TModbusTransaction& Tr = C.Served ? *T : Roomy;
  // Not a multiple of 8, so bit packing has to count from the start address. It is also low enough
  // that no count here runs past 65535, which would be refused with code 2 instead of 3.
  const int Start = 3;
  Bytes Pdu;
  switch (C.Command) {
    case 0x0F:
      // The data match the count, so a refusal can only come from the count itself.
      Pdu = WriteCoilsPdu(Start, C.Count, std::vector<bool>(static_cast<std::size_t>(C.Count), true));
      break;
    case 0x10:
      Pdu = WriteRegistersPdu(Start, C.Count, std::vector<Word>(static_cast<std::size_t>(C.Count), 9));
      break;
    default:
      Pdu = Pdu4(C.Command, Start, C.Count);
      break;
  }
  const Bytes Reply = AskIn(Tr, Pdu);
  if (!C.Served) {
    EXPECT_EQ(Reply, Exception(C.Command, 3));
    // The count must be judged before any item is checked, not while walking through the items.
    EXPECT_EQ(ItemEvents(), 0);
    return;
  }
  switch (C.Command) {
    case 0x01:
    case 0x02:
      EXPECT_EQ(Reply, Normal(ReadBitsReplyPdu(C.Command, Start, C.Count)));
      break;
    case 0x03:
    case 0x04:
      EXPECT_EQ(Reply, Normal(ReadRegistersReplyPdu(C.Command, Start, C.Count)));
      break;
    default:
      EXPECT_EQ(Reply, Normal(Pdu4(C.Command, Start, C.Count)));
      EXPECT_EQ(Count(C.Command == 0x0F ? "SetCoilValue" : "SetHoldingRegisterValue"), C.Count);
      break;
  }
  EXPECT_LE(static_cast<int>(Reply.size()), Tr.ReplyBuffer().Capacity());
}

// The limits fill an RTU frame of 256 bytes. 2008 bits are 251 data bytes, plus address, command,
// byte count and 2 check bytes: 256; one more bit would need 257. 1976 coils to write are 247
// bytes plus 7 before them and 2 after, again 256. For registers, 125 read or 123 written give
// 255.
INSTANTIATE_TEST_SUITE_P(, ServerLimits,
                         ::testing::Combine(::testing::Values(RTU, ASCII),
                                            ::testing::Values(LimitCase{0x01, 2008, true}, LimitCase{0x01, 2009, false},
                                                              LimitCase{0x01, 0, false}, LimitCase{0x02, 2008, true},
                                                              LimitCase{0x02, 2009, false}, LimitCase{0x03, 125, true},
                                                              LimitCase{0x03, 126, false}, LimitCase{0x03, 0, false},
                                                              LimitCase{0x04, 125, true}, LimitCase{0x04, 126, false},
                                                              LimitCase{0x0F, 1976, true}, LimitCase{0x0F, 1977, false},
                                                              LimitCase{0x0F, 0, false}, LimitCase{0x10, 123, true},
                                                              LimitCase{0x10, 124, false}, LimitCase{0x10, 0, false})),
                         [](const auto& Info) {
                           // Mode, command and count together make each name unique, which the
                           // framework requires within a suite.
                           const LimitCase& C = std::get<1>(Info.param);
                           return std::string(std::get<0>(Info.param) == RTU ? "RTU" : "ASCII") + "_Cmd" +
                                  std::to_string(C.Command) + "_Count" + std::to_string(C.Count);
                         });

TEST_F(ServerQueries, RangesMustEndAt65535) {
  for (Byte Command : {Byte{0x01}, Byte{0x02}, Byte{0x03}, Byte{0x04}, Byte{0x0F}, Byte{0x10}}) {
    // Multiple writes carry data for exactly Count items, so with a count of 2 the only thing
    // wrong is that the second item would be 65536.
    auto Query = [Command](int Count) {
      if (Command == 0x0F) return WriteCoilsPdu(65535, Count, std::vector<bool>(static_cast<std::size_t>(Count), true));
      if (Command == 0x10)
        return WriteRegistersPdu(65535, Count, std::vector<Word>(static_cast<std::size_t>(Count), 1));
      return Pdu4(Command, 65535, Count);
    };
    Log.clear();
    // A range past the end is an illegal address, code 2, whereas a bad count gives code 3. No
    // item is asked about, not even 65535, which is valid by itself.
    EXPECT_EQ(Ask(Query(2)), Exception(Command, 2)) << int(Command);
    EXPECT_EQ(ItemEvents(), 0) << int(Command);
    const Bytes Served = Ask(Query(1));
    ASSERT_GE(Served.size(), 2u);
    // The command comes back without the exception bit, so the single item at 65535 was served.
    EXPECT_EQ(Served[1], Command);
    EXPECT_GT(ItemEvents(), 0);
  }
}

// Pairs a read command with the event names its handlers write to the log.
struct ReadRefusalCase {
  Byte Command;
  const char* Check;
  const char* Value;
};

TEST_F(ServerQueries, ReadStopsAtTheFirstRefusedItem) {
  const ReadRefusalCase Cases[] = {{0x01, "CanReadCoil", "GetCoilValue"},
                                   {0x02, "CanReadDiscreteInput", "GetDiscreteInputValue"},
                                   {0x03, "CanReadHoldingRegister", "GetHoldingRegisterValue"},
                                   {0x04, "CanReadInputRegister", "GetInputRegisterValue"}};
  // The fifth of ten items from 100: the checks run for 100 to 104 and then stop, and no value is
  // fetched for the four that were allowed.
  RefuseAddr = 104;
  for (const ReadRefusalCase& C : Cases) {
    Log.clear();
    EXPECT_EQ(Ask(Pdu4(C.Command, 100, 10)), Exception(C.Command, 2));
    std::vector<std::string> Expected{"Accept " + std::to_string(C.Command)};
    for (int A = 100; A <= 104; ++A) Expected.push_back(std::string(C.Check) + " " + std::to_string(A));
    EXPECT_EQ(Log, Expected);
    EXPECT_EQ(Count(C.Value), 0);
  }
}

TEST_F(ServerQueries, ReadAsksEveryCheckBeforeAnyValue) {
  EXPECT_EQ(Ask(Pdu4(0x03, 20, 2)), Normal(ReadRegistersReplyPdu(0x03, 20, 2)));
  EXPECT_EQ(Log, (std::vector<std::string>{"Accept 3", "CanReadHoldingRegister 20", "CanReadHoldingRegister 21",
                                           "GetHoldingRegisterValue 20", "GetHoldingRegisterValue 21"}));
}

TEST_F(ServerQueries, ReadBitsArePackedFromTheLeastSignificantBit) {
  Server.SetOnGetCoilValue([](TModbusServer*, Word Addr, bool& Value) { Value = Addr == 0 || Addr == 9 || Addr == 3; });
  Server.SetOnGetDiscreteInputValue([](TModbusServer*, Word, bool& Value) { Value = true; });
  // Coils 0 and 3 give 0x01 + 0x08 = 0x09 in the first byte; coil 9 is bit 1 of the second byte,
  // 0x02.
  EXPECT_EQ(Ask(Pdu4(0x01, 0, 10)), Normal({0x01, 0x02, 0x09, 0x02}));
  // The unused top bits of the last byte stay zero even when every value is set.
  EXPECT_EQ(Ask(Pdu4(0x02, 0, 10)), Normal({0x02, 0x02, 0xFF, 0x03}));
}

TEST_F(ServerQueries, ReadRegistersAreHighByteFirst) {
  // Address 0x0102 is 258, and 258 * 7 + 1 = 1807 = 0x070F; the next register gives 1814 = 0x0716.
  EXPECT_EQ(Ask(Pdu4(0x03, 0x0102, 2)), Normal({0x03, 4, 0x07, 0x0F, 0x07, 0x16}));
  EXPECT_EQ(Ask(Pdu4(0x04, 0x0102, 1)), Normal({0x04, 2, 0x81, 0x02}));
}

TEST_F(ServerQueries, RaisingValueHandlerGivesServerFailure) {
  const std::pair<Byte, const char*> Cases[] = {{0x01, "GetCoilValue"},
                                                {0x02, "GetDiscreteInputValue"},
                                                {0x03, "GetHoldingRegisterValue"},
                                                {0x04, "GetInputRegisterValue"}};
  // The third of the items 30 to 34. The handler runs for 30, 31 and 32, and the values already
  // fetched are given up for code 4.
  FailAddr = 32;
  for (const auto& [Command, Value] : Cases) {
    Log.clear();
    EXPECT_EQ(Ask(Pdu4(Command, 30, 5)), Exception(Command, 4));
    EXPECT_EQ(Count(Value), 3) << Value;
    // As a broadcast the same failure leaves the buffer empty, while a refused broadcast read does
    // leave its exception frame there.
    EXPECT_EQ(Ask(Pdu4(Command, 30, 5), 0), Bytes{}) << "broadcast " << Value;
  }
}

// ---- Writes ------------------------------------------------------------------------------------

TEST_F(ServerQueries, WriteSingleCoilValues) {
  struct Case {
    Word Value;
    const char* Events;
    bool Served;
  };
  // Only 0xFF00 (on) and 0x0000 (off) are coil values. Any other word gets code 3 before the check
  // handler is asked, so its event list is empty.
  const Case Cases[] = {{0xFF00, "CanWriteCoil 7=1,SetCoilValue 7=1,", true},
                        {0x0000, "CanWriteCoil 7=0,SetCoilValue 7=0,", true},
                        {0xFF01, "", false},
                        {0x00FF, "", false},
                        {0x0001, "", false}};
  for (const Case& C : Cases) {
    Log.clear();
    const Bytes Reply = Ask(Pdu4(0x05, 7, C.Value));
    EXPECT_EQ(Reply, C.Served ? Normal(Pdu4(0x05, 7, C.Value)) : Exception(0x05, 3)) << C.Value;
    std::string Events;
    // Starts at 1 to skip the "Accept 5" line that comes first for every query.
    for (std::size_t I = 1; I < Log.size(); ++I) Events += Log[I] + ",";
    EXPECT_EQ(Events, C.Events) << C.Value;
  }
}

TEST_F(ServerQueries, SingleWritesFollowTheirCheckAndStore) {
  struct Case {
    Byte Command;
    Word Value;
    TItemWriteStatus Refusal;
    bool Fails;
    Byte Code;  // 0: served
  };
  const Case Cases[] = {
      {0x06, 0xBEEF, TItemWriteStatus::iwsAllowWrite, false, 0},
      {0x06, 0xBEEF, TItemWriteStatus::iwsIllegalAddress, false, 2},
      {0x06, 0xBEEF, TItemWriteStatus::iwsIllegalValue, false, 3},
      {0x06, 0xBEEF, TItemWriteStatus::iwsAllowWrite, true, 4},
      {0x05, 0xFF00, TItemWriteStatus::iwsIllegalAddress, false, 2},
      {0x05, 0xFF00, TItemWriteStatus::iwsIllegalValue, false, 3},
      {0x05, 0xFF00, TItemWriteStatus::iwsAllowWrite, true, 4},
  };
  const char* const Store[] = {"SetCoilValue", "SetHoldingRegisterValue"};
  for (const Case& C : Cases) {
    Log.clear();
    // All three settings are written for every case, since those of the previous case would
    // otherwise still apply.
    RefuseAddr = C.Refusal == TItemWriteStatus::iwsAllowWrite ? std::nullopt : std::optional<Word>(40);
    RefuseWith = C.Refusal;
    FailAddr = C.Fails ? std::optional<Word>(40) : std::nullopt;
    const Bytes Reply = Ask(Pdu4(C.Command, 40, C.Value));
    EXPECT_EQ(Reply, C.Code == 0 ? Normal(Pdu4(C.Command, 40, C.Value)) : Exception(C.Command, C.Code));
    const bool Checked = C.Refusal == TItemWriteStatus::iwsAllowWrite;
    // A store that raises still counts as one, because its handler logs before it raises. The
    // comparison serves as the index: false is the coil name, true the register name.
    EXPECT_EQ(Count(Store[C.Command == 0x06]), Checked ? 1 : 0);
  }
  EXPECT_EQ(Log.back(), "SetCoilValue 40=1");
}

TEST_F(ServerQueries, WriteMultipleCoilsUnpacksInItemOrder) {
  // Packed from the lowest bit these become 0x59 and 0x02: bits 0, 3, 4 and 6 of the first byte
  // and bit 1 of the second.
  const std::vector<bool> Values{true, false, false, true, true, false, true, false, false, true};
  Bytes Pdu = WriteCoilsPdu(500, 10, Values);
  Pdu[5] = 0x55;  // a wrong byte count is not compared
  EXPECT_EQ(Ask(Pdu), Normal(Pdu4(0x0F, 500, 10)));
  std::vector<std::string> Expected{"Accept 15"};
  for (int I = 0; I < 10; ++I) Expected.push_back(Event("CanWriteCoil", 500 + I, Values[static_cast<std::size_t>(I)]));
  for (int I = 0; I < 10; ++I) Expected.push_back(Event("SetCoilValue", 500 + I, Values[static_cast<std::size_t>(I)]));
  EXPECT_EQ(Log, Expected);
}

TEST_F(ServerQueries, MultipleWritesAreAllOrNothingForChecksOnly) {
  struct Case {
    Byte Command;
    TItemWriteStatus Refusal;
    bool StoreFails;
    Byte Code;
    int Checks;
    int Stores;
  };
  // Address 62 is the third of the items 60 to 64. Refused there, the query ends after 3 checks
  // with nothing stored. Failing there, all 5 checks have passed and 60 and 61 are already stored;
  // they are not undone.
  const Case Cases[] = {
      {0x10, TItemWriteStatus::iwsIllegalValue, false, 3, 3, 0},
      {0x10, TItemWriteStatus::iwsIllegalAddress, false, 2, 3, 0},
      {0x10, TItemWriteStatus::iwsAllowWrite, true, 4, 5, 3},
      {0x0F, TItemWriteStatus::iwsIllegalValue, false, 3, 3, 0},
      {0x0F, TItemWriteStatus::iwsIllegalAddress, false, 2, 3, 0},
      {0x0F, TItemWriteStatus::iwsAllowWrite, true, 4, 5, 3},
  };
  for (const Case& C : Cases) {
    Log.clear();
    RefuseAddr = C.Refusal == TItemWriteStatus::iwsAllowWrite ? std::nullopt : std::optional<Word>(62);
    RefuseWith = C.Refusal;
    FailAddr = C.StoreFails ? std::optional<Word>(62) : std::nullopt;
    const Bytes Pdu = C.Command == 0x10 ? WriteRegistersPdu(60, 5, {1, 2, 3, 4, 5})
                                        : WriteCoilsPdu(60, 5, {true, true, true, true, true});
    const bool Registers = C.Command == 0x10;
    EXPECT_EQ(Ask(Pdu), Exception(C.Command, C.Code));
    EXPECT_EQ(Count(Registers ? "CanWriteHoldingRegister" : "CanWriteCoil"), C.Checks);
    EXPECT_EQ(Count(Registers ? "SetHoldingRegisterValue" : "SetCoilValue"), C.Stores);
    if (C.Stores > 0) {
      // Stored in item order, the failing one last.
      EXPECT_EQ(Log.back(), Registers ? Event("SetHoldingRegisterValue", 62, 3) : Event("SetCoilValue", 62, 1));
    }
  }
}

// ---- Broadcasts --------------------------------------------------------------------------------

TEST_F(ServerQueries, BroadcastWritesStoreButLeaveNoReply) {
  EXPECT_EQ(Ask(Pdu4(0x06, 3, 77), 0), Bytes{});
  EXPECT_EQ(Ask(Pdu4(0x05, 3, 0xFF00), 0), Bytes{});
  EXPECT_EQ(Ask(WriteRegistersPdu(3, 2, {8, 9}), 0), Bytes{});
  EXPECT_EQ(Ask(WriteCoilsPdu(3, 2, {false, true}), 0), Bytes{});
  // The log is not cleared between the four queries, so it also shows that each one is finished,
  // checks first and stores after, before the next begins.
  EXPECT_EQ(Log, (std::vector<std::string>{
                     "Accept 6", "CanWriteHoldingRegister 3=77", "SetHoldingRegisterValue 3=77", "Accept 5",
                     "CanWriteCoil 3=1", "SetCoilValue 3=1", "Accept 16", "CanWriteHoldingRegister 3=8",
                     "CanWriteHoldingRegister 4=9", "SetHoldingRegisterValue 3=8", "SetHoldingRegisterValue 4=9",
                     "Accept 15", "CanWriteCoil 3=0", "CanWriteCoil 4=1", "SetCoilValue 3=0", "SetCoilValue 4=1"}));
  EXPECT_TRUE(Raised.empty());
}

TEST_F(ServerQueries, RefusedBroadcastWritesStoreNothingAndStayQuiet) {
  RefuseAddr = 3;
  // Covers different grounds for refusal: an item refused, a bad coil value, a range past 65535, a
  // truncated query and an unsupported command. The two-item writes start at 2, which is allowed,
  // to show that it is not stored when 3 is refused.
  const Bytes Pdus[] = {Pdu4(0x06, 3, 77),
                        Pdu4(0x05, 3, 0xFF00),
                        Pdu4(0x05, 3, 0x1234),
                        WriteRegistersPdu(2, 2, {8, 9}),
                        WriteCoilsPdu(2, 2, {true, true}),
                        Pdu4(0x10, 65535, 2),
                        Pdu4(0x06, 3, 77) /* truncated below */,
                        {0x07}};
  for (std::size_t I = 0; I < std::size(Pdus); ++I) {
    Bytes Pdu = Pdus[I];
    // Leaves the command and the address field, without the value.
    if (I == 6) Pdu.resize(3);
    EXPECT_EQ(Ask(Pdu, 0), Bytes{}) << I;
  }
  EXPECT_EQ(Count("SetHoldingRegisterValue") + Count("SetCoilValue"), 0);
  // For a broadcast write the exception event is held back as well, not only the reply.
  EXPECT_TRUE(Raised.empty());
}

TEST_F(ServerQueries, BroadcastReadsLeaveAReplyThatIsNeverSent) {
  // The expected frame carries the server's own address 1, not the 0 of the query. Reads differ
  // from writes here: the reply is built and, when refused, the exception event fires.
  EXPECT_EQ(Ask(Pdu4(0x03, 5, 1), 0), Normal(ReadRegistersReplyPdu(0x03, 5, 1)));
  RefuseAddr = 5;
  EXPECT_EQ(Ask(Pdu4(0x03, 5, 1), 0), Exception(0x03, 2));
  EXPECT_EQ(Raised, (std::vector<TRaised>{{3, TServerException::seIllegalDataAddress, 2}}));
}

// ---- Routing through the connection ------------------------------------------------------------

TEST_F(ServerQueries, FirstRegisteredServerOfAnAddressAnswers) {
  // Registered after the fixture's server, so with equal addresses it comes second and must not be
  // asked at all.
  TModbusServer Twin;
  Record(Twin, "twin:");
  Twin.SetConnection(&Conn);
  Server.SetAddress(17);
  Twin.SetAddress(17);
  EXPECT_EQ(Route(Pdu4(0x03, 1, 1), 17), Normal(ReadRegistersReplyPdu(0x03, 1, 1), 17));
  // No server has address 18 yet, so the query stays unanswered; once Twin moves there, the same
  // query is served.
  EXPECT_EQ(Route(Pdu4(0x03, 1, 1), 18), Bytes{});
  for (const std::string& Line : Log) EXPECT_EQ(Line.rfind("twin:", 0), std::string::npos) << Line;

  Twin.SetAddress(18);
  EXPECT_EQ(Route(Pdu4(0x03, 1, 1), 18), Normal(ReadRegistersReplyPdu(0x03, 1, 1), 18));
}

TEST_F(ServerQueries, BroadcastReachesEveryServerInRegistrationOrder) {
  TModbusServer Second;
  Record(Second, "second:");
  Second.SetConnection(&Conn);
  Second.SetAddress(9);
  // The reply buffer must be empty after both servers have handled the query, and the log shows
  // the first one finishing completely before the second starts.
  EXPECT_EQ(Route(Pdu4(0x06, 2, 5), 0), Bytes{});
  EXPECT_EQ(Log, (std::vector<std::string>{"Accept 6", "CanWriteHoldingRegister 2=5", "SetHoldingRegisterValue 2=5",
                                           "second:Accept 6", "second:CanWriteHoldingRegister 2=5",
                                           "second:SetHoldingRegisterValue 2=5"}));
}

// ---- Short and truncated queries ---------------------------------------------------------------

TEST_P(ServerInBothModes, TruncatedQueriesAreIllegalValues) {
  const Bytes Full[] = {Pdu4(0x01, 0, 3),
                        Pdu4(0x02, 0, 3),
                        Pdu4(0x03, 0, 3),
                        Pdu4(0x04, 0, 3),
                        Pdu4(0x05, 1, 0xFF00),
                        Pdu4(0x06, 1, 2),
                        WriteCoilsPdu(0, 10, std::vector<bool>(10, true)),
                        WriteRegistersPdu(0, 3, {1, 2, 3})};
  for (const Bytes& Pdu : Full) {
    // Starts with the command alone, since a frame without one gets no answer at all. A write of
    // 10 coils has 8 bytes, so it is tried at lengths 1 to 7, each with a valid error check of its
    // own.
    for (std::size_t Cut = 1; Cut < Pdu.size(); ++Cut) {
      // The complete query first, so that its bytes lie behind the short one in the buffer.
      ASSERT_EQ(Ask(Pdu)[1], Pdu[0]);
      // The full query has just logged its items; without this the count of item events below
      // could not be zero.
      Log.clear();
      const Bytes Short(Pdu.begin(), Pdu.begin() + static_cast<std::ptrdiff_t>(Cut));
      EXPECT_EQ(Ask(Short), Exception(Pdu[0], 3)) << int(Pdu[0]) << " cut at " << Cut;
      EXPECT_EQ(ItemEvents(), 0) << int(Pdu[0]) << " cut at " << Cut;
    }
  }
}

TEST_P(ServerInBothModes, LeftoverBytesNeverCompleteAShortQuery) {
  // Behind "01 03 <check>" lie "00 01" of the earlier query: read past the frame, they would
  // make a valid count.
  EXPECT_EQ(Ask(Pdu4(0x03, 0, 1)), Normal(ReadRegistersReplyPdu(0x03, 0, 1)));
  EXPECT_EQ(Ask({0x03}), Exception(0x03, 3));
  // The log is kept throughout this test, so the 1 comes from the complete query at the start and
  // neither short one adds to it.
  EXPECT_EQ(Count("CanReadHoldingRegister"), 1);

  // Counted as data, the error check would serve as the count's low byte: with an LRC of 0x0C
  // that is 12 registers.
  const Bytes Short{0x03, 0x00, 0xF0, 0x00};
  // Confirms the example for ASCII mode: 01 + 03 + 00 + F0 + 00 is F4, and its negative is 0C.
  // Were it some invalid count, the test would pass without proving anything.
  ASSERT_TRUE(Mode == RTU || Frame(1, Short).back() == 0x0C);
  EXPECT_EQ(Ask(Short), Exception(0x03, 3));
  EXPECT_EQ(Count("CanReadHoldingRegister"), 1);
}

TEST_P(ServerInBothModes, FrameWithoutCommandIsNotAnswered) {
  EXPECT_EQ(Ask(Pdu4(0x03, 0, 1)), Normal(ReadRegistersReplyPdu(0x03, 0, 1)));
  // With no command there is nothing to put into an exception reply. The last frame, 01 03, is all
  // error check in RTU; in ASCII the 03 is the check and only the address remains.
  for (const Bytes& Frame : {Bytes{}, WithErrorCheck(Mode, {0x01}), Bytes{0x01, 0x03}}) {
    Load(*T, 1, Frame);
    Server.ProcessTransaction(*T);
    EXPECT_EQ(T->ReplyBuffer().Size(), 0) << Frame.size();
  }
}

// Random frames of random length in one reused transaction, routed by their address byte as
// the worker thread does: every answer is a whole frame, and good queries are served after.
TEST_P(ServerInBothModes, RandomQueriesGetWellFormedAnswers) {
  constexpr Byte Own = 5;
  Server.SetAddress(Own);
  // A fixed seed for each mode, so a failing round comes back with the same queries on every run.
  std::mt19937 Rng(0x5EED0000u + static_cast<unsigned>(Mode));
  // Gives 0 to N - 1, so Pick(Capacity + 1) below covers every length from an empty query to a
  // full buffer.
  auto Pick = [&Rng](int N) { return static_cast<int>(Rng() % static_cast<unsigned>(N)); };
  const Byte Supported[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0F, 0x10};
  const int Check = Conn.ErrorCheckSize();
  const int Capacity = T->QueryBuffer().Capacity();
  int Normals = 0;
  int Exceptions = 0;

  for (int Round = 0; Round < 4000; ++Round) {
    Log.clear();
    // Drawn anew each round: about a quarter of the rounds refuse one address and an eighth fail
    // at one. They are picked from the same 0 to 63 as the small start addresses, so that they are
    // really hit.
    RefuseAddr = Pick(4) == 0 ? std::optional<Word>(static_cast<Word>(Pick(64))) : std::nullopt;
    RefuseWith = Pick(2) == 0 ? TItemWriteStatus::iwsIllegalAddress : TItemWriteStatus::iwsIllegalValue;
    FailAddr = Pick(8) == 0 ? std::optional<Word>(static_cast<Word>(Pick(64))) : std::nullopt;

    Bytes Query(static_cast<std::size_t>(Pick(Capacity + 1)));
    for (Byte& B : Query) B = static_cast<Byte>(Rng());
    // About a third keep a random address byte, most of which belong to nobody; the rest are split
    // between this server and broadcasts.
    if (!Query.empty() && Pick(3) != 0) Query[0] = Pick(2) == 0 ? Own : 0;
    if (Query.size() > 1 && Pick(4) != 0) Query[1] = Supported[Pick(8)];
    if (Query.size() > 5 && Pick(2) == 0) {
      // Small start and count, so that the normal paths are taken too.
      Query[2] = 0;
      Query[3] = static_cast<Byte>(Pick(64));
      Query[4] = 0;
      Query[5] = static_cast<Byte>(Pick(130));
    }
    // Only about half of the queries are given a correct error check. The length stays the same,
    // because the old check bytes are cut off first.
    if (static_cast<int>(Query.size()) >= Check && Pick(2) == 0) {
      Query = WithErrorCheck(Mode, Bytes(Query.begin(), Query.end() - Check));
    }
    // Read after the check bytes are rewritten, because in a query no longer than its error check
    // the first byte is itself a check byte and has just changed.
    const Byte Address = Query.empty() ? Own : Query[0];
    Load(*T, Address, Query);
    TConnectionAccess::ProcessRemoteTransaction(Conn, *T);
    const Bytes Reply = Contents(T->ReplyBuffer());

    SCOPED_TRACE("round " + std::to_string(Round) + ", query of " + std::to_string(Query.size()) + " bytes");
    const int DataSize = static_cast<int>(Query.size()) - Check;
    const bool Ours = Address == Own || Address == 0;
    // Two bytes of data, address and command, are the least that gets an answer.
    if (!Ours || DataSize < 2) {
      ASSERT_TRUE(Reply.empty());
      continue;
    }
    const Byte Command = Query[1];
    const bool IsRead = Command >= 0x01 && Command <= 0x04;
    // Broadcasts of anything but a read leave no reply, unsupported commands included.
    if (Address == 0 && !IsRead) {
      ASSERT_TRUE(Reply.empty());
      continue;
    }
    if (Address == Own) {
      // Holds for random check bytes too: the routing called here does not drop a query because of
      // them.
      ASSERT_FALSE(Reply.empty());
    }
    // Only broadcast reads get this far with an empty buffer, for instance when a value handler
    // raised.
    if (Reply.empty()) continue;

    ASSERT_LE(static_cast<int>(Reply.size()), T->ReplyBuffer().Capacity());
    // The shortest reply is an exception: address, command and code, then the error check.
    ASSERT_GE(static_cast<int>(Reply.size()), 3 + Check);
    // Recomputing the check over all but the last bytes must give the same frame, which proves
    // both its end and its content.
    ASSERT_EQ(WithErrorCheck(Mode, Bytes(Reply.begin(), Reply.end() - Check)), Reply);
    ASSERT_EQ(Reply[0], Own);
    if ((Reply[1] & 0x80) != 0) {
      ++Exceptions;
      ASSERT_EQ(static_cast<int>(Reply.size()), 3 + Check);
      ASSERT_EQ(Reply[1], Command | 0x80);
      ASSERT_GE(Reply[2], 1);
      // Codes 1 to 4 are all that can occur, as no handler in this test emits a reply of its own.
      ASSERT_LE(Reply[2], 4);
      continue;
    }
    ++Normals;
    ASSERT_EQ(Reply[1], Command);
    // A normal reply needs a query with address, command and two words. This also guards the reads
    // of Query[4] and Query[5] below.
    ASSERT_GE(DataSize, 6);
    const int Count = Query[4] << 8 | Query[5];
    if (IsRead) {
      // The expected length follows from the query's count: 10 bits give 2 bytes, 10 registers 20.
      const int ByteCount = Command <= 0x02 ? (Count + 7) / 8 : 2 * Count;
      ASSERT_EQ(Reply[2], ByteCount);
      ASSERT_EQ(static_cast<int>(Reply.size()), 3 + ByteCount + Check);
    } else {
      ASSERT_EQ(static_cast<int>(Reply.size()), 6 + Check);
      // Writes repeat the two words after the command, which are address and value or address and
      // count.
      ASSERT_TRUE(std::equal(Reply.begin() + 2, Reply.begin() + 6, Query.begin() + 2));
    }
  }
  // Makes sure both outcomes were really reached; without these bounds the loop could pass with
  // nearly every query ignored.
  EXPECT_GT(Normals, 100);
  EXPECT_GT(Exceptions, 100);

  // The last round may have left an address set that would refuse or fail the two final queries.
  RefuseAddr.reset();
  FailAddr.reset();
  EXPECT_EQ(Ask(Pdu4(0x03, 7, 2), Own), Normal(ReadRegistersReplyPdu(0x03, 7, 2), Own));
  EXPECT_EQ(Ask(Pdu4(0x06, 7, 2), Own), Normal(Pdu4(0x06, 7, 2), Own));
}

INSTANTIATE_TEST_SUITE_P(, ServerInBothModes, ::testing::Values(RTU, ASCII), ModeName);
