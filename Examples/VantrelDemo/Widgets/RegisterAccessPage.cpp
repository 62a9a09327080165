/*
 * Lays out the register read, write, read/write and mask write controls and keeps a tree widget in
 * step with the register list held by TClientCommands. The list is the source of the rows:
 * ShowRegisterList copies it to the widget, at construction, after each edit, on a change of view
 * and whenever the list reports a rebuild. Edits travel the other way: the delegate takes the
 * editor's text, posts it to the page, and the page gives it to the commands object before
 * redrawing. The commands object keeps callbacks into the page, so the destructor has to detach
 * the rebuild callback.
 */
#include "Widgets/RegisterAccessPage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Widgets/DiscreteAccessPageTools.h"

namespace VantrelDemo {

using namespace ClientPageWidgets;
using F = TClientField;

namespace {

// Hands the edited text to the page instead of the model; the page decides what the row shows.
class TValueDelegate : public QStyledItemDelegate {
 public:
  // The page is the delegate's parent and deletes it; item views do not take ownership of their
  // delegates. Formatted selects the page method that gets the text: false for the "Value" column,
  // true for the formatted one.
  explicit TValueDelegate(TRegisterAccessPage* Page, bool Formatted = false)
      : QStyledItemDelegate(Page), FPage(Page), FFormatted(Formatted) {}

  // The model is deliberately left untouched, so a rejected text never appears in the row. The row
  // is copied as a plain number because the index may no longer be valid when the posted call
  // runs; for the same reason the page methods check the row against the list again.
  void setModelData(QWidget* Editor, QAbstractItemModel*, const QModelIndex& Index) const override {
    auto* Edit = qobject_cast<QLineEdit*>(Editor);
    if (!Edit) return;
    const int Row = Index.row();
    const QString Text = Edit->text();
    // After the editor has closed, so that an error box does not fight it for the focus.
    QPointer<TRegisterAccessPage> Page = FPage;
    // With FPage as the context object, Qt drops the call if the page is destroyed before the
    // timer fires.
    QTimer::singleShot(0, FPage, [Page, Row, Text, Formatted = FFormatted] {
      if (!Page) return;
      if (Formatted)
        Page->FormattedValueEdited(Row, Text);
      else
        Page->RegisterListViewEdited(Row, Text);
    });
  }

 private:
  TRegisterAccessPage* FPage;
  bool FFormatted;
};

}  // namespace

TRegisterAccessPage::TRegisterAccessPage(TClientCommands& Commands, QWidget* Parent)
    : QWidget(Parent), FCommands(Commands) {
  setObjectName(QStringLiteral("RegisterAccessTabSheet"));
  setWindowTitle(QStringLiteral("Register Access"));
  auto* Page = new QVBoxLayout(this);

  auto* ReadGroup = new QGroupBox(QStringLiteral("Register Read"), this);
  // Start and count side by side here and the two masks below: the page's height goes to the
  // write list instead, four rows of it at the window's first size.
  auto* ReadStartForm = new QFormLayout;
  auto* ReadCountForm = new QFormLayout;
  QLineEdit* ReadStart = FieldEdit(Commands, F::ReadStartRegEdit, "Start Address:",
                                   "Specifies the address of a holding (or input) register at which the reading is to "
                                   "be started.",
                                   ReadStartForm);
  QLineEdit* ReadCount =
      FieldEdit(Commands, F::ReadRegCountEdit,
                "Count:", "Specifies the quantity of holding (or input) registers to be read.", ReadCountForm);
  auto* ReadLayout = new QVBoxLayout(ReadGroup);
  ReadLayout->addLayout(SideBySide({ReadStartForm, ReadCountForm}));
  ReadLayout->addLayout(
      ButtonRow({CommandButton(Commands, TClientCommand::ReadHoldingRegisters, "ReadHoldingRegistersButton", ReadGroup),
                 CommandButton(Commands, TClientCommand::ReadInputRegisters, "ReadInputRegistersButton", ReadGroup)}));
  Page->addWidget(ReadGroup);

  auto* WriteGroup = new QGroupBox(QStringLiteral("Register Write"), this);
  auto* WriteForm = new QFormLayout;
  QLineEdit* WriteStart =
      FieldEdit(Commands, F::WriteStartRegEdit,
                "Start Address:", "Specifies the address of a holding register at which the writing is to be started.",
                WriteForm);
  QLineEdit* WriteCount = FieldEdit(Commands, F::WriteRegCountEdit,
                                    "Count:", "Specifies the quantity of holding registers to be written.", WriteForm);
  // Parented when the layout takes it, after the fields above it: the Tab key visits them first.
  FListView = new QTreeWidget;
  FListView->setObjectName(QStringLiteral("RegisterListView"));
  FListView->setColumnCount(3);
  FListView->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Value"), QString()});
  // Column 2 holds the formatted values. It starts hidden with an empty heading; SetValueView
  // names and shows it.
  FListView->setColumnHidden(2, true);
  FListView->setItemDelegateForColumn(2, new TValueDelegate(this, true));
  FListView->setColumnWidth(0, 90);
  FListView->setRootIsDecorated(false);
  // With Qt's own triggers off, an editor opens only through editItem, called from the
  // double-click handler below and from EditRow. Otherwise a key press or a click could start an
  // edit in the address column.
  FListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FListView->header()->setSectionsClickable(false);
  FListView->setItemDelegateForColumn(1, new TValueDelegate(this));
  FListView->installEventFilter(this);
  SetTooltip(FListView,
             "Specifies the desired register value(s) to be written.\r\n"
             "Press Enter to edit the currently selected register value.");
  // A double click on the formatted column edits that cell; on any other column, the address
  // included, it edits the value in column 1.
  connect(FListView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Item, int Column) {
    if (Item && Column == 2)
      FListView->editItem(Item, 2);
    else
      EditRow(Item);
  });
  auto* WriteLayout = new QVBoxLayout(WriteGroup);
  WriteLayout->addLayout(WriteForm);
  WriteLayout->addWidget(FListView, 1);
  WriteLayout->addWidget(BroadcastCheckBox("RegisterBroadcastCheckBox", Commands.RegisterBroadcast, WriteGroup));
  // Kept in a member because ShowRegisterList switches it on and off with the list, so it must
  // exist before the first call at the end of the constructor.
  FWriteSingleRegisterButton =
      CommandButton(Commands, TClientCommand::WriteSingleRegister, "WriteSingleRegisterButton", WriteGroup);
  WriteLayout->addLayout(
      ButtonRow({FWriteSingleRegisterButton, CommandButton(Commands, TClientCommand::WriteMultipleRegisters,
                                                           "WriteMultipleRegistersButton", WriteGroup)}));
  Page->addWidget(WriteGroup, 1);

  auto* BothGroup =
      new QGroupBox(QStringLiteral("Register Read/Write (shares parameters with each of the above groups)"), this);
  auto* BothLayout = new QVBoxLayout(BothGroup);
  BothLayout->addWidget(CommandButton(Commands, TClientCommand::ReadWriteMultipleRegisters,
                                      "ReadWriteMultipleRegistersButton", BothGroup));
  Page->addWidget(BothGroup);

  auto* MaskGroup = new QGroupBox(QStringLiteral("Register Mask Write"), this);
  auto* MaskForm = new QFormLayout;
  QLineEdit* MaskAddr =
      FieldEdit(Commands, F::MaskWriteRegAddrEdit,
                "Register Addr:", "Specifies the address of a holding register to be modified.", MaskForm);
  auto* AndMaskForm = new QFormLayout;
  auto* OrMaskForm = new QFormLayout;
  QLineEdit* AndMask =
      FieldEdit(Commands, F::AndMaskEdit, "AND Mask:", "Specifies the data to be used as an AND mask.", AndMaskForm);
  QLineEdit* OrMask =
      FieldEdit(Commands, F::OrMaskEdit, "OR Mask:", "Specifies the data to be used as an OR mask.", OrMaskForm);
  auto* MaskLayout = new QVBoxLayout(MaskGroup);
  MaskLayout->addLayout(MaskForm);
  MaskLayout->addLayout(SideBySide({AndMaskForm, OrMaskForm}));
  MaskLayout->addWidget(
      CommandButton(Commands, TClientCommand::MaskWriteSingleRegister, "MaskWriteSingleRegisterButton", MaskGroup));
  Page->addWidget(MaskGroup);

  // Only the start and count of the write group are watched, not the read or mask fields. The page
  // is the object's parent and deletes it.
  auto* Leave =
      new TFocusLeaveCheck([this] { FCommands.UpdateRegisterList(); }, [this] { return FCommands.ListChecks(); }, this);
  Leave->Watch(WriteStart);
  Leave->Watch(WriteCount);
  // The lambda below is handed to Commands, which outlives the page. QPointer turns null when its
  // edit is deleted, so a late call returns null instead of a dangling pointer. The order here
  // must match the indexes in the switch: WriteStart, for example, is third and is returned as
  // Edits[2].
  QPointer<QLineEdit> Edits[] = {ReadStart, ReadCount, WriteStart, WriteCount, MaskAddr, AndMask, OrMask};
  AddFocusTargets(Commands, [Edits](TClientField Field) -> QWidget* {
    switch (Field) {
      case F::ReadStartRegEdit:
        return Edits[0];
      case F::ReadRegCountEdit:
        return Edits[1];
      case F::WriteStartRegEdit:
        return Edits[2];
      case F::WriteRegCountEdit:
        return Edits[3];
      case F::MaskWriteRegAddrEdit:
        return Edits[4];
      case F::AndMaskEdit:
        return Edits[5];
      case F::OrMaskEdit:
        return Edits[6];
      default:
        return nullptr;
    }
  });

  CompactLayouts(this);
  // The callback only covers later rebuilds, so the rows the list already has are shown by the
  // direct call that follows.
  Commands.RegisterList().SetOnRebuilt([this] { ShowRegisterList(); });
  ShowRegisterList();
}

TRegisterAccessPage::~TRegisterAccessPage() { FCommands.RegisterList().SetOnRebuilt(nullptr); }

// Adjusts the number of rows and then rewrites their texts, instead of clearing the widget, so the
// surviving items keep their selection and the current row. Going from 5 rows to 3 deletes the
// last two; going from 3 to 5 appends two and leaves the first three in place.
void TRegisterAccessPage::ShowRegisterList() {
  const TRegisterList& List = FCommands.RegisterList();
  while (FListView->topLevelItemCount() > List.RowCount())
    delete FListView->takeTopLevelItem(FListView->topLevelItemCount() - 1);
  while (FListView->topLevelItemCount() < List.RowCount()) {
    // Constructing the item with the tree as its parent already appends it. ItemIsEditable has to
    // be set because tree items are not editable by default, and editItem would then open no
    // editor.
    auto* Item = new QTreeWidgetItem(FListView);
    Item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
  }
  for (int Row = 0; Row < List.RowCount(); ++Row) {
    QTreeWidgetItem* Item = FListView->topLevelItem(Row);
    Item->setText(0, QString::fromStdString(List.Label(Row)));
    Item->setText(1, QString::fromStdString(List.ValueText(Row)));
  }
  // Fetched once for the whole list and then indexed by row, so it must hold an entry for each
  // row. The column is filled even while hidden.
  const auto Formatted = List.FormattedTexts(FView);
  for (int Row = 0; Row < List.RowCount(); ++Row)
    FListView->topLevelItem(Row)->setText(2, QString::fromStdString(Formatted[static_cast<std::size_t>(Row)]));
  // Gives the Enter key a row to act on after the first fill or after the current row was removed;
  // a current row that still exists is left alone.
  if (!FListView->currentItem() && List.RowCount() > 0) FListView->setCurrentItem(FListView->topLevelItem(0));
  FWriteSingleRegisterButton->setEnabled(List.SingleWriteEnabled());
}

void TRegisterAccessPage::EditRow(QTreeWidgetItem* Item) {
  if (Item) FListView->editItem(Item, 1);
}

// Runs after the editor has closed, when the list may have become shorter, hence the range check.
// The text shown is read back from the list and not taken from Text, so a refused entry falls back
// to the stored value. The full redraw also brings the formatted column up to date.
void TRegisterAccessPage::RegisterListViewEdited(int Row, const QString& Text) {
  if (Row < 0 || Row >= FCommands.RegisterList().RowCount()) return;
  FCommands.EditRegisterValue(Row, Text.toStdString());
  if (QTreeWidgetItem* Item = FListView->topLevelItem(Row))
    Item->setText(1, QString::fromStdString(FCommands.RegisterList().ValueText(Row)));
  ShowRegisterList();
}

// FView has to be stored before ShowRegisterList runs, since the formatted texts are built from
// it. The later edits of column 2 are read in the same view.
void TRegisterAccessPage::SetValueView(TValueView View) {
  FView = View;
  const bool Shown = View.Format != TValueFormat::Unsigned;
  FListView->headerItem()->setText(2, QString::fromUtf8(ValueFormatName(View.Format)));
  FListView->setColumnHidden(2, !Shown);
  if (Shown) FListView->setColumnWidth(1, 60);
  ShowRegisterList();
}

// The text is interpreted in the view that is set when this runs. Redrawing all rows lets the
// "Value" column follow an edit made in the formatted one.
void TRegisterAccessPage::FormattedValueEdited(int Row, const QString& Text) {
  if (Row < 0 || Row >= FCommands.RegisterList().RowCount()) return;
  FCommands.EditRegisterFormatted(Row, Text.toStdString(), FView);
  ShowRegisterList();
}

bool TRegisterAccessPage::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FListView && Event->type() == QEvent::KeyPress) {
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    QTreeWidgetItem* Current = FListView->currentItem();
    // The editor's own Enter reaches the list too, before the edit is committed.
    const bool Editing = Current && FListView->itemWidget(Current, 1) != nullptr;
    // Key_Return is the main key and Key_Enter the one on the keypad. The current row must also be
    // selected, as the two can differ. Returning true consumes the key, so the list does not
    // handle it as well; all other keys go on to the base class.
    if ((Key == Qt::Key_Return || Key == Qt::Key_Enter) && Current && Current->isSelected() && !Editing) {
      EditRow(Current);
      return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

}  // namespace VantrelDemo
