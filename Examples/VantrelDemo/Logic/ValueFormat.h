// How register values are shown beside their decimal form and typed in: 16-bit unsigned,
// signed, hexadecimal or binary, or 32-bit integer or float over a register pair in a chosen
// word order. The conversions are Common/RegisterValues.h's, shared with the tool; the names,
// the typing and the ordinals are the demo's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ModbusTransaction.h"

namespace VantrelDemo {

// The ordinals are stored in the settings file: append only.
enum class TValueFormat { Unsigned, Signed, Hex, Binary, Int32, UInt32, Float32 };
inline constexpr int ValueFormatCount = 7;
enum class TWordOrder { HighWordFirst, LowWordFirst };
inline constexpr int WordOrderCount = 2;

struct TValueView {
  TValueFormat Format = TValueFormat::Unsigned;
  TWordOrder Order = TWordOrder::HighWordFirst;
  bool operator==(const TValueView&) const = default;
};

// The menu's texts ("32-bit Float", "Low Word First").
const char* ValueFormatName(TValueFormat Format);
const char* WordOrderName(TWordOrder Order);
// True for the formats over a register pair.
bool IsPairFormat(TValueFormat Format);

// The 32-bit value of a pair of registers in the order they lie on the server.
std::uint32_t JoinRegisters(Vantrel::Word First, Vantrel::Word Second, TWordOrder Order);

// One register (16-bit formats) or a pair (First, Second; the pair formats) as text.
std::string FormatRegister(Vantrel::Word Value, TValueFormat Format);
std::string FormatPair(Vantrel::Word First, Vantrel::Word Second, TValueView View);

// The text of each register of a block read from one start: for the pair formats at every
// even offset the pair's value, empty at odd offsets and at a last register without a partner.
std::vector<std::string> FormatBlock(std::span<const Vantrel::Word> Values, TValueView View);

// What a log line of register Offset of such a block gets after its decimal value: "" with
// the unsigned format or an empty text, else " (Signed: -1)" or " (32-bit Float of 0..1: 1.5)".
std::string LogSuffix(const std::vector<std::string>& Block, std::size_t Offset, long FirstAddress, TValueView View);

// Text typed in the view's format: one register, or two for the pair formats (in the order
// they go to the server); nothing when the text is not a value of the format.
std::optional<std::vector<Vantrel::Word>> ParseValue(const std::string& Text, TValueView View);

}  // namespace VantrelDemo
