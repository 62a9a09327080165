// The log pane under a busy line: feeds lines through LogLine into the real window (offscreen
// unless told otherwise) at a fixed rate and reports the longest stall of the event loop and
// the memory the process holds. Usage:
//   vantrel_demo_log_benchmark [--seconds S] [--rate LINES_PER_SECOND] [--cap LINES]
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "SystemServices.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/VantrelDemoMainForm.h"

namespace {

// Looks for the VmRSS line and reads the number behind its six-character label; strtol skips the
// blanks and stops at the unit. Gives -1 if the file can't be read or has no such line.
long ResidentKiB() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(Line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 keeps a platform the user has already set. Has to precede the QApplication, which
  // picks its platform when constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  double Seconds = 10;
  int Rate = 5000;
  int Cap = VantrelDemo::DefaultLogLineCap;
  // Options are taken as name and value pairs: an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int I = 1; I + 1 < argc; I += 2) {
    if (std::strcmp(argv[I], "--seconds") == 0)
      Seconds = std::atof(argv[I + 1]);
    else if (std::strcmp(argv[I], "--rate") == 0)
      Rate = std::atoi(argv[I + 1]);
    else if (std::strcmp(argv[I], "--cap") == 0)
      Cap = std::atoi(argv[I + 1]);
  }
  QApplication Application(argc, argv);
  Vantrel::StartupSuite();
  VantrelDemo::ConnectMainThreadQueue();
  // Replaced by a handler that does nothing, so no message box can hold up the unattended run.
  VantrelDemo::Dialogs::Hooks().ErrorBox = [](QWidget*, const QString&) {};
  VantrelDemo::Dialogs::InstallErrorReport();

  // A writable array, because mkdtemp puts the folder's real name over the X characters.
  char Pattern[] = "/tmp/vantrel-bench-XXXXXX";
  const std::string Folder = std::string(::mkdtemp(Pattern)) + "/";
  std::ofstream(Folder + "VantrelDemo.dat") << "[ModbusConnection1]\nPort=/nonexistent/tty\nConnectionMode=2\n";
  int Result = 0;
  {
    VantrelDemo::TVantrelDemoMainForm Form(VantrelDemo::TDemoFiles{Folder, Folder});
    Form.LogMemo()->SetLineCap(Cap);
    Form.show();
    QApplication::processEvents();
    // Taken once the window is up, so that the difference at the end leaves out the cost of
    // building it.
    const long RssBefore = ResidentKiB();

    // Lines go in bursts every 10 ms, as frames arrive from the worker thread.
    const int TickMs = 10;
    const long long Total = static_cast<long long>(Seconds * Rate);
    long long Fed = 0;
    QElapsedTimer Clock;
    Clock.start();
    QTimer Feeder;
    Feeder.setInterval(TickMs);
    QObject::connect(&Feeder, &QTimer::timeout, [&] {
      // The number due follows from the time passed, not from the ticks counted, so a late tick
      // catches up: at 5000 lines per second 50 are due after 10 ms and 150 after 30 ms, however
      // many ticks fired.
      const long long Due = std::min(Total, static_cast<long long>(Clock.elapsed()) * Rate / 1000);
      while (Fed < Due) {
        // One line in six is a frame with its running number at the end; the other five repeat the
        // same text.
        const bool Inspect = Fed % 6 != 0;
        Form.LogLine(Inspect ? "Command code = $03 (Read Holding Registers)"
                             : "RX: 01 03 00 10 00 02 C5 CE " + std::to_string(Fed));
        ++Fed;
      }
    });
    // The loop's heartbeat: the longest gap between its beats is the longest stall.
    const int BeatMs = 5;
    qint64 LastBeat = 0;
    qint64 LongestGap = 0;
    QTimer Heartbeat;
    Heartbeat.setInterval(BeatMs);
    QObject::connect(&Heartbeat, &QTimer::timeout, [&] {
      const qint64 Now = Clock.elapsed();
      LongestGap = std::max(LongestGap, Now - LastBeat);
      LastBeat = Now;
    });
    Feeder.start();
    Heartbeat.start();
    // Both timers fire from within this call, so feeding, drawing and heartbeat share one thread
    // and a slow append shows up as a gap.
    while (Fed < Total) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const qint64 Elapsed = Clock.elapsed();
    const long RssAfter = ResidentKiB();
    std::printf("lines fed:            %lld in %.2f s (%.0f lines/s asked, %.0f done)\n", Fed, Elapsed / 1000.0,
                static_cast<double>(Rate), Fed * 1000.0 / static_cast<double>(Elapsed));
    // The interval itself is no stall and is taken off: a longest gap of 25 ms is reported as 20.
    std::printf("longest loop stall:   %lld ms (heartbeat every %d ms)\n", static_cast<long long>(LongestGap - BeatMs),
                BeatMs);
    std::printf("lines in the pane:    %d (cap %d)\n", Form.LogMemo()->blockCount(), Cap);
    std::printf("resident memory:      %ld KiB before, %ld KiB after (+%ld KiB)\n", RssBefore, RssAfter,
                RssAfter - RssBefore);
    // Of all the figures printed, this one decides the exit code; stall and memory are just
    // reported.
    if (Form.LogMemo()->blockCount() > Cap) {
      std::printf("the pane holds more lines than its cap\n");
      Result = 1;
    }
  }
  // The form's scope has ended by now, so the window is gone before its folder, the queue and the
  // suite are.
  std::filesystem::remove_all(Folder);
  VantrelDemo::DisconnectMainThreadQueue();
  Vantrel::ShutdownSuite();
  return Result;
}
