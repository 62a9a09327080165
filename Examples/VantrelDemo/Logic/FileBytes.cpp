#include "Logic/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VantrelDemo {

namespace {

#ifdef _WIN32
// Windows handles are not inherited unless asked for, and no file there is a terminal to adopt
// or a FIFO to wait on; O_BINARY reads the bytes as they are.
constexpr int ReadFlags = O_RDONLY | O_BINARY;
#else
constexpr int ReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
#endif

}  // namespace

TFileBytes ReadWholeFile(const std::string& Name) {
  TFileBytes Result;
  const int Handle = ::open(Name.c_str(), ReadFlags);
  if (Handle < 0) {
    Result.Missing = errno == ENOENT;
    Result.Error = std::strerror(errno);
    return Result;
  }
  struct TCloser {
    int Handle;
    ~TCloser() { ::close(Handle); }
  } Closer{Handle};
  Result.Opened = true;
  struct stat Status {};
  if (::fstat(Handle, &Status) != 0) {
    Result.Error = std::strerror(errno);
    return Result;
  }
  if (!S_ISREG(Status.st_mode)) {
    Result.Error = "it is not a regular file";
    return Result;
  }
  char Buffer[65536];
  for (;;) {
    const ssize_t Count = ::read(Handle, Buffer, sizeof Buffer);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      Result.Error = std::strerror(errno);
      Result.Bytes.clear();
      return Result;
    }
    if (Count == 0) {
      return Result;
    }
    Result.Bytes.append(Buffer, static_cast<std::size_t>(Count));
  }
}

}  // namespace VantrelDemo
