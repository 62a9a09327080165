// A large item map in the real window (offscreen unless told otherwise): the time from start-up
// until the list is drawn, and the time a remote write takes to change its row (the server's
// two handlers as the library calls them, then the row drawn again). Usage:
//   vantrel_demo_item_map_benchmark [--records N] [--writes W] [--quick]
// --quick (for CI) makes 5 writes instead of 50. Targets: load under 2 s, a write under 20 ms.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Logic/ServerItem.h"
#include "SystemServices.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/ItemMapPage.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/VantrelDemoMainForm.h"

namespace {

using VantrelDemo::TItemKind;

constexpr double LoadTargetMs = 2000;
constexpr double WriteTargetMs = 20;

// Kinds interleaved, so that the file is not in the list's order.
void WriteItemMap(const std::string& FileName, int Records) {
  std::ofstream Out(FileName, std::ios::binary);
  for (int I = 0; I < Records; ++I) {
    const auto Kind = static_cast<TItemKind>(I % 4);
    const auto Addr = static_cast<Vantrel::Word>(I / 4);
    const auto Record = VantrelDemo::WriteServerItem(VantrelDemo::NewServerItem(Addr, Kind, 0, 0, 65535, true));
    Out.write(reinterpret_cast<const char*>(Record.data()), static_cast<std::streamsize>(Record.size()));
  }
}

const char* Verdict(double Ms, double TargetMs) { return Ms < TargetMs ? "within target" : "OVER TARGET"; }

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int Records = 200000;
  int Writes = 50;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--quick") == 0)
      Writes = 5;
    else if (std::strcmp(argv[I], "--records") == 0 && I + 1 < argc)
      Records = std::atoi(argv[++I]);
    else if (std::strcmp(argv[I], "--writes") == 0 && I + 1 < argc)
      Writes = std::atoi(argv[++I]);
  }
  Records = std::clamp(Records, 4, 4 * 65536);
  Writes = std::max(Writes, 1);
  QApplication Application(argc, argv);
  Vantrel::StartupSuite();
  VantrelDemo::ConnectMainThreadQueue();
  VantrelDemo::Dialogs::Hooks().ErrorBox = [](QWidget*, const QString&) {};
  VantrelDemo::Dialogs::InstallErrorReport();

  char Pattern[] = "/tmp/vantrel-bench-XXXXXX";
  const std::string Folder = std::string(::mkdtemp(Pattern)) + "/";
  // Server mode on a port that is not there: the map is loaded and served, no line is needed.
  std::ofstream(Folder + "VantrelDemo.dat") << "[ModbusConnection1]\nPort=/nonexistent/tty\nConnectionMode=1\n";
  WriteItemMap(Folder + "ServerItems.dat", Records);
  int Result = 0;
  {
    QElapsedTimer Clock;
    Clock.start();
    VantrelDemo::TVantrelDemoMainForm Form(VantrelDemo::TDemoFiles{Folder, Folder});
    const double ConstructMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
    QTableView* List = Form.ServerItemsPage()->ServerItemsListView();
    Form.show();
    Form.PageControl1()->setCurrentWidget(Form.LocalServerItemMapPage());
    QApplication::processEvents();
    List->viewport()->repaint();
    const double LoadMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
    const int Rows = List->model()->rowCount();

    // The holding register in the middle of its kind, scrolled into view as a user would.
    const auto Addr = static_cast<Vantrel::Word>(Records / 8);
    const int Row = Form.ServerItems().FindRow(Addr, TItemKind::ikHoldingRegister);
    List->scrollTo(List->model()->index(Row, 0));
    QApplication::processEvents();
    Vantrel::TModbusServer& Server = Form.ModbusServer1();
    std::vector<double> WriteMs;
    for (int I = 0; I < Writes && Result == 0; ++I) {
      const auto Value = static_cast<Vantrel::Word>(1000 + I);
      Clock.restart();
      auto Status = Vantrel::TItemWriteStatus::iwsAllowWrite;
      Server.OnCanWriteHoldingRegister()(&Server, Addr, Value, Status);
      if (Status == Vantrel::TItemWriteStatus::iwsAllowWrite) Server.OnSetHoldingRegisterValue()(&Server, Addr, Value);
      QApplication::processEvents();
      List->viewport()->repaint();
      WriteMs.push_back(static_cast<double>(Clock.nsecsElapsed()) / 1e6);
      if (List->model()->index(Row, 2).data().toString() != QString::number(Value)) {
        std::printf("write %d: the row does not show the written value\n", I);
        Result = 1;
      }
    }
    std::sort(WriteMs.begin(), WriteMs.end());
    std::printf("records:               %d (rows in the list: %d)\n", Records, Rows);
    std::printf("window constructed:    %.0f ms (settings, item map, pages)\n", ConstructMs);
    std::printf("load until drawn:      %.0f ms (target under %.0f ms: %s)\n", LoadMs, LoadTargetMs,
                Verdict(LoadMs, LoadTargetMs));
    if (!WriteMs.empty()) {
      const double Median = WriteMs[WriteMs.size() / 2];
      const double Longest = WriteMs.back();
      std::printf("remote write to row:   median %.2f ms, longest %.2f ms of %zu (target under %.0f ms: %s)\n", Median,
                  Longest, WriteMs.size(), WriteTargetMs, Verdict(Longest, WriteTargetMs));
    }
    if (Rows != Records) {
      std::printf("the list holds %d rows, not %d\n", Rows, Records);
      Result = 1;
    }
  }
  std::filesystem::remove_all(Folder);
  VantrelDemo::DisconnectMainThreadQueue();
  Vantrel::ShutdownSuite();
  return Result;
}
