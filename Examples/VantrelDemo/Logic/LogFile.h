// The transaction log file: opened per line with a count, appended to across runs, UTF-8 lines
// ended by CR LF.
#pragma once

#include <cstdint>
#include <string>

namespace VantrelDemo {

class TLogFile {
 public:
  explicit TLogFile(std::string FileName) : FFileName(std::move(FileName)) {}
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Opens the file unless it is open (a failed open is not counted) and counts the call.
  void OpenLogFile();
  // Uncounts one open; the last one closes the file.
  void CloseLogFile();
  // Appends Line and CR LF in one write; the count stays balanced when it fails.
  void WriteLogFile(const std::string& Line);
  // Cuts the file to zero bytes.
  void Truncate();

  std::uint32_t LogCounter() const { return fLogCounter; }
  bool IsOpen() const { return FHandle >= 0; }

 private:
  std::string FFileName;
  std::uint32_t fLogCounter = 0;
  int FHandle = -1;
};

}  // namespace VantrelDemo
