/*
 * Edits a connection's settings in a dialog of two pages, with the settings crossing as one
 * TConnectionEditValues: SetValues fills the controls and Values reads them back. The rules
 * themselves are free functions; the form hands them what the controls hold and shows what they
 * answer. A failed validation throws EConnectionEditError, which Passes turns into a report and a
 * false, and that refuses the page change or the OK. QTabWidget tells of a page change only once
 * it has happened, so TVetoTabWidget and its tab bar ask beforehand, at the mouse, key and wheel
 * events that cause one.
 */
#include "Widgets/ModbusConnectionEditForm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "Framework/ExceptionReport.h"
#include "Logic/PortChoices.h"
#include "SystemServices.h"

namespace VantrelDemo {

namespace {

QString Q(const std::string& Text) { return QString::fromStdString(Text); }

QLabel* NewLabel(QWidget* Parent, const char* Name, const char* Caption, QWidget* Buddy) {
  auto* Label = new QLabel(QString::fromUtf8(Caption), Parent);
  Label->setObjectName(QString::fromLatin1(Name));
  Label->setBuddy(Buddy);
  return Label;
}

// The port list shows each port with its adapter's name; the item's text, which goes into the
// box when chosen, stays the name alone.
class TPortChoiceDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // Changes the text for display only. An item without a text under PortChoiceTextRole keeps its
  // normal one.
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override {
    QStyledItemDelegate::initStyleOption(Option, Index);
    const QString Shown = Index.data(TModbusConnectionEditForm::PortChoiceTextRole).toString();
    if (!Shown.isEmpty()) Option->text = Shown;
  }
};

// The group box a radio group lives in.
QWidget* BoxOf(QButtonGroup* Group) { return qobject_cast<QWidget*>(Group->parent()); }

}  // namespace

// ---- Page changes that may be refused ---------------------------------------------------------

class TVetoTabBar : public QTabBar {
 public:
  explicit TVetoTabBar(TVetoTabWidget* Owner) : QTabBar(Owner), FOwner(Owner) {}

 protected:
  // Asks before QTabBar sees the press, because the base class changes the page on it. A press
  // beside the tabs gives -1 from tabAt, which MayChangeTo lets through.
  void mousePressEvent(QMouseEvent* Event) override {
    if (Event->button() == Qt::LeftButton && !FOwner->MayChangeTo(tabAt(Event->position().toPoint()))) {
      Event->accept();
      return;
    }
    QTabBar::mousePressEvent(Event);
  }
  void keyPressEvent(QKeyEvent* Event) override {
    const int Step = Event->key() == Qt::Key_Left ? -1 : Event->key() == Qt::Key_Right ? 1 : 0;
    // In a right-to-left layout the tabs run the other way, so the Right key lowers the index.
    // From page 0, Right asks about page 1, but mirrored about -1, which is no page and needs no
    // question.
    if (Step != 0 && !FOwner->MayChangeTo(currentIndex() + (isRightToLeft() ? -Step : Step))) {
      Event->accept();
      return;
    }
    QTabBar::keyPressEvent(Event);
  }
#if QT_CONFIG(wheelevent)
  void wheelEvent(QWheelEvent* Event) override {
    // The vertical turn counts first and the horizontal one only when there is none. A positive
    // turn leads to the page before, a negative one to the page after.
    const int Delta = Event->angleDelta().y() != 0 ? Event->angleDelta().y() : Event->angleDelta().x();
    if (Delta != 0 && !FOwner->MayChangeTo(currentIndex() + (Delta > 0 ? -1 : 1))) {
      Event->accept();
      return;
    }
    QTabBar::wheelEvent(Event);
  }
#endif

 private:
  TVetoTabWidget* FOwner;
};

// The tab bar has to be replaced before the first page is added, so it is done here and not left
// to the owner.
TVetoTabWidget::TVetoTabWidget(QWidget* Parent) : QTabWidget(Parent) { setTabBar(new TVetoTabBar(this)); }

// True means that the event may go on to Qt. Targets that are out of range, current or disabled
// pass without a question, so that the page is not validated when it would not be left for them.
bool TVetoTabWidget::MayChangeTo(int Target) {
  if (Target < 0 || Target >= count() || Target == currentIndex() || !isTabEnabled(Target)) {
    return true;
  }
  // Changing gets the page being left, not the target, since that is the one to validate. Without
  // a handler each change is allowed.
  return !Changing || Changing(currentIndex());
}

void TVetoTabWidget::keyPressEvent(QKeyEvent* Event) {
  const bool Ctrl = Event->modifiers() & Qt::ControlModifier;
  int Step = 0;
  // Shift turns the Tab key into Key_Backtab, so Ctrl+Shift+Tab is met in the branch below.
  if (Ctrl && (Event->key() == Qt::Key_Tab || Event->key() == Qt::Key_PageDown)) {
    Step = 1;
  } else if (Ctrl && (Event->key() == Qt::Key_Backtab || Event->key() == Qt::Key_PageUp)) {
    Step = -1;
  }
  // The step wraps round at both ends. From page 0 of 2, a step of -1 gives (0 - 1 + 2) % 2 = 1;
  // adding count() keeps the left side of % from being negative. The test for more than one page
  // also keeps zero out of the divisor.
  if (Step != 0 && count() > 1 && !MayChangeTo((currentIndex() + Step + count()) % count())) {
    Event->accept();
    return;
  }
  QTabWidget::keyPressEvent(Event);
}

// ---- The dialog ---------------------------------------------------------------------------------

TModbusConnectionEditForm::TModbusConnectionEditForm(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("ModbusConnectionEditForm"));
  auto* Layout = new QVBoxLayout(this);
  // The dialog keeps to the size its contents ask for and cannot be resized by the user.
  Layout->setSizeConstraint(QLayout::SetFixedSize);

  FPageControl1 = new TVetoTabWidget(this);
  FPageControl1->setObjectName(QStringLiteral("PageControl1"));
  auto* SerialPage = new QWidget(FPageControl1);
  SerialPage->setObjectName(QStringLiteral("SerialCommTabSheet"));
  auto* TransactionPage = new QWidget(FPageControl1);
  TransactionPage->setObjectName(QStringLiteral("TransactionMgmtTabSheet"));
  FPageControl1->addTab(SerialPage, QStringLiteral("Serial Communication"));
  FPageControl1->addTab(TransactionPage, QStringLiteral("Modbus Transaction Management"));
  // Both pages are built before the connections below, which need their combo box and radio
  // groups.
  CreateSerialPage(SerialPage);
  CreateTransactionPage(TransactionPage);
  Layout->addWidget(FPageControl1);

  auto* Buttons = new QHBoxLayout;
  const auto Button = [this, Buttons](const char* Name, const char* Caption) {
    auto* Result = new QPushButton(QString::fromUtf8(Caption), this);
    Result->setObjectName(QString::fromLatin1(Name));
    // Qt makes push buttons in a dialog auto-default, and then the one with the focus takes the
    // Enter key. Switched off, Enter stays with OK, the default button.
    Result->setAutoDefault(false);
    Buttons->addWidget(Result);
    return Result;
  };
  FRTUDefaultsButton = Button("RTUDefaultsButton", "Set &RTU Defaults");
  FASCIIDefaultsButton = Button("ASCIIDefaultsButton", "Set AS&CII Defaults");
  Buttons->addStretch(1);
  QPushButton* OKButton = Button("OKButton", "OK");
  OKButton->setDefault(true);
  QPushButton* CancelButton = Button("CancelButton", "Cancel");
  Layout->addLayout(Buttons);

  connect(FRTUDefaultsButton, &QPushButton::clicked, this, [this] { ApplyDefaults(RTUDefaults); });
  connect(FASCIIDefaultsButton, &QPushButton::clicked, this, [this] { ApplyDefaults(ASCIIDefaults); });
  connect(OKButton, &QPushButton::clicked, this, &TModbusConnectionEditForm::accept);
  connect(CancelButton, &QPushButton::clicked, this, &TModbusConnectionEditForm::reject);
  // Asked for changes made by mouse, keys or wheel. A setCurrentIndex from code, as at the end of
  // this constructor, does not pass through it.
  FPageControl1->Changing = [this](int From) { return PageControl1Changing(From); };
  connect(FPageControl1, &QTabWidget::currentChanged, this, [this] { PageControl1Change(); });
  connect(FBaudRateComboBox, &QComboBox::currentIndexChanged, this, [this] { BaudRateComboBoxClick(); });
  const auto OnSelect = [this](QButtonGroup* Group, void (TModbusConnectionEditForm::*Handler)()) {
    connect(Group, &QButtonGroup::idToggled, this, [this, Handler](int, bool Checked) {
      // A switch toggles two buttons, the old one off and the new one on. Only the second runs the
      // handler, so it is called once and checkedId() already gives the new choice.
      if (Checked) (this->*Handler)();
    });
  };
  OnSelect(FFlowControl, &TModbusConnectionEditForm::FlowControlRadioGroupClick);
  OnSelect(FTransmissionMode, &TModbusConnectionEditForm::TransmissionModeRadioGroupClick);
  OnSelect(FConnectionMode, &TModbusConnectionEditForm::ConnectionModeRadioGroupClick);

  FillPortList();
  // The first rate added to the empty box becomes its current one, which already runs
  // BaudRateComboBoxClick, so the custom rate's edit must exist by now.
  FillBaudRateList();
  FPageControl1->setCurrentIndex(SerialCommPage);
}

// Builds a group box with one radio button per text and returns the button group, which the box
// owns. A button's id is its place in Items, and that id is what SetValues selects and Values
// returns. Changing the order of the texts therefore changes the meaning of the stored numbers.
QButtonGroup* TModbusConnectionEditForm::NewRadioGroup(QWidget* Parent, const char* Name, const char* Caption,
                                                       std::initializer_list<const char*> Items, int Columns) {
  auto* Box = new QGroupBox(QString::fromUtf8(Caption), Parent);
  Box->setObjectName(QString::fromLatin1(Name));
  auto* Grid = new QGridLayout(Box);
  auto* Group = new QButtonGroup(Box);
  int Id = 0;
  for (const char* Item : Items) {
    auto* Radio = new QRadioButton(QString::fromUtf8(Item), Box);
    // The object name is the group's name with the id behind it: "8 bits" becomes
    // "DataBitsRadioGroup1".
    Radio->setObjectName(QString::fromLatin1(Name) + QString::number(Id));
    Group->addButton(Radio, Id);
    // Fills row by row: with 2 columns, id 5 goes to row 2, column 1, both counted from 0.
    Grid->addWidget(Radio, Id / Columns, Id % Columns);
    ++Id;
  }
  return Group;
}

QLineEdit* TModbusConnectionEditForm::NewEdit(QWidget* Parent, const char* Name) {
  auto* Edit = new QLineEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setFixedWidth(90);
  return Edit;
}

void TModbusConnectionEditForm::CreateSerialPage(QWidget* Page) {
  auto* Grid = new QGridLayout(Page);
  FPortComboBox = new QComboBox(Page);
  FPortComboBox->setObjectName(QStringLiteral("PortComboBox"));
  FPortComboBox->setEditable(true);
  // The box is editable, so a port that is not listed can be typed. NoInsert keeps Enter from
  // adding the typed name to the list.
  FPortComboBox->setInsertPolicy(QComboBox::NoInsert);
  FPortComboBox->setMinimumWidth(220);
  FPortComboBox->setItemDelegate(new TPortChoiceDelegate(FPortComboBox));
  Grid->addWidget(NewLabel(Page, "Label1", "Serial &Port:", FPortComboBox), 0, 0);
  Grid->addWidget(FPortComboBox, 0, 1, 1, 2);
  FRefreshPortsButton = new QToolButton(Page);
  FRefreshPortsButton->setObjectName(QStringLiteral("RefreshPortsButton"));
  FRefreshPortsButton->setText(QStringLiteral("Refresh"));
  FRefreshPortsButton->setToolTip(QStringLiteral("Lists the machine's serial ports again (an adapter plugged in)."));
  connect(FRefreshPortsButton, &QToolButton::clicked, this, [this] { FillPortList(); });
  Grid->addWidget(FRefreshPortsButton, 0, 3);

  FBaudRateComboBox = new QComboBox(Page);
  FBaudRateComboBox->setObjectName(QStringLiteral("BaudRateComboBox"));
  FCustomBaudRateEdit = NewEdit(Page, "CustomBaudRateEdit");
  Grid->addWidget(NewLabel(Page, "Label2", "&Baud Rate [bps]:", FBaudRateComboBox), 1, 0);
  Grid->addWidget(FBaudRateComboBox, 1, 1);
  Grid->addWidget(FCustomBaudRateEdit, 1, 2);

  FEchoCheckBox = new QCheckBox(QStringLiteral("Echo Query Before Reply"), Page);
  FEchoCheckBox->setObjectName(QStringLiteral("EchoCheckBox"));
  Grid->addWidget(FEchoCheckBox, 2, 0, 1, 4);

  FDataBits = NewRadioGroup(Page, "DataBitsRadioGroup", "&Data Bits:", {"7 bits", "8 bits"}, 2);
  FStopBits = NewRadioGroup(Page, "StopBitsRadioGroup", "&Stop Bits:", {"1 bit", "2 bits"}, 2);
  FParityScheme = NewRadioGroup(Page, "ParitySchemeRadioGroup", "P&arity:", {"None", "Odd", "Even"}, 1);
  FFlowControl =
      NewRadioGroup(Page, "FlowControlRadioGroup", "&Flow Control:", {"None", "RTS Toggle", "RTS/CTS", "DTR/DSR"}, 1);
  // A button group is no widget and cannot go into a layout; its box goes in instead.
  Grid->addWidget(BoxOf(FDataBits), 3, 0, 1, 2);
  Grid->addWidget(BoxOf(FStopBits), 3, 2, 1, 2);
  Grid->addWidget(BoxOf(FParityScheme), 4, 0, 1, 2);
  Grid->addWidget(BoxOf(FFlowControl), 4, 2, 1, 2);

  FRTSHoldDelayEdit = NewEdit(Page, "RTSHoldDelayEdit");
  FLabel9 = NewLabel(Page, "Label9", "RTS &Hold Delay [ms]:", FRTSHoldDelayEdit);
  auto* Lines = new QGroupBox(QStringLiteral("Enabled &Lines:"), Page);
  Lines->setObjectName(QStringLiteral("EnabledLinesGroupBox"));
  auto* LinesLayout = new QHBoxLayout(Lines);
  FDTREnabledCheckBox = new QCheckBox(QStringLiteral("DTR"), Lines);
  FDTREnabledCheckBox->setObjectName(QStringLiteral("DTREnabledCheckBox"));
  FRTSEnabledCheckBox = new QCheckBox(QStringLiteral("RTS"), Lines);
  FRTSEnabledCheckBox->setObjectName(QStringLiteral("RTSEnabledCheckBox"));
  LinesLayout->addWidget(FDTREnabledCheckBox);
  LinesLayout->addWidget(FRTSEnabledCheckBox);
  Grid->addWidget(FLabel9, 5, 0);
  Grid->addWidget(FRTSHoldDelayEdit, 5, 1);
  Grid->addWidget(Lines, 5, 2, 1, 2);

  auto* Bevel1 = new QFrame(Page);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Grid->addWidget(Bevel1, 6, 0, 1, 4);

  FTransmissionMode = NewRadioGroup(Page, "TransmissionModeRadioGroup", "&Transmission Mode:", {"RTU", "ASCII"}, 2);
  FSilentIntervalEdit = NewEdit(Page, "SilentIntervalEdit");
  // Replaced by the transmission mode's caption as soon as the dialog shows.
  FLabel3 = NewLabel(Page, "Label3", "Silent &Interval:", FSilentIntervalEdit);
  // As wide as the longer of its two captions, so that switching RTU/ASCII keeps the dialog's
  // width and its buttons where they are.
  int Widest = 0;
  // The two modes are the ids of the RTU and ASCII buttons.
  for (const int Mode : {0, 1}) {
    FLabel3->setText(Q(SilentIntervalCaption(Mode)));
    // With captions 150 and 170 pixels wide, the label keeps at least 170 in either mode.
    Widest = std::max(Widest, FLabel3->sizeHint().width());
  }
  FLabel3->setMinimumWidth(Widest);
  FLabel3->setText(QStringLiteral("Silent &Interval:"));
  // Spans rows 7 and 8, so that the label and the edit of the silent interval stand one above the
  // other beside it.
  Grid->addWidget(BoxOf(FTransmissionMode), 7, 0, 2, 2);
  Grid->addWidget(FLabel3, 7, 2, 1, 2);
  Grid->addWidget(FSilentIntervalEdit, 8, 2, 1, 2);
  Grid->setColumnStretch(3, 1);
}

void TModbusConnectionEditForm::CreateTransactionPage(QWidget* Page) {
  auto* Layout = new QVBoxLayout(Page);
  FConnectionMode =
      NewRadioGroup(Page, "ConnectionModeRadioGroup", "&Connection Mode:", {"Client", "Server", "Monitor"}, 3);
  Layout->addWidget(BoxOf(FConnectionMode));
  auto* Grid = new QGridLayout;
  const auto Row = [&](int Index, const char* LabelName, const char* Caption, const char* EditName) {
    // The edit comes before its label, which takes it as buddy. That link serves the shortcut key
    // and later lets SetEditEnabled find the label.
    QLineEdit* Edit = NewEdit(Page, EditName);
    Grid->addWidget(NewLabel(Page, LabelName, Caption, Edit), Index, 0);
    Grid->addWidget(Edit, Index, 1);
    return Edit;
  };
  FRefetchDelayEdit = Row(0, "Label4", "&Refetch Delay [ms]:", "RefetchDelayEdit");
  FSendTimeoutEdit = Row(1, "Label5", "&Send Timeout [ms]:", "SendTimeoutEdit");
  FReceiveTimeoutEdit = Row(2, "Label6", "R&eceive Timeout [ms]:", "ReceiveTimeoutEdit");
  FMaxRetriesEdit = Row(3, "Label7", "&Maximum Retries:", "MaxRetriesEdit");
  FTurnaroundDelayEdit = Row(4, "Label8", "T&urnaround Delay [ms]:", "TurnaroundDelayEdit");
  // The empty third column takes the spare width, which keeps the edits next to their labels.
  Grid->setColumnStretch(2, 1);
  Layout->addLayout(Grid);
  FThreadPriority = NewRadioGroup(Page, "ThreadPriorityRadioGroup", "&Thread Priority:",
                                  {"Idle", "Lowest", "Lower", "Normal", "Higher", "Highest", "Time Critical"}, 2);
  Layout->addWidget(BoxOf(FThreadPriority));
  Layout->addStretch(1);
}

// Runs at construction and again for the Refresh button, so it must leave the user's entry as it
// was.
void TModbusConnectionEditForm::FillPortList() {
  std::vector<Vantrel::TSerialPortInfo> Ports;
  Vantrel::GetSerialPortList(Ports);
  // What is in the box, typed or chosen, stays there across a refresh.
  const QString Current = FPortComboBox->currentText();
  FPortComboBox->clear();
  for (const auto& Port : PortChoices(std::move(Ports))) {
    FPortComboBox->addItem(Q(Port.Name));
    const int Index = FPortComboBox->count() - 1;
    // The longer text goes under a role of its own for the delegate, while the item's text stays
    // the bare port name that Values later reads from the box.
    FPortComboBox->setItemData(Index, Q(PortChoiceText(Port)), PortChoiceTextRole);
    if (!Port.Description.empty()) {
      FPortComboBox->setItemData(Index, Q(Port.Description), Qt::ToolTipRole);
    }
  }
  // This also undoes the first port's name, which the box takes over when an item is added to the
  // empty list. At construction Current is empty, so the box stays empty until SetValues.
  FPortComboBox->setEditText(Current);
}

// The place in this list is the value that travels as BaudRate: "9600" is 6, "19200" is 8 and
// "Custom" is 15. An entry put in between would shift those after it, also for
// CustomBaudRateVisible, which is given the index.
void TModbusConnectionEditForm::FillBaudRateList() {
  FBaudRateComboBox->clear();
  for (const char* Item : {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000",
                           "57600", "115200", "128000", "256000", "Custom"}) {
    FBaudRateComboBox->addItem(QString::fromLatin1(Item));
  }
}

// Fills the controls before the dialog shows. Choices that differ from the present ones send their
// signals and run the same handlers as a click; those that do not differ send none, which
// showEvent makes up for.
void TModbusConnectionEditForm::SetValues(const TConnectionEditValues& Values) {
  const auto Select = [](QButtonGroup* Group, int Id) {
    // An id without a button, such as -1, leaves the group as it is.
    if (QAbstractButton* Button = Group->button(Id)) Button->setChecked(true);
  };
  FPortComboBox->setEditText(Q(Values.Port));
  FBaudRateComboBox->setCurrentIndex(Values.BaudRate);
  FCustomBaudRateEdit->setText(Q(Values.CustomBaudRate));
  FEchoCheckBox->setChecked(Values.EchoQueryBeforeReply);
  // Whether the echo box is enabled is part of the values, because validating the serial page can
  // change it.
  FEchoCheckBox->setEnabled(Values.EchoEnabled);
  Select(FDataBits, Values.DataBits);
  Select(FParityScheme, Values.Parity);
  Select(FStopBits, Values.StopBits);
  Select(FFlowControl, Values.FlowControl);
  FRTSHoldDelayEdit->setText(Q(Values.RTSHoldDelay));
  FDTREnabledCheckBox->setChecked(Values.DTREnabled);
  FRTSEnabledCheckBox->setChecked(Values.RTSEnabled);
  Select(FTransmissionMode, Values.TransmissionMode);
  FSilentIntervalEdit->setText(Q(Values.SilentInterval));
  Select(FConnectionMode, Values.ConnectionMode);
  Select(FThreadPriority, Values.ThreadPriority);
  FRefetchDelayEdit->setText(Q(Values.RefetchDelay));
  FSendTimeoutEdit->setText(Q(Values.SendTimeout));
  FReceiveTimeoutEdit->setText(Q(Values.ReceiveTimeout));
  FMaxRetriesEdit->setText(Q(Values.MaxRetries));
  FTurnaroundDelayEdit->setText(Q(Values.TurnaroundDelay));
}

// Takes the controls as they stand, with no check. The numbers stay text as typed, so wrong input
// gets as far as the validation, and a group with no button chosen gives -1.
TConnectionEditValues TModbusConnectionEditForm::Values() const {
  const auto Text = [](const QLineEdit* Edit) { return Edit->text().toStdString(); };
  TConnectionEditValues Values;
  Values.Port = FPortComboBox->currentText().toStdString();
  Values.BaudRate = FBaudRateComboBox->currentIndex();
  Values.CustomBaudRate = Text(FCustomBaudRateEdit);
  Values.EchoQueryBeforeReply = FEchoCheckBox->isChecked();
  Values.EchoEnabled = FEchoCheckBox->isEnabled();
  Values.DataBits = FDataBits->checkedId();
  Values.Parity = FParityScheme->checkedId();
  Values.StopBits = FStopBits->checkedId();
  Values.FlowControl = FFlowControl->checkedId();
  Values.RTSHoldDelay = Text(FRTSHoldDelayEdit);
  Values.DTREnabled = FDTREnabledCheckBox->isChecked();
  Values.RTSEnabled = FRTSEnabledCheckBox->isChecked();
  Values.TransmissionMode = FTransmissionMode->checkedId();
  Values.SilentInterval = Text(FSilentIntervalEdit);
  Values.ConnectionMode = FConnectionMode->checkedId();
  Values.ThreadPriority = FThreadPriority->checkedId();
  Values.RefetchDelay = Text(FRefetchDelayEdit);
  Values.SendTimeout = Text(FSendTimeoutEdit);
  Values.ReceiveTimeout = Text(FReceiveTimeoutEdit);
  Values.MaxRetries = Text(FMaxRetriesEdit);
  Values.TurnaroundDelay = Text(FTurnaroundDelayEdit);
  return Values;
}

// Leads from the field named in a validation error to its edit. The switch has no default; a value
// outside the cases gives null, which Passes allows for.
QLineEdit* TModbusConnectionEditForm::EditOf(TConnectionEditField Field) const {
  switch (Field) {
    case TConnectionEditField::CustomBaudRateEdit:
      return FCustomBaudRateEdit;
    case TConnectionEditField::RTSHoldDelayEdit:
      return FRTSHoldDelayEdit;
    case TConnectionEditField::SilentIntervalEdit:
      return FSilentIntervalEdit;
    case TConnectionEditField::RefetchDelayEdit:
      return FRefetchDelayEdit;
    case TConnectionEditField::SendTimeoutEdit:
      return FSendTimeoutEdit;
    case TConnectionEditField::ReceiveTimeoutEdit:
      return FReceiveTimeoutEdit;
    case TConnectionEditField::MaxRetriesEdit:
      return FMaxRetriesEdit;
    case TConnectionEditField::TurnaroundDelayEdit:
      return FTurnaroundDelayEdit;
  }
  return nullptr;
}

// Besides enabling the edit, this gives it the dialog's button colour as background while
// disabled, and treats each label whose buddy it is the same way.
void TModbusConnectionEditForm::SetEditEnabled(QLineEdit* Edit, bool Enabled) {
  Edit->setEnabled(Enabled);
  QPalette Palette = Edit->palette();
  // The colour comes from the dialog's palette and not from the edit's own, where an earlier call
  // may have replaced Base; the normal background could not be brought back from there.
  Palette.setColor(QPalette::Base, palette().color(Enabled ? QPalette::Base : QPalette::Button));
  Edit->setPalette(Palette);
  for (QLabel* Label : findChildren<QLabel*>()) {
    if (Label->buddy() == Edit) Label->setEnabled(Enabled);
  }
}

// Runs Check and tells whether it went through without a validation error. Other exceptions are
// not caught here and go on to the caller.
bool TModbusConnectionEditForm::Passes(const std::function<void()>& Check) {
  try {
    Check();
    return true;
  } catch (const EConnectionEditError& E) {
    QLineEdit* Edit = EditOf(E.Field);
    // An edit on the page not showing cannot take the focus. When OK is pressed on the serial page
    // and a timeout on the other page is wrong, the error is reported but the focus stays where it
    // is.
    if (Edit && Edit->isVisible() && Edit->isEnabled()) {
      Edit->setFocus(Qt::OtherFocusReason);
      Edit->selectAll();
    }
    // The focus has been set by now, so the wrong text is already selected when the report comes.
    // current_exception() works only inside the handler.
    Vantrel::ReportException(std::current_exception());
    return false;
  }
}

// The free function of the same name does the checking and may change EchoEnabled in the values it
// is given. The echo box takes that over on success and on failure, and the exception then goes on
// to Passes.
void TModbusConnectionEditForm::ValidateSerialPage() {
  TConnectionEditValues Current = Values();
  try {
    // The qualified name is needed: the bare one would find the member function first.
    VantrelDemo::ValidateSerialPage(Current);
  } catch (...) {
    FEchoCheckBox->setEnabled(Current.EchoEnabled);
    throw;
  }
  FEchoCheckBox->setEnabled(Current.EchoEnabled);
}

// Works on a fresh reading of the controls; unlike the serial page's check, nothing comes back
// from it into the form.
void TModbusConnectionEditForm::ValidateTransactionPage() { VantrelDemo::ValidateTransactionPage(Values()); }

// Sets data bits, parity, stop bits, transmission mode and silent interval, and leaves port, baud
// rate and flow control alone. The ids in Defaults must belong to existing buttons, as they are
// not tested here.
void TModbusConnectionEditForm::ApplyDefaults(const TLineDefaults& Defaults) {
  FDataBits->button(Defaults.DataBits)->setChecked(true);
  FParityScheme->button(Defaults.Parity)->setChecked(true);
  FStopBits->button(Defaults.StopBits)->setChecked(true);
  FTransmissionMode->button(Defaults.TransmissionMode)->setChecked(true);
  FSilentIntervalEdit->setText(QString::fromLatin1(Defaults.SilentInterval));
  // Called outright, since a mode that was already chosen sends no signal.
  TransmissionModeRadioGroupClick();
}

// Checks both pages, whichever one shows, because a page that was never opened has not been
// through PageControl1Changing. The serial page comes first, and its error keeps the other check
// from running. The dialog stays open after an error.
void TModbusConnectionEditForm::accept() {
  if (Passes([this] {
        ValidateSerialPage();
        ValidateTransactionPage();
      })) {
    QDialog::accept();
  }
}

void TModbusConnectionEditForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Brings enabled states, visibility and captions in line with the values now held. The signals
  // alone do not do this, as they come only when a choice changes.
  BaudRateComboBoxClick();
  FlowControlRadioGroupClick();
  TransmissionModeRadioGroupClick();
  PageControl1Change();
  ConnectionModeRadioGroupClick();
  // Done after the base call, when the window is shown. A frame of 500 by 600 on a free area of
  // 1920 by 1040 that starts at 0, 0 gets its top left corner at 710, 220.
  if (const QScreen* Screen = screen()) {
    QRect Frame = frameGeometry();
    Frame.moveCenter(Screen->availableGeometry().center());
    move(Frame.topLeft());
  }
}

// ---- Handlers -------------------------------------------------------------------------------------

bool TModbusConnectionEditForm::PageControl1Changing(int From) {
  // Checks just the page being left, so an error on the other page does not keep the user from
  // going there to correct it.
  return Passes([this, From] {
    if (From == SerialCommPage) {
      ValidateSerialPage();
    } else if (From == TransactionMgmtPage) {
      ValidateTransactionPage();
    }
  });
}

void TModbusConnectionEditForm::PageControl1Change() {
  // Follows the page now showing. It runs from currentChanged, thus after a change was allowed,
  // and from showEvent for the first page.
  const bool Enabled = DefaultsButtonsEnabled(FPageControl1->currentIndex());
  FRTUDefaultsButton->setEnabled(Enabled);
  FASCIIDefaultsButton->setEnabled(Enabled);
}

void TModbusConnectionEditForm::BaudRateComboBoxClick() {
  // The edit is hidden and not emptied: its text returns when "Custom" is chosen again, and Values
  // passes it on meanwhile.
  FCustomBaudRateEdit->setVisible(CustomBaudRateVisible(FBaudRateComboBox->currentIndex()));
}

// The chosen flow control decides which of the three settings can be changed. A disabled check box
// keeps its tick, and Values still reads it.
void TModbusConnectionEditForm::FlowControlRadioGroupClick() {
  const TFlowControlLook Look = FlowControlLook(FFlowControl->checkedId());
  SetEditEnabled(FRTSHoldDelayEdit, Look.RTSHoldDelayEnabled);
  FDTREnabledCheckBox->setEnabled(Look.DTREnabledEnabled);
  FRTSEnabledCheckBox->setEnabled(Look.RTSEnabledEnabled);
}

void TModbusConnectionEditForm::TransmissionModeRadioGroupClick() {
  // The caption depends on the mode, but the number in the edit is not converted when the mode
  // changes.
  FLabel3->setText(Q(SilentIntervalCaption(FTransmissionMode->checkedId())));
}

// Four edits share one flag, while the send timeout has its own and can be open in a mode that
// closes the others.
void TModbusConnectionEditForm::ConnectionModeRadioGroupClick() {
  const TConnectionModeLook Look = ConnectionModeLook(FConnectionMode->checkedId());
  SetEditEnabled(FRefetchDelayEdit, Look.ClientEditsEnabled);
  SetEditEnabled(FReceiveTimeoutEdit, Look.ClientEditsEnabled);
  SetEditEnabled(FMaxRetriesEdit, Look.ClientEditsEnabled);
  SetEditEnabled(FTurnaroundDelayEdit, Look.ClientEditsEnabled);
  SetEditEnabled(FSendTimeoutEdit, Look.SendTimeoutEnabled);
}

// ---- The call ----------------------------------------------------------------------------------------

bool EditModbusConnection(Vantrel::TModbusConnection& Connection, const QString& Caption, QWidget* Parent) {
  // The lambda as second argument picks the overload that takes an editing step, so this is no
  // call of the function to itself. False from the lambda means cancelled, and Values is then as
  // it came in.
  return EditModbusConnection(Connection, [&](TConnectionEditValues& Values) {
    TModbusConnectionEditForm Form(Parent);
    Form.setWindowTitle(Caption);
    Form.SetValues(Values);
    if (Form.exec() != QDialog::Accepted) {
      return false;
    }
    // exec() only hides the form, so the controls can still be read until the lambda ends.
    Values = Form.Values();
    return true;
  });
}

}  // namespace VantrelDemo
