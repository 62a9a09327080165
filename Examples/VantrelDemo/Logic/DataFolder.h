// Where the demo keeps its files: one data folder for settings, item map and log, chosen once.
#pragma once

#include <string>

namespace VantrelDemo {

struct TDemoFiles {
  std::string ProgramFolder;  // the executable's folder, with a trailing "/"
  std::string DataFolder;     // where the files are written, with a trailing "/"

  // DataFolder + Name.
  std::string DataFile(const std::string& Name) const;
  // Where to read Name from when it is not in the data folder yet: the copy beside the
  // program (a packaged seed) when the data folder is elsewhere; "" when there is none.
  std::string SeedFile(const std::string& Name) const;
};

// The program folder when a file can be created there and it is not under a system prefix
// (/usr, /usr/local, /opt); else $XDG_CONFIG_HOME/VantrelDemo (default ~/.config/VantrelDemo),
// created with mode 0700. XdgConfigHome and Home are the environment's values ("" when unset).
TDemoFiles ChooseDemoFiles(const std::string& ProgramFolder, const std::string& XdgConfigHome, const std::string& Home);

// "Introduction.rtf" beside the program, else in <prefix>/share/vantrel-demo; "" when neither
// exists.
std::string FindIntroductionFile(const std::string& ProgramFolder);

}  // namespace VantrelDemo
