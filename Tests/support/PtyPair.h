// One pseudo-terminal pair in raw mode: the code under test opens SlavePath(), the test reads
// and writes the master. On Windows (under Wine) a socat pair linked as two COM ports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#ifdef _WIN32
#include <memory>

#include "port/SerialDevice.h"
#include "support/WineLines.h"
#endif

namespace VantrelTest {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return FSlavePath; }
#ifndef _WIN32
  int MasterFd() const { return FMaster; }
#endif

  void Write(const std::vector<unsigned char>& Bytes);
  // Collects bytes until Count arrived or Timeout passed.
  std::vector<unsigned char> Read(std::size_t Count, std::chrono::milliseconds Timeout);
  // Collects whatever arrives until nothing comes for Quiet (bounded by Timeout).
  std::vector<unsigned char> ReadQuiet(std::chrono::milliseconds Quiet, std::chrono::milliseconds Timeout);

 private:
#ifdef _WIN32
  TWineLine FLine;
  std::unique_ptr<Vantrel::ISerialDevice> FMaster;
#else
  int FMaster = -1;
  int FSlaveKeeper = -1;  // keeps the pair from hanging up between opens of the slave
#endif
  std::string FSlavePath;
};

}  // namespace VantrelTest
