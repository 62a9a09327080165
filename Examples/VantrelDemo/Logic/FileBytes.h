// Reading a whole file without waiting on something that only looks like one.
#pragma once

#include <string>

namespace VantrelDemo {

struct TFileBytes {
  bool Missing = false;
  bool Opened = false;
  std::string Error;  // why it could not be read (the system's text); empty when it was
  std::string Bytes;
};

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused without
// waiting on it, as is a file whose reading fails part way.
TFileBytes ReadWholeFile(const std::string& Name);

}  // namespace VantrelDemo
