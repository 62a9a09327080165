#include "Logic/ItemMap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace VantrelDemo {

namespace {

bool KeyLess(const TServerItem& A, const TServerItem& B) {
  if (A.Kind != B.Kind) return static_cast<unsigned>(A.Kind) < static_cast<unsigned>(B.Kind);
  return A.Addr < B.Addr;
}

bool SameKey(const TServerItem& A, const TServerItem& B) { return A.Kind == B.Kind && A.Addr == B.Addr; }

// Closes a descriptor when the scope ends.
class TFile {
 public:
  explicit TFile(int Fd) : FFd(Fd) {}
  ~TFile() {
    if (FFd >= 0) ::close(FFd);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  int Fd() const { return FFd; }
  // Closes now, so that a failing close is seen (it may carry a deferred write error).
  int Close() {
    const int Result = ::close(FFd);
    FFd = -1;
    return Result;
  }

 private:
  int FFd;
};

[[noreturn]] void ThrowErrno(const std::string& What) { throw std::system_error(errno, std::generic_category(), What); }

std::string Quoted(const std::string& FileName) { return "\"" + FileName + "\""; }

// Reads up to Size bytes; fewer only at the end of the file.
std::size_t ReadFully(int Fd, Byte* Data, std::size_t Size) {
  std::size_t Done = 0;
  while (Done < Size) {
    const ssize_t N = ::read(Fd, Data + Done, Size - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return static_cast<std::size_t>(-1);
    if (N == 0) break;
    Done += static_cast<std::size_t>(N);
  }
  return Done;
}

bool WriteFully(int Fd, const Byte* Data, std::size_t Size) {
  std::size_t Done = 0;
  while (Done < Size) {
    const ssize_t N = ::write(Fd, Data + Done, Size - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

std::string UniqueSuffix() {
  static std::atomic<unsigned> Counter{0};
  return ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(Counter++);
}

// The file a save replaces: a symbolic link is followed, so the link itself stays.
std::filesystem::path SaveTarget(const std::string& FileName) {
  std::error_code Error;
  std::filesystem::path Target = std::filesystem::weakly_canonical(FileName, Error);
  return Error ? std::filesystem::path(FileName) : Target;
}

// Keeps Target's current content as Backup (replacing an older backup), without reading it
// when a hard link can be made. A missing Target needs no backup.
void KeepBackup(const std::filesystem::path& Target, const std::filesystem::path& Backup, const std::string& FileName) {
  const std::string Staging = Backup.string() + UniqueSuffix();
  if (::link(Target.c_str(), Staging.c_str()) != 0) {
    if (errno == ENOENT) return;
    std::error_code Error;
    std::filesystem::copy_file(Target, Staging, std::filesystem::copy_options::overwrite_existing, Error);
    if (Error) {
      ::unlink(Staging.c_str());
      throw std::system_error(Error, "Cannot keep a backup of " + Quoted(FileName));
    }
  }
  if (::rename(Staging.c_str(), Backup.c_str()) != 0) {
    const int Saved = errno;
    ::unlink(Staging.c_str());
    errno = Saved;
    ThrowErrno("Cannot keep a backup of " + Quoted(FileName));
  }
}

// Writes Data to a new file beside Target and renames it over Target: a failure at any point
// leaves Target as it was.
void ReplaceFileContent(const std::string& FileName, const std::vector<Byte>& Data, bool WithBackup) {
  const std::filesystem::path Target = SaveTarget(FileName);
  const std::string Temporary = Target.string() + UniqueSuffix();
  const std::string What = "Cannot create file " + Quoted(FileName);
  TFile File(::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (File.Fd() < 0) ThrowErrno(What);
  auto Fail = [&] {
    const int Saved = errno;
    if (File.Fd() >= 0) File.Close();
    ::unlink(Temporary.c_str());
    errno = Saved;
    ThrowErrno(What);
  };
  struct stat Old {};
  if (::stat(Target.c_str(), &Old) == 0 && ::fchmod(File.Fd(), Old.st_mode & 07777) != 0) Fail();
  if (!WriteFully(File.Fd(), Data.data(), Data.size())) Fail();
  if (::fsync(File.Fd()) != 0) Fail();
  if (File.Close() != 0) Fail();
  if (WithBackup) {
    try {
      KeepBackup(Target, Target.string() + ".bak", FileName);
    } catch (...) {
      ::unlink(Temporary.c_str());
      throw;
    }
  }
  if (::rename(Temporary.c_str(), Target.c_str()) != 0) Fail();
  // The rename itself reaches the disk with the folder; a failure here loses nothing.
  TFile Folder(
      ::open(Target.parent_path().empty() ? "." : Target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Folder.Fd() >= 0) ::fsync(Folder.Fd());
}

}  // namespace

TServerItemRowTexts ServerItemRowTexts(const TServerItem& Item) {
  TServerItemRowTexts Texts;
  Texts[0] = std::to_string(Item.Addr);
  Texts[1] = ItemKindDisplayName(Item.Kind);
  if (IsRegisterKind(Item.Kind)) {
    Texts[2] = std::to_string(Item.Value);
    Texts[3] = std::to_string(Item.MinValue);
    Texts[4] = std::to_string(Item.MaxValue);
  } else if (IsBitKind(Item.Kind)) {
    Texts[2] = Item.Value == 0 ? "Off" : "On";
    Texts[3] = Texts[4] = "N/A";
  } else {
    Texts[2] = Texts[3] = Texts[4] = "N/A";
  }
  Texts[5] = IsWriteableKind(Item.Kind) && IsWriteable(Item) ? "Read/Write" : "Read-Only";
  return Texts;
}

std::string ServerItemsFileName(const std::string& DataFolder) {
  if (DataFolder.empty() || DataFolder.back() == '/') return DataFolder + "ServerItems.dat";
  return DataFolder + "/ServerItems.dat";
}

int TItemMap::InsertAt(const TServerItem& Item) {
  const auto Place = std::upper_bound(FRows.begin(), FRows.end(), Item, KeyLess);
  const int Row = static_cast<int>(Place - FRows.begin());
  if (FListener) FListener->ItemAboutToBeInserted(Row);
  FRows.insert(Place, Item);
  if (FListener) FListener->ItemInserted(Row);
  return Row;
}

int TItemMap::Add(const TServerItem& Item) { return InsertAt(Item); }

int TItemMap::AddOrMerge(const TServerItem& Item, bool* Merged) {
  const auto Found =
      std::find_if(FRows.begin(), FRows.end(), [&](const TServerItem& Row) { return SameKey(Row, Item); });
  if (Merged) *Merged = Found != FRows.end();
  if (Found == FRows.end()) return InsertAt(Item);
  const int Row = static_cast<int>(Found - FRows.begin());
  *Found = Item;
  if (FListener) FListener->ItemChanged(Row);
  return Row;
}

int TItemMap::Replace(int Row, const TServerItem& Item) {
  TServerItem& Current = FRows.at(static_cast<std::size_t>(Row));
  if (SameKey(Current, Item)) {
    Current = Item;
    if (FListener) FListener->ItemChanged(Row);
    return Row;
  }
  Delete(Row);
  return InsertAt(Item);
}

void TItemMap::SetValue(int Row, Word Value) {
  FRows.at(static_cast<std::size_t>(Row)).Value = Value;
  if (FListener) FListener->ItemChanged(Row);
}

void TItemMap::Delete(int Row) {
  if (Row < 0 || Row >= Count()) throw std::out_of_range("item map row " + std::to_string(Row));
  if (FListener) FListener->ItemAboutToBeRemoved(Row);
  FRows.erase(FRows.begin() + Row);
  if (FListener) FListener->ItemRemoved(Row);
}

void TItemMap::Clear() {
  if (FListener) FListener->ItemMapAboutToBeReset();
  FRows.clear();
  if (FListener) FListener->ItemMapReset();
}

int TItemMap::FindRow(Word Addr, TItemKind Kind) const {
  if (!IsKnownKind(Kind)) return -1;
  for (std::size_t Row = 0; Row < FRows.size(); ++Row)
    if (FRows[Row].Addr == Addr && FRows[Row].Kind == Kind) return static_cast<int>(Row);
  return -1;
}

const TServerItem* TItemMap::FindServerItem(Word Addr, TItemKind Kind) const {
  const int Row = FindRow(Addr, Kind);
  return Row < 0 ? nullptr : &FRows[static_cast<std::size_t>(Row)];
}

void TItemMap::LoadServerItems(const std::string& FileName) {
  // The view is told once, when the load ends, however it ends.
  if (FListener) FListener->ItemMapAboutToBeReset();
  struct TResetEnd {
    TItemMapListener* Listener;
    ~TResetEnd() {
      if (Listener) Listener->ItemMapReset();
    }
  } ResetEnd{FListener};
  FRows.clear();

  struct stat Info {};
  if (::stat(FileName.c_str(), &Info) != 0 && errno == ENOENT) {
    FBackupPending = false;
    return;
  }
  try {
    const std::string OpenError = "Cannot open file " + Quoted(FileName);
    // Non-blocking, so that a FIFO of that name cannot hold the start-up.
    TFile File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (File.Fd() < 0) ThrowErrno(OpenError);
    // Others may read while we do; a writer holding its lock makes the load fail.
    if (::flock(File.Fd(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw std::runtime_error(OpenError + ": the file is locked by another program");
      ThrowErrno(OpenError);
    }
    if (::fstat(File.Fd(), &Info) != 0) ThrowErrno(OpenError);
    if (!S_ISREG(Info.st_mode)) throw std::runtime_error(OpenError + ": it is not a regular file");
    const std::string ReadError = "Cannot read file " + Quoted(FileName);
    const auto Records = static_cast<std::size_t>(Info.st_size) / ServerItemSize;
    FRows.reserve(Records);
    for (std::size_t Index = 0; Index < Records; ++Index) {
      TServerItemRecord Record;
      const std::size_t Got = ReadFully(File.Fd(), Record.data(), Record.size());
      if (Got == static_cast<std::size_t>(-1)) ThrowErrno(ReadError);
      if (Got != Record.size()) throw std::runtime_error(ReadError + ": it ended early");
      TServerItem Item;
      ReadServerItem(Item, Record);
      FRows.push_back(Item);
    }
  } catch (...) {
    // Sorted once at the end: inserting each record at its place costs a map in file order
    // nothing but one in reverse order the square of its size.
    std::stable_sort(FRows.begin(), FRows.end(), KeyLess);
    FBackupPending = true;
    throw;
  }
  std::stable_sort(FRows.begin(), FRows.end(), KeyLess);
  FBackupPending = false;
}

void TItemMap::SaveServerItems(const std::string& FileName) {
  std::vector<Byte> Data;
  Data.reserve(FRows.size() * ServerItemSize);
  for (const TServerItem& Item : FRows) {
    const TServerItemRecord Record = WriteServerItem(Item);
    Data.insert(Data.end(), Record.begin(), Record.end());
  }
  ReplaceFileContent(FileName, Data, FBackupPending);
  FBackupPending = false;
}

}  // namespace VantrelDemo
