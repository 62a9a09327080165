#include "Widgets/PollWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <functional>

#include "Framework/ExceptionReport.h"
#include "Logic/IntegerText.h"
#include "VantrelError.h"
#include "VantrelMessages.h"
#include "Widgets/DemoDialogs.h"

namespace VantrelDemo {

namespace {

QString Q(const std::string& Text) { return QString::fromStdString(Text); }

// Inside a catch block: the error goes to the central error report.
void Report(const std::exception&) { Vantrel::ReportException(std::current_exception()); }

// An entry field as integer text within Lowest..Highest.
long long FieldValue(QLineEdit* Edit, const char* Name, long long Lowest, long long Highest) {
  // Text that doesn't parse and a number out of range both end in an exception, with the focus
  // already on the field at fault. The caller can therefore cast the result to a narrower type:
  // with the bounds 0 to 65535, an entry of 70000 is refused here instead of being cut down.
  const auto Value = ParseInt64(Edit->text().toStdString());
  if (!Value) {
    Edit->setFocus();
    throw std::runtime_error("'" + Edit->text().toStdString() + "' is not a valid integer value (" + Name + ")");
  }
  if (*Value < Lowest || *Value > Highest) {
    Edit->setFocus();
    Vantrel::RaiseVantrelErrorFmt(Vantrel::Messages::SValueOutOfRange, {Lowest, Highest});
  }
  return *Value;
}

QLineEdit* Edit(const char* Name, const char* Text, QWidget* Parent) {
  auto* E = new QLineEdit(QString::fromLatin1(Text), Parent);
  E->setObjectName(QString::fromLatin1(Name));
  E->setMaximumWidth(70);
  return E;
}

QPushButton* Button(const char* Name, const char* Caption, QWidget* Parent) {
  auto* B = new QPushButton(QString::fromUtf8(Caption), Parent);
  B->setObjectName(QString::fromLatin1(Name));
  return B;
}

// A chart view that tells its owner when the user lets go of the left button, the one that draws
// the rubber band. It uses a plain callback, so it needs no signal of its own.
class TTrendView : public QChartView {
 public:
  using QChartView::QChartView;
  std::function<void()> OnZoom;

 protected:
  void mouseReleaseEvent(QMouseEvent* Event) override {
    const bool Zooming = Event->button() == Qt::LeftButton;
    // The base class goes first because it applies the zoom on release; OnZoom then finds the axes
    // already in their new place.
    QChartView::mouseReleaseEvent(Event);
    if (Zooming && OnZoom) OnZoom();
  }
};

}  // namespace

// Qt::Window makes this a separate window even when it has a parent. The poller is held by
// reference and still used in the destructor, so it must outlive the window.
TPollWindow::TPollWindow(TPoller& Poller, QWidget* Parent) : QWidget(Parent, Qt::Window), FPoller(Poller) {
  setObjectName(QStringLiteral("PollWindow"));
  setWindowTitle(QStringLiteral("Poll"));
  resize(860, 620);
  auto* Page = new QVBoxLayout(this);

  // The read to add.
  auto* Entry = new QHBoxLayout;
  FKind = new QComboBox(this);
  FKind->setObjectName(QStringLiteral("PollKindComboBox"));
  // The list index doubles as the enum value, here and in the format and word order lists below.
  // AddReadClick casts the index straight back, so the items must stay in enum order with no extra
  // entries between them.
  for (int K = 0; K < PollKindCount; ++K) FKind->addItem(QString::fromUtf8(PollKindName(static_cast<TPollKind>(K))));
  FKind->setCurrentIndex(static_cast<int>(TPollKind::HoldingRegisters));
  FStartEdit = Edit("PollStartEdit", "0", this);
  FCountEdit = Edit("PollCountEdit", "1", this);
  FServerEdit = Edit("PollServerEdit", "1", this);
  FFormat = new QComboBox(this);
  FFormat->setObjectName(QStringLiteral("PollFormatComboBox"));
  for (int F = 0; F < ValueFormatCount; ++F) FFormat->addItem(ValueFormatName(static_cast<TValueFormat>(F)));
  FOrder = new QComboBox(this);
  FOrder->setObjectName(QStringLiteral("PollWordOrderComboBox"));
  for (int O = 0; O < WordOrderCount; ++O) FOrder->addItem(WordOrderName(static_cast<TWordOrder>(O)));
  FAdd = Button("AddReadButton", "&Add Read", this);
  FRemove = Button("RemoveReadButton", "&Remove Read", this);
  // Puts a label and its field side by side in the entry row. The buddy link lets the Alt key with
  // the marked letter move the focus to the field.
  const auto Labelled = [&](const char* Caption, QWidget* Field) {
    auto* Label = new QLabel(QString::fromUtf8(Caption), this);
    Label->setBuddy(Field);
    Entry->addWidget(Label);
    Entry->addWidget(Field);
  };
  Labelled("&Kind:", FKind);
  Labelled("S&tart:", FStartEdit);
  Labelled("C&ount:", FCountEdit);
  Labelled("S&erver:", FServerEdit);
  Labelled("&Format:", FFormat);
  Entry->addWidget(FOrder);
  Entry->addStretch(1);
  Page->addLayout(Entry);

  auto* ReadButtons = new QHBoxLayout;
  ReadButtons->addWidget(FAdd);
  ReadButtons->addWidget(FRemove);
  ReadButtons->addStretch(1);
  Page->addLayout(ReadButtons);

  // RebuildTable writes the first five columns from the read's settings; Refresh keeps the last
  // three up to date.
  FTable = new QTableWidget(0, 8, this);
  FTable->setObjectName(QStringLiteral("PollReadsTable"));
  FTable->setHorizontalHeaderLabels({QStringLiteral("Kind"), QStringLiteral("Start"), QStringLiteral("Count"),
                                     QStringLiteral("Server"), QStringLiteral("Format"), QStringLiteral("Last Value"),
                                     QStringLiteral("Age"), QStringLiteral("Status")});
  FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  FTable->setSelectionMode(QAbstractItemView::SingleSelection);
  FTable->verticalHeader()->setVisible(false);
  FTable->horizontalHeader()->setStretchLastSection(true);
  FTable->setWordWrap(false);
  FTable->setMaximumHeight(150);
  Page->addWidget(FTable);

  auto* Run = new QHBoxLayout;
  FInterval = new QSpinBox(this);
  FInterval->setObjectName(QStringLiteral("PollIntervalSpinBox"));
  // The range must come before the value: a spin box starts with 0 to 99 and clamps what it is
  // given, so 1000 would become 99. The same goes for the box below.
  FInterval->setRange(10, 3600000);
  FInterval->setValue(FPoller.IntervalMilliseconds());
  FInterval->setSuffix(QStringLiteral(" ms"));
  FStopAfter = new QSpinBox(this);
  FStopAfter->setObjectName(QStringLiteral("PollStopAfterSpinBox"));
  FStopAfter->setRange(0, 1000000);
  FStopAfter->setValue(FPoller.StopAfterTimeouts());
  // Shown in place of the number at the minimum, here 0.
  FStopAfter->setSpecialValueText(QStringLiteral("never"));
  FStopAfter->setToolTip(QStringLiteral("Stops polling after this many unanswered attempts in a row to one server."));
  FStart = Button("PollStartButton", "&Start", this);
  FStop = Button("PollStopButton", "Sto&p", this);
  FPause = new QCheckBox(QStringLiteral("Pa&use Trend"), this);
  FPause->setObjectName(QStringLiteral("PauseTrendCheckBox"));
  FResetZoom = Button("ResetZoomButton", "Reset &Zoom", this);
  FExport = Button("ExportCsvButton", "E&xport CSV...", this);
  auto* IntervalLabel = new QLabel(QStringLiteral("&Interval:"), this);
  IntervalLabel->setBuddy(FInterval);
  auto* StopAfterLabel = new QLabel(QStringLiteral("Stop after &timeouts:"), this);
  StopAfterLabel->setBuddy(FStopAfter);
  Run->addWidget(IntervalLabel);
  Run->addWidget(FInterval);
  Run->addWidget(StopAfterLabel);
  Run->addWidget(FStopAfter);
  Run->addWidget(FStart);
  Run->addWidget(FStop);
  Run->addStretch(1);
  Run->addWidget(FPause);
  Run->addWidget(FResetZoom);
  Run->addWidget(FExport);
  Page->addLayout(Run);

  FState = new QLabel(this);
  FState->setObjectName(QStringLiteral("PollStateLabel"));
  FState->setTextFormat(Qt::PlainText);
  Page->addWidget(FState);

  // Created without a parent because the chart view built below takes ownership of it.
  FChart = new QChart;
  FChart->legend()->setAlignment(Qt::AlignBottom);
  FAxisX = new QValueAxis(FChart);
  FAxisX->setTitleText(QStringLiteral("Time [s]"));
  FAxisX->setLabelFormat(QStringLiteral("%.0f"));
  FAxisY = new QValueAxis(FChart);
  FAxisY->setTitleText(QStringLiteral("Value"));
  FAxisY->setLabelFormat(QStringLiteral("%g"));
  // Both axes must belong to the chart before RebuildSeries can attach a series to them.
  FChart->addAxis(FAxisX, Qt::AlignBottom);
  FChart->addAxis(FAxisY, Qt::AlignLeft);
  auto* View = new TTrendView(FChart, this);
  // A zoom by the rubber band holds the axes where the user put them.
  View->OnZoom = [this] { FZoomed = true; };
  FChartView = View;
  FChartView->setObjectName(QStringLiteral("TrendChartView"));
  FChartView->setRubberBand(QChartView::RectangleRubberBand);
  FChartView->setRenderHint(QPainter::Antialiasing);
  FChartView->setToolTip(QStringLiteral("Drag a rectangle to zoom in; the trend then holds still until Reset Zoom."));
  Page->addWidget(FChartView, 1);

  FPollTimer = new QTimer(this);
  FRefreshTimer = new QTimer(this);
  // Display is kept apart from polling. At the shortest interval of 10 ms the poll timer can fire
  // about 25 times for one redraw.
  FRefreshTimer->setInterval(250);
  connect(FPollTimer, &QTimer::timeout, this, [this] { FPoller.Tick(); });
  connect(FRefreshTimer, &QTimer::timeout, this, [this] { Refresh(); });
  connect(FAdd, &QPushButton::clicked, this, [this] { AddReadClick(); });
  connect(FRemove, &QPushButton::clicked, this, [this] { RemoveReadClick(); });
  connect(FStart, &QPushButton::clicked, this, [this] { StartClick(); });
  connect(FStop, &QPushButton::clicked, this, [this] { StopClick(); });
  connect(FExport, &QPushButton::clicked, this, [this] { ExportClick(); });
  connect(FResetZoom, &QPushButton::clicked, this, [this] { ResetZoomClick(); });
  // Runs when the poller reports a stop. The text passed in is ignored because ShowRunning asks
  // the poller for the reason, so Running and StopReason must already be current when this is
  // called.
  const auto Stopped = [this](const std::string&) {
    FPollTimer->stop();
    ShowRunning();
    Refresh();
  };
  FPoller.OnStopped = Stopped;
  setTabOrder(FKind, FStartEdit);
  setTabOrder(FStartEdit, FCountEdit);
  setTabOrder(FCountEdit, FServerEdit);
  setTabOrder(FServerEdit, FFormat);
  setTabOrder(FFormat, FOrder);
  setTabOrder(FOrder, FAdd);
  // Comes last because it ends in Refresh, which uses the table, the pause box and the axes. A
  // poller that already holds reads has them listed at once.
  RebuildTable();
  ShowRunning();
}

TPollWindow::~TPollWindow() {
  // The callbacks are cleared before Stop, so that stopping can't call back into a window being
  // destroyed. They capture this window and would dangle in the poller, which lives on.
  FPoller.OnStopped = nullptr;
  FPoller.OnSample = nullptr;
  FPoller.Stop();
}

void TPollWindow::AddReadClick() {
  try {
    TPollRead Read;
    Read.Kind = static_cast<TPollKind>(FKind->currentIndex());
    // The fields are checked in turn and the first bad one throws, before the poller's list has
    // been touched.
    Read.Start = static_cast<Vantrel::Word>(FieldValue(FStartEdit, "Start", 0, 65535));
    Read.Count = static_cast<Vantrel::Word>(FieldValue(FCountEdit, "Count", 1, 2008));
    Read.Server = static_cast<Vantrel::Byte>(FieldValue(FServerEdit, "Server", 1, 247));
    Read.View = {static_cast<TValueFormat>(FFormat->currentIndex()), static_cast<TWordOrder>(FOrder->currentIndex())};
    FPoller.AddRead(Read);
    RebuildTable();
    RebuildSeries();
  } catch (const std::exception& E) {
    Report(E);
  }
}

void TPollWindow::RemoveReadClick() {
  // Is -1 when no row is current; otherwise it is also the read's index in the poller.
  const int Row = FTable->currentRow();
  if (Row < 0) {
    Dialogs::Hooks().Beep();
    return;
  }
  try {
    FPoller.RemoveRead(Row);
    RebuildTable();
    RebuildSeries();
  } catch (const std::exception& E) {
    Report(E);
  }
}

void TPollWindow::StartClick() {
  try {
    // The settings go in before Start, and the timer below takes its interval from the poller, so
    // both work with the same figure. If anything throws, the timers aren't started by this click.
    FPoller.SetIntervalMilliseconds(FInterval->value());
    FPoller.SetStopAfterTimeouts(FStopAfter->value());
    FPoller.Start();
    RebuildSeries();
    FPollTimer->start(FPoller.IntervalMilliseconds());
    FRefreshTimer->start();
  } catch (const std::exception& E) {
    Report(E);
  }
  // Outside the try block, so the buttons show the poller's real state after a failed start too.
  ShowRunning();
}

void TPollWindow::StopClick() {
  // The poller stops before ShowRunning asks it for its state; the final Refresh brings in the
  // last values.
  FPoller.Stop();
  FPollTimer->stop();
  ShowRunning();
  Refresh();
}

void TPollWindow::ExportClick() {
  const QString FileName =
      Dialogs::Hooks().SaveFileName(this, QStringLiteral("Export Polled Values"), QStringLiteral("CSV files (*.csv)"));
  // An empty name means there is no file to write, as when the user cancels.
  if (FileName.isEmpty()) return;
  try {
    FPoller.ExportCsv(FileName.toStdString());
  } catch (const std::exception& E) {
    Report(E);
  }
}

void TPollWindow::ResetZoomClick() {
  // Must be cleared before Refresh, which leaves the trend alone while it is set. With the trend
  // paused, zoomReset alone restores the axes.
  FZoomed = false;
  FChart->zoomReset();
  Refresh();
}

// Locks the controls that change the reads or the settings while polling runs, so the rows and
// series can't shift under a running poll from this window.
void TPollWindow::ShowRunning() {
  const bool Running = FPoller.Running();
  FStart->setEnabled(!Running);
  FStop->setEnabled(Running);
  FAdd->setEnabled(!Running);
  FRemove->setEnabled(!Running);
  FInterval->setEnabled(!Running);
  FStopAfter->setEnabled(!Running);
  FState->setText(Running ? QStringLiteral("Polling every %1 ms").arg(FPoller.IntervalMilliseconds())
                          : Q(FPoller.StopReason().empty() ? std::string("Stopped") : FPoller.StopReason()));
}

void TPollWindow::RebuildTable() {
  const auto& Reads = FPoller.Reads();
  FTable->setRowCount(static_cast<int>(Reads.size()));
  for (int Row = 0; Row < static_cast<int>(Reads.size()); ++Row) {
    const TPollRead& Read = Reads[static_cast<std::size_t>(Row)];
    std::string Format = ValueFormatName(Read.View.Format);
    // Word order is named just for formats that span a pair of registers, and then just when the
    // low word comes first.
    if (IsPairFormat(Read.View.Format) && Read.View.Order == TWordOrder::LowWordFirst) Format += ", low first";
    const QString Cells[] = {QString::fromUtf8(PollKindName(Read.Kind)), QString::number(Read.Start),
                             QString::number(Read.Count), QString::number(Read.Server), Q(Format)};
    for (int Column = 0; Column < 5; ++Column) FTable->setItem(Row, Column, new QTableWidgetItem(Cells[Column]));
    // The empty items are required: Refresh writes through item() without a null check, and a cell
    // that was never set gives null.
    for (int Column = 5; Column < 8; ++Column) FTable->setItem(Row, Column, new QTableWidgetItem);
  }
  FTable->resizeColumnsToContents();
  Refresh();
}

void TPollWindow::RebuildSeries() {
  for (QLineSeries* Series : FSeries) {
    // removeSeries hands ownership back to the caller, hence the delete. The list is cleared
    // afterwards so that no dangling pointer stays in it.
    FChart->removeSeries(Series);
    delete Series;
  }
  FSeries.clear();
  const auto& Reads = FPoller.Reads();
  for (std::size_t I = 0; I < Reads.size(); ++I) {
    auto* Series = new QLineSeries(FChart);
    // The number is the read's place counted from 1: the first read, with start 0 on server 1,
    // gets "1: ", its kind, then "0 @1".
    Series->setName(QStringLiteral("%1: %2 %3 @%4")
                        .arg(I + 1)
                        .arg(QString::fromUtf8(PollKindName(Reads[I].Kind)))
                        .arg(Reads[I].Start)
                        .arg(Reads[I].Server));
    // The series has to be in the chart before its axes can be attached.
    FChart->addSeries(Series);
    Series->attachAxis(FAxisX);
    Series->attachAxis(FAxisY);
    FSeries.push_back(Series);
  }
}

void TPollWindow::Refresh() {
  // One time for the whole pass, so the ages in all rows are measured from the same moment.
  const auto Now = TPoller::TClock::now();
  for (int Row = 0; Row < FTable->rowCount() && Row < static_cast<int>(FPoller.Reads().size()); ++Row) {
    const auto& State = FPoller.State(Row);
    FTable->item(Row, 5)->setText(Q(State.Values));
    FTable->item(Row, 6)->setText(Q(FPoller.AgeText(Row, Now)));
    FTable->item(Row, 7)->setText(Q(State.Status));
  }
  FTable->resizeColumnsToContents();
  // The table above stays live while the trend is held. Nothing the poller still keeps is lost to
  // the chart, as each later pass replaces the whole point list.
  if (FPause->isChecked() || FZoomed) return;
  double Left = 0, Right = 1, Low = 0, High = 1;
  bool Any = false;
  for (std::size_t I = 0; I < FSeries.size() && I < FPoller.Reads().size(); ++I) {
    const auto& Points = FPoller.State(static_cast<int>(I)).Points;
    QList<QPointF> List;
    List.reserve(static_cast<qsizetype>(Points.size()));
    for (const auto& P : Points) {
      List.append(QPointF(P.Seconds, P.Value));
      // The first point sets all four limits; otherwise values between 100 and 110 would be drawn
      // on an axis stretched down to 0.
      if (!Any) {
        Left = Right = P.Seconds;
        Low = High = P.Value;
        Any = true;
      }
      Left = std::min(Left, P.Seconds);
      Right = std::max(Right, P.Seconds);
      Low = std::min(Low, P.Value);
      High = std::max(High, P.Value);
    }
    FSeries[I]->replace(List);
  }
  if (Any) {
    // Leaves 5 % of the span free above and below: values from 100 to 300 give 90 to 310. A flat
    // line has no span, so its own size counts, with at least 1: a constant 200 gives 190 to 210,
    // a constant 0 gives -1 to 1.
    const double Margin = High > Low ? (High - Low) * 0.05 : std::max(1.0, std::abs(High) * 0.05);
    // At least one second wide, so a single point at 5 s still gives a valid axis from 5 to 6.
    FAxisX->setRange(Left, std::max(Right, Left + 1));
    FAxisY->setRange(Low - Margin, High + Margin);
    // Works on the range just set and may widen it to reach round tick values, so it has to follow
    // setRange.
    FAxisY->applyNiceNumbers();
  }
}

}  // namespace VantrelDemo
