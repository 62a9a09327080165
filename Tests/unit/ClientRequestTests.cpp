// The client's requests: query layouts, argument limits and their order, the activity check,
// transaction IDs, and attachment to a connection.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "VantrelMessages.h"
#include "support/ErrorOf.h"

using namespace ClientTest;
using VantrelTest::ErrorOf;

namespace {

// A is taken by value, so the append works on a private copy and the caller's bytes stay as they
// were. The query test uses it to put the server address in front of a PDU before framing.
Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Pairs the client fixture with a transmission mode as test parameter, so each TEST_P body below
// runs once in RTU and once in ASCII. The body has to pass GetParam() to Open itself; nothing here
// applies the mode for it.
struct ClientRequestModes : ClientFixture, ::testing::WithParamInterface<TTransmissionMode> {};

INSTANTIATE_TEST_SUITE_P(Client, ClientRequestModes,
                         ::testing::Values(TTransmissionMode::tmRTU, TTransmissionMode::tmASCII),
                         [](const auto& Info) { return Info.param == TTransmissionMode::tmRTU ? "RTU" : "ASCII"; });

using ClientRequests = ClientFixture;

}  // namespace

// The expected bytes are written out in full, checksum included, so this test does not depend on
// the Frame helper that the other tests compare against. If Frame and the client shared the same
// checksum mistake, this is where it would show.
TEST_F(ClientRequests, KnownFramesOfReadHoldingRegisters) {
  Open(TTransmissionMode::tmRTU);
  Client.ReadHoldingRegisters(0, 10);
  EXPECT_EQ(Contents(Take()->QueryBuffer()), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  Connection.Close();
  Open(TTransmissionMode::tmASCII);
  // The query buffer holds binary bytes in ASCII mode too, not hex characters or the colon. The
  // one-byte LRC is the negated sum: 01 + 03 + 0A = 0E, and 100 - 0E = F2 in hex. RTU has the two
  // CRC bytes C5 CD in its place.
  Client.ReadHoldingRegisters(0, 10);
  EXPECT_EQ(Contents(Take()->QueryBuffer()), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xF2}));
}

TEST_P(ClientRequestModes, EveryRequestBuildsItsQuery) {
  Open(GetParam());
  Client.SetServerAddress(0x11);
  // Coils are packed eight to a byte, the first in the lowest bit. The first eight set bits 0, 2
  // and 3, giving 1 + 4 + 8 = 0x0D; the ninth starts a second byte as 0x01. Hence the count
  // 0x0009, the byte count 0x02 and the data 0D 01 in both WriteMultipleCoils cases.
  const std::array<bool, 9> Coils = {true, false, true, true, false, false, false, false, true};
  const std::array<Word, 2> Regs = {0x000A, 0x0102};
  const std::array<Word, 3> ToWrite = {0x00FF, 0x00FE, 0x00FD};
  const std::array<Byte, 2> Custom = {0x01, 0x02};
  struct Case {
    const char* Name;
    // Runs the request and hands back the transaction ID the client returned for it.
    std::function<Cardinal()> Send;
    // Function code and data without server address or checksum, so one table serves both modes.
    Bytes Pdu;
  };
  // The lambdas capture by reference and send nothing while the table is built. The requests go
  // out one by one in the loop, which is what makes the expected IDs follow the order of the
  // table. Words are expected high byte first, so register value 0xABCD appears as AB CD.
  const Case Cases[] = {
      {"ReadCoils", [&] { return Client.ReadCoils(0x13, 0x25); }, {0x01, 0x00, 0x13, 0x00, 0x25}},
      {"ReadDiscreteInputs", [&] { return Client.ReadDiscreteInputs(0xC4, 0x16); }, {0x02, 0x00, 0xC4, 0x00, 0x16}},
      {"ReadHoldingRegisters", [&] { return Client.ReadHoldingRegisters(0xFFFF, 1); }, {0x03, 0xFF, 0xFF, 0x00, 0x01}},
      {"ReadInputRegisters", [&] { return Client.ReadInputRegisters(8, 0x7D); }, {0x04, 0x00, 0x08, 0x00, 0x7D}},
      {"WriteSingleCoil on", [&] { return Client.WriteSingleCoil(5, true); }, {0x05, 0x00, 0x05, 0xFF, 0x00}},
      {"WriteSingleCoil off", [&] { return Client.WriteSingleCoil(5, false); }, {0x05, 0x00, 0x05, 0x00, 0x00}},
      {"WriteSingleRegister", [&] { return Client.WriteSingleRegister(1, 0xABCD); }, {0x06, 0x00, 0x01, 0xAB, 0xCD}},
      {"ReadExceptionStatus", [&] { return Client.ReadExceptionStatus(); }, {0x07}},
      {"WriteMultipleCoils",
       [&] { return Client.WriteMultipleCoils(10, Coils); },
       {0x0F, 0x00, 0x0A, 0x00, 0x09, 0x02, 0x0D, 0x01}},
      {"WriteMultipleCoils from TBitValues",
       [&] { return Client.WriteMultipleCoils(10, TBitValues(Coils.begin(), Coils.end())); },
       {0x0F, 0x00, 0x0A, 0x00, 0x09, 0x02, 0x0D, 0x01}},
      {"WriteMultipleRegisters",
       [&] { return Client.WriteMultipleRegisters(1, Regs); },
       {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"ReportServerID", [&] { return Client.ReportServerID(); }, {0x11}},
      {"MaskWriteSingleRegister",
       [&] { return Client.MaskWriteSingleRegister(4, 0x00F2, 0x0025); },
       {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"ReadWriteMultipleRegisters",
       [&] { return Client.ReadWriteMultipleRegisters(3, 6, 14, ToWrite); },
       {0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFE, 0x00, 0xFD}},
      {"InitCustomTransaction", [&] { return Client.InitCustomTransaction(0x41, Custom, false); }, {0x41, 0x01, 0x02}},
      {"InitCustomTransaction empty", [&] { return Client.InitCustomTransaction(0x41, {}, true); }, {0x41}},
  };
  // Counts along with the client: an added case needs no number of its own, but it must be a
  // request that is accepted, or every later ID would be off by one.
  Cardinal Id = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(C.Send(), Id);
    // Each transaction is taken before the next request is sent, so T belongs to the case named in
    // the trace.
    auto T = Take();
    ASSERT_TRUE(T);
    EXPECT_EQ(Contents(T->QueryBuffer()), Frame(Cat({0x11}, C.Pdu)));
    // Both sizes leave room for the same 253-byte PDU: 1 address byte + 253 + 2 CRC bytes = 256 in
    // RTU, and 1 + 253 + 1 LRC byte = 255 in ASCII.
    EXPECT_EQ(T->QueryBuffer().Capacity(), GetParam() == TTransmissionMode::tmRTU ? 256 : 255);
    EXPECT_EQ(T->Info.ID, Id);
    EXPECT_EQ(T->Info.Address, 0x11);
    // A freshly queued transaction has to look unanswered: no reply kind, no retries and an empty
    // reply buffer.
    EXPECT_EQ(T->Info.Reply, TServerReply::srNone);
    EXPECT_EQ(T->Info.Retries, 0u);
    EXPECT_EQ(T->ReplyBuffer().Size(), 0);
    ++Id;
  }
}

TEST_F(ClientRequests, RequestCarriesUserDataAndCustomFlags) {
  Open();
  // Only the address of Marker matters. The pointer has to come back unchanged in Info.UserData,
  // and its value is not read here.
  int Marker = 0;
  Client.ReadCoils(0, 1, &Marker);
  auto Standard = Take();
  EXPECT_EQ(Standard->Info.UserData, &Marker);
  EXPECT_FALSE(Standard->Custom);
  EXPECT_FALSE(Standard->Promiscuous);

  // Address 0 is the Modbus broadcast address; a custom request must keep it both in Info.Address
  // and as the first byte of the frame.
  Client.SetServerAddress(0);
  // The third argument is what Promiscuous reports, while Custom is set by the kind of request. A
  // standard request leaves both false.
  Client.InitCustomTransaction(0x08, {}, true, &Marker);
  auto Custom = Take();
  EXPECT_EQ(Custom->Info.UserData, &Marker);
  EXPECT_EQ(Custom->Info.Address, 0);
  EXPECT_TRUE(Custom->Custom);
  EXPECT_TRUE(Custom->Promiscuous);
  EXPECT_EQ(Contents(Custom->QueryBuffer()), Frame({0x00, 0x08}));
}

TEST_F(ClientRequests, EveryDiagnosticActionSendsItsSubFunctionAndDataWord) {
  Open();
  // The index is the ordinal of TDiagnosticAction, so the rows must stay in the order of the enum.
  // Ordinals and sub-functions part ways early: actions 1 and 2 share sub-function 0x0001 and
  // differ in the data word, 0x0000 against 0xFF00, and action 4 already sends sub-function 0x0004
  // because 0x0003 has no row.
  const std::array<std::array<Word, 2>, 15> Table = {{{0x0000, 0xA537},
                                                      {0x0001, 0x0000},
                                                      {0x0001, 0xFF00},
                                                      {0x0002, 0x0000},
                                                      {0x0004, 0x0000},
                                                      {0x000A, 0x0000},
                                                      {0x000B, 0x0000},
                                                      {0x000C, 0x0000},
                                                      {0x000D, 0x0000},
                                                      {0x000E, 0x0000},
                                                      {0x000F, 0x0000},
                                                      {0x0010, 0x0000},
                                                      {0x0011, 0x0000},
                                                      {0x0012, 0x0000},
                                                      {0x0014, 0x0000}}};
  for (std::size_t I = 0; I < Table.size(); ++I) {
    Client.Diagnostics(static_cast<TDiagnosticAction>(I));
    const auto [Sub, Data] = Table[I];
    // Sub-function and data word are split high byte first. Action 2 gives 01 08 00 01 FF 00
    // before the checksum.
    EXPECT_EQ(Contents(Take()->QueryBuffer()),
              Frame({0x01, 0x08, Byte(Sub >> 8), Byte(Sub), Byte(Data >> 8), Byte(Data)}))
        << "action " << I;
  }
  // 15 is the first ordinal past the table. The empty queue checked afterwards shows that the
  // refused action left nothing behind, since the loop has taken every earlier transaction.
  EXPECT_EQ(ErrorOf([&] { Client.Diagnostics(static_cast<TDiagnosticAction>(15)); }),
            Messages::SUnknownDiagnosticAction);
  EXPECT_TRUE(Client.Queued.empty());
}

// Refused requests raise their message, queue nothing and take no ID: every accepted request
// gets the next number of the sequence.
TEST_P(ClientRequestModes, LimitsAreCheckedCountFirstAndRefusalsTakeNoID) {
  Open(GetParam());
  // Each store holds one element more than the largest accepted request, so the spans below can
  // cover both the limit and the first size beyond it without reading outside the memory.
  const std::vector<Word> WordStore(124, 0x1234);
  const std::vector<Byte> ByteStore(253, 0x55);
  // A plain array is needed because std::vector<bool> packs its bits and cannot be viewed as a
  // span of bool. The trailing parentheses set the elements to false.
  const std::unique_ptr<bool[]> CoilStore(new bool[1977]());
  const auto Coils = [&](std::size_t N) { return std::span<const bool>(CoilStore.get(), N); };
  const auto Words = [&](std::size_t N) { return std::span<const Word>(WordStore.data(), N); };
  const auto Data = [&](std::size_t N) { return std::span<const Byte>(ByteStore.data(), N); };

  // The limits follow from the 253-byte PDU. Reading 2008 coils returns 251 data bytes after
  // function code and byte count, 253 in all. Writing 1976 coils sends 247 data bytes after 6
  // bytes of header, again 253. Registers take two bytes each: 123 written give 6 + 246 = 252, and
  // one more would give 254.
  const std::string DiscreteCount2008 = "Discrete i/o count must be between 1 and 2008";
  const std::string DiscreteCount1976 = "Discrete i/o count must be between 1 and 1976";
  const std::string RegisterCount125 = "Register count must be between 1 and 125";
  const std::string RegisterCount123 = "Register count must be between 1 and 123";
  const std::string RegisterCount121 = "Register count must be between 1 and 121";
  const auto DiscreteStart = [](int S) { return "Starting discrete i/o index is invalid (" + std::to_string(S) + ")"; };
  const auto RegisterStart = [](int S) { return "Starting register index is invalid (" + std::to_string(S) + ")"; };

  struct Case {
    std::function<void()> Send;
    std::string Error;  // "" when accepted
  };
  // A range may end at index 65535 but not beyond: 63528 + 2008 = 65536 is accepted, 63529 + 2008
  // is not. Where count and start are both bad, as in ReadCoils(65535, 3000), the count is
  // reported. ReadWriteMultipleRegisters checks its read count, then its read start, then its
  // write count, as the cases with 122 values show. A custom request accepts 252 data bytes, which
  // with the function code fill the PDU.
  const Case Cases[] = {
      {[&] { Client.ReadCoils(0, 2008); }, ""},
      {[&] { Client.ReadCoils(0, 2009); }, DiscreteCount2008},
      {[&] { Client.ReadCoils(0, 0); }, DiscreteCount2008},
      {[&] { Client.ReadCoils(65535, 3000); }, DiscreteCount2008},
      {[&] { Client.ReadCoils(63528, 2008); }, ""},
      {[&] { Client.ReadCoils(63529, 2008); }, DiscreteStart(63529)},
      {[&] { Client.ReadCoils(65535, 1); }, ""},
      {[&] { Client.ReadCoils(65535, 2); }, DiscreteStart(65535)},
      {[&] { Client.ReadDiscreteInputs(0, 2009); }, DiscreteCount2008},
      {[&] { Client.ReadDiscreteInputs(65535, 2); }, DiscreteStart(65535)},
      {[&] { Client.ReadDiscreteInputs(1, 2008); }, ""},
      {[&] { Client.ReadHoldingRegisters(0, 125); }, ""},
      {[&] { Client.ReadHoldingRegisters(0, 126); }, RegisterCount125},
      {[&] { Client.ReadHoldingRegisters(0, 0); }, RegisterCount125},
      {[&] { Client.ReadHoldingRegisters(65535, 126); }, RegisterCount125},
      {[&] { Client.ReadHoldingRegisters(65535, 2); }, RegisterStart(65535)},
      {[&] { Client.ReadInputRegisters(65411, 125); }, ""},
      {[&] { Client.ReadInputRegisters(65412, 125); }, RegisterStart(65412)},
      {[&] { Client.ReadInputRegisters(0, 126); }, RegisterCount125},
      {[&] { Client.WriteMultipleCoils(0, Coils(1976)); }, ""},
      {[&] { Client.WriteMultipleCoils(0, Coils(1977)); }, DiscreteCount1976},
      {[&] { Client.WriteMultipleCoils(0, Coils(0)); }, DiscreteCount1976},
      {[&] { Client.WriteMultipleCoils(65535, Coils(2)); }, DiscreteStart(65535)},
      {[&] { Client.WriteMultipleRegisters(0, Words(123)); }, ""},
      {[&] { Client.WriteMultipleRegisters(0, Words(124)); }, RegisterCount123},
      {[&] { Client.WriteMultipleRegisters(0, Words(0)); }, RegisterCount123},
      {[&] { Client.WriteMultipleRegisters(65534, Words(3)); }, RegisterStart(65534)},
      {[&] { Client.ReadWriteMultipleRegisters(0, 125, 0, Words(121)); }, ""},
      {[&] { Client.ReadWriteMultipleRegisters(0, 125, 0, Words(122)); }, RegisterCount121},
      {[&] { Client.ReadWriteMultipleRegisters(0, 125, 0, Words(0)); }, RegisterCount121},
      {[&] { Client.ReadWriteMultipleRegisters(0, 126, 0, Words(122)); }, RegisterCount125},
      {[&] { Client.ReadWriteMultipleRegisters(65535, 2, 0, Words(122)); }, RegisterStart(65535)},
      {[&] { Client.ReadWriteMultipleRegisters(0, 1, 65535, Words(2)); }, RegisterStart(65535)},
      {[&] { Client.InitCustomTransaction(0x41, Data(252), false); }, ""},
      {[&] { Client.InitCustomTransaction(0x41, Data(253), false); }, "Invalid request data size (253)"},
  };
  Cardinal NextId = 0;
  for (std::size_t I = 0; I < std::size(Cases); ++I) {
    SCOPED_TRACE("case " + std::to_string(I));
    // Accepted transactions are left in the queue here, so the size is compared before and after
    // each case rather than with a fixed number.
    const std::size_t QueuedBefore = Client.Queued.size();
    EXPECT_EQ(ErrorOf(Cases[I].Send), Cases[I].Error);
    if (Cases[I].Error.empty()) {
      // ASSERT rather than EXPECT, because back() on a queue that stayed empty would be undefined
      // behaviour.
      ASSERT_EQ(Client.Queued.size(), QueuedBefore + 1);
      // NextId advances for accepted cases alone. If a refused request used up an ID, the next
      // accepted case would fail here.
      EXPECT_EQ(Client.Queued.back()->Info.ID, NextId++);
    } else {
      EXPECT_EQ(Client.Queued.size(), QueuedBefore);
    }
  }
}

// Every request checks the connection first, before its arguments (all of them bad here).
TEST_F(ClientRequests, RequestsNeedAnActiveConnection) {
  TModbusFileRecordList Empty;
  // 200 registers exceed both write limits, 123 and 121, and 300 bytes exceed the 252 of a custom
  // request. A request that checked its arguments first would therefore raise a different message.
  const std::vector<Word> TooMany(200);
  const std::vector<Byte> TooLong(300);
  const std::function<void()> Requests[] = {
      [&] { Client.ReadCoils(0, 0); },
      [&] { Client.ReadDiscreteInputs(0, 0); },
      [&] { Client.ReadHoldingRegisters(0, 0); },
      [&] { Client.ReadInputRegisters(0, 0); },
      [&] { Client.WriteSingleCoil(0, true); },
      [&] { Client.WriteSingleRegister(0, 0); },
      [&] { Client.ReadExceptionStatus(); },
      [&] { Client.Diagnostics(static_cast<TDiagnosticAction>(99)); },
      [&] { Client.WriteMultipleCoils(0, {}); },
      [&] { Client.WriteMultipleRegisters(0, TooMany); },
      [&] { Client.ReportServerID(); },
      [&] { Client.ReadFileRecord(Empty); },
      [&] { Client.WriteFileRecord(Empty); },
      [&] { Client.MaskWriteSingleRegister(0, 0, 0); },
      [&] { Client.ReadWriteMultipleRegisters(0, 0, 0, TooMany); },
      [&] { Client.InitCustomTransaction(0x41, TooLong, false); },
  };
  // Runs the whole list against the connection state set up by the caller. CheckConnected is
  // called as well, since it must agree with what the requests do.
  const auto ExpectAllRefused = [&](const char* State) {
    SCOPED_TRACE(State);
    for (std::size_t I = 0; I < std::size(Requests); ++I) {
      EXPECT_EQ(ErrorOf(Requests[I]), Messages::SNoActiveConnection) << "request " << I;
    }
    EXPECT_EQ(ErrorOf([&] { Client.CheckConnected(); }), Messages::SNoActiveConnection);
    EXPECT_TRUE(Client.Queued.empty());
  };
  ExpectAllRefused("attached, closed");
  Client.SetConnection(nullptr);
  ExpectAllRefused("detached");
  Client.SetConnection(&Connection);
  Open();
  // Loading refuses requests even though the connection was opened just before. Loaded ends that
  // state, and the connection is then opened again for the last check.
  Connection.BeginLoading();
  ExpectAllRefused("loading");
  Connection.Loaded();
  Open();
  // No refusal above used up an ID.
  EXPECT_EQ(Client.ReadCoils(0, 1), 0u);
}

TEST_F(ClientRequests, CheckDisconnectedRaisesOnlyWhileActive) {
  EXPECT_EQ(ErrorOf([&] { Client.CheckDisconnected(); }), "");
  Open();
  EXPECT_EQ(ErrorOf([&] { Client.CheckDisconnected(); }), Messages::SClientMustBeDisconnected);
  EXPECT_EQ(ErrorOf([&] { Client.CheckConnected(); }), "");
  // The client is detached while the connection is still open. What counts for the check is the
  // client's own link to an active connection, so a client without one passes as disconnected.
  Client.SetConnection(nullptr);
  EXPECT_EQ(ErrorOf([&] { Client.CheckDisconnected(); }), "");
}

TEST(ClientAttachment, ConnectionRegistersOnceAndForgetsBothWays) {
  // Held by pointer so that the test can destroy this connection while a client is still attached
  // to it.
  auto First = std::make_unique<TModbusConnection>();
  TModbusConnection Second;
  {
    TModbusClient Client;
    Client.SetConnection(First.get());
    // Setting the same connection a second time must not register the client twice; a duplicate
    // entry would make the count 2.
    Client.SetConnection(First.get());
    EXPECT_EQ(First->ClientCount(), 1);
    // Moving to another connection has to unregister from the old one first or last, but in any
    // case before the call returns, or First would keep a pointer to a client that is no longer
    // its own.
    Client.SetConnection(&Second);
    EXPECT_EQ(First->ClientCount(), 0);
    ASSERT_EQ(Second.ClientCount(), 1);
    EXPECT_EQ(Second.Clients(0), &Client);
  }
  EXPECT_EQ(Second.ClientCount(), 0);  // a destroyed client unregisters

  TModbusClient Client;
  Client.SetConnection(First.get());
  // The other direction: a dying connection clears the pointer in its clients. Without that, the
  // request below would reach into freed memory instead of raising the ordinary message.
  First.reset();
  EXPECT_EQ(Client.Connection(), nullptr);
  EXPECT_EQ(ErrorOf([&] { Client.ReadCoils(0, 1); }), Messages::SNoActiveConnection);
}

TEST(ClientSettings, DefaultsAndMaxConsecutiveTimeoutsFloor) {
  TModbusClient Client;
  EXPECT_EQ(Client.ServerAddress(), 1);
  EXPECT_EQ(Client.MaxConsecutiveTimeouts(), -1);
  EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 0u);
  // Anything below -1 is raised to -1 without an error, so -5 reads back as -1, while 7 is kept as
  // given.
  Client.SetMaxConsecutiveTimeouts(-5);
  EXPECT_EQ(Client.MaxConsecutiveTimeouts(), -1);
  Client.SetMaxConsecutiveTimeouts(7);
  EXPECT_EQ(Client.MaxConsecutiveTimeouts(), 7);
  Client.SetServerAddress(0);
  EXPECT_EQ(Client.ServerAddress(), 0);
}
