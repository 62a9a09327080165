// The "Poll" window under load in the real window (offscreen unless told otherwise): 10 reads
// every 100 ms against the library's server on a virtual null-modem, every frame logged. Measures
// the longest stall of the event loop (a 10 ms timer's largest gap beyond its interval) and shows
// that the trend keeps its window while the recording keeps every sample. Usage:
//   vantrel_demo_poll_benchmark [--seconds S] [--quick]
// The default runs 600 s (the 10 minutes a user may poll for); --quick (for CI) runs 3 s.
// Targets: longest stall under 100 ms; no series beyond its window; every read answered, at least
// once a second.
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextDocument>
#include <QTimer>
#include <QtCharts/QLineSeries>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ModbusServer.h"
#include "SystemServices.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/PollWindow.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/VantrelDemoMainForm.h"
#include "support/ItemMap.h"
#include "support/VirtualNullModem.h"

namespace {

constexpr double StallTargetMs = 100;
constexpr int Reads = 10;
constexpr int IntervalMs = 100;

// Resident memory in kB, from /proc/self/status.
long ResidentKb() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::atol(Line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  double Seconds = 600;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--quick") == 0)
      Seconds = 3;
    else if (std::strcmp(argv[I], "--seconds") == 0 && I + 1 < argc)
      Seconds = std::atof(argv[++I]);
  }
  Seconds = std::clamp(Seconds, 1.0, 24 * 3600.0);
  QApplication Application(argc, argv);
  Vantrel::StartupSuite();
  VantrelDemo::ConnectMainThreadQueue();
  int Errors = 0;
  VantrelDemo::Dialogs::Hooks().ErrorBox = [&Errors](QWidget*, const QString& Message) {
    std::printf("error box: %s\n", qPrintable(Message));
    ++Errors;
  };
  VantrelDemo::Dialogs::InstallErrorReport();

  int Result = 0;
  char Pattern[] = "/tmp/vantrel-bench-XXXXXX";
  const std::string Folder = std::string(::mkdtemp(Pattern)) + "/";
  {
    Vantrel::TVirtualNullModem Line;
    VantrelTest::TItemMap Map;
    Vantrel::TModbusServer Server;
    Vantrel::TModbusConnection FarConn;
    Map.Serve(Server);
    Server.SetAddress(1);
    FarConn.SetPort(Line.FarPath());
    FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    Server.SetConnection(&FarConn);
    FarConn.Open();
    std::ofstream(Folder + "VantrelDemo.dat")
        << "[ModbusConnection1]\nPort=" << Line.NearPath() << "\nConnectionMode=0\nReceiveTimeout=200\n";
    {
      // The introduction beside the program, the settings in the temporary folder.
      VantrelDemo::TVantrelDemoMainForm Form(
          VantrelDemo::TDemoFiles{QCoreApplication::applicationDirPath().toStdString() + "/", Folder});
      Form.show();
      VantrelDemo::TPollWindow* Poll = Form.PollWindow();
      Poll->show();
      // Ten reads of ten registers each, in every format in turn.
      for (int I = 0; I < Reads; ++I) {
        Poll->findChild<QLineEdit*>(QStringLiteral("PollStartEdit"))->setText(QString::number(I * 10));
        Poll->findChild<QLineEdit*>(QStringLiteral("PollCountEdit"))->setText(QStringLiteral("10"));
        Poll->findChild<QComboBox*>(QStringLiteral("PollFormatComboBox"))->setCurrentIndex(I % 7);
        Poll->AddReadClick();
      }
      Poll->findChild<QSpinBox*>(QStringLiteral("PollIntervalSpinBox"))->setValue(IntervalMs);
      // The far server's loop purges its port as it starts.
      QElapsedTimer Settle;
      Settle.start();
      while (Settle.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 10);
      const long StartKb = ResidentKb();
      Poll->StartClick();

      QElapsedTimer Clock, Gap;
      Clock.start();
      Gap.start();
      double LongestStallMs = 0;
      QTimer Probe;
      Probe.setInterval(10);
      QObject::connect(&Probe, &QTimer::timeout, [&] {
        LongestStallMs = std::max(LongestStallMs, static_cast<double>(Gap.nsecsElapsed()) / 1e6 - 10);
        Gap.restart();
      });
      Probe.start();
      while (Clock.elapsed() < static_cast<qint64>(Seconds * 1000))
        QApplication::processEvents(QEventLoop::AllEvents, 50);
      Probe.stop();
      Poll->StopClick();
      const long EndKb = ResidentKb();

      const VantrelDemo::TPoller& Poller = Poll->Poller();
      std::uint64_t Samples = 0, Answered = 0;
      std::size_t MostPoints = 0;
      int MostShown = 0;
      for (int I = 0; I < Reads; ++I) {
        Samples += Poller.State(I).Samples;
        if (Poller.State(I).LastReply) ++Answered;
        MostPoints = std::max(MostPoints, Poller.State(I).Points.size());
        MostShown = std::max(MostShown, static_cast<int>(Poll->Series().at(static_cast<std::size_t>(I))->count()));
      }
      const double Expected = Seconds * 1000 / IntervalMs * Reads;
      std::printf("polled:               %d reads every %d ms for %.0f s\n", Reads, IntervalMs, Seconds);
      // A read is sent again only once its last one has its outcome: a line slower than the
      // interval gives fewer samples, never a growing queue.
      std::printf("samples:              %llu (%.0f if the line kept up; %llu recorded for the CSV)\n",
                  static_cast<unsigned long long>(Samples), Expected,
                  static_cast<unsigned long long>(Poller.RecordedSamples()));
      std::printf("longest loop stall:   %.1f ms (target under %.0f ms: %s)\n", LongestStallMs, StallTargetMs,
                  LongestStallMs < StallTargetMs ? "within target" : "OVER TARGET");
      std::printf("trend points:         at most %zu kept, %d shown (window %zu)\n", MostPoints, MostShown,
                  Poller.WindowPoints());
      // The log pane keeps every frame line up to its cap, so it is most of what grows.
      Form.LogMemo()->Flush();
      std::printf("resident memory:      %ld kB before, %ld kB after (log pane: %d lines, cap %d)\n", StartKb, EndKb,
                  Form.LogMemo()->document()->blockCount(), Form.LogMemo()->LineCap());
      if (LongestStallMs >= StallTargetMs || MostPoints > Poller.WindowPoints() ||
          MostShown > static_cast<int>(Poller.WindowPoints()) || Answered != Reads ||
          Poller.RecordedSamples() != Samples || Samples < Seconds * Reads || Errors != 0) {
        std::printf("FAILED\n");
        Result = 1;
      }
    }
    FarConn.Close();
  }
  std::filesystem::remove_all(Folder);
  VantrelDemo::DisconnectMainThreadQueue();
  Vantrel::ShutdownSuite();
  return Result;
}
