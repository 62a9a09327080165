// The "Statistics" window: the per-server table of TStatistics, the late replies the line
// dropped, and a reset.
#pragma once

#include <QDialog>
#include <functional>

#include "Logic/Statistics.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace VantrelDemo {

class TStatisticsDialog : public QDialog {
  Q_OBJECT

 public:
  // LateReplies: the connection's count of late replies dropped.
  TStatisticsDialog(TStatistics& Statistics, std::function<std::uint64_t()> LateReplies, QWidget* Parent = nullptr);

  QTableWidget* Table() const { return FTable; }
  QLabel* LateRepliesLabel() const { return FLate; }
  QPushButton* ResetButton() const { return FReset; }
  void Refresh();
  void ResetClick();

 private:
  TStatistics& FStatistics;
  std::function<std::uint64_t()> FLateReplies;
  QTableWidget* FTable = nullptr;
  QLabel* FLate = nullptr;
  QPushButton* FReset = nullptr;
  QTimer* FTimer = nullptr;
};

}  // namespace VantrelDemo
