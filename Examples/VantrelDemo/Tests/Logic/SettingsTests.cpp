/*
 * Checks how settings travel between an ini file and the demo's connection, client and server
 * objects, and how the ini class below them reads and edits text. The fixture's tests put a file
 * in a temporary folder, load it, and compare the properties and the list of refused keys; after a
 * save they compare the file byte for byte. A bad value costs only its own key, which falls back
 * to its default while the keys after it still load. The permission tests drop root's file rights
 * for a moment, and the last tests use TIniFile without the demo around it.
 */
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "DemoFixture.h"
#include "support/ErrorOf.h"
#include "support/ReportCatcher.h"

namespace {

using namespace Vantrel;
using namespace VantrelDemo;
using DemoTest::ReadFile;
using DemoTest::TRecordingView;
using DemoTest::TTempFolder;
using DemoTest::WriteFile;

// Root passes every permission check; for the length of one test thread's file access, act
// as an ordinary user so that a read-only folder is read-only.
class TUnprivileged {
 public:
  TUnprivileged() {
    if (::geteuid() == 0) {
      // On Linux this changes the identity for file access of the calling thread alone, and
      // leaving ID 0 also drops root's right to bypass permissions. The call returns the previous
      // ID, which the destructor needs.
      FPrevious = ::setfsuid(65534);
    }
  }
  ~TUnprivileged() {
    // FPrevious stays -1 if the process is not root; then nothing was changed and nothing is put
    // back.
    if (FPrevious >= 0) {
      ::setfsuid(static_cast<uid_t>(FPrevious));
    }
  }

 private:
  int FPrevious = -1;
};

class Settings : public ::testing::Test {
 protected:
  TTempFolder Folder;
  TRecordingView View;
  // Built from View and Folder, so it must stay declared after them.
  TVantrelDemoMain Main{View, DemoTest::FilesIn(Folder)};
  std::string FileName() { return Main.GetSettingsFileName(); }
  // Load and Save take the same way through RunWithIniFile and differ only in the method they hand
  // over. An EIniFileError from saving reaches the caller.
  void Load() { Main.RunWithIniFile(FileName(), &TVantrelDemoMain::LoadSettings); }
  void Save() { Main.RunWithIniFile(FileName(), &TVantrelDemoMain::SaveSettings); }
  // "Key=Value: Reason (default D)" of each refused key.
  std::vector<std::string> Refusals() {
    std::vector<std::string> Messages;
    for (const auto& R : Main.LoadRefusals()) {
      Messages.push_back(R.Key + "=" + R.Value + ": " + R.Reason + " (default " + R.Default + ")");
    }
    return Messages;
  }
};

// Written by hand: a BOM, CR LF, comments, a foreign section with a key of ours, names in other
// cases, a duplicate key, values in every integer form, bad values and out-of-range ordinals.
const std::string HandWritten =
    "\xEF\xBB\xBF; settings of the demo\r\n"
    "[Foreign]\r\n"
    "Port=NotOurs\r\n"
    "\r\n"
    "[general]\r\n"
    "logtransactionstofile = 2\r\n"
    "[MODBUSCONNECTION1]\r\n"
    "BaudRate=15\r\n"
    "CustomBaudRate=250000\r\n"
    "ConnectionMode=7\r\n"
    "DataBits=0\r\n"
    "DTREnabled=letters\r\n"
    "EchoQueryBeforeReply=$1\r\n"
    "FlowControl=-1\r\n"
    "MaxRetries=0\r\n"
    "# Parity=0\r\n"
    "parity=1\r\n"
    "Port = /dev/ttyUSB7\r\n"
    "ReceiveTimeout=-1\r\n"
    "RefetchDelay=0x10\r\n"
    "RTSEnabled=0\r\n"
    "RTSHoldDelay=X20\r\n"
    "SendTimeout=letters\r\n"
    "SendTimeout=5\r\n"
    "SilentInterval=  7  \r\n"
    "a line that is no key\r\n"
    "StopBits=1\r\n"
    "ThreadPriority=9\r\n"
    "TransmissionMode=1\r\n"
    "TurnaroundDelay=250\r\n"
    "[ModbusClient1]\r\n"
    "ServerAddress=300\r\n"
    "[ModbusServer1]\r\n"
    "Address=17\r\n";

TEST_F(Settings, MissingFileGivesTheDefaults) {
  Load();
  // These are the values a key falls back to when it is missing, unreadable as a number or
  // refused.
  const auto& C = Main.ModbusConnection1;
  EXPECT_FALSE(Main.LogTransactionsToFile());
  EXPECT_EQ(C.BaudRate(), TBaudRate::br19200);
  EXPECT_EQ(C.ConnectionMode(), TConnectionMode::cmClient);
  EXPECT_EQ(C.DataBits(), TDataBits::db8);
  EXPECT_EQ(C.Parity(), TParityScheme::psEven);
  EXPECT_EQ(C.StopBits(), TStopBits::sb1);
  EXPECT_EQ(C.FlowControl(), TFlowControl::fcNone);
  EXPECT_EQ(C.TransmissionMode(), TTransmissionMode::tmRTU);
  EXPECT_EQ(C.Port(), "COM1");
  EXPECT_EQ(Main.ModbusClient1.ServerAddress(), 1);
  EXPECT_EQ(Main.ModbusServer1.Address(), 1);
  // A missing key is not a refusal; only a value that was read and found out of range is listed.
  EXPECT_TRUE(Refusals().empty());
  EXPECT_FALSE(std::filesystem::exists(FileName())) << "loading never writes";
}

TEST_F(Settings, HandWrittenFileLoadsEveryValidKeyAndReportsTheRefusedOnes) {
  WriteFile(FileName(), HandWritten);
  Load();
  const auto& C = Main.ModbusConnection1;
  // The file says 2: any number but zero counts as true.
  EXPECT_TRUE(Main.LogTransactionsToFile());
  EXPECT_EQ(C.BaudRate(), TBaudRate::brCustom);
  // Read only because BaudRate=15 selects the custom rate.
  EXPECT_EQ(C.CustomBaudRate(), 250000u);
  EXPECT_EQ(C.ConnectionMode(), TConnectionMode::cmClient);  // 7 refused
  // Enumerations are stored as ordinals, not as the quantity they name: DataBits=0 is seven bits,
  // and StopBits=1 below is two stop bits.
  EXPECT_EQ(C.DataBits(), TDataBits::db7);
  EXPECT_TRUE(C.DTREnabled());  // letters: the default
  EXPECT_TRUE(C.EchoQueryBeforeReply());
  EXPECT_EQ(C.FlowControl(), TFlowControl::fcNone);  // -1 refused
  EXPECT_EQ(C.MaxRetries(), 1u);                     // 0 refused by the setter
  EXPECT_EQ(C.Parity(), TParityScheme::psOdd);       // the comment above it is no key
  EXPECT_EQ(C.Port(), "/dev/ttyUSB7");               // not the foreign section's
  // -1 is taken as an unsigned 32-bit number: 4294967296 - 1 = 4294967295.
  EXPECT_EQ(C.ReceiveTimeout(), 4294967295u);
  EXPECT_EQ(C.RefetchDelay(), 16u);
  EXPECT_FALSE(C.RTSEnabled());
  // "X20" is hex, 2 * 16 = 32.
  EXPECT_EQ(C.RTSHoldDelay(), 32u);
  EXPECT_EQ(C.SendTimeout(), 1000u);  // the first of two keys wins, even when it is bad
  EXPECT_EQ(C.SilentInterval(), 7u);
  EXPECT_EQ(C.StopBits(), TStopBits::sb2);
  EXPECT_EQ(C.ThreadPriority(), TThreadPriority::tpNormal);  // 9 refused
  EXPECT_EQ(C.TransmissionMode(), TTransmissionMode::tmASCII);
  EXPECT_EQ(C.TurnaroundDelay(), 250u);
  EXPECT_EQ(Main.ModbusClient1.ServerAddress(), 1);  // 300 refused
  EXPECT_EQ(Main.ModbusServer1.Address(), 17);       // after a refusal, still loaded
  // Text that is no number, such as DTREnabled=letters, falls back to the default silently and
  // does not appear here. Only numbers out of range are reported.
  EXPECT_EQ(Refusals(), (std::vector<std::string>{
                            "ConnectionMode=7: Value must be between 0 and 2 (default 0)",
                            "FlowControl=-1: Value must be between 0 and 3 (default 0)",
                            "MaxRetries=0: Value must be between 1 and 4294967295 (default 1)",
                            "ThreadPriority=9: Value must be between 0 and 6 (default 3)",
                            "ServerAddress=300: Value must be between 0 and 255 (default 1)",
                        }));
}

TEST_F(Settings, SaveKeepsForeignLinesAndWritesTheEffectiveValues) {
  WriteFile(FileName(), HandWritten);
  Load();
  Save();
  // Only the value part of a line changes, and only if its text differs: "logtransactionstofile =
  // 2" keeps its case and blanks and gets a 1, 0x10 becomes 16, and "  7  " stays as it is.
  // Refused values give way to the defaults now in effect. Of the two SendTimeout lines the first,
  // the one that is read, is rewritten.
  const std::string Expected =
      "\xEF\xBB\xBF; settings of the demo\r\n"
      "[Foreign]\r\n"
      "Port=NotOurs\r\n"
      "\r\n"
      "[general]\r\n"
      "logtransactionstofile = 1\r\n"
      "[MODBUSCONNECTION1]\r\n"
      "BaudRate=15\r\n"
      "CustomBaudRate=250000\r\n"
      "ConnectionMode=0\r\n"
      "DataBits=0\r\n"
      "DTREnabled=1\r\n"
      "EchoQueryBeforeReply=1\r\n"
      "FlowControl=0\r\n"
      "MaxRetries=1\r\n"
      "# Parity=0\r\n"
      "parity=1\r\n"
      "Port = /dev/ttyUSB7\r\n"
      "ReceiveTimeout=-1\r\n"
      "RefetchDelay=16\r\n"
      "RTSEnabled=0\r\n"
      "RTSHoldDelay=32\r\n"
      "SendTimeout=1000\r\n"
      "SendTimeout=5\r\n"
      "SilentInterval=  7  \r\n"
      "a line that is no key\r\n"
      "StopBits=1\r\n"
      "ThreadPriority=3\r\n"
      "TransmissionMode=1\r\n"
      "TurnaroundDelay=250\r\n"
      "[ModbusClient1]\r\n"
      "ServerAddress=1\r\n"
      "[ModbusServer1]\r\n"
      "Address=17\r\n";
  EXPECT_EQ(ReadFile(FileName()), Expected);
  Save();
  EXPECT_EQ(ReadFile(FileName()), Expected) << "a second save is byte-identical";
}

TEST_F(Settings, NewFileHoldsEveryKeyInTableOrder) {
  // The first value above the signed 32-bit range. It is written as a signed number, 2147483648 -
  // 4294967296 = -2147483648.
  Main.ModbusConnection1.SetReceiveTimeout(2147483648u);
  Save();
  // CustomBaudRate is absent because the rate is not the custom one. A new file uses plain LF and
  // an empty line between sections.
  EXPECT_EQ(ReadFile(FileName()),
            "[General]\n"
            "LogTransactionsToFile=0\n"
            "\n"
            "[ModbusConnection1]\n"
            "BaudRate=8\n"
            "ConnectionMode=0\n"
            "DataBits=1\n"
            "DTREnabled=1\n"
            "EchoQueryBeforeReply=0\n"
            "FlowControl=0\n"
            "MaxRetries=1\n"
            "Parity=2\n"
            "Port=COM1\n"
            "ReceiveTimeout=-2147483648\n"
            "RefetchDelay=0\n"
            "RTSEnabled=1\n"
            "RTSHoldDelay=0\n"
            "SendTimeout=1000\n"
            "SilentInterval=4\n"
            "StopBits=0\n"
            "ThreadPriority=3\n"
            "TransmissionMode=0\n"
            "TurnaroundDelay=100\n"
            "\n"
            "[ModbusClient1]\n"
            "ServerAddress=1\n"
            "\n"
            "[ModbusServer1]\n"
            "Address=1\n");
  // Another value in memory first, so that the check below can only pass if Load really read the
  // file.
  Main.ModbusConnection1.SetReceiveTimeout(5);
  Load();
  EXPECT_EQ(Main.ModbusConnection1.ReceiveTimeout(), 2147483648u) << "the negative number reads back";
}

TEST_F(Settings, CustomBaudRateIsReadAndWrittenOnlyForTheCustomRate) {
  WriteFile(FileName(), "[ModbusConnection1]\nBaudRate=12\nCustomBaudRate=250000\n");
  Load();
  EXPECT_EQ(Main.ModbusConnection1.BaudRate(), TBaudRate::br115200);
  // The 250000 in the file is ignored, and the property keeps its default, because ordinal 12 is a
  // standard rate.
  EXPECT_EQ(Main.ModbusConnection1.CustomBaudRate(), 19200u);
  Save();
  const std::string Saved = ReadFile(FileName());
  // The missing ConnectionMode goes in after the section's last key, which here is the stale one.
  EXPECT_NE(Saved.find("BaudRate=12\nCustomBaudRate=250000\nConnectionMode=0\n"), std::string::npos)
      << "the stale key stays where it was:\n"
      << Saved;
}

TEST_F(Settings, OutOfRangeServerAddressIsRefusedAndReported) {
  // 248 and 16 are each one past the end of their range. The port after the bad baud rate must
  // still load.
  WriteFile(FileName(), "[ModbusServer1]\nAddress=248\n[ModbusConnection1]\nBaudRate=16\nPort=/dev/null\n");
  Load();
  EXPECT_EQ(Main.ModbusServer1.Address(), 1);
  EXPECT_EQ(Main.ModbusConnection1.BaudRate(), TBaudRate::br19200);
  EXPECT_EQ(Main.ModbusConnection1.Port(), "/dev/null");
  // Refusals come in the order of loading, not of the file, where the server section stands first.
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"BaudRate=16: Value must be between 0 and 15 (default 8)",
                                                  "Address=248: Value must be between 1 and 247 (default 1)"}));
}

TEST_F(Settings, SaveIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
  WriteFile(FileName(), HandWritten);
  Load();
  // Gives the save a changed address to write, so an unchanged file afterwards shows that nothing
  // got through.
  Main.ModbusClient1.SetServerAddress(99);
  // Without write permission on the folder no entry can be created or renamed in it, whatever the
  // mode of the file itself.
  ASSERT_EQ(::chmod(Folder.Path().c_str(), 0555), 0);
  std::string Error;
  {
    // The inner block ends this guard before the chmod that follows, which needs the owner's or
    // root's identity again.
    TUnprivileged AsUser;
    Error = VantrelTest::ErrorOf<EIniFileError>([&] { Save(); });
  }
  ::chmod(Folder.Path().c_str(), 0755);
  EXPECT_EQ(Error, "Unable to write to " + Folder.Path() + "VantrelDemo.dat");
  EXPECT_EQ(ReadFile(FileName()), HandWritten);
  // The distance between the two iterators is the number of entries; the one left is the settings
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder.Path()), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(Settings, UnreadableFileLoadsTheDefaultsAndIsNeverReplaced) {
  WriteFile(FileName(), HandWritten);
  // The owner may write but not read. A save could then replace lines that it never saw, and that
  // is what must not happen.
  ASSERT_EQ(::chmod(FileName().c_str(), 0200), 0);
  std::string Error;
  {
    TUnprivileged AsUser;
    // Loading does not throw on the unreadable file; the refusal to write comes only with Save.
    Load();
    EXPECT_EQ(Main.ModbusConnection1.Port(), "COM1");
    Error = VantrelTest::ErrorOf<EIniFileError>([&] { Save(); });
  }
  ::chmod(FileName().c_str(), 0600);
  EXPECT_EQ(Error, "Unable to write to " + FileName());
  EXPECT_EQ(ReadFile(FileName()), HandWritten);
}

TEST_F(Settings, SaveReplacesTheTargetOfASymbolicLinkAndKeepsItsMode) {
  TTempFolder Elsewhere;
  WriteFile(Elsewhere / "real.dat", "[General]\nLogTransactionsToFile=1\n");
  ASSERT_EQ(::chmod((Elsewhere / "real.dat").c_str(), 0640), 0);
  // The settings name is now a link into another folder. Replacing the link itself would leave
  // real.dat stale and cut the connection between the two.
  std::filesystem::create_symlink(Elsewhere / "real.dat", FileName());
  Load();
  Save();
  EXPECT_TRUE(std::filesystem::is_symlink(FileName()));
  EXPECT_NE(ReadFile(Elsewhere / "real.dat").find("LogTransactionsToFile=1\n\n[ModbusConnection1]\nBaudRate=8\n"),
            std::string::npos);
  struct stat Status {};
  ASSERT_EQ(::stat((Elsewhere / "real.dat").c_str(), &Status), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(Status.st_mode & 07777, 0640u);
}

TEST(IniFile, WritesGoWhereTheRulesSay) {
  TTempFolder Folder;
  // LF, no final newline, a key line before any section, an empty section.
  WriteFile(Folder / "a.ini", "top=1\n[Empty]\n; note\n[Keys]\nA=1\n\n; trailing comment\n[Last]\nZ=9");
  TIniFile Ini(Folder / "a.ini");
  // A key above the first section header belongs to no section, and the empty section name does
  // not reach it.
  EXPECT_EQ(Ini.ReadString("", "top", "none"), "none");
  // Section names match in any case. With no key to follow, the new line goes right below the
  // header, before the comment.
  Ini.WriteString("empty", "New", "x");
  // Goes after the section's last key, so the empty line and the trailing comment stay below it.
  Ini.WriteString("Keys", "B", "2");
  // Finds "Z" and changes only its value; the key keeps the spelling of the file.
  Ini.WriteString("Last", "z", "10");
  // An unknown section is added at the end after an empty line, and the text still ends without a
  // newline, as it did before.
  Ini.WriteString("Added", "K", "v");
  EXPECT_EQ(Ini.Content(),
            "top=1\n[Empty]\nNew=x\n; note\n[Keys]\nA=1\nB=2\n\n; trailing comment\n[Last]\nZ=10\n\n[Added]\nK=v");
}

TEST(IniFile, ValuesReadAsTheRulesSay) {
  TTempFolder Folder;
  WriteFile(Folder / "a.ini", "[S]\nHex=0x3E8\nDollar=$3E8\nLetters=abc\nEmpty=\nTwo=2\nZero=0\nText=  a b  \n");
  const TIniFile Ini(Folder / "a.ini");
  // Both hex forms give 3 * 256 + 14 * 16 + 8 = 1000.
  EXPECT_EQ(Ini.ReadInteger("s", "hex", 5), 1000);
  EXPECT_EQ(Ini.ReadInteger("S", "Dollar", 5), 1000);
  EXPECT_EQ(Ini.ReadInteger("S", "Letters", 1000), 1000);
  EXPECT_EQ(Ini.ReadInteger("S", "Empty", 7), 7);
  EXPECT_EQ(Ini.ReadInteger("S", "Missing", 7), 7);
  EXPECT_EQ(Ini.ReadInteger("Missing", "Two", 7), 7);
  EXPECT_TRUE(Ini.ReadBool("S", "Two", false));
  EXPECT_FALSE(Ini.ReadBool("S", "Zero", true));
  // Text that is no number gives the caller's default, so the same key reads as true here and as
  // false in the next line.
  EXPECT_TRUE(Ini.ReadBool("S", "Letters", true));
  EXPECT_FALSE(Ini.ReadBool("S", "Letters", false));
  // Blanks at both ends are cut, those inside the text stay.
  EXPECT_EQ(Ini.ReadString("S", "Text", ""), "a b");
}

TEST(IniFile, SeedIsReadWhenTheFileIsMissingAndTheFileIsWritten) {
  TTempFolder Program, Data;
  WriteFile(Program / "VantrelDemo.dat", "; packaged\n[ModbusServer1]\nAddress=9\n");
  // The second path is the seed, read because the first file does not exist yet.
  TIniFile Ini(Data / "VantrelDemo.dat", Program / "VantrelDemo.dat");
  EXPECT_EQ(Ini.ReadInteger("ModbusServer1", "Address", 1), 9);
  Ini.WriteInteger("ModbusServer1", "Address", 10);
  // WriteInteger changes only the text in memory; this call puts it on disk. The new file takes
  // over the seed's comment as well, and the seed itself stays untouched.
  Ini.UpdateFile();
  EXPECT_EQ(ReadFile(Data / "VantrelDemo.dat"), "; packaged\n[ModbusServer1]\nAddress=10\n");
  EXPECT_EQ(ReadFile(Program / "VantrelDemo.dat"), "; packaged\n[ModbusServer1]\nAddress=9\n");
}

}  // namespace
