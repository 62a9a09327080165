/*
 * Sets a serial line's flags and numeric bit rate through termios2, then reads back the rate so
 * the caller can compare them.
 */
#include "port/PosixCustomRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace Vantrel::PosixCustomRate {

int Apply(int Handle, const TTermiosFlags& Flags, std::uint32_t Rate) {
  termios2 Term{};
  if (ioctl(Handle, TCGETS2, &Term) != 0) return -1;
  Term.c_iflag = Flags.IFlag;
  Term.c_oflag = Flags.OFlag;
  // Input rate bits cleared: the input rate follows the output rate.
  Term.c_cflag = (Flags.CFlag & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER;
  Term.c_lflag = Flags.LFlag;
  Term.c_line = Flags.Line;
  static_assert(sizeof(Term.c_cc) >= KERNEL_NCCS);
  std::memcpy(Term.c_cc, Flags.ControlChars, KERNEL_NCCS);
  // BOTHER makes the kernel take the rate from these numeric fields instead of a CBAUD code.
  Term.c_ispeed = Rate;
  Term.c_ospeed = Rate;
  return ioctl(Handle, TCSETS2, &Term);
}

// ApplyTermios accepts 5% deviation: for 250000, 237500 to 262500 passes.
std::uint32_t OutputRate(int Handle) {
  termios2 Term{};
  if (ioctl(Handle, TCGETS2, &Term) != 0) return 0;
  return Term.c_ospeed;
}

}  // namespace Vantrel::PosixCustomRate
