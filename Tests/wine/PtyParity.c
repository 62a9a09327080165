/* Preloaded into Wine by Scripts/wine-interop.sh. The kernel keeps no parity or character size
 * on a pseudo-terminal, and the C library then fails tcsetattr with EINVAL, so Wine refuses
 * every DCB with parity or 7 data bits on the socat lines. This accepts such a call on a
 * pseudo-terminal when everything else took effect, as the library's POSIX device does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

static int IsPseudoTerminal(int Fd) {
  struct stat Info;
  /* Slaves of /dev/pts: majors 136 to 143. */
  return fstat(Fd, &Info) == 0 && S_ISCHR(Info.st_mode) && major(Info.st_rdev) >= 136 && major(Info.st_rdev) <= 143;
}

int tcsetattr(int Fd, int Actions, const struct termios* Wanted) {
  static int (*Real)(int, int, const struct termios*);
  if (Real == NULL) Real = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
  const int Result = Real(Fd, Actions, Wanted);
  if (Result == 0 || errno != EINVAL || !IsPseudoTerminal(Fd)) return Result;
  struct termios Got;
  if (tcgetattr(Fd, &Got) != 0) return Result;
  const tcflag_t Dropped = CSIZE | PARENB | PARODD | CMSPAR;
  if (Got.c_iflag != Wanted->c_iflag || Got.c_oflag != Wanted->c_oflag || Got.c_lflag != Wanted->c_lflag ||
      (Got.c_cflag & ~Dropped) != (Wanted->c_cflag & ~Dropped)) {
    errno = EINVAL;
    return Result;
  }
  return 0;
}
