// The terminal settings a line starts with, so that every client measured on it starts alike:
// libmodbus (in mbpoll) fails to open a pseudo-terminal whose settings it would not change.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace VantrelBench {

class TFreshSettings {
 public:
  explicit TFreshSettings(std::string Path) : FPath(std::move(Path)) {
    const int Fd = ::open(FPath.c_str(), O_RDWR | O_NOCTTY);
    FValid = Fd >= 0 && ::tcgetattr(Fd, &FSettings) == 0;
    if (Fd >= 0) ::close(Fd);
  }
  void Restore() const {
    const int Fd = FValid ? ::open(FPath.c_str(), O_RDWR | O_NOCTTY) : -1;
    if (Fd < 0) return;
    ::tcsetattr(Fd, TCSANOW, &FSettings);
    ::close(Fd);
  }

 private:
  std::string FPath;
  termios FSettings{};
  bool FValid = false;
};

}  // namespace VantrelBench
