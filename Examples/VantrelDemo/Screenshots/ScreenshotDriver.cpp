// Shows the demo window against a serial line and saves pictures of it: in client mode after
// start-up and one request, then on the page "Register Access" after a read (and again with
// hexadecimal values, the View menu open); in server mode after
// answering from its item map; in monitor mode after the far side sent frames; the connection
// options dialog's two pages in each connection mode, and the window before and after the dialog
// switched it from client to server; then, against the library's server, the Poll window's trend,
// the statistics, a scan for servers and a raw request.
// Usage: vantrel_demo_screenshots OUT_DIR NEAR_PORT FAR_PORT
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Logic/DataFolder.h"
#include "Logic/ServerItem.h"
#include "ModbusBuffer.h"
#include "ModbusServer.h"
#include "SystemServices.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/ModbusConnectionEditForm.h"
#include "Widgets/PollWindow.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/RawRequestWindow.h"
#include "Widgets/ScanWindow.h"
#include "Widgets/StatisticsDialog.h"
#include "Widgets/VantrelDemoMainForm.h"

namespace {

using Bytes = std::vector<Vantrel::Byte>;

Bytes WithCrc(Bytes Data) {
  const Vantrel::Word Crc = Vantrel::CRC16(Data);
  Data.push_back(static_cast<Vantrel::Byte>(Crc & 0xFF));
  Data.push_back(static_cast<Vantrel::Byte>(Crc >> 8));
  return Data;
}

// Runs Qt's loop for Milliseconds.
void Wait(int Milliseconds) {
  QElapsedTimer Timer;
  Timer.start();
  while (Timer.elapsed() < Milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

bool Save(QWidget& Window, const QString& FileName) {
  const bool Ok = Window.grab().save(FileName);
  std::printf("%s %s\n", Ok ? "saved" : "could not save", qPrintable(FileName));
  return Ok;
}

// Xvfb runs no window manager, so the window has no title bar: the picture gets a strip with
// the window's caption above it.
bool SaveWithCaption(QWidget& Window, const QString& FileName) {
  const QPixmap Content = Window.grab();
  const int Strip = 26;
  QImage Image(Content.width(), Content.height() + Strip, QImage::Format_RGB32);
  Image.fill(Window.palette().color(QPalette::Dark));
  QPainter Painter(&Image);
  Painter.setPen(Window.palette().color(QPalette::BrightText));
  Painter.drawText(QRect(8, 0, Content.width() - 16, Strip), Qt::AlignVCenter | Qt::AlignLeft, Window.windowTitle());
  Painter.drawPixmap(0, Strip, Content);
  Painter.end();
  const bool Ok = Image.save(FileName);
  std::printf("%s %s\n", Ok ? "saved" : "could not save", qPrintable(FileName));
  return Ok;
}

// Reads what the near side sent, waiting up to Milliseconds for the first byte.
Bytes ReadFar(int Far, int Milliseconds) {
  Bytes Received;
  QElapsedTimer Timer;
  Timer.start();
  while (Timer.elapsed() < Milliseconds) {
    Vantrel::Byte Buffer[256];
    const ssize_t Count = ::read(Far, Buffer, sizeof Buffer);
    if (Count > 0) {
      Received.insert(Received.end(), Buffer, Buffer + Count);
    } else if (!Received.empty()) {
      break;
    }
    Wait(20);
  }
  return Received;
}

void WriteFar(int Far, const Bytes& Frame) {
  if (::write(Far, Frame.data(), Frame.size()) != static_cast<ssize_t>(Frame.size())) {
    std::perror("write to the far side");
  }
}

VantrelDemo::TDemoFiles FilesFor(const QString& OutDir, const char* Name, const std::string& Settings) {
  const QString Data = OutDir + "/" + Name;
  QDir().mkpath(Data);
  std::ofstream(Data.toStdString() + "/VantrelDemo.dat", std::ios::trunc) << Settings;
  return VantrelDemo::TDemoFiles{QCoreApplication::applicationDirPath().toStdString() + "/", Data.toStdString() + "/"};
}

// The page "Register Access" after reading 10 holding registers from the far side.
bool ShootRegisterAccess(VantrelDemo::TVantrelDemoMainForm& Form, int Far, const QString& FileName) {
  Form.PageControl1()->setCurrentWidget(Form.RegisterAccessPage());
  Form.findChild<QLineEdit*>(QStringLiteral("ReadStartRegEdit"))->setText(QStringLiteral("100"));
  Form.findChild<QLineEdit*>(QStringLiteral("ReadRegCountEdit"))->setText(QStringLiteral("10"));
  // Six registers to write, so that the picture shows how many rows of the list are in view.
  Form.findChild<QLineEdit*>(QStringLiteral("WriteRegCountEdit"))->setText(QStringLiteral("6"));
  Form.ClientCommands().UpdateRegisterList();
  Form.findChild<QPushButton*>(QStringLiteral("ReadHoldingRegistersButton"))->click();
  if (!ReadFar(Far, 2000).empty()) {
    Bytes Reply{17, 0x03, 20};
    for (int Register = 100; Register < 110; ++Register) {
      const int Value = Register * 111;
      Reply.push_back(static_cast<Vantrel::Byte>(Value >> 8));
      Reply.push_back(static_cast<Vantrel::Byte>(Value & 0xFF));
    }
    WriteFar(Far, WithCrc(Reply));
  }
  Wait(600);
  return Save(Form, FileName);
}

// The View menu open on "Value Format", as a user sees it: menus are windows of their own, so
// the picture is taken of the screen where the form is.
bool ShootViewMenu(QMainWindow& Form, const QString& FileName) {
  QMenu* View = nullptr;
  for (QAction* Action : Form.menuBar()->actions()) {
    if (Action->text() == QStringLiteral("View")) View = Action->menu();
  }
  if (View == nullptr || View->actions().isEmpty()) {
    std::fprintf(stderr, "no View menu\n");
    return false;
  }
  Form.menuBar()->setActiveAction(View->menuAction());
  Wait(300);
  QAction* Formats = View->actions().first();
  View->setActiveAction(Formats);
  if (Formats->menu() != nullptr) {
    Formats->menu()->popup(View->mapToGlobal(View->actionGeometry(Formats).topRight()));
  }
  Wait(400);
  const QRect Area = Form.frameGeometry();
  const bool Ok =
      QGuiApplication::primaryScreen()->grabWindow(0, Area.x(), Area.y(), Area.width(), Area.height()).save(FileName);
  std::printf("%s %s\n", Ok ? "saved" : "could not save", qPrintable(FileName));
  View->close();
  Form.menuBar()->setActiveAction(nullptr);
  Wait(200);
  return Ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication Application(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OUT_DIR NEAR_PORT FAR_PORT\n", argv[0]);
    return 2;
  }
  const QString OutDir = QString::fromLocal8Bit(argv[1]);
  const std::string Near = argv[2];
  const int Far = ::open(argv[3], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Far < 0) {
    std::perror(argv[3]);
    return 1;
  }
  termios Raw{};
  if (::tcgetattr(Far, &Raw) == 0) {
    ::cfmakeraw(&Raw);
    ::tcsetattr(Far, TCSANOW, &Raw);
  }
  Vantrel::StartupSuite();
  VantrelDemo::ConnectMainThreadQueue();
  int Errors = 0;
  VantrelDemo::Dialogs::Hooks().ErrorBox = [&Errors](QWidget*, const QString& Message) {
    std::fprintf(stderr, "error box: %s\n", qPrintable(Message));
    ++Errors;
  };
  VantrelDemo::Dialogs::InstallErrorReport();
  bool Ok = true;
  {
    VantrelDemo::TVantrelDemoMainForm Form(
        FilesFor(OutDir, "client",
                 "[ModbusConnection1]\nPort=" + Near + "\nConnectionMode=0\n[ModbusClient1]\nServerAddress=17\n"));
    Form.show();
    Wait(400);
    // One request, answered by the far side, so that the log shows a TX and an RX line.
    Form.ModbusClient1().ReadHoldingRegisters(0, 2);
    if (!ReadFar(Far, 2000).empty()) {
      WriteFar(Far, WithCrc({17, 0x03, 0x04, 0x00, 0x2A, 0x01, 0x00}));
    }
    Wait(600);
    Ok = Save(Form, OutDir + "/client-mode.png") && Ok;

    Ok = ShootRegisterAccess(Form, Far, OutDir + "/register-access.png") && Ok;
    Form.close();
  }
  {
    // The same page with hexadecimal chosen under View: the log's values and the write list's
    // third column in it.
    VantrelDemo::TVantrelDemoMainForm Form(
        FilesFor(OutDir, "client-hex",
                 "[ModbusConnection1]\nPort=" + Near +
                     "\nConnectionMode=0\n[ModbusClient1]\nServerAddress=17\n[View]\nValueFormat=2\n"));
    Form.show();
    Wait(400);
    Ok = ShootRegisterAccess(Form, Far, OutDir + "/register-access-hex.png") && Ok;
    Ok = ShootViewMenu(Form, OutDir + "/view-menu.png") && Ok;
    Form.close();
  }
  {
    VantrelDemo::TVantrelDemoMainForm Form(FilesFor(
        OutDir, "server", "[ModbusConnection1]\nPort=" + Near + "\nConnectionMode=1\n[ModbusServer1]\nAddress=17\n"));
    using VantrelDemo::TItemKind;
    for (const auto& Item : {VantrelDemo::NewServerItem(0, TItemKind::ikCoil, 1, 0, 1, true),
                             VantrelDemo::NewServerItem(16, TItemKind::ikHoldingRegister, 0x1234, 0, 0xFFFF, true),
                             VantrelDemo::NewServerItem(17, TItemKind::ikHoldingRegister, 500, 0, 1000, false)}) {
      Form.ServerItems().Add(Item);
    }
    Form.PageControl1()->setCurrentWidget(Form.LocalServerItemMapPage());
    Form.show();
    Wait(400);
    WriteFar(Far, WithCrc({17, 0x03, 0x00, 0x10, 0x00, 0x02}));
    (void)ReadFar(Far, 2000);
    Wait(300);
    Ok = Save(Form, OutDir + "/server-mode.png") && Ok;
    Form.close();
  }
  {
    VantrelDemo::TVantrelDemoMainForm Form(
        FilesFor(OutDir, "monitor", "[ModbusConnection1]\nPort=" + Near + "\nConnectionMode=2\n"));
    Form.show();
    Wait(400);
    Bytes BadCrc = WithCrc({0x01, 0x03, 0x00, 0x10, 0x00, 0x02});
    BadCrc.back() ^= 0x5A;
    for (const Bytes& Frame :
         {WithCrc({0x01, 0x03, 0x00, 0x10, 0x00, 0x02}), WithCrc({0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}), BadCrc,
          WithCrc({0x11, 0x83, 0x02}), WithCrc({0xF7, 0x07})}) {
      WriteFar(Far, Frame);
      Wait(150);
    }
    Wait(300);
    Ok = Save(Form, OutDir + "/monitor-mode.png") && Ok;
    Form.close();
  }
  {
    using VantrelDemo::TModbusConnectionEditForm;
    VantrelDemo::TVantrelDemoMainForm Form(
        FilesFor(OutDir, "options", "[ModbusConnection1]\nPort=" + Near + "\nConnectionMode=0\n"));
    Form.show();
    Wait(400);
    Ok = SaveWithCaption(Form, OutDir + "/switch-before.png") && Ok;
    const char* Modes[] = {"client", "server", "monitor"};
    for (int Mode = 0; Mode < 3; ++Mode) {
      VantrelDemo::TConnectionEditValues Values = VantrelDemo::ConnectionEditValues(Form.ModbusConnection1());
      Values.ConnectionMode = Mode;
      TModbusConnectionEditForm Dialog(&Form);
      Dialog.setWindowTitle(QStringLiteral("Modbus Connection Options"));
      Dialog.SetValues(Values);
      Dialog.show();
      Wait(200);
      Ok = SaveWithCaption(Dialog, OutDir + QStringLiteral("/options-%1-serial.png").arg(Modes[Mode])) && Ok;
      Dialog.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentIndex(VantrelDemo::TransactionMgmtPage);
      Wait(200);
      Ok = SaveWithCaption(Dialog, OutDir + QStringLiteral("/options-%1-transaction.png").arg(Modes[Mode])) && Ok;
      Dialog.reject();
    }
    // Through the menu, as a user would: the server mode on the second page, then OK.
    bool Switched = false;
    QTimer Poll;
    QObject::connect(&Poll, &QTimer::timeout, [&Poll, &Switched] {
      auto* Dialog = qobject_cast<TModbusConnectionEditForm*>(QApplication::activeModalWidget());
      if (Dialog == nullptr) {
        return;
      }
      Poll.stop();
      Dialog->findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentIndex(VantrelDemo::TransactionMgmtPage);
      Dialog->findChild<QRadioButton*>(QStringLiteral("ConnectionModeRadioGroup1"))->click();
      Dialog->findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
      Switched = true;
    });
    Poll.start(50);
    Form.ConnectionOptionsAction()->trigger();
    Wait(400);
    Ok = Switched && SaveWithCaption(Form, OutDir + "/switch-after.png") && Ok;
    Form.close();
  }
  ::close(Far);
  {
    // The library's server at 17 on the far side now, its values moving with time: the Poll
    // window's trend, the statistics it leaves (a silent server 18 among them) and a scan.
    Vantrel::TModbusConnection FarConn;
    Vantrel::TModbusServer FarServer;
    FarServer.SetAddress(17);
    QElapsedTimer Since;
    Since.start();
    FarServer.SetOnAcceptCommand([](Vantrel::TModbusServer*, Vantrel::Byte, bool& Accept) { Accept = true; });
    FarServer.SetOnCanReadHoldingRegister([](Vantrel::TModbusServer*, Vantrel::Word, bool& Allow) { Allow = true; });
    FarServer.SetOnCanReadInputRegister([](Vantrel::TModbusServer*, Vantrel::Word, bool& Allow) { Allow = true; });
    FarServer.SetOnGetHoldingRegisterValue([&Since](Vantrel::TModbusServer*, Vantrel::Word Addr, Vantrel::Word& Value) {
      const double T = static_cast<double>(Since.elapsed()) / 1000;
      Value = static_cast<Vantrel::Word>(500 + 400 * std::sin(T * 1.7 + Addr));
    });
    FarServer.SetOnGetInputRegisterValue([&Since](Vantrel::TModbusServer*, Vantrel::Word, Vantrel::Word& Value) {
      Value = static_cast<Vantrel::Word>(200 + (Since.elapsed() / 1500 % 2) * 500);
    });
    FarConn.SetPort(argv[3]);
    FarConn.SetConnectionMode(Vantrel::TConnectionMode::cmServer);
    FarServer.SetConnection(&FarConn);
    FarConn.Open();
    VantrelDemo::TVantrelDemoMainForm Form(
        FilesFor(OutDir, "tools",
                 "[ModbusConnection1]\nPort=" + Near +
                     "\nConnectionMode=0\nReceiveTimeout=100\n[ModbusClient1]\nServerAddress=17\n"));
    Form.show();
    Wait(400);
    VantrelDemo::TPollWindow* Poll = Form.PollWindow();
    Poll->move(0, 0);
    Poll->show();
    const auto AddRead = [Poll](int Kind, int Start, int Server, int Format) {
      Poll->findChild<QComboBox*>(QStringLiteral("PollKindComboBox"))->setCurrentIndex(Kind);
      Poll->findChild<QLineEdit*>(QStringLiteral("PollStartEdit"))->setText(QString::number(Start));
      Poll->findChild<QLineEdit*>(QStringLiteral("PollCountEdit"))->setText(QStringLiteral("2"));
      Poll->findChild<QLineEdit*>(QStringLiteral("PollServerEdit"))->setText(QString::number(Server));
      Poll->findChild<QComboBox*>(QStringLiteral("PollFormatComboBox"))->setCurrentIndex(Format);
      Poll->AddReadClick();
    };
    AddRead(2, 0, 17, 0);  // holding registers, unsigned
    AddRead(2, 1, 17, 1);  // holding registers, signed
    AddRead(3, 5, 17, 2);  // input registers, hex
    AddRead(2, 0, 18, 0);  // nobody at 18
    Poll->findChild<QSpinBox*>(QStringLiteral("PollIntervalSpinBox"))->setValue(100);
    Poll->StartClick();
    Wait(6000);
    Poll->StopClick();
    Wait(300);
    Ok = Save(*Poll, OutDir + "/poll-trend.png") && Ok;
    Form.StatisticsAction()->trigger();
    VantrelDemo::TStatisticsDialog* Statistics = Form.StatisticsDialog();
    Statistics->move(0, 0);
    Statistics->Refresh();
    Wait(300);
    Ok = Save(*Statistics, OutDir + "/statistics.png") && Ok;
    Statistics->close();
    Poll->close();
    Form.ScanAction()->trigger();
    VantrelDemo::TScanWindow* Scan = Form.ScanWindow();
    Scan->move(0, 0);
    Scan->FirstSpinBox()->setValue(10);
    Scan->LastSpinBox()->setValue(30);
    Scan->TimeoutSpinBox()->setValue(30);
    Scan->StartClick();
    for (int Step = 0; Step < 100 && Scan->Scan().Running(); ++Step) Wait(50);
    Wait(200);
    Ok = Save(*Scan, OutDir + "/scan.png") && Ok;
    Scan->close();
    Form.RawRequestAction()->trigger();
    VantrelDemo::TRawRequestWindow* Raw = Form.RawRequestWindow();
    Raw->move(0, 0);
    Raw->DataEdit()->setText(QStringLiteral("00 00 00 02"));
    Raw->SendButton()->click();
    Wait(600);
    Ok = Save(*Raw, OutDir + "/raw-request.png") && Ok;
    Raw->close();
    Form.close();
    FarConn.Close();
  }
  VantrelDemo::DisconnectMainThreadQueue();
  Vantrel::ShutdownSuite();
  if (Errors != 0) {
    std::fprintf(stderr, "%d error boxes\n", Errors);
  }
  return Ok && Errors == 0 ? 0 : 1;
}
