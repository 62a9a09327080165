// The page "Discrete Access": reads of coils and discrete inputs, writes of coils from the
// coil list.
#pragma once

#include <QWidget>

#include "Logic/ClientCommands.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace VantrelDemo {

class TDiscreteAccessPage : public QWidget {
  Q_OBJECT

 public:
  // Commands must outlive the page; the page shows its coil list and sends through it.
  explicit TDiscreteAccessPage(TClientCommands& Commands, QWidget* Parent = nullptr);
  ~TDiscreteAccessPage() override;

  QTreeWidget* DiscreteListView() const { return FListView; }
  QPushButton* WriteSingleCoilButton() const { return FWriteSingleCoilButton; }

 private:
  // Shows the coil list as the logic holds it.
  void ShowCoilList();
  void RowChanged(QTreeWidgetItem* Item, int Column);

  TClientCommands& FCommands;
  QLineEdit* FWriteStartBitEdit;
  QLineEdit* FWriteBitCountEdit;
  QTreeWidget* FListView;
  QPushButton* FWriteSingleCoilButton;
  bool FShowing = false;
};

}  // namespace VantrelDemo
