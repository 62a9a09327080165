/*
 * Checks the rules of TModbusBuffer, then the CRC and LRC taken over its contents and the packing
 * of bits into it. Position, size and capacity are separate limits here: puts and gets are bounded
 * by capacity, seeks by size, and checksums by the position. Rejected calls go through
 * ExpectRejected, which also proves that they changed nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ModbusBuffer.h"

using namespace Vantrel;

namespace {

// Expects Action to raise exactly Message and leave the buffer's state and bytes unchanged.
template <class F>
void ExpectRejected(TModbusBuffer& Buffer, F Action, const std::string& Message) {
  // The copy spans the whole capacity, not just Size, so a stray write behind the valid data is
  // noticed too.
  const int Position = Buffer.Position();
  const int Size = Buffer.Size();
  std::vector<Byte> Before(Buffer.StartPtr(), Buffer.StartPtr() + Buffer.Capacity());
  try {
    Action();
    ADD_FAILURE() << "expected: " << Message;
  } catch (const EVantrelError& E) {
    EXPECT_EQ(E.what(), Message);
  }
  EXPECT_EQ(Buffer.Position(), Position);
  EXPECT_EQ(Buffer.Size(), Size);
  EXPECT_EQ(0, std::memcmp(Before.data(), Buffer.StartPtr(), Before.size()));
}

const char* NoSpace = "There is not enough space in the buffer to perform the requested action";

}  // namespace

TEST(ModbusBuffer, PutsFillToCapacityThenRefuse) {
  TModbusBuffer Buffer(4);
  for (Byte B = 1; B <= 4; ++B) Buffer.PutByte(B);
  EXPECT_EQ(Buffer.Position(), 4);
  EXPECT_EQ(Buffer.Size(), 4);
  ExpectRejected(
      Buffer, [&] { Buffer.PutByte(5); }, NoSpace);
  // Position 3 of 4 leaves one byte: a single byte would still fit, but a word or a block of two
  // must be refused whole, without a partial write.
  Buffer.SetPosition(3);
  ExpectRejected(
      Buffer, [&] { Buffer.PutWordHiLo(0x1234); }, NoSpace);
  ExpectRejected(
      Buffer, [&] { (void)Buffer.GetWordLoHi(); }, NoSpace);
  Byte Block[2];
  ExpectRejected(
      Buffer, [&] { Buffer.GetBlock(Block, 2); }, NoSpace);
  ExpectRejected(
      Buffer, [&] { Buffer.PutBlock(Block, 2); }, NoSpace);
  Buffer.SetPosition(4);
  ExpectRejected(
      Buffer, [&] { (void)Buffer.GetByte(); }, NoSpace);
}

TEST(ModbusBuffer, WordOrderAndNonMovingGets) {
  TModbusBuffer Buffer(8);
  Buffer.PutWordHiLo(0x1234);
  Buffer.PutWordLoHi(0x1234);
  const Byte Expected[] = {0x12, 0x34, 0x34, 0x12};
  EXPECT_EQ(0, std::memcmp(Buffer.StartPtr(), Expected, 4));
  Buffer.Seek(TSeekMode::smBufStart);
  EXPECT_EQ(Buffer.GetWordHiLo(), 0x1234);
  EXPECT_EQ(Buffer.GetByte(), 0x12);
  EXPECT_EQ(Buffer.GetByte(), 0x12);  // gets never move
  // The gets above left the position at 0, so this step of two bytes lands on the second word. Its
  // bytes 34 12, read low byte first, give 0x1234 again.
  Buffer.Seek(TSeekMode::smNextWord);
  EXPECT_EQ(Buffer.GetWordLoHi(), 0x1234);
  EXPECT_EQ(Buffer.Position(), 2);
}

TEST(ModbusBuffer, GetsMayReadBeyondSizeWithinCapacity) {
  TModbusBuffer Buffer(4);
  Buffer.PutBlock("\x01\x02\x03\x04", 4);
  // Shrinking pulls the position back to 1 and leaves the bytes in place, so the get at position 1
  // returns the old second byte, 0x02, although Size is 1.
  Buffer.SetSize(1);
  Buffer.Seek(TSeekMode::smBufEnd);
  EXPECT_EQ(Buffer.GetByte(), 0x02);
  EXPECT_EQ(Buffer.Size(), 1);
}

TEST(ModbusBuffer, SeekAndPositionValidation) {
  TModbusBuffer Buffer(8);
  Buffer.PutBlock("\x01\x02\x03", 3);
  Buffer.Seek(TSeekMode::smBufEnd);
  EXPECT_EQ(Buffer.Position(), 3);
  // The limit for seeking is Size, not capacity: 3 + 1 = 4 is refused although the buffer has room
  // for 8 bytes.
  ExpectRejected(
      Buffer, [&] { Buffer.Seek(TSeekMode::smNextByte); }, "Buffer position is invalid (4)");
  Buffer.Seek(TSeekMode::smBufStart);
  ExpectRejected(
      Buffer, [&] { Buffer.Seek(TSeekMode::smPriorWord); }, "Buffer position is invalid (-2)");
  ExpectRejected(
      Buffer, [&] { Buffer.Seek(TSeekMode::smPriorByte); }, "Buffer position is invalid (-1)");
  ExpectRejected(
      Buffer, [&] { Buffer.SetPosition(5); }, "Buffer position is invalid (5)");
  Buffer.Seek(TSeekMode::smNextWord);
  EXPECT_EQ(Buffer.Position(), 2);
  Buffer.Seek(TSeekMode::smPriorByte);
  EXPECT_EQ(Buffer.Position(), 1);
}

TEST(ModbusBuffer, SizeValidationAndShrinkMovesPosition) {
  TModbusBuffer Buffer(8);
  Buffer.PutBlock("\x01\x02\x03\x04\x05", 5);
  Buffer.SetSize(2);
  EXPECT_EQ(Buffer.Position(), 2);
  EXPECT_EQ(Buffer.Size(), 2);
  ExpectRejected(
      Buffer, [&] { Buffer.SetSize(9); }, "Buffer size is invalid (9)");
  ExpectRejected(
      Buffer, [&] { Buffer.SetSize(-1); }, "Buffer size is invalid (-1)");
  // Growing leaves the position alone, while shrinking below it moves it to the new end, as
  // SetSize(0) shows next.
  Buffer.SetSize(8);
  EXPECT_EQ(Buffer.Position(), 2);
  Buffer.SetSize(0);
  EXPECT_EQ(Buffer.Position(), 0);
}

TEST(ModbusBuffer, WriteInsideDataKeepsSize) {
  TModbusBuffer Buffer(8);
  Buffer.PutBlock("\x01\x02\x03\x04\x05", 5);
  Buffer.SetPosition(1);
  Buffer.PutByte(0xAA);
  EXPECT_EQ(Buffer.Size(), 5);
  EXPECT_EQ(Buffer.Position(), 2);
  EXPECT_EQ(Buffer.StartPtr()[1], 0xAA);
}

TEST(ModbusBuffer, ZeroLengthBlocksDoNothing) {
  // Even with no capacity at all, a length of zero or below has to pass as a no-op instead of
  // raising the space error.
  TModbusBuffer Buffer(0);
  Buffer.PutBlock("x", 0);
  Buffer.PutBlock("x", -3);
  Byte Out = 7;
  Buffer.GetBlock(&Out, 0);
  EXPECT_EQ(Out, 7);
  EXPECT_EQ(Buffer.Size(), 0);
}

TEST(ErrorChecks, KnownAnswers) {
  struct Case {
    std::vector<Byte> Bytes;
    Word Crc;
    Byte Lrc;
  };
  // The CRC is held as a word whose low byte goes first on the wire: 0x0A84 is sent as 84 0A. The
  // LRC is the two's complement of the byte sum: 01 + 03 + 01 = 05 gives 0xFB. Without data the
  // CRC keeps its start value 0xFFFF and the LRC is 0.
  const Case Cases[] = {
      {{}, 0xFFFF, 0x00},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84, 0xFB},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776, 0x7E},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5, 0xF2},
      {{0x00, 0x06, 0x00, 0x01, 0x12, 0x34}, 0xACD4, 0xB3},
  };
  for (const Case& C : Cases) {
    TModbusBuffer Buffer(16);
    Buffer.PutBlock(C.Bytes.data(), static_cast<int>(C.Bytes.size()));
    EXPECT_EQ(Buffer.CRC16(), C.Crc);
    EXPECT_EQ(Buffer.LRC8(), C.Lrc);
    EXPECT_EQ(Buffer.Position(), static_cast<int>(C.Bytes.size()));  // checks don't move
  }
  EXPECT_EQ(CRC16Table[1], 0xC0C1);
  EXPECT_EQ(CRC16Table[255], 0x4040);
}

TEST(ErrorChecks, CoverOnlyBytesBeforePosition) {
  TModbusBuffer Buffer(16);
  Buffer.PutBlock("\x01\x03\x00\x00\x00\x01\xFF\xFF", 8);
  // The two FF bytes remain inside Size but lie behind the position, so the result equals that of
  // the six-byte frame in KnownAnswers.
  Buffer.SetPosition(6);
  EXPECT_EQ(Buffer.CRC16(), 0x0A84);
}

TEST(BitPacking, ByteCounts) {
  // A started byte counts in full: 9 bits need 2 bytes, while 2008 bits fill exactly 251.
  const std::pair<int, int> Cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {16, 2}, {2008, 251}, {1976, 247}};
  for (auto [Bits, Bytes] : Cases) EXPECT_EQ(BitCountToByteCount(Bits), Bytes) << Bits;
}

TEST(BitPacking, PackAndUnpackRoundTrip) {
  // The first value goes into the lowest bit: 1,0,1,1,0,0,1,1 makes 0xCD. The last two values,
  // 1,0, make 0x01, with the unused high bits zero.
  const bool Ten[] = {true, false, true, true, false, false, true, true, true, false};
  TModbusBuffer Buffer(8);
  PackBits(Ten, Buffer);
  ASSERT_EQ(Buffer.Size(), 2);
  EXPECT_EQ(Buffer.StartPtr()[0], 0xCD);
  EXPECT_EQ(Buffer.StartPtr()[1], 0x01);
  Buffer.Seek(TSeekMode::smBufStart);
  bool Back[10] = {};
  UnpackBits(Buffer, Back);
  EXPECT_TRUE(std::equal(std::begin(Ten), std::end(Ten), std::begin(Back)));
  EXPECT_EQ(Buffer.Position(), 2);

  TModbusBuffer Eight(4);
  const bool AllTrue[8] = {true, true, true, true, true, true, true, true};
  PackBits(AllTrue, Eight);
  EXPECT_EQ(Eight.Size(), 1);
  EXPECT_EQ(Eight.StartPtr()[0], 0xFF);

  TModbusBuffer Empty(4);
  PackBits(std::span<const bool>{}, Empty);
  EXPECT_EQ(Empty.Size(), 0);
}

TEST(BitPacking, UnpackIgnoresSurplusBitsAndEmptyConsumesOneByte) {
  TModbusBuffer Buffer(4);
  Buffer.PutBlock("\xFF\x00", 2);
  Buffer.Seek(TSeekMode::smBufStart);
  bool Three[3] = {};
  // Three bits use up the whole byte 0xFF and its other five bits are dropped, so the next unpack
  // starts at position 1, not in the middle of a byte.
  UnpackBits(Buffer, Three);
  EXPECT_TRUE(Three[0] && Three[1] && Three[2]);
  EXPECT_EQ(Buffer.Position(), 1);
  UnpackBits(Buffer, std::span<bool>{});
  EXPECT_EQ(Buffer.Position(), 2);
}
