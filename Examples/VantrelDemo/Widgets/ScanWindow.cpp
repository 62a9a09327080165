/*
 * Runs a scan over a range of server addresses and lists those where a server was found.
 * StartClick turns the fields into scan settings and starts the TServerScan; from then on its
 * result and end callbacks drive the list, the progress bar and the state of the controls.
 * ShowState is the common point of all these paths and asks the scan itself whether it is running,
 * so the window keeps no flag of its own. A chosen address leaves the window through the
 * FUseAddress function given at construction.
 */
#include "Widgets/ScanWindow.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "Framework/ExceptionReport.h"
#include "Logic/ScanTexts.h"
#include "Widgets/DemoDialogs.h"

namespace VantrelDemo {

namespace {

// The range is set before the value because a new QSpinBox only goes up to 99: setting 247 first
// would leave 99.
QSpinBox* Spin(const char* Name, int Lowest, int Highest, int Value, QWidget* Parent) {
  auto* S = new QSpinBox(Parent);
  S->setObjectName(QString::fromLatin1(Name));
  S->setRange(Lowest, Highest);
  S->setValue(Value);
  return S;
}

// The item data slot that holds the numeric address, so UseClick need not parse it out of the
// displayed text.
constexpr int AddressRole = Qt::UserRole;

}  // namespace

TScanWindow::TScanWindow(Vantrel::TModbusConnection& Connection, std::function<void(int)> UseAddress, QWidget* Parent)
    : QWidget(Parent, Qt::Window),
      FScan(std::make_unique<Vantrel::TServerScan>(Connection)),
      FUseAddress(std::move(UseAddress)) {
  setObjectName(QStringLiteral("ScanWindow"));
  setWindowTitle(QStringLiteral("Scan for Servers"));
  auto* Page = new QVBoxLayout(this);
  auto* Form = new QFormLayout;
  FFirst = Spin("ScanFirstSpinBox", 1, 247, 1, this);
  FLast = Spin("ScanLastSpinBox", 1, 247, 247, this);
  auto* Range = new QHBoxLayout;
  Range->addWidget(FFirst);
  Range->addWidget(new QLabel(QStringLiteral("to"), this));
  Range->addWidget(FLast);
  Range->addStretch(1);
  auto* RangeLabel = new QLabel(QStringLiteral("&Addresses:"), this);
  // The row's field is a layout, not a widget, so the label's shortcut key needs its buddy set by
  // hand.
  RangeLabel->setBuddy(FFirst);
  Form->addRow(RangeLabel, Range);
  FCommand = new QComboBox(this);
  FCommand->setObjectName(QStringLiteral("ScanCommandComboBox"));
  for (int I = 0; I < ScanCommandCount; ++I) FCommand->addItem(QString::fromUtf8(ScanCommandCaption(I)));
  Form->addRow(QStringLiteral("&Read:"), FCommand);
  FRangeStart = Spin("ScanStartSpinBox", 0, 65535, 0, this);
  FRangeCount = Spin("ScanCountSpinBox", 1, 2008, 1, this);
  auto* Items = new QHBoxLayout;
  Items->addWidget(FRangeStart);
  Items->addWidget(new QLabel(QStringLiteral("count"), this));
  Items->addWidget(FRangeCount);
  Items->addStretch(1);
  auto* ItemsLabel = new QLabel(QStringLiteral("&Start:"), this);
  ItemsLabel->setBuddy(FRangeStart);
  Form->addRow(ItemsLabel, Items);
  FTimeout = Spin("ScanTimeoutSpinBox", 1, 10000, 50, this);
  FTimeout->setSuffix(QStringLiteral(" ms"));
  FTimeout->setToolTip(QStringLiteral("Each silent address costs about twice this."));
  Form->addRow(QStringLiteral("&Timeout:"), FTimeout);
  Page->addLayout(Form);

  auto* Buttons = new QHBoxLayout;
  FStart = new QPushButton(QStringLiteral("Sta&rt Scan"), this);
  FStart->setObjectName(QStringLiteral("ScanStartButton"));
  FCancel = new QPushButton(QStringLiteral("&Cancel Scan"), this);
  FCancel->setObjectName(QStringLiteral("ScanCancelButton"));
  Buttons->addWidget(FStart);
  Buttons->addWidget(FCancel);
  Buttons->addStretch(1);
  Page->addLayout(Buttons);
  FProgress = new QProgressBar(this);
  FProgress->setObjectName(QStringLiteral("ScanProgressBar"));
  Page->addWidget(FProgress);
  FProgressText = new QLabel(this);
  FProgressText->setObjectName(QStringLiteral("ScanProgressLabel"));
  FProgressText->setTextFormat(Qt::PlainText);
  Page->addWidget(FProgressText);
  FResults = new QListWidget(this);
  FResults->setObjectName(QStringLiteral("ScanResultList"));
  FResults->setToolTip(QStringLiteral("The addresses where a server answered. Double-click one to address it."));
  Page->addWidget(FResults, 1);
  FUse = new QPushButton(QStringLiteral("&Use as Remote Server Address"), this);
  FUse->setObjectName(QStringLiteral("ScanUseButton"));
  Page->addWidget(FUse);

  connect(FStart, &QPushButton::clicked, this, [this] { StartClick(); });
  connect(FCancel, &QPushButton::clicked, this, [this] { CancelClick(); });
  connect(FUse, &QPushButton::clicked, this, [this] { UseClick(); });
  connect(FResults, &QListWidget::itemDoubleClicked, this, [this] { UseClick(); });
  // Connected after the items were added, so filling the box does not trigger it; the ShowState
  // call below sets the first state. ShowState disables the box during a scan, which keeps the
  // user from enabling the range fields through it meanwhile.
  connect(FCommand, &QComboBox::currentIndexChanged, this, [this](int Index) {
    FRangeStart->setEnabled(ScanCommandTakesRange(Index));
    FRangeCount->setEnabled(ScanCommandTakesRange(Index));
  });
  // Called for addresses with and without a server. Only the found ones get a list item, while the
  // bar follows the number of all results.
  FScan->SetOnResult([this](Vantrel::TServerScan& Sender, const Vantrel::TScanResult& Result) {
    if (Vantrel::ScanFoundServer(Result.Reply)) {
      auto* Item = new QListWidgetItem(QString::fromStdString(ScanResultText(Result)), FResults);
      Item->setData(AddressRole, Result.Address);
      // The first server found becomes the current item, so the Use button has a target at once.
      // Later ones do not move the selection.
      if (FResults->currentRow() < 0) FResults->setCurrentItem(Item);
    }
    FProgress->setValue(static_cast<int>(Sender.Results().size()));
    ShowState(Vantrel::TScanEnd::Completed);
  });
  FScan->SetOnEnd([this](Vantrel::TServerScan&, Vantrel::TScanEnd End) { ShowState(End); });
  // Sets which controls are enabled before any scan. The text it writes is cleared right after,
  // since there is no progress to tell of yet.
  ShowState(Vantrel::TScanEnd::Completed);
  FProgressText->clear();
}

// The callbacks capture this and touch the widgets, so they are removed before the members and
// child widgets are destroyed; nothing the scan does while it is torn down can then reach the
// window.
TScanWindow::~TScanWindow() {
  FScan->SetOnResult({});
  FScan->SetOnEnd({});
}

void TScanWindow::StartClick() {
  Vantrel::TScanSettings Settings;
  Settings.FirstAddress = static_cast<Vantrel::Byte>(FFirst->value());
  Settings.LastAddress = static_cast<Vantrel::Byte>(FLast->value());
  Settings.Command = ScanCommand(FCommand->currentIndex());
  Settings.Start = static_cast<Vantrel::Word>(FRangeStart->value());
  Settings.Count = static_cast<Vantrel::Word>(FRangeCount->value());
  Settings.TimeoutMilliseconds = static_cast<Vantrel::Cardinal>(FTimeout->value());
  try {
    // Cleared before Start so that results of the new scan are not wiped. If Start throws, the old
    // results are gone all the same.
    FResults->clear();
    FScan->Start(Settings);
    // Total is read after Start, when the scan has taken the new settings.
    FProgress->setRange(0, FScan->Total());
    FProgress->setValue(0);
  } catch (...) {
    Vantrel::ReportException(std::current_exception());
  }
  // Reached after success and failure alike, so the buttons match what the scan is really doing.
  ShowState(Vantrel::TScanEnd::Completed);
}

void TScanWindow::CancelClick() {
  if (FScan->Running()) FScan->Cancel();
}

void TScanWindow::UseClick() {
  const QListWidgetItem* Item = FResults->currentItem();
  // The Use button stays enabled with an empty list, so having no current item is a normal case
  // and answered with a beep.
  if (Item == nullptr) {
    Dialogs::Hooks().Beep();
    return;
  }
  try {
    FUseAddress(Item->data(AddressRole).toInt());
  } catch (...) {
    Vantrel::ReportException(std::current_exception());
  }
}

// End matters as a real outcome only when it comes from the scan's end callback; the other callers
// have none and pass Completed. The two range fields need both an idle scan and a command that
// takes a range: with a command that takes none, they stay disabled while the other fields are
// enabled again.
void TScanWindow::ShowState(Vantrel::TScanEnd End) {
  const bool Running = FScan->Running();
  FStart->setEnabled(!Running);
  FCancel->setEnabled(Running);
  FFirst->setEnabled(!Running);
  FLast->setEnabled(!Running);
  FCommand->setEnabled(!Running);
  FTimeout->setEnabled(!Running);
  FRangeStart->setEnabled(!Running && ScanCommandTakesRange(FCommand->currentIndex()));
  FRangeCount->setEnabled(!Running && ScanCommandTakesRange(FCommand->currentIndex()));
  FProgressText->setText(
      QString::fromStdString(ScanProgressText(static_cast<int>(FScan->Results().size()), FScan->Total(),
                                              static_cast<int>(FScan->Found().size()), Running, End)));
}

}  // namespace VantrelDemo
