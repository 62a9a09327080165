#include "Logic/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace VantrelDemo {

namespace {

[[noreturn]] void RaiseFileError(const char* What, const std::string& FileName, int Error) {
  const std::string Reason =
      Error == EWOULDBLOCK ? "The file is being written by another process." : std::strerror(Error);
  throw std::runtime_error(std::string(What) + " \"" + FileName + "\". " + Reason);
}

// Closes the file on every path out of a counted section.
struct TCloseGuard {
  TLogFile& File;
  ~TCloseGuard() { File.CloseLogFile(); }
};

}  // namespace

TLogFile::~TLogFile() {
  if (FHandle >= 0) {
    ::close(FHandle);
  }
}

void TLogFile::OpenLogFile() {
  if (FHandle < 0) {
    const int Handle = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (Handle < 0) {
      RaiseFileError("Cannot open file", FFileName, errno);
    }
    // Other writers are kept out while the file is open, as the share mode asks.
    if (::flock(Handle, LOCK_EX | LOCK_NB) != 0) {
      const int Error = errno;
      ::close(Handle);
      RaiseFileError("Cannot open file", FFileName, Error);
    }
    FHandle = Handle;
  }
  ++fLogCounter;
}

void TLogFile::CloseLogFile() {
  if (fLogCounter == 0) {
    return;
  }
  if (--fLogCounter == 0) {
    ::close(FHandle);
    FHandle = -1;
  }
}

void TLogFile::WriteLogFile(const std::string& Line) {
  OpenLogFile();
  TCloseGuard Guard{*this};
  // One write per line, so that other appenders never split it.
  const std::string Bytes = Line + "\r\n";
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t Count = ::write(FHandle, Bytes.data() + Done, Bytes.size() - Done);
    if (Count < 0) {
      if (errno == EINTR) {
        continue;
      }
      RaiseFileError("Cannot write to file", FFileName, errno);
    }
    Done += static_cast<std::size_t>(Count);
  }
}

void TLogFile::Truncate() {
  OpenLogFile();
  TCloseGuard Guard{*this};
  if (::ftruncate(FHandle, 0) != 0) {
    RaiseFileError("Cannot write to file", FFileName, errno);
  }
}

}  // namespace VantrelDemo
