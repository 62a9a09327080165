// The page "Register Access": register reads, writes from the register list, the combined
// read and write, and the mask write.
#pragma once

#include <QWidget>

#include "Logic/ClientCommands.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace VantrelDemo {

class TRegisterAccessPage : public QWidget {
  Q_OBJECT

 public:
  // Commands must outlive the page; the page shows its register list and sends through it.
  explicit TRegisterAccessPage(TClientCommands& Commands, QWidget* Parent = nullptr);
  ~TRegisterAccessPage() override;

  QTreeWidget* RegisterListView() const { return FListView; }
  QPushButton* WriteSingleRegisterButton() const { return FWriteSingleRegisterButton; }

  // The end of an edit of a row's value: the logic takes it or reports it (the editor has
  // closed by then); the row shows what the list holds.
  void RegisterListViewEdited(int Row, const QString& Text);

  // A third column shows (and takes) the values in View's format; hidden for the unsigned
  // format, where the "Value" column says it all.
  void SetValueView(TValueView View);
  void FormattedValueEdited(int Row, const QString& Text);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void ShowRegisterList();
  void EditRow(QTreeWidgetItem* Item);

  TClientCommands& FCommands;
  QTreeWidget* FListView;
  QPushButton* FWriteSingleRegisterButton;
  TValueView FView;
};

}  // namespace VantrelDemo
