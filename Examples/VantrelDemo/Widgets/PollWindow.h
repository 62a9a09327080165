// The "Poll" window: the reads to poll, interval, stop after timeouts, Start/Stop, each read's
// last value, age and status, and a trend of the polled values (zoom with the mouse, pause,
// CSV export). The logic is TPoller; this only shows it.
#pragma once

#include <QWidget>
#include <vector>

#include "Logic/Poller.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;

namespace VantrelDemo {

class TPollWindow : public QWidget {
  Q_OBJECT

 public:
  TPollWindow(TPoller& Poller, QWidget* Parent = nullptr);
  // Stops the poll; the poller outlives the window.
  ~TPollWindow() override;

  TPoller& Poller() { return FPoller; }
  QTableWidget* ReadsTable() const { return FTable; }
  QChartView* ChartView() const { return FChartView; }
  QPushButton* StartButton() const { return FStart; }
  QPushButton* StopButton() const { return FStop; }
  QCheckBox* PauseCheckBox() const { return FPause; }
  QLabel* StateLabel() const { return FState; }
  const std::vector<QLineSeries*>& Series() const { return FSeries; }

  // Adds the read the entry fields describe; an error goes to the central error report.
  void AddReadClick();
  void RemoveReadClick();
  void StartClick();
  void StopClick();
  void ExportClick();
  void ResetZoomClick();
  // Shows the poller's state: the table every time, the trend unless paused.
  void Refresh();

 private:
  void RebuildTable();
  void RebuildSeries();
  void ShowRunning();

  TPoller& FPoller;
  QComboBox* FKind = nullptr;
  QLineEdit* FStartEdit = nullptr;
  QLineEdit* FCountEdit = nullptr;
  QLineEdit* FServerEdit = nullptr;
  QComboBox* FFormat = nullptr;
  QComboBox* FOrder = nullptr;
  QSpinBox* FInterval = nullptr;
  QSpinBox* FStopAfter = nullptr;
  QPushButton* FAdd = nullptr;
  QPushButton* FRemove = nullptr;
  QPushButton* FStart = nullptr;
  QPushButton* FStop = nullptr;
  QPushButton* FExport = nullptr;
  QPushButton* FResetZoom = nullptr;
  QCheckBox* FPause = nullptr;
  QLabel* FState = nullptr;
  QTableWidget* FTable = nullptr;
  QChart* FChart = nullptr;
  QChartView* FChartView = nullptr;
  QValueAxis* FAxisX = nullptr;
  QValueAxis* FAxisY = nullptr;
  std::vector<QLineSeries*> FSeries;
  QTimer* FPollTimer = nullptr;
  QTimer* FRefreshTimer = nullptr;
  bool FZoomed = false;
};

}  // namespace VantrelDemo
