// File records: the record and its list, the size limits of both requests, their queries and
// the decoding of their replies.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "VantrelMessages.h"
#include "support/ErrorOf.h"

using namespace ClientTest;
using VantrelTest::ErrorOf;

namespace {

// Collects the registers through the indexed getter, so a test can compare length and contents in
// one step.
std::vector<Word> ValuesOf(const TModbusFileRecord& Record) {
  std::vector<Word> Values;
  for (int I = 0; I < Record.RegCount(); ++I) Values.push_back(Record.RegValues(I));
  return Values;
}

// Opens the connection in the constructor, so the request tests below start with an active client.
struct FileRecordRequests : ClientFixture {
  FileRecordRequests() { Open(); }
};

}  // namespace

TEST(FileRecord, RangeStaysWithinRecordNumber9999) {
  // Start plus count may reach 10000 but not exceed it: 9990 + 10 ends at record 9999, while 9991
  // + 10 is one too far.
  TModbusFileRecord Last(4, 9990, 10);
  EXPECT_EQ(Last.StartReg(), 9990);
  EXPECT_EQ(Last.RegCount(), 10);
  EXPECT_EQ(ValuesOf(Last), std::vector<Word>(10, 0));
  EXPECT_EQ(ErrorOf([] { TModbusFileRecord(4, 9991, 10); }), "Starting register index is invalid (9991)");
  TModbusFileRecord Empty(4, 10000, 0);  // no registers: the start may be one past the end
  EXPECT_EQ(Empty.StartReg(), 10000);

  // Failed changes leave the record as it was.
  EXPECT_EQ(ErrorOf([&] { Last.SetRegCount(11); }), "Starting register index is invalid (9990)");
  EXPECT_EQ(ErrorOf([&] { Last.SetStartReg(9991); }), "Starting register index is invalid (9991)");
  // Both values are checked together, 9995 + 6 = 10001, and neither is applied when the pair
  // fails.
  EXPECT_EQ(ErrorOf([&] { Last.AdjustRange(9995, 6); }), "Starting register index is invalid (9995)");
  // A negative count raises std::out_of_range instead of the message about the starting register,
  // even though the start itself is fine.
  EXPECT_THROW(Last.AdjustRange(100, -1), std::out_of_range);
  EXPECT_EQ(Last.StartReg(), 9990);
  EXPECT_EQ(Last.RegCount(), 10);

  // Start and count change in one call, so no intermediate range has to be valid on the way from
  // 9990 and 10 to 0 and 2.
  Last.AdjustRange(0, 2);
  EXPECT_EQ(Last.StartReg(), 0);
  EXPECT_EQ(Last.RegCount(), 2);
  Last.SetFileID(0xFFFF);
  EXPECT_EQ(Last.FileID(), 0xFFFF);
}

TEST(FileRecord, ResizingKeepsLeadingValuesAndAddsZeros) {
  TModbusFileRecord Record(1, 0, 4);
  for (int I = 0; I < 4; ++I) Record.SetRegValues(I, static_cast<Word>(0x100 + I));
  // Shrinking drops 0x102 and 0x103 for good; growing back to 4 below must show zeros there and
  // not the old values.
  Record.SetRegCount(2);
  EXPECT_EQ(ValuesOf(Record), (std::vector<Word>{0x100, 0x101}));
  Record.SetRegCount(4);
  EXPECT_EQ(ValuesOf(Record), (std::vector<Word>{0x100, 0x101, 0, 0}));
  // The nearest bad index on either side. Reading and writing have to refuse it with the same
  // message.
  for (int Bad : {-1, 4}) {
    EXPECT_EQ(ErrorOf([&] { (void)Record.RegValues(Bad); }), "Register index is invalid (" + std::to_string(Bad) + ")");
    EXPECT_EQ(ErrorOf([&] { Record.SetRegValues(Bad, 1); }), "Register index is invalid (" + std::to_string(Bad) + ")");
  }
}

TEST(FileRecordList, OwnsItsRecordsInOrderOfAdding) {
  TModbusFileRecordList List;
  const std::array<Word, 2> Values = {0x06AF, 0x04BE};
  // The references from Add are compared with Items after further records were added, so a record
  // must keep its address while the list grows.
  TModbusFileRecord& A = List.Add(4, 7, Values);
  TModbusFileRecord& B = List.Add(5, 1, 3);
  // The typed empty span selects the overload that takes values; a plain 0 would go to the one
  // that takes a count, as in the line above.
  TModbusFileRecord& C = List.Add(6, 0, std::span<const Word>{});
  ASSERT_EQ(List.Count(), 3);
  EXPECT_EQ(&List.Items(0), &A);
  EXPECT_EQ(&List.Items(2), &C);
  EXPECT_EQ(ValuesOf(A), (std::vector<Word>{0x06AF, 0x04BE}));
  EXPECT_EQ(ValuesOf(B), (std::vector<Word>{0, 0, 0}));
  EXPECT_EQ(C.RegCount(), 0);

  // A record that cannot be made is not appended.
  EXPECT_EQ(ErrorOf([&] { List.Add(1, 9999, 2); }), "Starting register index is invalid (9999)");
  EXPECT_EQ(List.Count(), 3);

  TModbusFileRecord Stranger(1, 0, 1);
  // Remove looks for the object itself and returns its former index, or -1 for a record that is
  // not in the list, which changes nothing.
  EXPECT_EQ(List.Remove(&Stranger), -1);
  EXPECT_EQ(List.Count(), 3);
  // The list owns its records, so B must not be used from here on. C moves from index 2 to 1.
  EXPECT_EQ(List.Remove(&B), 1);
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(&List.Items(1), &C);

  EXPECT_THROW(List.Delete(2), std::out_of_range);
  EXPECT_THROW((void)List.Items(-1), std::out_of_range);
  EXPECT_EQ(List.Count(), 2);
  List.Delete(0);
  EXPECT_EQ(&List.Items(0), &C);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
}

TEST_F(FileRecordRequests, QueriesOfTheExamples) {
  TModbusFileRecordList Read;
  Read.Add(4, 1, 2);
  Read.Add(3, 9, 2);
  Client.ReadFileRecord(Read);
  // Each record takes seven bytes: reference type 06, then file, start and count as words. Two
  // records make the byte count 2 * 7 = 0x0E.
  EXPECT_EQ(Contents(Take()->QueryBuffer()), Frame({0x01, 0x14, 0x0E, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x06,
                                                    0x00, 0x03, 0x00, 0x09, 0x00, 0x02}));

  TModbusFileRecordList Write;
  const std::array<Word, 3> Values = {0x06AF, 0x04BE, 0x100D};
  Write.Add(4, 7, Values);
  Client.WriteFileRecord(Write);
  // A written record adds its values to the same seven bytes, so three registers give 7 + 3 * 2 =
  // 13 = 0x0D.
  EXPECT_EQ(Contents(Take()->QueryBuffer()),
            Frame({0x01, 0x15, 0x0D, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x03, 0x06, 0xAF, 0x04, 0xBE, 0x10, 0x0D}));
}

TEST_F(FileRecordRequests, SizeLimits) {
  const auto ListOf = [](int Records, int RegCount) {
    auto List = std::make_unique<TModbusFileRecordList>();
    for (int I = 0; I < Records; ++I) List->Add(static_cast<Word>(I), 0, RegCount);
    return List;
  };
  struct Case {
    const char* Name;
    bool Write;
    int Records;
    int RegCount;
    bool Accepted;
  };
  // Query and reply each have to fit a 253-byte PDU, of which function code and byte count take 2.
  // Reading 36 records needs 36 * 7 = 252 query bytes and fails even with no registers. For one
  // record of 124 registers the reply is the limit: 2 + 248 = 250 fits, 125 gives 252 and does
  // not. Writing 122 registers takes 7 + 244 = 251. An empty list is refused too.
  const Case Cases[] = {
      {"read 35 records", false, 35, 1, true},     {"read 36 records", false, 36, 0, false},
      {"read 124 registers", false, 1, 124, true}, {"read 125 registers", false, 1, 125, false},
      {"read 2 x 61", false, 2, 61, true},         {"read 2 x 62", false, 2, 62, false},
      {"write 122 registers", true, 1, 122, true}, {"write 123 registers", true, 1, 123, false},
      {"write 2 x 59", true, 2, 59, true},         {"write 2 x 60", true, 2, 60, false},
      {"read empty", false, 0, 0, false},          {"write empty", true, 0, 0, false},
  };
  Cardinal NextId = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto List = ListOf(C.Records, C.RegCount);
    const std::string Error = ErrorOf([&] { C.Write ? Client.WriteFileRecord(*List) : Client.ReadFileRecord(*List); });
    EXPECT_EQ(Error, C.Accepted ? "" : Messages::SInvalidFileRecordList);
    // Accepted transactions are taken below, so each case starts with an empty queue.
    EXPECT_EQ(Client.Queued.size(), C.Accepted ? 1u : 0u);
    if (C.Accepted) {
      EXPECT_EQ(Take()->Info.ID, NextId++);
    }
  }
}

TEST_F(FileRecordRequests, ReadReplyFillsANewListBuiltFromTheQuery) {
  struct Case {
    const char* Name;
    Bytes Reply;
    TServerReply Expected;
    std::string Event;
  };
  // In the normal reply, byte count 6 covers the sub-response length byte and the 5 bytes it
  // announces: reference type 06 and two registers. The exception case carries 0x94, which is
  // function 0x14 with the high bit set.
  const Case Cases[] = {
      {"normal",
       {0x01, 0x14, 0x06, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20},
       TServerReply::srNormalReply,
       "FileRecordRead 4:1[0DFE 0020]"},
      {"sub-response length 4",
       {0x01, 0x14, 0x06, 0x04, 0x06, 0x0D, 0xFE, 0x00, 0x20},
       TServerReply::srUnmatchedReply,
       "FileRecordRead 4:1[0000 0000]"},
      {"reference type 7",
       {0x01, 0x14, 0x06, 0x05, 0x07, 0x0D, 0xFE, 0x00, 0x20},
       TServerReply::srUnmatchedReply,
       "FileRecordRead 4:1[0000 0000]"},
      {"byte count 7",
       {0x01, 0x14, 0x07, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x00},
       TServerReply::srUnmatchedReply,
       "FileRecordRead 4:1[0000 0000]"},
      {"short",
       {0x01, 0x14, 0x06, 0x05, 0x06, 0x0D, 0xFE, 0x00},
       TServerReply::srUnmatchedReply,
       "FileRecordRead 4:1[0000 0000]"},
      {"exception", {0x01, 0x94, 0x02}, TServerReply::srExceptionReply, "FileRecordRead 4:1[0000 0000]"},
      {"nothing", {}, TServerReply::srNone, "FileRecordRead 4:1[0000 0000]"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Send = [&] {
      TModbusFileRecordList Caller;  // gone before the reply comes
      Caller.Add(4, 1, 2);
      Client.ReadFileRecord(Caller);
    };
    // The event comes in every case, also without a reply. File, start and count are taken from
    // the query, as the reply does not contain them, and undecoded registers read zero. A handler
    // must therefore look at the reply kind to tell such zeros from real data.
    EXPECT_EQ(Exchange(Send, C.Reply), (std::vector<std::string>{C.Event, "TransactionProcessed 20"}));
    EXPECT_EQ(LastInfo.Reply, C.Expected);
  }
}

// Values decoded before a failed check stay in the event's list.
TEST_F(FileRecordRequests, ReadReplyKeepsRecordsDecodedBeforeAFailedCheck) {
  TModbusFileRecordList List;
  List.Add(4, 1, 1);
  List.Add(5, 2, 1);
  const auto Send = [&] { Client.ReadFileRecord(List); };
  // The second sub-response has reference type 07, so decoding stops there: 1234 is already stored
  // and the second record keeps its zero. Byte count 8 is two sub-responses of 1 + 3 bytes.
  EXPECT_EQ(Exchange(Send, {0x01, 0x14, 0x08, 0x03, 0x06, 0x12, 0x34, 0x03, 0x07, 0x56, 0x78}),
            (std::vector<std::string>{"FileRecordRead 4:1[1234] 5:2[0000]", "TransactionProcessed 20"}));
  EXPECT_EQ(LastInfo.Reply, TServerReply::srUnmatchedReply);
  EXPECT_EQ(Exchange(Send, {0x01, 0x14, 0x08, 0x03, 0x06, 0x12, 0x34, 0x03, 0x06, 0x56, 0x78}),
            (std::vector<std::string>{"FileRecordRead 4:1[1234] 5:2[5678]", "TransactionProcessed 20"}));
  EXPECT_EQ(LastInfo.Reply, TServerReply::srNormalReply);
}

TEST_F(FileRecordRequests, WriteReplyMustCopyTheQueryExactly) {
  TModbusFileRecordList List;
  const std::array<Word, 2> First = {0x06AF, 0x04BE};
  const std::array<Word, 1> Second = {0xBEEF};
  List.Add(4, 7, First);
  List.Add(9, 0, Second);
  // The byte count 0x14 is 20: 7 + 4 bytes for the first record and 7 + 2 for the second.
  const Bytes Query = {0x01, 0x15, 0x14, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x06, 0xAF,
                       0x04, 0xBE, 0x06, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0xBE, 0xEF};
  const std::string Event = "FileRecordWrite 4:7[06AF 04BE] 9:0[BEEF]";
  Bytes Changed = Query;
  // Flips the lowest bit of the last register, EF to EE, so a comparison that stopped early would
  // miss it.
  Changed[Query.size() - 1] ^= 1;
  Bytes Longer = Query;
  // The query is a full prefix of this reply, so the length has to be compared as well as the
  // bytes.
  Longer.push_back(0);
  struct Case {
    const char* Name;
    Bytes Reply;
    TServerReply Expected;
  };
  const Case Cases[] = {
      {"copy", Query, TServerReply::srNormalReply},
      {"one value differs", Changed, TServerReply::srUnmatchedReply},
      {"one byte more", Longer, TServerReply::srUnmatchedReply},
      {"shorter", Bytes(Query.begin(), Query.end() - 1), TServerReply::srUnmatchedReply},
      {"nothing", {}, TServerReply::srNone},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The event lists the values that were sent, whatever came back, so its text is the same in
    // all cases and LastInfo.Reply alone shows whether the write was confirmed.
    EXPECT_EQ(Exchange([&] { Client.WriteFileRecord(List); }, C.Reply),
              (std::vector<std::string>{Event, "TransactionProcessed 21"}));
    EXPECT_EQ(LastInfo.Reply, C.Expected);
  }
}
