// vantrel.exe's help, as the Windows build prints it: COM ports and the console's keys, none of
// the POSIX names (device paths, signals) that the same texts carry elsewhere.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"

namespace {

// Runs the command in this process and returns what it wrote to std::cout. The stream's own buffer
// is put back before Out is destroyed, or later output would go to a dead buffer.
std::string HelpOf(std::vector<std::string> Words) {
  Words.insert(Words.begin(), "vantrel");
  std::vector<char*> Argv;
  // Argv points into the strings of Words, so the program name has to be inserted before this
  // loop: a later insertion could move them.
  for (std::string& Word : Words) Argv.push_back(Word.data());
  std::ostringstream Out;
  std::streambuf* const Saved = std::cout.rdbuf(Out.rdbuf());
  const int Code = VantrelCli::RunVantrel(static_cast<int>(Argv.size()), Argv.data());
  std::cout.rdbuf(Saved);
  EXPECT_EQ(Code, VantrelCli::ExitOk);
  return Out.str();
}

bool Holds(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

}  // namespace

TEST(ToolHelpOnWindows, NamesComPortsAndTheConsoleKeysNotPosixOnes) {
  const std::string Interrupt =
      "130 interrupted by Ctrl-C; Ctrl-Break ends with the run's own code; closing the console ends it at once";
  // The order fixes the indexes used below: 0 is the general help, 1 is read and 5 is monitor. A
  // command added before monitor shifts them.
  std::vector<std::string> Helps{HelpOf({"--help"})};
  for (const char* Command : {"read", "write", "run", "serve", "monitor", "scan"}) {
    Helps.push_back(HelpOf({Command, "--help"}));
    SCOPED_TRACE(Command);
    EXPECT_TRUE(Holds(Helps.back(), "serial port, e.g. COM3 or \\\\.\\COM12")) << Helps.back();
  }
  for (const std::string& Help : Helps) {
    EXPECT_TRUE(Holds(Help, Interrupt)) << Help;
    for (const char* Posix : {"/dev/", "by-id", "SIGINT", "SIGTERM"}) EXPECT_FALSE(Holds(Help, Posix)) << Posix << Help;
  }
  const std::string& Read = Helps[1];
  const std::string& Monitor = Helps[5];
  EXPECT_TRUE(Holds(Read, "wait for it to come back under the same COM name and go on")) << Read;
  EXPECT_TRUE(Holds(Monitor, "(0: until Ctrl-C or Ctrl-Break)")) << Monitor;
}
