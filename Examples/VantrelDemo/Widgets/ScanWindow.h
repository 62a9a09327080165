// The "Scan" window: which server addresses answer on the line (the library's TServerScan),
// with progress, cancel and the result list; a found address becomes the client's in one click.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "ModbusScan.h"

class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace VantrelDemo {

class TScanWindow : public QWidget {
  Q_OBJECT

 public:
  // UseAddress makes an address the client's server address (errors escape to the report).
  TScanWindow(Vantrel::TModbusConnection& Connection, std::function<void(int Address)> UseAddress,
              QWidget* Parent = nullptr);
  ~TScanWindow() override;

  Vantrel::TServerScan& Scan() { return *FScan; }
  QListWidget* ResultList() const { return FResults; }
  QProgressBar* Progress() const { return FProgress; }
  QLabel* ProgressLabel() const { return FProgressText; }
  QPushButton* StartButton() const { return FStart; }
  QPushButton* CancelButton() const { return FCancel; }
  QPushButton* UseButton() const { return FUse; }
  QSpinBox* FirstSpinBox() const { return FFirst; }
  QSpinBox* LastSpinBox() const { return FLast; }
  QSpinBox* TimeoutSpinBox() const { return FTimeout; }

  void StartClick();
  void CancelClick();
  // The selected found address becomes the client's; a beep without one.
  void UseClick();

 private:
  void ShowState(Vantrel::TScanEnd End);

  std::unique_ptr<Vantrel::TServerScan> FScan;
  std::function<void(int)> FUseAddress;
  QSpinBox* FFirst = nullptr;
  QSpinBox* FLast = nullptr;
  QComboBox* FCommand = nullptr;
  QSpinBox* FRangeStart = nullptr;
  QSpinBox* FRangeCount = nullptr;
  QSpinBox* FTimeout = nullptr;
  QPushButton* FStart = nullptr;
  QPushButton* FCancel = nullptr;
  QPushButton* FUse = nullptr;
  QProgressBar* FProgress = nullptr;
  QLabel* FProgressText = nullptr;
  QListWidget* FResults = nullptr;
};

}  // namespace VantrelDemo
