// Move-only owner of a POSIX file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Vantrel {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int Handle) : FHandle(Handle) {}
  TFileDescriptor(TFileDescriptor&& Other) noexcept : FHandle(Other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor() { Reset(); }

  int Get() const { return FHandle; }
  bool IsValid() const { return FHandle >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(FHandle, -1); }
  // Closes the owned descriptor (errno preserved) and takes Handle.
  void Reset(int Handle = -1) {
    if (FHandle >= 0) {
      const int SavedErrno = errno;
      // Not retried on EINTR: Linux releases the descriptor even then.
      ::close(FHandle);
      errno = SavedErrno;
    }
    FHandle = Handle;
  }

 private:
  int FHandle = -1;
};

}  // namespace Vantrel
