// Register values in the formats the demo and the tool both show and take: 16-bit unsigned,
// signed, hexadecimal or binary, and 32-bit integers and floats over a register pair in either
// word order. How a number is typed and how a float reads are each program's own; from the
// number on, the conversions are these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VantrelCommon {

using Word = std::uint16_t;

// Not stored anywhere: a program that keeps a format in a file keeps its own ordinals.
enum class TRegisterFormat { Unsigned, Signed, Hex, Binary, Int32, UInt32, Float32 };
enum class TWordOrder { HighWordFirst, LowWordFirst };

// True for the formats over a register pair.
bool IsPairFormat(TRegisterFormat Format);

// The 32-bit value of a pair of registers in the order they lie on the server, and the pair of
// a value in that order.
std::uint32_t JoinRegisters(Word First, Word Second, TWordOrder Order);
std::vector<Word> SplitRegisters(std::uint32_t Value, TWordOrder Order);

// A float's text: the programs spell it differently ("nan" or "NaN", "1e+10" or "10000000000").
using TFloatText = std::string (*)(float Value);

// One register in a 16-bit format ("65535", "-1", "0xFFFF", "1111 1111 1111 1111"); a pair
// format shows it unsigned.
std::string FormatRegister(Word Value, TRegisterFormat Format);
// A pair (First, Second) in a pair format; a 16-bit format shows First alone.
std::string FormatPair(Word First, Word Second, TRegisterFormat Format, TWordOrder Order, TFloatText FloatText);
// One text per value of registers read from one start: one per register, or one per pair in
// the pair formats, where a last register without a partner is left out.
std::vector<std::string> FormatValues(std::span<const Word> Registers, TRegisterFormat Format, TWordOrder Order,
                                      TFloatText FloatText);

struct TIntegerRange {
  long long Min = 0;
  long long Max = 0;
};
// The integers an integer format takes (0..65535 for hex and binary too); Float32 takes none
// (Min above Max).
TIntegerRange IntegerRange(TRegisterFormat Format);
// The registers an integer in Format stands for, in the order they go to the server; nothing
// for a value outside IntegerRange.
std::optional<std::vector<Word>> IntegerRegisters(long long Value, TRegisterFormat Format, TWordOrder Order);
std::vector<Word> FloatRegisters(float Value, TWordOrder Order);

}  // namespace VantrelCommon
