/*
 * Keeps one frame in a fixed block seen through three pointers: start, current position and peak,
 * where the peak marks the size. Puts write at the position and may push the peak up, while gets
 * only read, so a reader moves on with Seek. The checksum methods cover start to position, so the
 * position must stand just behind the bytes to be checked.
 */
#include "ModbusBuffer.h"

#include <cstring>

#include "VantrelMessages.h"

namespace Vantrel {

namespace {

// Each entry is its index shifted right eight times, with 0xA001 mixed in whenever a 1 bit drops
// out. Index 1 ends as 0xC0C1.
constexpr std::array<Word, 256> BuildCRC16Table() {
  std::array<Word, 256> Table{};
  for (unsigned I = 0; I < 256; ++I) {
    Word Value = static_cast<Word>(I);
    for (int Bit = 0; Bit < 8; ++Bit) {
      Value = (Value & 1) != 0 ? static_cast<Word>((Value >> 1) ^ 0xA001) : static_cast<Word>(Value >> 1);
    }
    Table[I] = Value;
  }
  return Table;
}

}  // namespace

// Built by the compiler: constant-initialised, so usable even from other static initialisers.
constexpr std::array<Word, 256> CRC16Table = BuildCRC16Table();

Word CRC16(std::span<const Byte> Data) {
  Word Crc = 0xFFFF;
  for (Byte B : Data) {
    // The low byte of the running value and the data byte pick the entry. A lone 0xFE picks index
    // 1, giving 0xC0C1 ^ 0x00FF = 0xC03E; empty data leaves 0xFFFF.
    Crc = static_cast<Word>(CRC16Table[(Crc ^ B) & 0xFF] ^ (Crc >> 8));
  }
  return Crc;
}

Byte LRC8(std::span<const Byte> Data) {
  unsigned Sum = 0;
  for (Byte B : Data) {
    Sum += B;
  }
  // Two's complement of the byte sum: 0x01 and 0x03 add up to 4 and give 0xFC. The outer mask
  // turns 256 into 0 when the low byte of the sum is 0.
  return static_cast<Byte>((256 - (Sum & 0xFF)) & 0xFF);
}

TModbusBuffer::TModbusBuffer(int ACapacity)
    : FCapacity(ACapacity < 0 ? 0 : ACapacity),
      // Zeroed so that no read, even past Size, can see another buffer's old bytes.
      FMemory(std::make_unique<Byte[]>(static_cast<std::size_t>(FCapacity > 0 ? FCapacity : 1))),
      FStartPtr(FMemory.get()),
      FCurPtr(FStartPtr),
      FPeakPtr(FStartPtr) {}

void TModbusBuffer::SetPosition(int Value) {
  if (Value == Position()) {
    return;
  }
  if (Value < 0 || Value > Size()) {
    RaiseVantrelErrorFmt(Messages::SInvalidBufferPosition, {Value});
  }
  FCurPtr = FStartPtr + Value;
}

void TModbusBuffer::SetSize(int Value) {
  if (Value == Size()) {
    return;
  }
  if (Value < 0 || Value > FCapacity) {
    RaiseVantrelErrorFmt(Messages::SInvalidBufferSize, {Value});
  }
  FPeakPtr = FStartPtr + Value;
  // Shrinking pulls the position back too, so that it never stands beyond the peak.
  if (FCurPtr > FPeakPtr) {
    FCurPtr = FPeakPtr;
  }
}

// Measures against the capacity, not Size, for gets and puts alike.
void TModbusBuffer::CheckSpace(int Count) const {
  if (FCapacity - Position() < Count) {
    RaiseVantrelError(Messages::SNotEnoughSpace);
  }
}

// Checks nothing itself, so callers run CheckSpace first. Overwriting bytes below the peak leaves
// Size as it was.
void TModbusBuffer::Advance(int Count) {
  FCurPtr += Count;
  if (FCurPtr > FPeakPtr) {
    FPeakPtr = FCurPtr;
  }
}

Byte TModbusBuffer::GetByte() const {
  CheckSpace(1);
  return *FCurPtr;
}

Word TModbusBuffer::GetWordHiLo() const {
  CheckSpace(2);
  return static_cast<Word>((FCurPtr[0] << 8) | FCurPtr[1]);
}

Word TModbusBuffer::GetWordLoHi() const {
  CheckSpace(2);
  return static_cast<Word>(FCurPtr[0] | (FCurPtr[1] << 8));
}

void TModbusBuffer::GetBlock(void* Buffer, int BlockSize) const {
  if (BlockSize <= 0) {
    return;
  }
  CheckSpace(BlockSize);
  std::memcpy(Buffer, FCurPtr, static_cast<std::size_t>(BlockSize));
}

void TModbusBuffer::PutByte(Byte Data) {
  CheckSpace(1);
  FCurPtr[0] = Data;
  Advance(1);
}

void TModbusBuffer::PutWordHiLo(Word Data) {
  CheckSpace(2);
  FCurPtr[0] = static_cast<Byte>(Data >> 8);
  FCurPtr[1] = static_cast<Byte>(Data & 0xFF);
  Advance(2);
}

void TModbusBuffer::PutWordLoHi(Word Data) {
  CheckSpace(2);
  FCurPtr[0] = static_cast<Byte>(Data & 0xFF);
  FCurPtr[1] = static_cast<Byte>(Data >> 8);
  Advance(2);
}

void TModbusBuffer::PutBlock(const void* Buffer, int BlockSize) {
  if (BlockSize <= 0) {
    return;
  }
  CheckSpace(BlockSize);
  // memmove, so the source may overlap the destination, as when a block is copied within this
  // buffer.
  std::memmove(FCurPtr, Buffer, static_cast<std::size_t>(BlockSize));
  Advance(BlockSize);
}

void TModbusBuffer::Seek(TSeekMode Mode) {
  switch (Mode) {
    case TSeekMode::smBufStart:
      FCurPtr = FStartPtr;
      break;
    case TSeekMode::smBufEnd:
      FCurPtr = FPeakPtr;
      break;
    case TSeekMode::smPriorByte:
      // Relative steps go through SetPosition and so are held to 0..Size, which is narrower than
      // what the gets can read.
      SetPosition(Position() - 1);
      break;
    case TSeekMode::smNextByte:
      SetPosition(Position() + 1);
      break;
    case TSeekMode::smPriorWord:
      SetPosition(Position() - 2);
      break;
    case TSeekMode::smNextWord:
      SetPosition(Position() + 2);
      break;
  }
}

Word TModbusBuffer::CRC16() const { return Vantrel::CRC16({FStartPtr, static_cast<std::size_t>(Position())}); }

Byte TModbusBuffer::LRC8() const { return Vantrel::LRC8({FStartPtr, static_cast<std::size_t>(Position())}); }

// Rounds up: 10 bits give 10 / 8 = 1, plus 1 for the 2 left over.
int BitCountToByteCount(int BitCount) { return BitCount / 8 + (BitCount % 8 != 0 ? 1 : 0); }

void PackBits(std::span<const bool> Values, TModbusBuffer& Buffer) {
  Byte Accumulator = 0;
  std::size_t Index = 0;
  for (bool Value : Values) {
    if (Value) {
      Accumulator = static_cast<Byte>(Accumulator | (1u << (Index % 8)));
    }
    ++Index;
    // A full byte is written here only if more values follow; the last one, full or partial, is
    // written after the loop. Ten values thus give two bytes, and eight give one rather than an
    // extra zero byte.
    if (Index % 8 == 0 && Index < Values.size()) {
      Buffer.PutByte(Accumulator);
      Accumulator = 0;
    }
  }
  if (!Values.empty()) {
    Buffer.PutByte(Accumulator);
  }
}

void UnpackBits(TModbusBuffer& Buffer, std::span<bool> Values) {
  Byte Current = Buffer.GetByte();
  Buffer.Seek(TSeekMode::smNextByte);
  for (std::size_t I = 0; I < Values.size(); ++I) {
    Values[I] = (Current & (1u << (I % 8))) != 0;
    // The next byte is fetched only while values remain, so the position ends just behind the last
    // byte used.
    if ((I + 1) % 8 == 0 && I + 1 < Values.size()) {
      Current = Buffer.GetByte();
      Buffer.Seek(TSeekMode::smNextByte);
    }
  }
}

}  // namespace Vantrel
