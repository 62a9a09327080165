// Integer text typed by the user or stored in the settings file: optional leading blanks, an
// optional sign, then decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace VantrelDemo {

// Text that is not integer text, or a number out of range.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value, or nothing when Text is not integer text or the value leaves the signed range.
std::optional<std::int32_t> ParseInt32(std::string_view Text);
std::optional<std::int64_t> ParseInt64(std::string_view Text);

}  // namespace VantrelDemo
