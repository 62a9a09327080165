// Known attack inputs against the server: counts that disagree with the data, counts at and
// past every limit and field width, ranges that wrap past 65535, and every command code that
// is not served, whole or cut short. Every answer is the right exception or a normal reply, and
// a refused query touches no item.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/ScriptedSerialDevice.h"

using namespace Vantrel;

namespace {

using Bytes = std::vector<Byte>;
constexpr TTransmissionMode RTU = TTransmissionMode::tmRTU;

Byte Hi(int Value) { return static_cast<Byte>((Value >> 8) & 0xFF); }
Byte Lo(int Value) { return static_cast<Byte>(Value & 0xFF); }

// Start, count, then (multiple writes) the byte count field and the data bytes as given.
Bytes Pdu(Byte Command, int Start, int Count, std::vector<int> Tail = {}) {
  Bytes Out{Command, Hi(Start), Lo(Start), Hi(Count), Lo(Count)};
  for (int B : Tail) Out.push_back(static_cast<Byte>(B));
  return Out;
}

Bytes WriteTail(int ByteCount, int DataBytes) {
  Bytes Out{static_cast<Byte>(ByteCount)};
  Out.resize(1 + static_cast<std::size_t>(DataBytes), 0xA5);
  return Out;
}

Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

struct TLimit {
  Byte Command;
  int Limit;
};
const TLimit Limits[] = {{0x01, 2008}, {0x02, 2008}, {0x03, 125}, {0x04, 125}, {0x0F, 1976}, {0x10, 123}};

bool IsSupported(int Command) { return (Command >= 1 && Command <= 6) || Command == 0x0F || Command == 0x10; }

// A server that allows every item, on an active server-mode connection (scripted device), asked
// in one reused transaction as the worker does.
class ServerAttack : public ::testing::TestWithParam<TTransmissionMode> {
 protected:
  void SetUp() override {
    Conn.SetDevice(std::make_unique<TScriptedSerialDevice>());
    Conn.SetPort("scripted");
    Conn.SetConnectionMode(TConnectionMode::cmServer);
    Conn.SetTransmissionMode(GetParam());
    Conn.Open();
    T = std::make_unique<TModbusTransaction>(static_cast<Cardinal>(Conn.TransactionBufferCapacity()));
    Server.SetConnection(&Conn);
    Server.SetOnAcceptCommand([this](TModbusServer*, Byte, bool& Accept) { Accept = Asked = true; });
    auto Allow = [this](TModbusServer*, Word, bool& Yes) {
      ++ItemEvents;
      Yes = true;
    };
    Server.SetOnCanReadCoil(Allow);
    Server.SetOnCanReadDiscreteInput(Allow);
    Server.SetOnCanReadHoldingRegister(Allow);
    Server.SetOnCanReadInputRegister(Allow);
    Server.SetOnCanWriteCoil([this](TModbusServer*, Word, bool, TItemWriteStatus& S) {
      ++ItemEvents;
      S = TItemWriteStatus::iwsAllowWrite;
    });
    Server.SetOnCanWriteHoldingRegister([this](TModbusServer*, Word, Word, TItemWriteStatus& S) {
      ++ItemEvents;
      S = TItemWriteStatus::iwsAllowWrite;
    });
    Server.SetOnSetCoilValue([this](TModbusServer*, Word, bool) { ++Stores; });
    Server.SetOnSetHoldingRegisterValue([this](TModbusServer*, Word, Word) { ++Stores; });
    Server.SetOnCommandHandlerException(
        [this](TModbusServer*, Byte Command, TServerException, Byte) { Raised.push_back(Command); });
  }

  void TearDown() override { Conn.Close(); }

  Bytes WithCheck(Bytes Data) const {
    if (GetParam() == RTU) {
      const Word Crc = CRC16(Data);
      return Cat(std::move(Data), {Lo(Crc), Hi(Crc)});
    }
    const Byte Lrc = LRC8(Data);
    return Cat(std::move(Data), {Lrc});
  }

  // Asks with PduBytes at Address; returns the reply frame (empty: none).
  Bytes Ask(const Bytes& PduBytes, Byte Address = 1) {
    Asked = false;
    ItemEvents = Stores = 0;
    Raised.clear();
    const Bytes Query = WithCheck(Cat({Address}, PduBytes));
    TModbusBuffer& Q = T->QueryBuffer();
    Q.SetSize(0);
    Q.PutBlock(Query.data(), static_cast<int>(Query.size()));
    T->Info.Address = Address;
    T->ReplyBuffer().SetSize(0);
    Server.ProcessTransaction(*T);
    return Bytes(T->ReplyBuffer().StartPtr(), T->ReplyBuffer().StartPtr() + T->ReplyBuffer().Size());
  }

  Bytes Exception(Byte Command, Byte Code) const { return WithCheck({1, static_cast<Byte>(Command | 0x80), Code}); }

  // A refusal answers Code and asks about no item.
  void ExpectRefused(const Bytes& PduBytes, Byte Code) {
    EXPECT_EQ(Ask(PduBytes), Exception(PduBytes[0], Code));
    EXPECT_EQ(ItemEvents, 0);
  }

  TModbusConnection Conn;
  TModbusServer Server;
  std::unique_ptr<TModbusTransaction> T;
  bool Asked = false;
  int ItemEvents = 0;
  int Stores = 0;
  std::vector<Byte> Raised;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(, ServerAttack, ::testing::Values(RTU, TTransmissionMode::tmASCII),
                         [](const auto& Info) { return Info.param == RTU ? "RTU" : "ASCII"; });

// Only the frame's length counts: the byte count field is neither trusted nor compared.
TEST_P(ServerAttack, ByteCountDisagreeingWithTheQuantity) {
  struct Case {
    Byte Command;
    int Count;
    int ByteCount;  // as the field says
    int DataBytes;  // as the frame holds
    bool Served;
  };
  const Case Cases[] = {
      {0x0F, 10, 1, 2, true},   {0x0F, 10, 2, 1, false},       {0x0F, 8, 0, 1, true},  {0x0F, 1, 255, 1, true},
      {0x0F, 9, 255, 1, false}, {0x0F, 1976, 247, 246, false}, {0x10, 2, 4, 2, false}, {0x10, 2, 2, 4, true},
      {0x10, 1, 3, 2, true},    {0x10, 3, 255, 6, true},       {0x10, 2, 0, 3, false}, {0x10, 123, 246, 245, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE("command " + std::to_string(C.Command) + " count " + std::to_string(C.Count) + " byte count " +
                 std::to_string(C.ByteCount) + " data " + std::to_string(C.DataBytes));
    const Bytes Query = Cat(Pdu(C.Command, 0, C.Count), WriteTail(C.ByteCount, C.DataBytes));
    if (!C.Served) {
      ExpectRefused(Query, 3);
      continue;
    }
    EXPECT_EQ(Ask(Query), WithCheck(Cat({1}, Pdu(C.Command, 0, C.Count))));
    EXPECT_EQ(Stores, C.Count);
  }
}

// Counts no limit allows, up to the full width of the field.
TEST_P(ServerAttack, QuantitiesOutsideTheLimits) {
  for (const TLimit& L : Limits) {
    for (int Count : {0, L.Limit + 1, 0x7FFF, 0x8000, 0xFFFF}) {
      SCOPED_TRACE("command " + std::to_string(L.Command) + " count " + std::to_string(Count));
      const bool Write = L.Command >= 0x0F;
      ExpectRefused(Write ? Cat(Pdu(L.Command, 0, Count), WriteTail(0xFF, 240)) : Pdu(L.Command, 0, Count), 3);
    }
  }
}

// Start + count − 1 must stay within 65535, however the sum would wrap in 16 bits.
TEST_P(ServerAttack, RangesPastTheLastAddress) {
  for (const TLimit& L : Limits) {
    const bool Write = L.Command >= 0x0F;
    auto Query = [&](int Start, int Count) {
      const int DataBytes = L.Command == 0x0F ? (Count + 7) / 8 : 2 * Count;
      return Write ? Cat(Pdu(L.Command, Start, Count), WriteTail(DataBytes, DataBytes)) : Pdu(L.Command, Start, Count);
    };
    SCOPED_TRACE("command " + std::to_string(L.Command));
    ExpectRefused(Query(65536 - L.Limit + 1, L.Limit), 2);
    ExpectRefused(Query(0xFFFF, L.Limit), 2);
    // The largest range that ends exactly at 65535 is served, in the connection's own buffers.
    const Bytes Reply = Ask(Query(65536 - L.Limit, L.Limit));
    ASSERT_GE(Reply.size(), 2u);
    EXPECT_EQ(Reply[1], L.Command);
    EXPECT_EQ(Write ? Stores : ItemEvents, L.Limit);
  }
}

// Every code that is not served, with bit 7 set or not and cut at every length: Illegal
// Command carrying the code as received, no handler asked, nothing for a broadcast. A code
// whose low bits name a served command is not served.
TEST_P(ServerAttack, EveryUnservedCodeAtEveryLength) {
  for (int Code = 0; Code < 256; ++Code) {
    if (IsSupported(Code)) continue;
    const Bytes Full = Pdu(static_cast<Byte>(Code), 0, 1, {2, 0, 7});
    for (std::size_t Length = 1; Length <= Full.size(); ++Length) {
      SCOPED_TRACE("code " + std::to_string(Code) + ", " + std::to_string(Length) + " bytes");
      const Bytes Query(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(Length));
      EXPECT_EQ(Ask(Query), Exception(static_cast<Byte>(Code), 1));
      EXPECT_FALSE(Asked);
      EXPECT_EQ(ItemEvents, 0);
      EXPECT_EQ(Raised, std::vector<Byte>{static_cast<Byte>(Code & 0x7F)});
      EXPECT_EQ(Ask(Query, 0), Bytes{});
      EXPECT_TRUE(Raised.empty());
    }
  }
}
