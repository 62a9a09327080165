// The connection options dialog: two pages of connection settings, each page checked before
// it may be left, the whole dialog before OK closes it.
#pragma once

#include <QDialog>
#include <QTabBar>
#include <QTabWidget>
#include <functional>

#include "Logic/ModbusConnectionEditor.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace VantrelDemo {

// A tab widget whose page change the user asks for (click, arrow keys, wheel, Ctrl+Tab,
// Ctrl+PgUp/PgDn) may be refused before it happens.
class TVetoTabWidget : public QTabWidget {
  Q_OBJECT

 public:
  explicit TVetoTabWidget(QWidget* Parent = nullptr);
  // Asked before leaving page From; false keeps it.
  std::function<bool(int From)> Changing;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  friend class TVetoTabBar;
  bool MayChangeTo(int Target);
};

class TModbusConnectionEditForm : public QDialog {
  Q_OBJECT

 public:
  explicit TModbusConnectionEditForm(QWidget* Parent = nullptr);

  void SetValues(const TConnectionEditValues& Values);
  TConnectionEditValues Values() const;

  // OKButtonClick: both pages checked; on an error the dialog stays open on its page.
  void accept() override;

  // The port list item's role holding what the list shows ("name - adapter's name").
  static constexpr int PortChoiceTextRole = Qt::UserRole + 1;

 protected:
  // FormShow
  void showEvent(QShowEvent* Event) override;

 private:
  void CreateSerialPage(QWidget* Page);
  void CreateTransactionPage(QWidget* Page);
  void FillBaudRateList();
  void FillPortList();
  QButtonGroup* NewRadioGroup(QWidget* Parent, const char* Name, const char* Caption,
                              std::initializer_list<const char*> Items, int Columns);
  QLineEdit* NewEdit(QWidget* Parent, const char* Name);
  QLineEdit* EditOf(TConnectionEditField Field) const;
  void SetEditEnabled(QLineEdit* Edit, bool Enabled);
  // Runs Check; on an error gives the edit the focus when it can take it and reports it.
  bool Passes(const std::function<void()>& Check);
  void ValidateSerialPage();
  void ValidateTransactionPage();
  void ApplyDefaults(const TLineDefaults& Defaults);

  // Handlers
  bool PageControl1Changing(int From);
  void PageControl1Change();
  void BaudRateComboBoxClick();
  void FlowControlRadioGroupClick();
  void TransmissionModeRadioGroupClick();
  void ConnectionModeRadioGroupClick();

  TVetoTabWidget* FPageControl1 = nullptr;
  QComboBox* FPortComboBox = nullptr;
  QToolButton* FRefreshPortsButton = nullptr;
  QComboBox* FBaudRateComboBox = nullptr;
  QLineEdit* FCustomBaudRateEdit = nullptr;
  QCheckBox* FEchoCheckBox = nullptr;
  QButtonGroup* FDataBits = nullptr;
  QButtonGroup* FParityScheme = nullptr;
  QButtonGroup* FStopBits = nullptr;
  QButtonGroup* FFlowControl = nullptr;
  QLabel* FLabel9 = nullptr;
  QLineEdit* FRTSHoldDelayEdit = nullptr;
  QCheckBox* FDTREnabledCheckBox = nullptr;
  QCheckBox* FRTSEnabledCheckBox = nullptr;
  QButtonGroup* FTransmissionMode = nullptr;
  QLabel* FLabel3 = nullptr;
  QLineEdit* FSilentIntervalEdit = nullptr;
  QButtonGroup* FConnectionMode = nullptr;
  QLineEdit* FRefetchDelayEdit = nullptr;
  QLineEdit* FSendTimeoutEdit = nullptr;
  QLineEdit* FReceiveTimeoutEdit = nullptr;
  QLineEdit* FMaxRetriesEdit = nullptr;
  QLineEdit* FTurnaroundDelayEdit = nullptr;
  QButtonGroup* FThreadPriority = nullptr;
  QPushButton* FRTUDefaultsButton = nullptr;
  QPushButton* FASCIIDefaultsButton = nullptr;
};

// Shows the dialog titled Caption over Parent and applies what the user confirms (see the
// logic's EditModbusConnection); true when confirmed.
bool EditModbusConnection(Vantrel::TModbusConnection& Connection, const QString& Caption, QWidget* Parent = nullptr);

}  // namespace VantrelDemo
