// The item editor dialog: one item's address, value, range and write permission.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "Logic/ServerItemEditorChecks.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace VantrelDemo {

class TServerItemEditorForm : public QDialog {
  Q_OBJECT

 public:
  using TReportError = std::function<void(const std::string& Message)>;

  // ReportError receives the message of a failed check (the dialog then stays open).
  explicit TServerItemEditorForm(TReportError ReportError, QWidget* Parent = nullptr);

  // Shows Item's fields as the dialog does before it runs.
  void Prepare(const TServerItem& Item, bool IsNewItem);
  // After OK: writes the edits back into Item as the dialog does.
  void WriteBack(TServerItem& Item) const;
  // Stays open, with the focus on the failing edit, unless every check passes.
  void accept() override;

  QLineEdit* Edit(TServerItemEditField Field) const;

 private:
  TServerItemEditTexts Texts() const;

  TReportError FReportError;
  bool FIsNewItem = false;
  TServerItem FServerItem;
  QLabel* Label1;
  QLineEdit* AddressEdit;
  QCheckBox* ValueCheckBox;
  QLabel* Label2;
  QLineEdit* ValueEdit;
  QLabel* Label3;
  QLineEdit* MinValueEdit;
  QLabel* Label4;
  QLineEdit* MaxValueEdit;
  QCheckBox* WriteableCheckBox;
};

// Runs the dialog modally on Item: true when the user confirmed with OK (Item then holds the
// edits), false when cancelled (Item unchanged).
bool EditServerItem(TServerItem& Item, bool IsNewItem, TServerItemEditorForm::TReportError ReportError,
                    QWidget* Parent = nullptr);

}  // namespace VantrelDemo
