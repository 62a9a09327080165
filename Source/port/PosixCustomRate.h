// Rates that have no B-constant, set through termios2. Kept apart because <asm/termbits.h>
// and <termios.h> cannot be included in the same file.
#pragma once

#include <cstdint>

namespace Vantrel::PosixCustomRate {

// The kernel's first 19 control characters; the rest of glibc's array has no kernel meaning.
inline constexpr int KERNEL_NCCS = 19;

struct TTermiosFlags {
  std::uint32_t IFlag = 0;
  std::uint32_t OFlag = 0;
  std::uint32_t CFlag = 0;  // without the rate bits
  std::uint32_t LFlag = 0;
  std::uint8_t Line = 0;
  std::uint8_t ControlChars[KERNEL_NCCS] = {};
};

// Applies Flags and Rate in one TCSETS2 call. -1 with errno set on failure.
int Apply(int Handle, const TTermiosFlags& Flags, std::uint32_t Rate);
// The output rate the driver reports, or 0 with errno set.
std::uint32_t OutputRate(int Handle);

}  // namespace Vantrel::PosixCustomRate
