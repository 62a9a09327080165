// Fixed-capacity frame buffer with a position and a size, the two Modbus error checks and
// bit packing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "VantrelError.h"

namespace Vantrel {

using Byte = std::uint8_t;
using Word = std::uint16_t;
using Cardinal = std::uint32_t;

enum class TSeekMode { smBufStart, smBufEnd, smPriorByte, smNextByte, smPriorWord, smNextWord };

class TModbusBuffer {
 public:
  explicit TModbusBuffer(int ACapacity);
  virtual ~TModbusBuffer() = default;
  TModbusBuffer(const TModbusBuffer&) = delete;
  TModbusBuffer& operator=(const TModbusBuffer&) = delete;

  int Capacity() const { return FCapacity; }
  int Position() const { return static_cast<int>(FCurPtr - FStartPtr); }
  void SetPosition(int Value);
  int Size() const { return static_cast<int>(FPeakPtr - FStartPtr); }
  void SetSize(int Value);
  Byte* StartPtr() { return FStartPtr; }
  const Byte* StartPtr() const { return FStartPtr; }

  // Gets read at the position and leave it where it is.
  Byte GetByte() const;
  Word GetWordHiLo() const;
  Word GetWordLoHi() const;
  void GetBlock(void* Buffer, int BlockSize) const;

  // Puts write at the position, advance it and raise Size when they pass it.
  void PutByte(Byte Data);
  void PutWordHiLo(Word Data);
  void PutWordLoHi(Word Data);
  void PutBlock(const void* Buffer, int BlockSize);

  void Seek(TSeekMode Mode);

  // Error checks over the bytes before the position.
  Word CRC16() const;
  Byte LRC8() const;

 private:
  void CheckSpace(int Count) const;
  void Advance(int Count);

  int FCapacity;
  std::unique_ptr<Byte[]> FMemory;
  Byte* FStartPtr;
  Byte* FCurPtr;
  Byte* FPeakPtr;
};

// The Modbus RTU CRC-16 table (polynomial 0xA001, reflected).
extern const std::array<Word, 256> CRC16Table;

Word CRC16(std::span<const Byte> Data);
Byte LRC8(std::span<const Byte> Data);

int BitCountToByteCount(int BitCount);
// Appends the values as bits, the first value in bit 0 of the first byte.
void PackBits(std::span<const bool> Values, TModbusBuffer& Buffer);
// Fills every element of Values from bits read at the buffer's position.
void UnpackBits(TModbusBuffer& Buffer, std::span<bool> Values);

}  // namespace Vantrel
