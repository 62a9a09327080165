/*
 * Gives a test its own end of a serial line through a pseudo-terminal whose master side it reads
 * and writes. The constructor opens both sides and sets them raw before a test can use them. The
 * master is non-blocking, so the transfer methods leave the waiting to poll and look again when a
 * read yields nothing. Both reads return what they have gathered when time runs out.
 */
#include "PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace VantrelTest {

namespace {

void MakeRaw(int Fd) {
  termios Tio{};
  if (tcgetattr(Fd, &Tio) == 0) {
    cfmakeraw(&Tio);
    tcsetattr(Fd, TCSANOW, &Tio);
  }
}

}  // namespace

PtyPair::PtyPair() {
  FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0) {
    throw std::system_error(errno, std::generic_category(), "posix_openpt");
  }
  char Name[128];
  if (ptsname_r(FMaster, Name, sizeof Name) != 0) {
    throw std::system_error(errno, std::generic_category(), "ptsname_r");
  }
  FSlavePath = Name;
  FSlaveKeeper = open(Name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  MakeRaw(FSlaveKeeper);
  MakeRaw(FMaster);
}

PtyPair::~PtyPair() {
  if (FSlaveKeeper >= 0) close(FSlaveKeeper);
  if (FMaster >= 0) close(FMaster);
}

void PtyPair::Write(const std::vector<unsigned char>& Bytes) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::write(FMaster, Bytes.data() + Done, Bytes.size() - Done);
    if (N > 0) {
      Done += static_cast<std::size_t>(N);
    } else if (N < 0 && errno != EAGAIN && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "write");
    } else {
      // The terminal is full or the call was interrupted: waits up to 100 ms for room, then goes
      // on from Done, so accepted bytes are not sent twice.
      pollfd P{FMaster, POLLOUT, 0};
      poll(&P, 1, 100);
    }
  }
}

std::vector<unsigned char> PtyPair::Read(std::size_t Count, std::chrono::milliseconds Timeout) {
  std::vector<unsigned char> Out;
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (Out.size() < Count) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    if (Left <= 0) break;
    pollfd P{FMaster, POLLIN, 0};
    if (poll(&P, 1, static_cast<int>(Left)) <= 0) break;
    unsigned char Buf[512];
    // Takes no more than is still wanted, so surplus bytes stay for the next call.
    const ssize_t N = ::read(FMaster, Buf, std::min(sizeof Buf, Count - Out.size()));
    if (N > 0) Out.insert(Out.end(), Buf, Buf + N);
  }
  return Out;
}

std::vector<unsigned char> PtyPair::ReadQuiet(std::chrono::milliseconds Quiet, std::chrono::milliseconds Timeout) {
  std::vector<unsigned char> Out;
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    pollfd P{FMaster, POLLIN, 0};
    // Each chunk restarts Quiet, and Timeout is checked only between polls: with 30 and 100 ms, a
    // poll begun at 90 may last until 120.
    if (poll(&P, 1, static_cast<int>(Quiet.count())) <= 0) break;
    unsigned char Buf[512];
    const ssize_t N = ::read(FMaster, Buf, sizeof Buf);
    if (N > 0) Out.insert(Out.end(), Buf, Buf + N);
  }
  return Out;
}

}  // namespace VantrelTest
