/*
 * Checks the functions that tell from the bytes alone where an RTU frame begins and ends: the
 * length of a reply or query from its first bytes, the next frame in a monitor's receive, and a
 * reply behind noise. The tests are tables of bytes with the expected length, offset or result;
 * besides a length, the sizing functions can answer that more bytes are needed or that the command
 * cannot be sized. Whole frames get their CRC from WithCrc, so a case holds a wrong check only
 * where its bytes were cut or altered on purpose.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/FrameLength.h"
#include "support/TestFrames.h"

using namespace Vantrel;

// Lengths count the whole frame, address and two CRC bytes included. Where the third byte is a
// byte count the total is 3 + count + 2, so 0x11 with a count of 3 gives 8. An exception reply,
// the query's command with bit 7 set, comes to 5. A reply to some other command gives an unknown
// length.
TEST(FrameLength, RepliesSizedByCommandByteCountOrExceptionForm) {
  struct Case {
    std::vector<Byte> Head;
    Byte QueryCommand;
    int Expected;
  };
  const Case Cases[] = {
      {{0x01}, 0x03, FrameLengthNeedMore},
      {{0x01, 0x03}, 0x03, FrameLengthNeedMore},
      {{0x01, 0x03, 0x14}, 0x03, 3 + 20 + 2},
      {{0x01, 0x01, 0x01}, 0x01, 6},
      {{0x01, 0x83}, 0x03, 5},
      {{0x01, 0x90}, 0x10, 5},
      {{0x01, 0x06}, 0x06, 8},
      {{0x01, 0x10}, 0x10, 8},
      {{0x01, 0x0F}, 0x0F, 8},
      {{0x01, 0x05}, 0x05, 8},
      {{0x01, 0x08}, 0x08, 8},
      {{0x01, 0x07}, 0x07, 5},
      {{0x01, 0x16}, 0x16, 10},
      {{0x01, 0x17, 0x04}, 0x17, 9},
      {{0x01, 0x11, 0x03}, 0x11, 8},
      {{0x01, 0x14, 0x07}, 0x14, 12},
      {{0x01, 0x04}, 0x03, FrameLengthUnknown},  // another command: let the silence decide
      {{0x01, 0x41}, 0x41, FrameLengthUnknown},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ExpectedReplyLength(C.Head.data(), static_cast<int>(C.Head.size()), C.QueryCommand), C.Expected)
        << int(C.QueryCommand) << " with " << C.Head.size() << " bytes";
  }
}

// A query has no earlier command to be compared with, so 0x83 is unknown here while the reply
// table takes it as an exception. 0x0F and 0x10 carry their byte count at index 6, giving 7 + 2 +
// 2 = 11 and 7 + 4 + 2 = 13; 0x17 carries it at index 10, giving 11 + 4 + 2 = 17.
TEST(FrameLength, QueriesSizedForEveryKnownCommand) {
  struct Case {
    std::vector<Byte> Head;
    int Expected;
  };
  const Case Cases[] = {
      {{0x01}, FrameLengthNeedMore},
      {{0x01, 0x03}, 8},
      {{0x00, 0x06}, 8},
      {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x09}, FrameLengthNeedMore},
      {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x09, 0x02}, 11},
      {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04}, 13},
      {{0x01, 0x11}, 4},
      {{0x01, 0x16}, 10},
      // Read/Write Multiple Registers: the byte count follows both ranges.
      {{0x11, 0x17, 0x00, 0x5B, 0x00, 0x08, 0x00, 0x5C, 0x00, 0x02}, FrameLengthNeedMore},
      {{0x11, 0x17, 0x00, 0x5B, 0x00, 0x08, 0x00, 0x5C, 0x00, 0x02, 0x04}, 17},
      {{0x01, 0x41}, FrameLengthUnknown},
      {{0x01, 0x83}, FrameLengthUnknown},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ExpectedQueryLength(C.Head.data(), static_cast<int>(C.Head.size())), C.Expected);
  }
}

// A monitor's frames: query or reply, found wherever they start among the bytes of a receive.
TEST(FrameLength, SniffedFramesFoundAtTheirStartWhateverTheirForm) {
  using VantrelTest::WithCrc;
  using Bytes = std::vector<Byte>;
  const Bytes Query = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  const Bytes Reply = WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
  const Bytes Exception = WithCrc({0x01, 0x83, 0x02});
  const Bytes WriteQuery = WithCrc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02});
  const Bytes WriteReply = WithCrc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02});
  const Bytes Unknown = WithCrc({0x01, 0x41, 0x01, 0x02});
  const Bytes ReadWriteQuery =
      WithCrc({0x11, 0x17, 0x00, 0x5B, 0x00, 0x08, 0x00, 0x5C, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78});
  auto Join = [](std::initializer_list<Bytes> Parts) {
    Bytes All;
    for (const Bytes& P : Parts) All.insert(All.end(), P.begin(), P.end());
    return All;
  };
  auto Head = [](const Bytes& B, std::size_t N) {
    return Bytes(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(N));
  };
  struct Case {
    const char* Name;
    Bytes Data;
    // Command of the query seen before, 0 when there was none. It does not settle the form: a
    // write query after a write query is still found with its 13 bytes, not as the 8-byte reply
    // the hint suggests.
    Byte Hint;
    // True while the receive may still grow: the same five bytes of a query are Pending with it
    // and None without it.
    bool MoreToCome;
    TSniffResult Result;
    int Start, Length;
  };
  const Case Cases[] = {
      {"query", Query, 0, true, TSniffResult::Found, 0, 8},
      {"reply, no query before", Reply, 0, true, TSniffResult::Found, 0, 9},
      {"reply to the query before", Reply, 0x03, true, TSniffResult::Found, 0, 9},
      {"exception", Exception, 0x03, true, TSniffResult::Found, 0, 5},
      {"write query after a write query", WriteQuery, 0x10, true, TSniffResult::Found, 0, 13},
      {"write reply", WriteReply, 0x10, true, TSniffResult::Found, 0, 8},
      {"frames merged: the first", Join({Query, Reply}), 0, true, TSniffResult::Found, 0, 8},
      {"noise before a frame", Join({{0x00, 0xFF, 0x13}, Query}), 0, true, TSniffResult::Found, 3, 8},
      {"a frame cut short before another", Join({Head(Reply, 5), Query}), 0, false, TSniffResult::Found, 5, 8},
      {"a frame still arriving", Head(Query, 5), 0, true, TSniffResult::Pending, 0, 0},
      {"a frame that never ends", Head(Query, 5), 0, false, TSniffResult::None, 0, 0},
      {"a frame after one still arriving", Join({Head(Reply, 3), Query}), 0x03, true, TSniffResult::Found, 3, 8},
      {"unknown function code", Unknown, 0, false, TSniffResult::None, 0, 0},
      {"read/write query", ReadWriteQuery, 0, true, TSniffResult::Found, 0, 17},
      {"read/write query still arriving", Head(ReadWriteQuery, 12), 0, true, TSniffResult::Pending, 0, 0},
      {"a damaged frame", Join({Head(Query, 7), {0x00}}), 0, false, TSniffResult::None, 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Goes in as the first start to try and comes back moved to the frame's start, so each case
    // needs its own zero.
    int From = 0;
    TSniffedFrame Frame;
    ASSERT_EQ(FindSniffedFrame(C.Data.data(), static_cast<int>(C.Data.size()), From, C.Hint, C.MoreToCome, Frame),
              C.Result);
    // A pending frame has a start but no length to compare yet; after None neither is looked at.
    if (C.Result != TSniffResult::None) {
      EXPECT_EQ(Frame.Start, C.Start);
      EXPECT_EQ(From, C.Start);
    }
    if (C.Result == TSniffResult::Found) {
      EXPECT_EQ(Frame.Length, C.Length);
    }
  }
}

// A growing buffer: the starts that hold no frame are passed once and for all.
TEST(FrameLength, SniffingAGrowingBufferResumesWhereNoFrameCanStart) {
  std::vector<Byte> Data{0x41, 0x42, 0x43, 0x44, 0x45};  // no function code anyone sizes
  const auto Frame = VantrelTest::WithCrc({0x41, 0x06, 0x00, 0x02, 0x00, 0x01});
  Data.insert(Data.end(), Frame.begin(), Frame.end());
  int From = 0;
  TSniffedFrame Found;
  // Seven bytes end just after 0x41 0x06, the address and command at index 5. The five bytes
  // before are ruled out, but the frame itself needs 8 bytes, so it is pending.
  EXPECT_EQ(FindSniffedFrame(Data.data(), 7, From, 0, true, Found), TSniffResult::Pending);  // its first two bytes
  EXPECT_EQ(Found.Start, 5);
  EXPECT_EQ(From, 5);
  // From is still 5, so the second call begins right at the frame; 5 + 8 makes up the 13 bytes.
  EXPECT_EQ(FindSniffedFrame(Data.data(), static_cast<int>(Data.size()), From, 0, true, Found), TSniffResult::Found);
  EXPECT_EQ(Found.Start, 5);
  EXPECT_EQ(Found.Length, 8);
}

// A client's reply behind stray bytes: found only where it answers the query and ends the bytes.
TEST(FrameLength, ReplyFoundBehindStrayBytes) {
  using VantrelTest::WithCrc;
  using Bytes = std::vector<Byte>;
  const Bytes Reply = WithCrc({0x11, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
  const Bytes Exception = WithCrc({0x11, 0x83, 0x02});
  const Bytes Stranger = WithCrc({0x12, 0x03, 0x02, 0x00, 0x07});
  auto Join = [](std::initializer_list<Bytes> Parts) {
    Bytes All;
    for (const Bytes& P : Parts) All.insert(All.end(), P.begin(), P.end());
    return All;
  };
  struct Case {
    const char* Name;
    Bytes Data;
    // Lets a reply from another address count as the answer: the frame from 0x12 is found at 1
    // instead of giving -1.
    bool AnyAddress;
    // Index of the reply's first byte, or -1. A reply at index 0 gives -1 as well, because the
    // search is for replies with something in front of them.
    int Offset;
  };
  const Case Cases[] = {
      {"one 0x00", Join({{0x00}, Reply}), false, 1},
      {"0xFF 0x00", Join({{0xFF, 0x00}, Reply}), false, 2},
      {"an exception reply", Join({{0x00}, Exception}), false, 1},
      {"a stranger's frame first", Join({Stranger, Reply}), false, 7},
      {"a stranger's reply alone", Join({{0x00}, Stranger}), false, -1},
      {"a stranger's reply, any address", Join({{0x00}, Stranger}), true, 1},
      {"bytes after the reply", Join({{0x00}, Reply, {0x00}}), false, -1},
      {"a damaged reply", Join({{0x00}, Bytes(Reply.begin(), Reply.end() - 1), {0x00}}), false, -1},
      {"no stray bytes", Reply, false, -1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(FindReplyAfterStrayBytes(C.Data.data(), static_cast<int>(C.Data.size()), 0x11, 0x03, C.AnyAddress),
              C.Offset);
  }
}
