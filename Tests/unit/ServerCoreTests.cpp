// The server's logic without a port: request PDUs in, reply PDUs out, an item map behind a
// plain handler.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ModbusCommands.h"
#include "ServerCore.h"

using namespace Vantrel;

namespace {

using Bytes = std::vector<Byte>;

// Items 0..99 of every table exist; coils and holding registers are writable, holding
// registers up to 1000. Item 50 of any table raises when its value is asked or stored.
class TItemMap final : public TServerHandler {
 public:
  bool AcceptCommand(Byte Command) override { return Command != RefusedCommand; }
  bool CanRead(TItemTable, Word Addr) override { return Addr < 100; }
  Word GetValue(TItemTable Table, Word Addr) override {
    // CanRead and CanWrite both accept item 50, so this failure comes after the checks have passed
    // and ends in exception code 4.
    if (Addr == 50) throw std::runtime_error("item failure");
    // Indexing the map inserts a zero for an item that was never stored. Unseeded items therefore
    // read as 0, and a value read leaves an entry behind, which lets a test take an empty Values
    // as a sign that nothing was read or stored.
    return Values[{Table, Addr}];
  }
  TItemWriteStatus CanWrite(TItemTable Table, Word Addr, Word Value) override {
    if (Addr >= 100) return TItemWriteStatus::iwsIllegalAddress;
    if (Table == TItemTable::itHoldingRegisters && Value > 1000) return TItemWriteStatus::iwsIllegalValue;
    return TItemWriteStatus::iwsAllowWrite;
  }
  void SetValue(TItemTable Table, Word Addr, Word Value) override {
    if (Addr == 50) throw std::runtime_error("item failure");
    Values[{Table, Addr}] = Value;
  }
  void CommandHandlerException(Byte Command, TServerException, Byte Code) override {
    Raised.emplace_back(Command, Code);
  }

  std::map<std::pair<TItemTable, Word>, Word> Values;
  std::vector<std::pair<Byte, Byte>> Raised;
  // 0 is a code these tests never send, so by default AcceptCommand refuses none of theirs.
  Byte RefusedCommand = 0;
};

// Runs one request PDU, without address or checksum, through ProcessRequest and copies the reply
// out of the local buffer. An empty result means no reply. Stores and raised exceptions stay
// visible in Items.
Bytes Answer(TItemMap& Items, const Bytes& Request, bool Broadcast = false) {
  TModbusBuffer Reply(MaxPduSize);
  ProcessRequest(Request, Broadcast, Items, Reply);
  return Bytes(Reply.StartPtr(), Reply.StartPtr() + Reply.Size());
}

struct TCoreCase {
  const char* Name;
  Bytes Request;
  Bytes Reply;
};

// Coils 1 and 3 on, holding register 2 = 0x1234, input register 0 = 7.
TItemMap SeededMap() {
  TItemMap Items;
  Items.Values[{TItemTable::itCoils, 1}] = 1;
  Items.Values[{TItemTable::itCoils, 3}] = 1;
  Items.Values[{TItemTable::itHoldingRegisters, 2}] = 0x1234;
  Items.Values[{TItemTable::itInputRegisters, 0}] = 7;
  return Items;
}

}  // namespace

TEST(ServerCore, KnownAnswers) {
  // Coils 0 to 4 with 1 and 3 on pack to binary 01010, so 0x0A; nine inputs need two bytes. Count
  // 0x7E is 126, one over the register read limit. Start 0x63 with count 2 takes items 99 and 100,
  // and 100 does not exist. Value 0x03E9 is 1001, one over the map's 1000. Start 0x31 with count 2
  // reads 49, then fails on 50, and the reply keeps nothing of 49.
  const TCoreCase Cases[] = {
      {"read coils", {0x01, 0x00, 0x00, 0x00, 0x05}, {0x01, 0x01, 0x0A}},
      {"read discrete inputs", {0x02, 0x00, 0x00, 0x00, 0x09}, {0x02, 0x02, 0x00, 0x00}},
      {"read holding registers", {0x03, 0x00, 0x02, 0x00, 0x01}, {0x03, 0x02, 0x12, 0x34}},
      {"read input registers", {0x04, 0x00, 0x00, 0x00, 0x02}, {0x04, 0x04, 0x00, 0x07, 0x00, 0x00}},
      {"write single coil", {0x05, 0x00, 0x04, 0xFF, 0x00}, {0x05, 0x00, 0x04, 0xFF, 0x00}},
      {"write single register", {0x06, 0x00, 0x04, 0x03, 0xE8}, {0x06, 0x00, 0x04, 0x03, 0xE8}},
      {"write multiple coils", {0x0F, 0x00, 0x08, 0x00, 0x0A, 0x02, 0x05, 0x02}, {0x0F, 0x00, 0x08, 0x00, 0x0A}},
      {"write multiple registers",
       {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x00, 0x0B},
       {0x10, 0x00, 0x01, 0x00, 0x02}},
      {"unserved code", {0x07}, {0x87, 0x01}},
      {"unknown code", {0x41, 0x00}, {0xC1, 0x01}},
      {"count over the limit", {0x03, 0x00, 0x00, 0x00, 0x7E}, {0x83, 0x03}},
      {"count zero", {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x8F, 0x03}},
      {"range past 65535", {0x01, 0xFF, 0xFF, 0x00, 0x02}, {0x81, 0x02}},
      {"item that does not exist", {0x04, 0x00, 0x63, 0x00, 0x02}, {0x84, 0x02}},
      {"coil value neither on nor off", {0x05, 0x00, 0x01, 0x12, 0x34}, {0x85, 0x03}},
      {"refused value", {0x06, 0x00, 0x01, 0x03, 0xE9}, {0x86, 0x03}},
      {"short request", {0x03, 0x00, 0x00, 0x00}, {0x83, 0x03}},
      {"data shorter than the count", {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x00}, {0x90, 0x03}},
      {"value handler raises", {0x03, 0x00, 0x31, 0x00, 0x02}, {0x83, 0x04}},
      {"store handler raises", {0x06, 0x00, 0x32, 0x00, 0x01}, {0x86, 0x04}},
  };
  for (const TCoreCase& C : Cases) {
    TItemMap Items = SeededMap();
    EXPECT_EQ(Answer(Items, C.Request), C.Reply) << C.Name;
    const bool IsException = (C.Reply[0] & ExceptionFlag) != 0;
    EXPECT_EQ(Items.Raised.size(), IsException ? 1u : 0u) << C.Name;
  }
}

TEST(ServerCore, WritesStoreInItemOrderAndOnlyWhenEveryCheckPasses) {
  TItemMap Items;
  EXPECT_EQ(Answer(Items, {0x0F, 0x00, 0x08, 0x00, 0x0A, 0x02, 0x05, 0x02}), (Bytes{0x0F, 0x00, 0x08, 0x00, 0x0A}));
  std::vector<Word> Coils;
  // Bits are taken from the low end: 0x05 turns on coils 8 and 10, and bit 1 of the second byte,
  // 0x02, turns on coil 17.
  for (Word Addr = 8; Addr < 18; ++Addr) Coils.push_back(Items.Values[{TItemTable::itCoils, Addr}]);
  EXPECT_EQ(Coils, (std::vector<Word>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));

  // The second register is refused: the first is not stored either.
  TItemMap Refusing;
  // Register 1 gets 10, which is allowed, and register 2 gets 1001, which is not, so CanWrite has
  // to pass for both before SetValue runs for either.
  EXPECT_EQ(Answer(Refusing, {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x03, 0xE9}), (Bytes{0x90, 0x03}));
  EXPECT_TRUE(Refusing.Values.empty());
}

TEST(ServerCore, BroadcastsAnswerNoWriteButStoreIt) {
  TItemMap Items;
  EXPECT_EQ(Answer(Items, {0x06, 0x00, 0x04, 0x00, 0x09}, true), Bytes{});
  EXPECT_EQ((Items.Values[{TItemTable::itHoldingRegisters, 4}]), 9);
  // A value over 1000, a coil value that is neither on nor off, and an unserved code: without the
  // broadcast flag each gives an exception reply and a CommandHandlerException call, with it
  // neither.
  for (const Bytes& Refused : {Bytes{0x06, 0x00, 0x04, 0x03, 0xE9}, Bytes{0x05, 0x00, 0x01, 0x12, 0x34}, Bytes{0x07}}) {
    EXPECT_EQ(Answer(Items, Refused, true), Bytes{});
  }
  EXPECT_TRUE(Items.Raised.empty());
  // A read still leaves the reply that is never sent.
  EXPECT_EQ(Answer(Items, {0x03, 0x00, 0x04, 0x00, 0x01}, true), (Bytes{0x03, 0x02, 0x00, 0x09}));
}

TEST(ServerCore, RefusedCommandAsksNothingElse) {
  TItemMap Items;
  Items.RefusedCommand = 0x03;
  EXPECT_EQ(Answer(Items, {0x03, 0x00, 0x00, 0x00, 0x01}), (Bytes{0x83, 0x01}));
  EXPECT_EQ(Items.Raised, (std::vector<std::pair<Byte, Byte>>{{0x03, 0x01}}));
  EXPECT_TRUE(Items.Values.empty());
  // A request without even a command code gets no reply, not an exception.
  EXPECT_EQ(Answer(Items, {}), Bytes{});
}

TEST(ServerCore, ServedCodesAreTheTableRowsMarkedServed) {
  TItemMap Items;
  for (int Code = 1; Code < 0x80; ++Code) {
    const TFunctionInfo* Info = FindFunction(static_cast<Byte>(Code));
    // The same five bytes go out for each code. A served write may still reject them, for the coil
    // value 0x0001 or the absent data, but with code 3, so code 1 singles out the unserved codes.
    const Bytes Reply = Answer(Items, {static_cast<Byte>(Code), 0x00, 0x00, 0x00, 0x01});
    const bool Illegal = Reply == Bytes{static_cast<Byte>(Code | ExceptionFlag), 0x01};
    EXPECT_EQ(Illegal, Info == nullptr || !Info->Served) << Code;
  }
}
