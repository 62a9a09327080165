/*
 * Converts between raw 16-bit registers and the numbers or texts they stand for, without shared
 * state. Reading goes from FormatValues through FormatRegister or FormatPair, and writing through
 * IntegerRegisters or FloatRegisters. JoinRegisters and SplitRegisters undo each other when given
 * the same word order, and the 32-bit paths rely on them for it.
 */
#include "RegisterValues.h"

#include <bit>
#include <limits>

namespace VantrelCommon {

namespace {

std::string HexText(Word Value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Text = "0x";
  // Takes the top nibble first and keeps leading zeros, so 10 becomes 0x000A.
  for (int Shift = 12; Shift >= 0; Shift -= 4) Text += Hex[(Value >> Shift) & 0xF];
  return Text;
}

// Groups of four, so that a bit's place can be read off.
std::string BinaryText(Word Value) {
  std::string Text;
  for (int Bit = 15; Bit >= 0; --Bit) {
    Text += (Value >> Bit & 1) != 0 ? '1' : '0';
    // Spaces follow bits 12, 8 and 4; bit 0 gets none, so the text has no trailing space.
    if (Bit % 4 == 0 && Bit != 0) Text += ' ';
  }
  return Text;
}

}  // namespace

bool IsPairFormat(TRegisterFormat Format) {
  return Format == TRegisterFormat::Int32 || Format == TRegisterFormat::UInt32 || Format == TRegisterFormat::Float32;
}

// 0x3F80 then 0x0000 joins to 0x3F800000 (1.0 as a float) with the high word first, but to
// 0x00003F80 with the low word first.
std::uint32_t JoinRegisters(Word First, Word Second, TWordOrder Order) {
  const Word High = Order == TWordOrder::HighWordFirst ? First : Second;
  const Word Low = Order == TWordOrder::HighWordFirst ? Second : First;
  return static_cast<std::uint32_t>(High) << 16 | Low;
}

std::vector<Word> SplitRegisters(std::uint32_t Value, TWordOrder Order) {
  const Word High = static_cast<Word>(Value >> 16), Low = static_cast<Word>(Value & 0xFFFF);
  return Order == TWordOrder::HighWordFirst ? std::vector<Word>{High, Low} : std::vector<Word>{Low, High};
}

std::string FormatRegister(Word Value, TRegisterFormat Format) {
  switch (Format) {
    case TRegisterFormat::Signed:
      return std::to_string(static_cast<std::int16_t>(Value));
    case TRegisterFormat::Hex:
      return HexText(Value);
    case TRegisterFormat::Binary:
      return BinaryText(Value);
    // Unsigned and the pair formats both end here.
    default:
      return std::to_string(Value);
  }
}

// FloatText is called for Float32 alone; the other formats never touch the pointer.
std::string FormatPair(Word First, Word Second, TRegisterFormat Format, TWordOrder Order, TFloatText FloatText) {
  const std::uint32_t Value = JoinRegisters(First, Second, Order);
  switch (Format) {
    case TRegisterFormat::Int32:
      return std::to_string(static_cast<std::int32_t>(Value));
    case TRegisterFormat::UInt32:
      return std::to_string(Value);
    case TRegisterFormat::Float32:
      return FloatText(std::bit_cast<float>(Value));
    default:
      return FormatRegister(First, Format);
  }
}

std::vector<std::string> FormatValues(std::span<const Word> Registers, TRegisterFormat Format, TWordOrder Order,
                                      TFloatText FloatText) {
  std::vector<std::string> Texts;
  if (!IsPairFormat(Format)) {
    for (const Word R : Registers) Texts.push_back(FormatRegister(R, Format));
    return Texts;
  }
  // Written as I + 1 < size because size - 1 would wrap on an empty span. Five registers give two
  // texts.
  for (std::size_t I = 0; I + 1 < Registers.size(); I += 2) {
    Texts.push_back(FormatPair(Registers[I], Registers[I + 1], Format, Order, FloatText));
  }
  return Texts;
}

TIntegerRange IntegerRange(TRegisterFormat Format) {
  switch (Format) {
    case TRegisterFormat::Unsigned:
    case TRegisterFormat::Hex:
    case TRegisterFormat::Binary:
      return {0, std::numeric_limits<Word>::max()};
    case TRegisterFormat::Signed:
      return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
    case TRegisterFormat::Int32:
      return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case TRegisterFormat::UInt32:
      return {0, std::numeric_limits<std::uint32_t>::max()};
    case TRegisterFormat::Float32:
      break;
  }
  // With Min 1 and Max 0, any integer is below one or above the other, so IntegerRegisters refuses
  // them all for Float32.
  return {1, 0};
}

std::optional<std::vector<Word>> IntegerRegisters(long long Value, TRegisterFormat Format, TWordOrder Order) {
  const TIntegerRange Range = IntegerRange(Format);
  // Must precede the casts, which would silently cut a larger value: 70000 is refused as Unsigned,
  // but as Int32 it becomes 0x0001 0x1170, high word first.
  if (Value < Range.Min || Value > Range.Max) return std::nullopt;
  // Two's complement for the signed formats: -1 is 0xFFFF, or 0xFFFF 0xFFFF.
  if (IsPairFormat(Format)) return SplitRegisters(static_cast<std::uint32_t>(Value), Order);
  return std::vector<Word>{static_cast<Word>(Value)};
}

// Carries the bit pattern over unrounded, so FormatPair with the same order gets the identical
// float back.
std::vector<Word> FloatRegisters(float Value, TWordOrder Order) {
  return SplitRegisters(std::bit_cast<std::uint32_t>(Value), Order);
}

}  // namespace VantrelCommon
