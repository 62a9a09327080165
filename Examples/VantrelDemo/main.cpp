// Vantrel VCL Demo: one window that drives one Modbus connection, client and server.
#include <QApplication>
#include <cstdlib>

#include "Logic/DataFolder.h"
#include "SystemServices.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/VantrelDemoMainForm.h"

namespace {

std::string Environment(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value ? Value : "";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication Application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("VantrelDemo"));
  // Lets the desktop match the window with VantrelDemo.desktop and its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("VantrelDemo"));
  // The first touch of the suite makes this thread its main thread.
  Vantrel::StartupSuite();
  VantrelDemo::ConnectMainThreadQueue();
  VantrelDemo::Dialogs::InstallErrorReport();
  int Result = 0;
  {
    const auto Files = VantrelDemo::ChooseDemoFiles(QCoreApplication::applicationDirPath().toStdString(),
                                                    Environment("XDG_CONFIG_HOME"), Environment("HOME"));
    VantrelDemo::TVantrelDemoMainForm Form(Files);
    Form.show();
    Result = QApplication::exec();
  }
  VantrelDemo::DisconnectMainThreadQueue();
  Vantrel::ShutdownSuite();
  return Result;
}
