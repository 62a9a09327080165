/*
 * Builds the page for reading and writing coils and keeps its check list in step with the coil
 * list held by the client commands. Changes run both ways: a rebuilt coil list calls ShowCoilList
 * to refill the rows, and a row the user toggles goes back through RowChanged. FShowing separates
 * the two, so that filling the rows is not taken for user input. The commands object is held by
 * reference and must outlive the page.
 */
#include "Widgets/DiscreteAccessPage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Widgets/DiscreteAccessPageTools.h"

namespace VantrelDemo {

using namespace ClientPageWidgets;
using F = TClientField;

TDiscreteAccessPage::TDiscreteAccessPage(TClientCommands& Commands, QWidget* Parent)
    : QWidget(Parent), FCommands(Commands) {
  setObjectName(QStringLiteral("DiscreteAccessTabSheet"));
  setWindowTitle(QStringLiteral("Discrete Access"));
  auto* Page = new QVBoxLayout(this);

  auto* ReadGroup = new QGroupBox(QStringLiteral("Discrete Read"), this);
  auto* ReadForm = new QFormLayout;
  QLineEdit* ReadStart = FieldEdit(Commands, F::ReadStartBitEdit, "Start Address:",
                                   "Specifies the address of a coil (or discrete input) at which the reading is to be "
                                   "started.",
                                   ReadForm);
  QLineEdit* ReadCount =
      FieldEdit(Commands, F::ReadBitCountEdit,
                "Bit Count:", "Specifies the quantity of coils (or discrete inputs) to be read.", ReadForm);
  auto* ReadLayout = new QVBoxLayout(ReadGroup);
  ReadLayout->addLayout(ReadForm);
  ReadLayout->addLayout(
      ButtonRow({CommandButton(Commands, TClientCommand::ReadCoils, "ReadCoilsButton", ReadGroup),
                 CommandButton(Commands, TClientCommand::ReadDiscreteInputs, "ReadDiscreteInputsButton", ReadGroup)}));
  Page->addWidget(ReadGroup);

  auto* WriteGroup = new QGroupBox(QStringLiteral("Discrete Write"), this);
  auto* WriteForm = new QFormLayout;
  FWriteStartBitEdit =
      FieldEdit(Commands, F::WriteStartBitEdit,
                "Start Address:", "Specifies the address of a coil at which the writing is to be started.", WriteForm);
  FWriteBitCountEdit = FieldEdit(Commands, F::WriteBitCountEdit,
                                 "Coil Count:", "Specifies the quantity of coils to be written.", WriteForm);
  // Parented when the layout takes it, after the fields above it: the Tab key visits them first.
  FListView = new QTreeWidget;
  FListView->setObjectName(QStringLiteral("DiscreteListView"));
  FListView->setColumnCount(1);
  FListView->setHeaderLabels({QStringLiteral("Address")});
  FListView->setColumnWidth(0, 140);
  FListView->setRootIsDecorated(false);
  FListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FListView->header()->setSectionsClickable(false);
  FListView->header()->setStretchLastSection(false);
  SetTooltip(FListView,
             "Specifies the desired coil value(s) to be written.\r\n"
             "Press spacebar to toggle the state of the currently selected coil.");
  auto* WriteLayout = new QVBoxLayout(WriteGroup);
  WriteLayout->addLayout(WriteForm);
  WriteLayout->addWidget(FListView, 1);
  WriteLayout->addWidget(BroadcastCheckBox("DiscreteBroadcastCheckBox", Commands.DiscreteBroadcast, WriteGroup));
  FWriteSingleCoilButton =
      CommandButton(Commands, TClientCommand::WriteSingleCoil, "WriteSingleCoilButton", WriteGroup);
  WriteLayout->addLayout(ButtonRow({FWriteSingleCoilButton, CommandButton(Commands, TClientCommand::WriteMultipleCoils,
                                                                          "WriteMultipleCoilsButton", WriteGroup)}));
  Page->addWidget(WriteGroup, 1);

  // Only the two write fields are watched, since they describe the range that the coil list
  // covers; the read fields have no part in it.
  auto* Leave =
      new TFocusLeaveCheck([this] { FCommands.UpdateCoilList(); }, [this] { return FCommands.ListChecks(); }, this);
  Leave->Watch(FWriteStartBitEdit);
  Leave->Watch(FWriteBitCountEdit);
  // The lambda below is handed to the commands and may outlive the page. A QPointer turns null
  // when its edit is destroyed, so a late lookup yields null instead of a dangling pointer.
  QPointer<QLineEdit> Edits[] = {ReadStart, ReadCount, FWriteStartBitEdit, FWriteBitCountEdit};
  AddFocusTargets(Commands, [Edits](TClientField Field) -> QWidget* {
    switch (Field) {
      case F::ReadStartBitEdit:
        return Edits[0];
      case F::ReadBitCountEdit:
        return Edits[1];
      case F::WriteStartBitEdit:
        return Edits[2];
      case F::WriteBitCountEdit:
        return Edits[3];
      // Null tells the caller that the field is not on this page.
      default:
        return nullptr;
    }
  });

  CompactLayouts(this);
  connect(FListView, &QTreeWidget::itemChanged, this, &TDiscreteAccessPage::RowChanged);
  // From here on each rebuild refreshes the rows. The explicit call after it shows what the list
  // already holds, for which no notification will come.
  Commands.CoilList().SetOnRebuilt([this] { ShowCoilList(); });
  ShowCoilList();
}

// The callback captures this page while the coil list belongs to the commands, so it has to be
// removed before the page is gone.
TDiscreteAccessPage::~TDiscreteAccessPage() { FCommands.CoilList().SetOnRebuilt(nullptr); }

void TDiscreteAccessPage::ShowCoilList() {
  const TCoilList& List = FCommands.CoilList();
  // Setting a text or check state below emits itemChanged, just as a user's click does. The flag
  // makes RowChanged ignore those signals until the rows are complete.
  FShowing = true;
  // Rows are added or removed only at the end and the others are reused, so the current row
  // survives a refresh if it still exists. Going from 8 rows to 5 deletes rows 7, 6 and 5.
  while (FListView->topLevelItemCount() > List.RowCount())
    delete FListView->takeTopLevelItem(FListView->topLevelItemCount() - 1);
  while (FListView->topLevelItemCount() < List.RowCount()) {
    auto* Item = new QTreeWidgetItem(FListView);
    Item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  }
  for (int Row = 0; Row < List.RowCount(); ++Row) {
    QTreeWidgetItem* Item = FListView->topLevelItem(Row);
    Item->setText(0, QString::fromStdString(List.Label(Row)));
    Item->setCheckState(0, List.Checked(Row) ? Qt::Checked : Qt::Unchecked);
  }
  // A current row is needed for the spacebar to have something to toggle; an existing choice is
  // left alone.
  if (!FListView->currentItem() && List.RowCount() > 0) FListView->setCurrentItem(FListView->topLevelItem(0));
  FShowing = false;
  // Whether a single write is possible is judged by the list, so the button is updated with each
  // refresh.
  FWriteSingleCoilButton->setEnabled(List.SingleWriteEnabled());
}

void TDiscreteAccessPage::RowChanged(QTreeWidgetItem* Item, int Column) {
  if (FShowing || Column != 0) return;
  // The index is -1 for an item that is not a top-level row. The upper bound covers a view that
  // has more rows than the list at that moment.
  const int Row = FListView->indexOfTopLevelItem(Item);
  if (Row >= 0 && Row < FCommands.CoilList().RowCount())
    FCommands.CoilList().SetChecked(Row, Item->checkState(0) == Qt::Checked);
}

}  // namespace VantrelDemo
