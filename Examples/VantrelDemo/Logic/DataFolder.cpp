/*
 * Decides where the demo writes its files by trying to create one in the program folder, and
 * otherwise uses the user's configuration folder. ChooseDemoFiles must fill TDemoFiles first;
 * DataFile and SeedFile then simply append a name, relying on the trailing slash of both folders.
 */
#include "Logic/DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Logic/DemoTexts.h"

// Windows handles are not inherited unless asked for.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace VantrelDemo {

namespace {

std::string WithSlash(std::string Folder) {
  if (Folder.empty() || Folder.back() != '/') {
    Folder += '/';
  }
  return Folder;
}

bool Exists(const std::string& Path) { return ::access(Path.c_str(), F_OK) == 0; }

// Folder needs its trailing slash: "/usr/" itself matches, while "/usrdata/" does not.
bool UnderSystemPrefix(const std::string& Folder) {
  for (const char* Prefix : {"/usr/", "/opt/"}) {
    if (Folder.starts_with(Prefix)) {
      return true;
    }
  }
  return false;
}

// Really creating a file also detects a read-only file system. O_EXCL makes open fail on an
// existing name, so the unlink below can only remove the file made here.
bool CanCreateFiles(const std::string& Folder) {
  const std::string Probe = Folder + ".VantrelDemo-probe-" + std::to_string(::getpid());
  const int Handle = ::open(Probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (Handle < 0) {
    return false;
  }
  ::close(Handle);
  ::unlink(Probe.c_str());
  return true;
}

// Creates each missing folder of Path with Mode.
void MakeFolders(const std::string& Path, [[maybe_unused]] mode_t Mode) {
  std::string Partial;
  for (const auto& Part : std::filesystem::path(Path)) {
    // Partial grows by one part each time: "/a", then "/a/b". A folder that exists makes mkdir
    // fail, which is ignored so that the walk goes on.
    Partial = (std::filesystem::path(Partial) / Part).string();
    if (!Partial.empty() && Partial != "/") {
#ifdef _WIN32
      ::mkdir(Partial.c_str());  // Windows folders take no mode
#else
      ::mkdir(Partial.c_str(), Mode);
#endif
    }
  }
}

}  // namespace

std::string TDemoFiles::DataFile(const std::string& Name) const { return DataFolder + Name; }

std::string TDemoFiles::SeedFile(const std::string& Name) const {
  // With a single folder the seed would be the data file itself.
  if (DataFolder == ProgramFolder) {
    return "";
  }
  const std::string Seed = ProgramFolder + Name;
  return Exists(Seed) ? Seed : "";
}

TDemoFiles ChooseDemoFiles(const std::string& ProgramFolder, const std::string& XdgConfigHome,
                           const std::string& Home) {
  TDemoFiles Files;
  Files.ProgramFolder = WithSlash(ProgramFolder);
  // The prefix is tested first, so a process with write access to /usr still uses the
  // configuration folder and leaves no probe there.
  if (!UnderSystemPrefix(Files.ProgramFolder) && CanCreateFiles(Files.ProgramFolder)) {
    Files.DataFolder = Files.ProgramFolder;
    return Files;
  }
  // The XDG rules: a relative XDG_CONFIG_HOME is invalid and ignored.
  const std::string Config =
      !XdgConfigHome.empty() && XdgConfigHome[0] == '/' ? XdgConfigHome : WithSlash(Home) + ".config";
  Files.DataFolder = WithSlash(WithSlash(Config) + "VantrelDemo");
  MakeFolders(Files.DataFolder, 0700);
  return Files;
}

std::string FindIntroductionFile(const std::string& ProgramFolder) {
  const std::string Beside = WithSlash(ProgramFolder) + IntroductionFileBaseName;
  if (Exists(Beside)) {
    return Beside;
  }
  // The first parent_path only drops the trailing slash: "/usr/bin/" becomes "/usr/bin", then
  // "/usr".
  const auto Prefix = std::filesystem::path(WithSlash(ProgramFolder)).parent_path().parent_path();
  const std::string Installed = (Prefix / "share" / "vantrel-demo" / IntroductionFileBaseName).string();
  return Exists(Installed) ? Installed : "";
}

}  // namespace VantrelDemo
