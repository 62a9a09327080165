// The window's behaviour without widgets: start-up, the log and its file, the menu commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DemoFixture.h"
#include "support/ErrorOf.h"
#include "support/Pump.h"
#include "support/ReportCatcher.h"
#include "support/VirtualNullModem.h"

namespace {

using namespace Vantrel;
using namespace VantrelDemo;
using namespace std::chrono_literals;
using DemoTest::ReadFile;
using DemoTest::TRecordingView;
using DemoTest::TTempFolder;
using DemoTest::WriteFile;
using Lines = std::vector<std::string>;

// Gives each test a window without widgets, in a folder of its own. Members are built in the order
// they are declared, so the folder and the view exist before Main, which uses both, and outlive
// it. Main is built but not started: a test first writes the settings file it wants and then calls
// Construct(), or skips that and works with the defaults.
class DemoMain : public ::testing::Test {
 protected:
  // Runs after Main has been built, which is early enough because the text is not shown until
  // Construct().
  DemoMain() { WriteFile(Folder / "Introduction.rtf", R"({\rtf1\ansi Intro\par text})"); }
  TTempFolder Folder;
  VantrelTest::TReportCatcher Reports;
  TRecordingView View;
  TVantrelDemoMain Main{View, DemoTest::FilesIn(Folder)};
  std::string LogFileName() { return Main.GetTransactionLogFileName(); }
  // Runs what is queued for after the current handler.
  void Settle() { VantrelTest::PumpFor(50ms); }
};

// A port that fails at start-up is told three ways: as a line in the log, as one reported message
// and in the first panel. The rest of the window still comes up.
TEST_F(DemoMain, StartUpAgainstAPortThatCannotBeOpened) {
  WriteFile(Main.GetSettingsFileName(), "[ModbusConnection1]\nPort=/nonexistent/ttyDemo\n");
  Main.Construct();
  Lines Expected = WelcomeLines(false);
  Expected.push_back("Opening Modbus connection on /nonexistent/ttyDemo...");
  const std::string Why = "Could not open serial port /nonexistent/ttyDemo: No such file or directory";
  // Untimed() takes off only the time stamp, so the line break that belongs to the logged text
  // stays in the comparison.
  Expected.push_back("Failed to open Modbus connection. " + Why + "\r\n");
  EXPECT_EQ(View.Untimed(), Expected);
  EXPECT_EQ(Reports.Messages(), Lines{Why});
  EXPECT_EQ(View.Panels[0], "Modbus connection: Closed");
  EXPECT_EQ(View.Panels[1], "Remote server address: 1");
  EXPECT_EQ(View.Mode.Caption, "Vantrel VCL Demo [Client Mode]");
  // The fixture's RTF is shown as plain text, with \par turned into a line break.
  EXPECT_EQ(View.Introduction, "Intro\ntext");
  EXPECT_EQ(View.IntroductionPageShown, 1);
  EXPECT_FALSE(View.LogToFileChecked);
  EXPECT_FALSE(std::filesystem::exists(LogFileName())) << "file logging is off";
}

// An adapter pulled out and plugged in again: the log and the first panel say so, and the
// connection opens again by itself.
TEST_F(DemoMain, ALostPortIsSaidAndOpenedAgainWhenItIsBack) {
  Vantrel::TVirtualNullModem Line;
  const std::string Port = Line.NearLinkPath();
  WriteFile(Main.GetSettingsFileName(), "[ModbusConnection1]\nPort=" + Port + "\n");
  Main.Construct();
  ASSERT_EQ(View.Panels[0], "Modbus connection: Opened [" + Port + "]");
  // Searches the whole log, because other lines may come before or after the wanted one.
  auto Logged = [&](const std::string& Text) {
    const Lines All = View.Untimed();
    return std::find(All.begin(), All.end(), Text) != All.end();
  };
  const std::string LostLine =
      "*** The port " + Port + " was lost (device removed); the connection opens again when it is back.";

  // The loss is noticed only while queued work runs, so the test pumps until the line appears and
  // gives up after five seconds.
  Line.Unplug();
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Logged(LostLine); }, 5s)) << ::testing::PrintToString(View.Untimed());
  EXPECT_EQ(View.Panels[0], "Modbus connection: Lost [" + Port + "], waiting for it");

  Line.Replug();
  // Nothing in the test calls Open(); the connection has to come back on its own.
  ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Logged("*** The port " + Port + " is back."); }, 5s));
  EXPECT_EQ(View.Panels[0], "Modbus connection: Opened [" + Port + "]");
  // A lost port is a matter for the log and the panel and must not raise an error box.
  EXPECT_TRUE(Reports.Messages().empty());
}

TEST_F(DemoMain, StartUpReportsRefusedSettingsAndAMissingIntroductionButGoesOn) {
  std::filesystem::remove(Folder / "Introduction.rtf");
  // ConnectionMode and the server section come after the refused MaxRetries=0. That they are still
  // read shows that one refusal does not stop the loading.
  WriteFile(Main.GetSettingsFileName(),
            "[General]\nLogTransactionsToFile=1\n[ModbusConnection1]\nPort=/nonexistent/tty\nMaxRetries=0\n"
            "ConnectionMode=2\n[ModbusServer1]\nAddress=248\n");
  const std::string Before = ReadFile(Main.GetSettingsFileName());
  Main.Construct();
  const Lines Messages = Reports.Messages();
  // One message each for the refused settings, the port and the introduction, in the order
  // start-up meets them.
  ASSERT_EQ(Messages.size(), 3u);
  EXPECT_EQ(Messages[0], "Some values in \"" + Main.GetSettingsFileName() +
                             "\" were refused; each keeps its default:\n"
                             "[ModbusConnection1] MaxRetries=0: Value must be between 1 and 4294967295 (default 1)\n"
                             "[ModbusServer1] Address=248: Value must be between 1 and 247 (default 1)")
      << "one box names the file and every refused key";
  EXPECT_EQ(Messages[1], "Could not open serial port /nonexistent/tty: No such file or directory");
  EXPECT_EQ(Messages[2], "Cannot open file \"" + Folder.Path() + "Introduction.rtf\". No such file or directory");
  EXPECT_EQ(View.Mode.Caption, "Vantrel VCL Demo [Monitor Mode]") << "keys after a refusal still load";
  EXPECT_EQ(View.Panels[1], "Monitoring serial network...");
  EXPECT_TRUE(View.LogToFileChecked);
  EXPECT_EQ(View.Untimed()[1], "*** Transactions are now being logged to both screen and file.");
  EXPECT_EQ(ReadFile(Main.GetSettingsFileName()), Before) << "the file is untouched until the next save";
}

// Checks the file byte for byte: what is appended, when a line gets a stamp and how lines end.
TEST_F(DemoMain, LogFileGetsExactBytesAppendedAfterEarlierContent) {
  WriteFile(LogFileName(), "earlier run\r\n");
  // Logged before the switch, so it may reach the pane but not the file.
  Main.LogLine("before the switch");
  Main.LogTransactionsToFileCommand();
  // The two bytes are "é" in UTF-8 and must be written unchanged.
  Main.LogLine("h\xC3\xA9llo");
  // The text keeps its own CR LF and gets the usual one added, so the file shows two in a row.
  Main.LogLine("ends in CR LF\r\n");
  // An empty line gets no time stamp; only its CR LF is written.
  Main.LogLine("");
  // The notice about switching off still goes to the file, so the file itself says why it ends
  // there.
  Main.LogTransactionsToFileCommand();
  Main.LogLine("after the switch");
  EXPECT_EQ(Main.LogCounter(), 0u);

  // Time stamps differ from run to run, so each becomes "[T] " before the comparison. Each switch
  // writes three lines: an empty one, the notice and another empty one.
  EXPECT_EQ(DemoTest::Unstamped(ReadFile(LogFileName())),
            "earlier run\r\n"
            "\r\n[T] *** Transactions are now being logged to both screen and file.\r\n\r\n"
            "[T] h\xC3\xA9llo\r\n"
            "[T] ends in CR LF\r\n\r\n"
            "\r\n"
            "\r\n[T] *** Transactions are now being logged to screen only.\r\n\r\n");
  EXPECT_EQ(View.Untimed().front(), "before the switch");
  EXPECT_EQ(View.Untimed().back(), "after the switch");
  EXPECT_FALSE(View.LogToFileChecked);
  // The switch is saved at once, with no need for a shutdown.
  EXPECT_NE(ReadFile(Main.GetSettingsFileName()).find("LogTransactionsToFile=0"), std::string::npos);
}

// Clearing always empties the pane, but the file is touched only while it is being written to.
TEST_F(DemoMain, ClearTruncatesTheFileOnlyWhenFileLoggingIsOn) {
  WriteFile(LogFileName(), "kept\r\n");
  Main.LogLine("a line");
  Main.ClearTransactionLogCommand();
  EXPECT_TRUE(View.Lines.empty());
  EXPECT_EQ(ReadFile(LogFileName()), "kept\r\n");
  // Switching on adds its notice after "kept"; the clear that follows must remove both.
  Main.LogTransactionsToFileCommand();
  Main.ClearTransactionLogCommand();
  EXPECT_TRUE(View.Lines.empty());
  EXPECT_EQ(ReadFile(LogFileName()), "");
  Main.LogLine("next");
  // The next line must be the whole content: writing goes on from the start of the emptied file
  // and not from the old position.
  EXPECT_EQ(DemoTest::Unstamped(ReadFile(LogFileName())), "[T] next\r\n");
  EXPECT_EQ(Main.LogCounter(), 0u);
}

// A file that cannot be written gives one report for a run of failures, not one for each line, and
// logging to the pane goes on.
TEST_F(DemoMain, WriteFailureIsReportedOnceAndTheLineStillReachesThePane) {
  Main.LogTransactionsToFileCommand();
  // Another writer holds the file: the demo may not write it meanwhile.
  const int Other = ::open(LogFileName().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(Other, 0);
  // A flock lock belongs to the open file and not to the process, so this second handle shuts out
  // the demo although both are in one process.
  ASSERT_EQ(::flock(Other, LOCK_EX), 0);
  Main.LogLine("one");
  Main.LogLine("two");
  // Clearing needs the file too and fails as well; this must not add a second report.
  Main.ClearTransactionLogCommand();
  Main.LogLine("three");
  EXPECT_TRUE(Reports.Messages().empty()) << "not from inside the logging handler";
  Settle();
  ASSERT_EQ(Reports.Messages().size(), 1u);
  EXPECT_EQ(Reports.Messages()[0],
            "Cannot open file \"" + LogFileName() + "\". The file is being written by another process.");
  // The pane was cleared even though the file could not be, so only the line logged afterwards is
  // left.
  EXPECT_EQ(View.Untimed(), Lines{"three"});
  EXPECT_EQ(Main.LogCounter(), 0u);
  EXPECT_TRUE(Main.LogTransactionsToFile()) << "file logging stays on";

  ::flock(Other, LOCK_UN);
  // This write succeeds, which ends the run of failures and lets the next one be reported.
  Main.LogLine("four");
  // Without LOCK_NB this call would wait for as long as the demo held a lock, so it also needs the
  // demo to have let go after writing "four".
  ASSERT_EQ(::flock(Other, LOCK_EX), 0);
  Main.LogLine("five");
  Settle();
  EXPECT_EQ(Reports.Messages().size(), 2u) << "a new failure after a success is reported again";
  ::close(Other);
  // "five" met the lock, so "four" must still be the last line in the file.
  EXPECT_TRUE(DemoTest::Unstamped(ReadFile(LogFileName())).ends_with("[T] four\r\n"));
}

// A new connection is in client mode, so the first tick shows the queue; after the change to
// server mode the next tick must empty the panel.
TEST_F(DemoMain, TimerShowsThePendingCountOnlyInClientMode) {
  Main.TimerTick();
  EXPECT_EQ(View.Panels[2], "Transaction queue is empty.");
  Main.ModbusConnection1.SetConnectionMode(TConnectionMode::cmServer);
  Main.TimerTick();
  EXPECT_EQ(View.Panels[2], "");
}

// Runs the same answers through the client's and the server's prompt, and checks the error, the
// address afterwards and the saved file.
TEST_F(DemoMain, AddressPromptsAcceptOnlyIntegerTextFrom1To247) {
  struct TCase {
    const char* Text;
    const char* Error;  // "" when accepted
    int Address;        // afterwards
  };
  // The refused answers come first, so the address must still be 1 after each. The accepted ones
  // show the number forms: "$10" is hexadecimal 16, and " 0x1F" is 31 despite the leading blank.
  const TCase Cases[] = {
      {"0", "Value must be between 1 and 247", 1},
      {"248", "Value must be between 1 and 247", 1},
      {"300", "Value must be between 1 and 247", 1},
      {"abc", "'abc' is not a valid server address.", 1},
      {"", "'' is not a valid server address.", 1},
      {"$10", "", 16},
      {" 0x1F", "", 31},
      {"247", "", 247},
  };
  for (const bool Client : {true, false}) {
    for (const auto& Case : Cases) {
      // Each command takes one answer from the queue; a prompt that finds it empty fails the test.
      View.Answers.push_back(std::string(Case.Text));
      const std::string Error = VantrelTest::ErrorOf<std::exception>(
          [&] { Client ? Main.ClientOptionsCommand() : Main.ServerOptionsCommand(); });
      EXPECT_EQ(Error, Case.Error) << Case.Text;
      const int Address = Client ? Main.ModbusClient1.ServerAddress() : Main.ModbusServer1.Address();
      EXPECT_EQ(Address, Case.Address) << Case.Text;
      if (!*Case.Error) {
        const std::string Saved = ReadFile(Main.GetSettingsFileName());
        const std::string Key = Client ? "ServerAddress=" : "Address=";
        // The line break in front of the key matters: without it, "Address=" would also be found
        // inside "ServerAddress=".
        EXPECT_NE(Saved.find("\n" + Key + std::to_string(Case.Address) + "\n"), std::string::npos) << Saved;
      }
    }
  }
  // Eight answers for each of the two commands.
  ASSERT_EQ(View.Prompts.size(), 16u);
  EXPECT_EQ(View.Prompts[0].Title, "Modbus Client Options");
  EXPECT_EQ(View.Prompts[0].Prompt, "Enter the address of a remote server (acceptable values are 1 through 247):");
  EXPECT_EQ(View.Prompts[0].Prefilled, "1");
  // Prompt 7 is the client's last and follows the accepted " 0x1F", so it must offer 31. Prompt 8
  // is the server's first.
  EXPECT_EQ(View.Prompts[7].Prefilled, "31");
  EXPECT_EQ(View.Prompts[8].Title, "Modbus Server Options");
  EXPECT_EQ(View.Prompts[8].Prompt, "Enter the address of a local server (acceptable values are 1 through 247):");
  // The connection is still in client mode, so the panel shows the client's address and not the
  // server's.
  EXPECT_EQ(View.Panels[1], "Remote server address: 247");

  const auto SavedBefore = ReadFile(Main.GetSettingsFileName());
  // An empty optional makes the view answer as if the user had cancelled.
  View.Answers.push_back(std::nullopt);
  Main.ClientOptionsCommand();
  EXPECT_EQ(ReadFile(Main.GetSettingsFileName()), SavedBefore) << "a cancelled prompt saves nothing";
}

// Root passes every permission check; act as an ordinary user for file access.
struct TUnprivileged {
  // setfsuid changes only the user for file access, only in the calling thread, and returns the
  // one before. When the test does not run as root nothing is changed, and -1 tells the destructor
  // that there is nothing to restore.
  int Previous = ::geteuid() == 0 ? ::setfsuid(65534) : -1;
  ~TUnprivileged() {
    if (Previous >= 0) ::setfsuid(static_cast<uid_t>(Previous));
  }
};

// Should a start-up open the FIFO and wait for a writer, this opens the write end after a few
// seconds, so that the test ends either way; Released() tells whether it had to.
class TFifoRelease {
 public:
  // The thread waits for up to five seconds for Stop(). Only if that does not come does it begin
  // looking for a reader stuck on the FIFO.
  explicit TFifoRelease(std::string Path)
      : FPath(std::move(Path)), FThread([this] {
          std::unique_lock Lock(FLock);
          if (FStop.wait_for(Lock, 5s, [this] { return FStopped; })) return;
          struct stat Status {};
          // Ends at once when the path is a folder or a regular file, so the same guard can be
          // used for each case.
          while (!FStopped && ::stat(FPath.c_str(), &Status) == 0 && S_ISFIFO(Status.st_mode)) {
            // Succeeds only while a reader waits in its open.
            const int Handle = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (Handle >= 0) {
              ::close(Handle);
              FReleased = true;
            }
            // Tries again every 20 ms, but gives up the lock while waiting, so Stop() can get in
            // and end it early.
            FStop.wait_for(Lock, 20ms, [this] { return FStopped; });
          }
        }) {}
  ~TFifoRelease() { Stop(); }
  void Stop() {
    {
      // The flag is set under the lock, so the thread cannot check it, miss the notification and
      // then go to sleep.
      std::lock_guard Lock(FLock);
      FStopped = true;
    }
    FStop.notify_all();
    // Stop() runs more than once, from Released() and from the destructor; a thread already joined
    // must not be joined again.
    if (FThread.joinable()) FThread.join();
  }
  bool Released() {
    // Ends the thread first, so the answer can no longer change after it is given.
    Stop();
    return FReleased;
  }

 private:
  std::string FPath;
  std::mutex FLock;
  std::condition_variable FStop;
  bool FStopped = false;
  std::atomic<bool> FReleased{false};
  // Declared last so that the lock, the condition and the flags exist before the thread starts to
  // use them.
  std::thread FThread;
};

// A settings file that cannot be read: start-up names it in one box, goes on with the
// defaults, and never replaces it.
TEST_F(DemoMain, UnreadableSettingsFileIsReportedOnceAndStartUpGoesOnWithTheDefaults) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Prepare;
    const char* Why;
    bool AsOtherUser;
  };
  const std::vector<TCase> Cases = {
      {"a folder", [](const std::string& F) { std::filesystem::create_directory(F); }, "it is not a regular file",
       false},
      {"a FIFO", [](const std::string& F) { ASSERT_EQ(::mkfifo(F.c_str(), 0600), 0); }, "it is not a regular file",
       false},
      {"a file of another user",
       [](const std::string& F) {
         WriteFile(F, "[ModbusConnection1]\nPort=/nonexistent/other\n");
         // Leaves no read permission for anyone, so the read is refused whether the file belongs
         // to root or to the user running the test.
         ASSERT_EQ(::chmod(F.c_str(), 0200), 0);
       },
       "Permission denied", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTempFolder Data;
    WriteFile(Data / "Introduction.rtf", R"({\rtf1\ansi Intro})");
    VantrelTest::TReportCatcher Caught;
    TRecordingView Shown;
    const std::string FileName = Data / "VantrelDemo.dat";
    Case.Prepare(FileName);
    // mkdtemp makes the folder accessible to its owner only. The other user must be able to enter
    // it, or the failure would come from the folder and not from the file.
    ASSERT_EQ(::chmod(Data.Path().c_str(), 0755), 0);
    // Started before the window, since Construct() is the call that might hang.
    TFifoRelease Release(FileName);
    {
      std::optional<TUnprivileged> AsUser;
      // Declared before the window and so undone after it: the window's whole life passes under
      // the other user.
      if (Case.AsOtherUser) AsUser.emplace();
      TVantrelDemoMain Window(Shown, DemoTest::FilesIn(Data));
      Window.Construct();
      EXPECT_FALSE(Release.Released()) << "start-up waited on the file";
      const Lines Messages = Caught.Messages();
      ASSERT_FALSE(Messages.empty());
      EXPECT_EQ(Messages[0], "Cannot read file \"" + FileName + "\": " + Case.Why +
                                 ".\nThe default settings are used, and the file is left as it is.");
      // Other messages may follow, for example about the port, but only one may name the settings
      // file.
      EXPECT_EQ(std::count_if(Messages.begin(), Messages.end(),
                              [&](const std::string& M) { return M.find(FileName) != std::string::npos; }),
                1);
      EXPECT_EQ(Shown.Mode.Caption, "Vantrel VCL Demo [Client Mode]");
      EXPECT_EQ(Shown.Untimed().at(0), WelcomeLines(false).at(0));
      EXPECT_EQ(Window.ModbusConnection1.Port(), "COM1");
      // A save must fail with an error and not put a new file in place of the one that could not
      // be read.
      EXPECT_EQ(VantrelTest::ErrorOf<EIniFileError>([&] { Window.LogTransactionsToFileCommand(); }),
                "Unable to write to " + FileName);
      // Shut down before the checks on the file, so that they also cover anything done on the way
      // out.
      Window.Shutdown();
    }
    struct stat Status {};
    // lstat looks at the entry itself, so a link put in its place would not pass for the original.
    ASSERT_EQ(::lstat(FileName.c_str(), &Status), 0);
    if (std::string(Case.Name) == "a folder") {
      EXPECT_TRUE(S_ISDIR(Status.st_mode));
    }
    if (std::string(Case.Name) == "a FIFO") {
      EXPECT_TRUE(S_ISFIFO(Status.st_mode));
    }
    // Only a regular file is read back, as reading the FIFO would wait for a writer. The changed
    // mode makes it readable first.
    if (S_ISREG(Status.st_mode)) {
      ::chmod(FileName.c_str(), 0600);
      EXPECT_EQ(ReadFile(FileName), "[ModbusConnection1]\nPort=/nonexistent/other\n");
    }
  }
}

TEST_F(DemoMain, FailedSaveStillShowsTheChangeAndReachesTheOpen) {
  TTempFolder PortFolder;
  // Without write permission on the folder, no settings file can be created in it.
  ASSERT_EQ(::chmod(Folder.Path().c_str(), 0555), 0);
  {
    TUnprivileged AsUser;
    const std::string Unable = "Unable to write to " + Main.GetSettingsFileName();
    View.Answers.push_back(std::string("42"));
    EXPECT_EQ(VantrelTest::ErrorOf<EIniFileError>([&] { Main.ClientOptionsCommand(); }), Unable);
    // The address was accepted before the save failed, so the panel must show it although the
    // command ended with an error.
    EXPECT_EQ(View.Panels[1], "Remote server address: 42");

    EXPECT_EQ(VantrelTest::ErrorOf<EIniFileError>([&] { Main.LogTransactionsToFileCommand(); }), Unable);
    EXPECT_TRUE(View.LogToFileChecked);
    EXPECT_EQ(View.Untimed().back(), "");
    // The last line is the empty one that closes the notice, so the notice itself is second from
    // the end.
    EXPECT_EQ(View.Untimed()[View.Lines.size() - 2], LoggingToScreenAndFile);

    Main.ModbusConnection1.SetPort("/nonexistent/tty");
    View.Lines.clear();
    // The dialog is only said to be confirmed. The command then saves, which fails, and still goes
    // on to open the port, which fails too. The caller gets the second error, so the first has to
    // go to the report.
    EXPECT_EQ(VantrelTest::ErrorOf<std::exception>([&] { Main.ConnectionOptionsCommand([] { return true; }); }),
              "Could not open serial port /nonexistent/tty: No such file or directory");
    EXPECT_EQ(Reports.Messages(), Lines{Unable}) << "both errors reach the report";
    // The order shows the steps: the failed save is logged before the attempt to open begins.
    EXPECT_EQ(View.Untimed(),
              (Lines{"Failed to open Modbus connection. " + Unable + "\r\n",
                     "Opening Modbus connection on /nonexistent/tty...",
                     "Failed to open Modbus connection. Could not open serial port /nonexistent/tty: No such file or "
                     "directory\r\n"}));
  }
  ::chmod(Folder.Path().c_str(), 0755);
  EXPECT_FALSE(std::filesystem::exists(Main.GetSettingsFileName()));
  EXPECT_EQ(View.Panels[0], "Modbus connection: Closed");
}

TEST_F(DemoMain, UnconfirmedOptionsDialogChangesNothingButRefreshesTheWindow) {
  // Set on the connection directly, so the window does not know of it yet; the new caption can
  // come only from the refresh after the dialog.
  Main.ModbusConnection1.SetConnectionMode(TConnectionMode::cmServer);
  Main.ConnectionOptionsCommand([] { return false; });
  EXPECT_EQ(View.Mode.Caption, "Vantrel VCL Demo [Server Mode]");
  EXPECT_EQ(View.Panels[1], "Local server address: 1");
  EXPECT_TRUE(View.Lines.empty());
  EXPECT_FALSE(std::filesystem::exists(Main.GetSettingsFileName()));
}

TEST_F(DemoMain, DiscardLogsItsThreeLines) {
  Main.DiscardPendingTransactionsCommand();
  // The notice stands between two empty lines and is logged even when nothing was pending.
  EXPECT_EQ(View.Untimed(), (Lines{"", "*** All pending transactions have been discarded.", ""}));
}

}  // namespace
