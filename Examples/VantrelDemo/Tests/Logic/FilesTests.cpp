// The introduction's RTF reader and the choice of the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "DemoFixture.h"
#include "Logic/DataFolder.h"
#include "Logic/RtfText.h"
#include "support/ErrorOf.h"

namespace {

using namespace VantrelDemo;
using DemoTest::TTempFolder;
using DemoTest::WriteFile;

TEST(RtfText, PlainTextOfTheControlsThatMatter) {
  struct TCase {
    const char* Rtf;
    const char* Text;
  };
  const TCase Cases[] = {
      {R"({\rtf1\ansi\deff0{\fonttbl{\f0\fswiss Arial;}}{\colortbl;\red0\green0\blue0;}\f0\fs20 Hello\par World})",
       "Hello\nWorld"},
      {R"({\rtf1 a\line b\tab c})", "a\nb\tc"},
      {R"({\rtf1 caf\'e9 \'80 \'93q\'94})", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {R"({\rtf1 \u8364?x \uc2\u8212??y \u-3913?})",
       "\xE2\x82\xAC"
       "x \xE2\x80\x94y \xEF\x82\xB7"},
      {R"({\rtf1 {\*\generator Msftedit;}{\info{\title T}}{\stylesheet{\s0 Normal;}}{\pict\pngblip 89504e47}shown})",
       "shown"},
      {R"({\rtf1 \{braces\} and \\backslash})", "{braces} and \\backslash"},
      {"{\\rtf1 line\r\nbreaks in source\\par}", "linebreaks in source\n"},
      {R"({\rtf1 {\b bold} {\i italic}\par})", "bold italic\n"},
      // Malformed: unbalanced groups, a dangling backslash, a cut-off \' escape.
      {R"(}}{\rtf1 x\'4)", "x"},
      {"\\", ""},
      {"", ""},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(RtfToPlainText(Case.Rtf), Case.Text) << Case.Rtf;
  }
}

// Runs the reader on the real document. A backslash or brace left in the result would mean that
// markup had leaked into the text.
TEST(RtfText, OwnIntroductionReadsAsText) {
  const std::string Text = ReadRtfFileAsText(VANTREL_DEMO_SOURCE_DIR "/Introduction.rtf");
  EXPECT_NE(Text.find("Vantrel VCL Demo"), std::string::npos);
  EXPECT_EQ(Text.find('\\'), std::string::npos) << Text;
  EXPECT_EQ(Text.find('{'), std::string::npos) << Text;
  EXPECT_THROW(ReadRtfFileAsText("/nonexistent/Introduction.rtf"), std::runtime_error);
}

// What cannot be read is named, with the system's reason, not the stream library's text.
TEST(RtfText, AnIntroductionThatCannotBeReadIsNamed) {
  TTempFolder Folder;
  const std::string Missing = Folder / "Introduction.rtf";
  EXPECT_EQ(VantrelTest::ErrorOf<std::runtime_error>([&] { ReadRtfFileAsText(Missing); }),
            "Cannot open file \"" + Missing + "\". No such file or directory");
  // A directory now stands at the same path. On Linux a directory can be opened for reading, so a
  // check for a failed open would not catch it; it needs the message of its own.
  std::filesystem::create_directory(Missing);
  EXPECT_EQ(VantrelTest::ErrorOf<std::runtime_error>([&] { ReadRtfFileAsText(Missing); }),
            "Cannot read file \"" + Missing + "\": it is not a regular file");
}

// The folders are compared as text, so each result must end with a slash, whether or not the
// program folder was passed with one.
TEST(DataFolder, ProgramFolderWhenWritableElseTheConfigurationFolder) {
  TTempFolder Program, Home;
  EXPECT_EQ(ChooseDemoFiles(Program.Path(), "", Home.Path()).DataFolder, Program.Path());

  const TDemoFiles System = ChooseDemoFiles("/usr/bin", "", Home.Path());
  EXPECT_EQ(System.DataFolder, Home.Path() + ".config/VantrelDemo/");
  struct stat Status {};
  // Home was a fresh folder, so finding the data folder here shows that ChooseDemoFiles created
  // it, along with .config above it.
  ASSERT_EQ(::stat(System.DataFolder.c_str(), &Status), 0);
  // The mask drops the file type bits from st_mode. 0700 leaves the folder to its owner alone.
  EXPECT_EQ(Status.st_mode & 0777, 0700u);

  TTempFolder Xdg;
  EXPECT_EQ(ChooseDemoFiles("/opt/vantrel/bin/", Xdg.Path(), Home.Path()).DataFolder, Xdg.Path() + "VantrelDemo/");
  // A relative configuration folder counts as none, and the choice falls back to .config in the
  // home folder.
  EXPECT_EQ(ChooseDemoFiles("/usr/local/bin", "relative/ignored", Home.Path()).DataFolder,
            Home.Path() + ".config/VantrelDemo/");
}

// SeedFile gives an empty name in two cases: when no such file lies beside the program, and when
// the data folder is the program folder, where the file is already the data file itself.
TEST(DataFolder, SeedsBesideTheProgramAreReadOnlyWhenTheDataFolderIsElsewhere) {
  TTempFolder Program, Data;
  WriteFile(Program / "VantrelDemo.dat", "[General]\n");
  const TDemoFiles Elsewhere{Program.Path(), Data.Path()};
  EXPECT_EQ(Elsewhere.SeedFile("VantrelDemo.dat"), Program / "VantrelDemo.dat");
  EXPECT_EQ(Elsewhere.SeedFile("ServerItems.dat"), "");
  EXPECT_EQ(Elsewhere.DataFile("VantrelDemo.dat"), Data / "VantrelDemo.dat");
  const TDemoFiles Beside{Program.Path(), Program.Path()};
  EXPECT_EQ(Beside.SeedFile("VantrelDemo.dat"), "");
}

// The files are added in reverse order of preference: first none, then the installed one, then one
// beside the program, which must win although the other still exists.
TEST(DataFolder, IntroductionBesideTheProgramElseInTheInstalledDataFolder) {
  TTempFolder Prefix;
  std::filesystem::create_directories(Prefix / "bin");
  std::filesystem::create_directories(Prefix / "share/vantrel-demo");
  EXPECT_EQ(FindIntroductionFile(Prefix / "bin"), "");
  WriteFile(Prefix / "share/vantrel-demo/Introduction.rtf", "{}");
  EXPECT_EQ(FindIntroductionFile(Prefix / "bin"), Prefix / "share/vantrel-demo/Introduction.rtf");
  WriteFile(Prefix / "bin/Introduction.rtf", "{}");
  EXPECT_EQ(FindIntroductionFile(Prefix / "bin/"), Prefix / "bin/Introduction.rtf");
}

}  // namespace
