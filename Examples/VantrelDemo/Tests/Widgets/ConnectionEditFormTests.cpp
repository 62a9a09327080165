// The connection options dialog on the offscreen platform: what it shows per selection, the
// page-change veto, OK blocked by a page check, the defaults buttons; then the running window
// switched from client to server while mbpoll polls, and exit during a long receive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <functional>
#include <system_error>

#include "Logic/PortChoices.h"
#include "Tests/Logic/DemoFixture.h"
#include "Tests/Widgets/ModalDriver.h"
#include "Widgets/DemoDialogs.h"
#include "Widgets/ModbusConnectionEditForm.h"
#include "Widgets/QtMainThread.h"
#include "Widgets/VantrelDemoMainForm.h"
#include "support/VirtualNullModem.h"

// Drives the connection options dialog, and the main form that opens it, through their own
// widgets, looked up by object name. Show fills a dialog from a connection that is never opened,
// and the tests then click, type and read back the controls' state, Values and the collected
// Errors. The last two tests run the whole main form on a virtual null-modem, one with an external
// polling program at the far end and one with the test itself reading there.
extern char** environ;

namespace {

using namespace VantrelDemo;
using Vantrel::TConnectionMode;

// A test uses either Dialog, made by Show, or Form, which it builds itself after writing a
// settings file; the other pointer stays null.
class ConnectionEditForm : public ::testing::Test {
 protected:
  ConnectionEditForm() {
    Dialogs::Hooks().ErrorBox = [this](QWidget*, const QString& Message) { Errors.push_back(Message.toStdString()); };
    Dialogs::InstallErrorReport();
    ConnectMainThreadQueue();
  }
  ~ConnectionEditForm() override {
    // Both windows are destroyed while the error hook and the main thread queue still work, so
    // that anything reported on the way out is still collected.
    Form.reset();
    Dialog.reset();
    DisconnectMainThreadQueue();
    Vantrel::SetExceptionReportHandler({});
    Dialogs::RestoreDefaultHooks();
  }

  // Only the two modes are chosen; the rest are a new connection's defaults, which is where the
  // tests get COM1 and 19200 from.
  void Show(TConnectionMode Mode, Vantrel::TTransmissionMode Transmission = Vantrel::TTransmissionMode::tmRTU) {
    Vantrel::TModbusConnection Connection;
    Connection.SetConnectionMode(Mode);
    Connection.SetTransmissionMode(Transmission);
    Dialog = std::make_unique<TModbusConnectionEditForm>();
    Dialog->SetValues(ConnectionEditValues(Connection));
    Dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Dialog.get()));
  }
  template <class T>
  T* Control(const char* Name) const {
    T* Found = Dialog->findChild<T*>(QString::fromLatin1(Name));
    EXPECT_NE(Found, nullptr) << Name;
    return Found;
  }
  // The button group is a child of the group box, and its button ids are what the tests pass and
  // compare.
  QButtonGroup* Radio(const char* Name) const { return Control<QGroupBox>(Name)->findChild<QButtonGroup*>(); }
  QLineEdit* Edit(const char* Name) const { return Control<QLineEdit>(Name); }
  std::string LabelText(const char* Name) const { return Control<QLabel>(Name)->text().toStdString(); }
  QTabWidget* Pages() const { return Control<QTabWidget>("PageControl1"); }
  // Clicks the middle of the tab as a user would, so the attempt passes through the tab bar and
  // the dialog can refuse it. Callers check currentIndex afterwards, as the click may change
  // nothing.
  void ClickTab(int Index) {
    QTabBar* Bar = Pages()->tabBar();
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->tabRect(Index).center());
  }

  std::vector<std::string> Errors;
  std::unique_ptr<TModbusConnectionEditForm> Dialog;
  std::unique_ptr<TVantrelDemoMainForm> Form;
};

TEST_F(ConnectionEditForm, ThePortListIsRefreshedKeepingTheTypedPortAndShowsTheAdaptersNames) {
  Show(TConnectionMode::cmClient);
  QComboBox* PortBox = Control<QComboBox>("PortComboBox");
  PortBox->setEditText("/dev/serial/by-id/usb-Demo_Adapter-if00-port0");
  Control<QToolButton>("RefreshPortsButton")->click();
  EXPECT_EQ(Dialog->Values().Port, "/dev/serial/by-id/usb-Demo_Adapter-if00-port0");
  // The expected entries are built from the same port list and the same function, so the test
  // holds on a machine with any number of ports, including none.
  std::vector<Vantrel::TSerialPortInfo> Ports;
  Vantrel::GetSerialPortList(Ports);
  const auto Choices = PortChoices(Ports);
  ASSERT_EQ(PortBox->count(), static_cast<int>(Choices.size()));
  for (int I = 0; I < PortBox->count(); ++I) {
    const auto& Port = Choices[static_cast<std::size_t>(I)];
    EXPECT_EQ(PortBox->itemText(I).toStdString(), Port.Name) << "a choice puts the name alone in the box";
    // The adapter's description travels in a role of its own, because choosing an entry copies its
    // item text into the edit box, where only a usable port name may stand.
    EXPECT_EQ(PortBox->itemData(I, TModbusConnectionEditForm::PortChoiceTextRole).toString().toStdString(),
              PortChoiceText(Port));
  }
}

TEST_F(ConnectionEditForm, ShowsItsControlsAndFollowsTheSelections) {
  Show(TConnectionMode::cmClient, Vantrel::TTransmissionMode::tmASCII);
  EXPECT_EQ(Pages()->currentIndex(), SerialCommPage);
  EXPECT_EQ(Pages()->tabText(0).toStdString(), "Serial Communication");
  EXPECT_EQ(Pages()->tabText(1).toStdString(), "Modbus Transaction Management");
  EXPECT_TRUE(Control<QPushButton>("OKButton")->isDefault());
  EXPECT_TRUE(Dialog->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(Dialog->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  auto* Baud = Control<QComboBox>("BaudRateComboBox");
  ASSERT_EQ(Baud->count(), 16);
  EXPECT_EQ(Baud->itemText(0).toStdString(), "110");
  EXPECT_EQ(Baud->itemText(15).toStdString(), "Custom");
  EXPECT_EQ(Baud->currentText().toStdString(), "19200");
  EXPECT_TRUE(Control<QComboBox>("PortComboBox")->isEditable());
  EXPECT_EQ(Control<QComboBox>("PortComboBox")->currentText().toStdString(), "COM1");
  Control<QComboBox>("PortComboBox")->setEditText("/dev/serial/by-id/usb-Demo_Adapter-if00-port0");
  EXPECT_EQ(Dialog->Values().Port, "/dev/serial/by-id/usb-Demo_Adapter-if00-port0") << "a typed port is taken";
  EXPECT_EQ(LabelText("Label3"), "Silent &Interval [ms]:");

  EXPECT_FALSE(Edit("CustomBaudRateEdit")->isVisible());
  Baud->setCurrentIndex(CustomBaudRateIndex);
  EXPECT_TRUE(Edit("CustomBaudRateEdit")->isVisible());

  // Each row gives a radio button's id and which controls it leaves enabled. The hold delay
  // belongs to id 1 alone, which in turn disables the RTS box.
  struct TFlowCase {
    int Id;
    bool HoldDelay, Dtr, Rts;
  };
  for (const TFlowCase& Case : {TFlowCase{1, true, true, false}, TFlowCase{2, false, true, false},
                                TFlowCase{3, false, false, true}, TFlowCase{0, false, true, true}}) {
    SCOPED_TRACE(Case.Id);
    Radio("FlowControlRadioGroup")->button(Case.Id)->click();
    EXPECT_EQ(Edit("RTSHoldDelayEdit")->isEnabled(), Case.HoldDelay);
    EXPECT_EQ(Control<QLabel>("Label9")->isEnabled(), Case.HoldDelay);
    EXPECT_EQ(Control<QCheckBox>("DTREnabledCheckBox")->isEnabled(), Case.Dtr);
    EXPECT_EQ(Control<QCheckBox>("RTSEnabledCheckBox")->isEnabled(), Case.Rts);
  }

  // RTU defaults on an ASCII setting; the baud rate and the rest stay, and so do the dialog's
  // size and its buttons.
  QApplication::processEvents();
  // Pending layout events have been handled before measuring, here and after the click below, so
  // two settled layouts are compared.
  const QSize SizeInASCII = Dialog->size();
  const QPoint OkInASCII = Control<QPushButton>("OKButton")->pos();
  // The silent interval changes its unit with the transmission mode: 1000 counts milliseconds in
  // ASCII, 4 counts character times in RTU. Each defaults button must therefore change the number
  // and the label together.
  Control<QLineEdit>("SilentIntervalEdit")->setText("1000");
  Control<QPushButton>("RTUDefaultsButton")->click();
  QApplication::processEvents();
  EXPECT_EQ(Dialog->size(), SizeInASCII);
  EXPECT_EQ(Control<QPushButton>("OKButton")->pos(), OkInASCII);
  EXPECT_EQ(Radio("DataBitsRadioGroup")->checkedId(), 1);
  EXPECT_EQ(Radio("ParitySchemeRadioGroup")->checkedId(), 2);
  EXPECT_EQ(Radio("StopBitsRadioGroup")->checkedId(), 0);
  EXPECT_EQ(Radio("TransmissionModeRadioGroup")->checkedId(), 0);
  EXPECT_EQ(Edit("SilentIntervalEdit")->text().toStdString(), "4");
  EXPECT_EQ(LabelText("Label3"), "Silent &Interval [character times]:");
  // Custom was chosen earlier in the test, so a button that also reset the baud rate would show
  // here.
  EXPECT_EQ(Baud->currentIndex(), CustomBaudRateIndex);
  Control<QPushButton>("ASCIIDefaultsButton")->click();
  EXPECT_EQ(Radio("DataBitsRadioGroup")->checkedId(), 0);
  EXPECT_EQ(Radio("TransmissionModeRadioGroup")->checkedId(), 1);
  EXPECT_EQ(Edit("SilentIntervalEdit")->text().toStdString(), "1000");
  EXPECT_EQ(LabelText("Label3"), "Silent &Interval [ms]:");

  ClickTab(TransactionMgmtPage);
  ASSERT_EQ(Pages()->currentIndex(), TransactionMgmtPage);
  // The defaults concern the serial page alone, so their buttons are off while the other page is
  // shown.
  EXPECT_FALSE(Control<QPushButton>("RTUDefaultsButton")->isEnabled());
  EXPECT_FALSE(Control<QPushButton>("ASCIIDefaultsButton")->isEnabled());
  // Id 2 is the monitor, 1 the server and 0 the client. Retries and receive timeouts matter only
  // to the side that asks, the send timeout to both sides that send.
  struct TModeCase {
    int Id;
    bool ClientEdits, SendTimeout;
  };
  for (const TModeCase& Case : {TModeCase{2, false, false}, TModeCase{1, false, true}, TModeCase{0, true, true}}) {
    SCOPED_TRACE(Case.Id);
    Radio("ConnectionModeRadioGroup")->button(Case.Id)->click();
    for (const char* Name : {"RefetchDelayEdit", "ReceiveTimeoutEdit", "MaxRetriesEdit", "TurnaroundDelayEdit"}) {
      EXPECT_EQ(Edit(Name)->isEnabled(), Case.ClientEdits) << Name;
    }
    EXPECT_EQ(Control<QLabel>("Label6")->isEnabled(), Case.ClientEdits);
    EXPECT_EQ(Edit("SendTimeoutEdit")->isEnabled(), Case.SendTimeout);
    EXPECT_EQ(Control<QLabel>("Label5")->isEnabled(), Case.SendTimeout);
  }
  ClickTab(SerialCommPage);
  EXPECT_TRUE(Control<QPushButton>("RTUDefaultsButton")->isEnabled());
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

TEST_F(ConnectionEditForm, InvalidPageIsNotLeftAndInvalidTextBlocksOk) {
  Show(TConnectionMode::cmMonitor);
  // This is 2^32, one more than the largest value allowed.
  Edit("SilentIntervalEdit")->setText("4294967296");
  ClickTab(TransactionMgmtPage);
  EXPECT_EQ(Pages()->currentIndex(), SerialCommPage);
  // Ctrl+Tab is the second way to leave a page and must meet the same check as the mouse, which
  // makes two equal messages.
  QTest::keyClick(Edit("RTSHoldDelayEdit"), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(Pages()->currentIndex(), SerialCommPage);
  EXPECT_EQ(Errors, (std::vector<std::string>(2, "Value must be between 0 and 4294967295")));
  // The key went to another edit, so the focus shows that the failed check moved it to the field
  // at fault.
  EXPECT_EQ(QApplication::focusWidget(), Edit("SilentIntervalEdit"));
  EXPECT_FALSE(Control<QCheckBox>("EchoCheckBox")->isEnabled()) << "the check sets the echo box by the mode";

  // The dollar form passes the integer check. Values later returns the text as typed, not a
  // converted number.
  Edit("SilentIntervalEdit")->setText("$10");
  ClickTab(TransactionMgmtPage);
  ASSERT_EQ(Pages()->currentIndex(), TransactionMgmtPage);
  // Disabled in monitor mode, and still checked.
  ASSERT_FALSE(Edit("ReceiveTimeoutEdit")->isEnabled());
  Edit("ReceiveTimeoutEdit")->setText("abc");
  ClickTab(SerialCommPage);
  EXPECT_EQ(Pages()->currentIndex(), TransactionMgmtPage);
  Control<QPushButton>("OKButton")->click();
  EXPECT_TRUE(Dialog->isVisible());
  // Rejected is also a dialog's result before it has been closed, so the visibility check is what
  // shows that OK was blocked.
  EXPECT_EQ(Dialog->result(), QDialog::Rejected);
  EXPECT_EQ(Errors.back(), "'abc' is not a valid integer value");
  // Two messages from the first page, one from the refused tab click and one from OK.
  EXPECT_EQ(Errors.size(), 4u);

  Edit("ReceiveTimeoutEdit")->setText("10");
  Control<QPushButton>("OKButton")->click();
  EXPECT_FALSE(Dialog->isVisible());
  EXPECT_EQ(Dialog->result(), QDialog::Accepted);
  EXPECT_EQ(Dialog->Values().SilentInterval, "$10");
}

// A peer program left running while the test goes on; ended by its id. Spawned, not forked by
// QProcess, which ThreadSanitizer refuses in a threaded process.
class TRunningPeer {
 public:
  // Starts Args[0], looked up in PATH, with its output and error streams both going into one pipe.
  // A program that cannot be started does not throw; Started then returns false.
  explicit TRunningPeer(const std::vector<std::string>& Args) {
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made by dup2
    // below do not inherit the flag and stay open there as its output streams.
    if (::pipe2(FPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    ::fcntl(FPipe[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, FPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, FPipe[1], STDERR_FILENO);
    std::vector<char*> Argv;
    for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
    // The argument array must end with a null pointer.
    Argv.push_back(nullptr);
    // The call returns its error number and may leave the id unspecified on failure, so FPid is
    // set back to 0, the mark for no child.
    if (::posix_spawnp(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0) FPid = 0;
    posix_spawn_file_actions_destroy(&Actions);
    ::close(FPipe[1]);
  }
  // The child is killed and then waited for, so that no zombie remains. The test for a positive id
  // matters, since kill with id 0 would signal the test's whole process group.
  ~TRunningPeer() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FPipe[0]);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  TRunningPeer(const TRunningPeer&) = delete;
  TRunningPeer& operator=(const TRunningPeer&) = delete;
  bool Started() const { return FPid > 0; }
  // All it has written so far.
  const std::string& Output() {
    char Buffer[4096];
    ssize_t Count;
    // The read end does not block: the loop stops when nothing is waiting or the child has closed
    // its side. The text is kept between calls, so a wait condition can call this repeatedly
    // without holding up the event loop.
    while ((Count = ::read(FPipe[0], Buffer, sizeof Buffer)) > 0)
      FOutput.append(Buffer, static_cast<std::size_t>(Count));
    return FOutput;
  }

 private:
  int FPipe[2] = {-1, -1};
  pid_t FPid = 0;
  std::string FOutput;
};

TEST_F(ConnectionEditForm, RunningDemoSwitchedToServerStartsAnsweringAPollingClient) {
  Vantrel::TVirtualNullModem Line;
  DemoTest::TTempFolder Folder;
  DemoTest::WriteFile(Folder / "VantrelDemo.dat",
                      "[ModbusConnection1]\nPort=" + Line.NearPath() + "\nConnectionMode=0\n");
  DemoTest::WriteFile(Folder / "Introduction.rtf", R"({\rtf1 Hello})");
  Form = std::make_unique<TVantrelDemoMainForm>(DemoTest::FilesIn(Folder));
  Form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  ASSERT_TRUE(Form->ModbusConnection1().Active());
  EXPECT_EQ(Form->windowTitle().toStdString(), "Vantrel VCL Demo [Client Mode]");
  Form->ServerItems().Add(NewServerItem(0, TItemKind::ikHoldingRegister, 1234, 0, 65535, false));

  // mbpoll polls holding register 0 of server 1 every 200 ms until it is ended; line-buffered,
  // so its lines arrive as it polls.
  TRunningPeer Peer({"stdbuf", "-oL", "mbpoll", "-m",    "rtu", "-a",   "1",  "-0",  "-r", "0",   "-c",          "1",
                     "-t",     "4",   "-b",     "19200", "-P",  "even", "-o", "0.3", "-l", "200", Line.FarPath()});
  ASSERT_TRUE(Peer.Started());
  // Unanswered while the demo is a client itself.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Peer.Output().find("failed") != std::string::npos; }, 20000))
      << Peer.Output();
  EXPECT_EQ(Peer.Output().find("1234"), std::string::npos) << Peer.Output();

  // Must be arranged before the trigger below, which returns only when the modal dialog has
  // closed.
  DemoTest::WhenModalShows<TModbusConnectionEditForm>([](TModbusConnectionEditForm& Dialog) {
    Dialog.findChild<QTabWidget*>("PageControl1")->setCurrentIndex(TransactionMgmtPage);
    Dialog.findChild<QGroupBox*>("ConnectionModeRadioGroup")->findChild<QButtonGroup*>()->button(1)->click();
    Dialog.findChild<QPushButton*>("OKButton")->click();
  });
  Form->ConnectionOptionsAction()->trigger();
  EXPECT_EQ(Form->windowTitle().toStdString(), "Vantrel VCL Demo [Server Mode]");
  EXPECT_EQ(Form->ModbusConnection1().ConnectionMode(), TConnectionMode::cmServer);
  EXPECT_TRUE(Form->ModbusConnection1().Active());
  const auto Answers = [&] {
    std::size_t Count = 0;
    // Each search starts one character past the last match. Output may grow between the calls, but
    // it is only appended to, so the position stays valid.
    for (auto At = Peer.Output().find("[0]: \t1234"); At != std::string::npos;
         At = Peer.Output().find("[0]: \t1234", At + 1)) {
      ++Count;
    }
    return Count;
  };
  // Several answers show that the new server keeps replying, not just once after the switch.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Answers() >= 3; }, 20000)) << Peer.Output();
  EXPECT_NE(DemoTest::ReadFile(Folder / "VantrelDemo.dat").find("ConnectionMode=1"), std::string::npos);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

TEST_F(ConnectionEditForm, ExitDuringALongReceiveReturnsPromptly) {
  Vantrel::TVirtualNullModem Line;
  DemoTest::TTempFolder Folder;
  // A single receive may last 600000 ms, ten minutes, and can be retried a thousand times, so
  // waiting for it to end could never meet the two-second limit below.
  DemoTest::WriteFile(Folder / "VantrelDemo.dat",
                      "[ModbusConnection1]\nPort=" + Line.NearPath() + "\nReceiveTimeout=600000\nMaxRetries=1000\n");
  DemoTest::WriteFile(Folder / "Introduction.rtf", R"({\rtf1 Hello})");
  Form = std::make_unique<TVantrelDemoMainForm>(DemoTest::FilesIn(Folder));
  Form->show();
  ASSERT_TRUE(Form->ModbusConnection1().Active());
  Form->ModbusClient1().ReadHoldingRegisters(0, 1);
  // The far end takes the query and sends nothing back, so the exit surely falls into the wait for
  // a reply.
  ASSERT_FALSE(Line.FarRead(std::chrono::seconds(5)).empty()) << "the query went out; the reply is awaited";
  QElapsedTimer Timer;
  Timer.start();
  Form->ExitAction()->trigger();
  // Destroying the form is part of the measured time, and it happens while Line still exists.
  Form.reset();
  EXPECT_LT(Timer.elapsed(), 2000);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

}  // namespace
