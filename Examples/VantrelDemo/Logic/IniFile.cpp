/*
 * Keeps an INI file as a list of raw lines, so that a change touches only the lines it concerns.
 * The constructor splits the bytes into FLines and notes the byte order mark, the line ends and
 * the final newline; Content joins them again from that state. Reads and writes find their line
 * through FindSection and then FindKey, scanning the list anew on each call. Writes stay in memory
 * until UpdateFile puts the content into a temporary file and renames it over the target.
 */
#include "Logic/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Logic/DemoTexts.h"
#include "Logic/FileBytes.h"
#include "Logic/IntegerText.h"

namespace VantrelDemo {

namespace {

constexpr std::string_view Blanks = " \t";

std::string_view Trim(std::string_view Text) {
  const auto First = Text.find_first_not_of(Blanks);
  if (First == std::string_view::npos) {
    return {};
  }
  const auto Last = Text.find_last_not_of(Blanks);
  return Text.substr(First, Last - First + 1);
}

bool SameName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (std::size_t I = 0; I < A.size(); ++I) {
    // Only ASCII letters are folded, whatever the locale; other bytes, such as those of accented
    // UTF-8 letters, must match exactly.
    const auto Lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; };
    if (Lower(A[I]) != Lower(B[I])) {
      return false;
    }
  }
  return true;
}

bool IsComment(std::string_view Trimmed) { return !Trimmed.empty() && (Trimmed[0] == ';' || Trimmed[0] == '#'); }

// The name of a section header line.
std::optional<std::string_view> SectionName(std::string_view Text) {
  const auto Trimmed = Trim(Text);
  if (Trimmed.empty() || Trimmed[0] != '[') {
    return std::nullopt;
  }
  // The name ends at the first "]" and the rest of the line is ignored: "[ Net ] ; x" gives "Net".
  const auto Close = Trimmed.find(']');
  if (Close == std::string_view::npos) {
    return std::nullopt;
  }
  return Trim(Trimmed.substr(1, Close - 1));
}

// The key name of a key line.
std::optional<std::string_view> KeyName(std::string_view Text) {
  const auto Trimmed = Trim(Text);
  if (IsComment(Trimmed)) {
    return std::nullopt;
  }
  const auto Equals = Trimmed.find('=');
  if (Equals == std::string_view::npos) {
    return std::nullopt;
  }
  const auto Name = Trim(Trimmed.substr(0, Equals));
  if (Name.empty()) {
    return std::nullopt;
  }
  return Name;
}

// Removes the temporary file unless the rename took it.
struct TTemporaryFile {
  std::string Name;
  int Handle = -1;
  bool Renamed = false;
  ~TTemporaryFile() {
    if (Handle >= 0) {
      ::close(Handle);
    }
    if (!Renamed && !Name.empty()) {
      ::unlink(Name.c_str());
    }
  }
};

bool WriteAll(int Handle, const std::string& Bytes) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t Count = ::write(Handle, Bytes.data() + Done, Bytes.size() - Done);
    if (Count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on from Done until nothing is
    // left.
    Done += static_cast<std::size_t>(Count);
  }
  return true;
}

// The file a symbolic link names, so that the rename replaces it and not the link.
std::string ResolveTarget(const std::string& FileName) {
  struct stat Status {};
  if (::lstat(FileName.c_str(), &Status) == 0 && S_ISLNK(Status.st_mode)) {
    char Resolved[PATH_MAX];
    if (::realpath(FileName.c_str(), Resolved) != nullptr) {
      return Resolved;
    }
  }
  return FileName;
}

std::string ReadErrorText(const std::string& FileName, const std::string& Why) {
  return "Cannot read file \"" + FileName + "\": " + Why;
}

}  // namespace

TIniFile::TIniFile(std::string FileName, const std::string& ReadFrom) : FFileName(std::move(FileName)) {
  TFileBytes File = ReadWholeFile(FFileName);
  // A file that is there but cannot be read must not be replaced by what little we know of it.
  FUnreadable = !File.Missing && !File.Error.empty();
  // The seed is read only when FFileName is missing. FUnreadable still describes FFileName, so a
  // seed that fails to read does not block a later UpdateFile.
  if (File.Missing && !ReadFrom.empty()) {
    File = ReadWholeFile(ReadFrom);
    if (!File.Error.empty()) {
      FReadError = ReadErrorText(ReadFrom, File.Error);
    }
  } else if (FUnreadable) {
    FReadError = ReadErrorText(FFileName, File.Error);
  }
  std::string Bytes = std::move(File.Bytes);
  // Taken off here, since the mark would otherwise stand before the "[" of a header on the first
  // line and hide that section; Content puts it back.
  if (Bytes.starts_with("\xEF\xBB\xBF")) {
    FByteOrderMark = true;
    Bytes.erase(0, 3);
  }
  if (Bytes.empty()) {
    return;
  }
  std::size_t Start = 0;
  bool StyleKnown = false;
  while (Start < Bytes.size()) {
    const auto End = Bytes.find('\n', Start);
    if (End == std::string::npos) {
      FLines.push_back({Bytes.substr(Start), false});
      // Remembered so that Content does not add a newline the file never had.
      FFinalNewline = false;
      break;
    }
    TLine Line{Bytes.substr(Start, End - Start), false};
    if (!Line.Text.empty() && Line.Text.back() == '\r') {
      Line.Text.pop_back();
      Line.CarriageReturn = true;
    }
    // The first line that ends in a newline sets the style of lines added later; existing lines
    // keep their own ending in TLine.
    if (!StyleKnown) {
      FCarriageReturns = Line.CarriageReturn;
      StyleKnown = true;
    }
    FLines.push_back(std::move(Line));
    Start = End + 1;
  }
}

std::optional<TIniFile::TSectionRange> TIniFile::FindSection(const std::string& Section) const {
  for (std::size_t I = 0; I < FLines.size(); ++I) {
    const auto Name = SectionName(FLines[I].Text);
    if (Name && SameName(*Name, Section)) {
      std::size_t End = I + 1;
      // The section reaches to the next header or the end of the list: with headers at indexes 0
      // and 4, the first range is {0, 4}.
      while (End < FLines.size() && !SectionName(FLines[End].Text)) {
        ++End;
      }
      return TSectionRange{I, End};
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> TIniFile::FindKey(const TSectionRange& Range, const std::string& Key) const {
  for (std::size_t I = Range.Header + 1; I < Range.End; ++I) {
    const auto Name = KeyName(FLines[I].Text);
    if (Name && SameName(*Name, Key)) {
      return I;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TIniFile::Value(const std::string& Section, const std::string& Key) const {
  const auto Range = FindSection(Section);
  if (!Range) {
    return std::nullopt;
  }
  const auto Index = FindKey(*Range, Key);
  if (!Index) {
    return std::nullopt;
  }
  const std::string_view Text = FLines[*Index].Text;
  // Cuts at the first "=", the same one KeyName stopped at, so "Path=a=b" reads as "a=b".
  return std::string(Trim(Text.substr(Text.find('=') + 1)));
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const {
  return Value(Section, Key).value_or(Default);
}

std::int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, std::int32_t Default) const {
  const auto Text = Value(Section, Key);
  if (!Text) {
    return Default;
  }
  return ParseInt32(*Text).value_or(Default);
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  // Default travels as 1 or 0, so it comes back unchanged when ReadInteger falls back on it; "2"
  // is true, while "true" is not integer text and gives Default.
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

TIniFile::TLine TIniFile::NewLine(std::string Text) const { return TLine{std::move(Text), FCarriageReturns}; }

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  FModified = true;
  const auto Range = FindSection(Section);
  if (!Range) {
    // A blank line sets the new section apart, unless the last line is already blank or there are
    // no lines.
    if (!FLines.empty() && !Trim(FLines.back().Text).empty()) {
      FLines.push_back(NewLine(""));
    }
    FLines.push_back(NewLine("[" + Section + "]"));
    FLines.push_back(NewLine(Key + "=" + Value));
    return;
  }
  if (const auto Index = FindKey(*Range, Key)) {
    std::string& Text = FLines[*Index].Text;
    const auto Equals = Text.find('=');
    // An equal value leaves the line byte for byte as it was.
    if (Trim(std::string_view(Text).substr(Equals + 1)) != Value) {
      // Keeps everything up to the old value, blanks after "=" included: "Port = 502" given 1502
      // becomes "Port = 1502".
      const auto ValueStart = Text.find_first_not_of(Blanks, Equals + 1);
      Text = Text.substr(0, ValueStart == std::string::npos ? Equals + 1 : ValueStart) + Value;
    }
    return;
  }
  // A new key goes below the section's last key line, so comments and blank lines that close the
  // section stay under it; without keys it goes right below the header.
  std::size_t InsertAt = Range->Header + 1;
  for (std::size_t I = Range->Header + 1; I < Range->End; ++I) {
    if (KeyName(FLines[I].Text)) {
      InsertAt = I + 1;
    }
  }
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(InsertAt), NewLine(Key + "=" + Value));
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, std::int32_t Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

std::string TIniFile::Content() const {
  std::string Bytes = FByteOrderMark ? "\xEF\xBB\xBF" : "";
  for (std::size_t I = 0; I < FLines.size(); ++I) {
    Bytes += FLines[I].Text;
    if (I + 1 < FLines.size() || FFinalNewline) {
      Bytes += FLines[I].CarriageReturn ? "\r\n" : "\n";
    }
  }
  return Bytes;
}

void TIniFile::UpdateFile() {
  static std::atomic<unsigned> Serial{0};
  const std::string Target = ResolveTarget(FFileName);
  struct stat Old {};
  const bool Existed = ::stat(Target.c_str(), &Old) == 0;
  TTemporaryFile Temporary;
  // A name already taken leads to the next serial number, while another error ends the attempts.
  // An unreadable file skips the loop, so no temporary file is made.
  for (int Attempt = 0; Attempt < 100 && Temporary.Handle < 0 && !FUnreadable; ++Attempt) {
    const std::string Name = Target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(Serial.fetch_add(1));
    Temporary.Handle = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Temporary.Handle >= 0) {
      // Set only after the open succeeded, so that the destructor cannot unlink a file this call
      // did not create.
      Temporary.Name = Name;
    } else if (errno != EEXIST) {
      break;
    }
  }
  // The order matters: the old file's mode is copied first, and the data is flushed before the
  // rename gives it the target's name. The chain stops at the first failure. Handle is set to -1
  // as it is closed, so the destructor does not close it twice.
  const bool Written =
      !FUnreadable && Temporary.Handle >= 0 && (!Existed || ::fchmod(Temporary.Handle, Old.st_mode & 07777) == 0) &&
      WriteAll(Temporary.Handle, Content()) && ::fsync(Temporary.Handle) == 0 &&
      ::close(std::exchange(Temporary.Handle, -1)) == 0 && ::rename(Temporary.Name.c_str(), Target.c_str()) == 0;
  if (!Written) {
    // Leaving by the exception runs the destructor of Temporary, which removes a temporary file
    // left behind.
    throw EIniFileError(FormatText("Unable to write to %s", FFileName));
  }
  Temporary.Renamed = true;
  FModified = false;
}

}  // namespace VantrelDemo
