// An INI file held in memory: reads by section and key, writes that keep every other line as
// it was, and one atomic commit of all writes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantrelDemo {

class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // Reads FileName, or ReadFrom when FileName does not exist (a packaged seed). A missing or
  // unreadable file reads as empty; anything but a regular file counts as unreadable.
  explicit TIniFile(std::string FileName, const std::string& ReadFrom = "");

  const std::string& FileName() const { return FFileName; }
  // Why the file (or its seed) could not be read, naming it; empty when it was read or missing.
  const std::string& ReadError() const { return FReadError; }

  // Names match case-insensitively; the first section and key of a name win.
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // The value as integer text, else Default.
  std::int32_t ReadInteger(const std::string& Section, const std::string& Key, std::int32_t Default) const;
  // An integer: non-zero is true; not integer text gives Default.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, std::int32_t Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

  // True after any write.
  bool Modified() const { return FModified; }
  // The file's bytes as they would be written.
  std::string Content() const;
  // Replaces the file with Content() through a temporary file and a rename, so that it holds
  // either the old or the new content; on failure raises "Unable to write to %s". A file that
  // exists but could not be read is never replaced.
  void UpdateFile();

 private:
  struct TLine {
    std::string Text;
    bool CarriageReturn = false;
  };
  struct TSectionRange {
    std::size_t Header;
    std::size_t End;  // one past the last line of the section
  };

  std::optional<TSectionRange> FindSection(const std::string& Section) const;
  std::optional<std::size_t> FindKey(const TSectionRange& Range, const std::string& Key) const;
  std::optional<std::string> Value(const std::string& Section, const std::string& Key) const;
  TLine NewLine(std::string Text) const;

  std::string FFileName;
  std::string FReadError;
  std::vector<TLine> FLines;
  bool FByteOrderMark = false;
  bool FCarriageReturns = false;  // the style of new lines
  bool FFinalNewline = true;
  bool FModified = false;
  bool FUnreadable = false;
};

}  // namespace VantrelDemo
