/*
 * Shows the rows of a shared TStatistics in a read-only table, together with the number of late
 * replies dropped. A timer calls Refresh twice a second, and a reset refreshes at once. The dialog
 * holds a reference to the statistics and asks a callback for the late replies, so both must stay
 * usable as long as it exists.
 */
#include "Widgets/StatisticsDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace VantrelDemo {

TStatisticsDialog::TStatisticsDialog(TStatistics& Statistics, std::function<std::uint64_t()> LateReplies,
                                     QWidget* Parent)
    : QDialog(Parent), FStatistics(Statistics), FLateReplies(std::move(LateReplies)) {
  setObjectName(QStringLiteral("StatisticsDialog"));
  setWindowTitle(QStringLiteral("Statistics"));
  auto* Page = new QVBoxLayout(this);
  const auto Titles = TStatistics::ColumnTitles();
  FTable = new QTableWidget(0, static_cast<int>(Titles.size()), this);
  FTable->setObjectName(QStringLiteral("StatisticsTable"));
  QStringList Header;
  for (const auto& Title : Titles) Header << QString::fromStdString(Title);
  FTable->setHorizontalHeaderLabels(Header);
  FTable->verticalHeader()->setVisible(false);
  FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FTable->setSelectionMode(QAbstractItemView::NoSelection);
  Page->addWidget(FTable, 1);
  auto* Bottom = new QHBoxLayout;
  FLate = new QLabel(this);
  FLate->setObjectName(QStringLiteral("LateRepliesLabel"));
  FLate->setTextFormat(Qt::PlainText);
  FReset = new QPushButton(QStringLiteral("&Reset"), this);
  FReset->setObjectName(QStringLiteral("StatisticsResetButton"));
  auto* Close = new QPushButton(QStringLiteral("Close"), this);
  Bottom->addWidget(FLate, 1);
  Bottom->addWidget(FReset);
  Bottom->addWidget(Close);
  Page->addLayout(Bottom);
  connect(FReset, &QPushButton::clicked, this, [this] { ResetClick(); });
  connect(Close, &QPushButton::clicked, this, &QDialog::close);
  FTimer = new QTimer(this);
  FTimer->setInterval(500);
  connect(FTimer, &QTimer::timeout, this, [this] { Refresh(); });
  // The timer runs from construction on. Close merely hides the dialog, so the table is kept up to
  // date while it is out of sight.
  FTimer->start();
  // The exceptions by code take what is left.
  FTable->horizontalHeader()->setStretchLastSection(true);
  resize(1000, 260);
  Refresh();
}

void TStatisticsDialog::Refresh() {
  const auto Rows = FStatistics.Rows();
  // Rows beyond the new count are removed with their items, and added rows start without items,
  // which is why the loop below tests for null.
  FTable->setRowCount(static_cast<int>(Rows.size()));
  for (int Row = 0; Row < static_cast<int>(Rows.size()); ++Row) {
    const auto& Cells = Rows[static_cast<std::size_t>(Row)];
    for (int Column = 0; Column < static_cast<int>(Cells.size()); ++Column) {
      // Existing items are reused and only their text changes, so the alignment is set once, when
      // the item is created.
      QTableWidgetItem* Item = FTable->item(Row, Column);
      const bool ByCode = Column == static_cast<int>(TStatistics::ExceptionsByCodeColumn);
      if (Item == nullptr) {
        Item = new QTableWidgetItem;
        // Numbers right-aligned, so that they compare digit by digit; the one text left.
        Item->setTextAlignment(Qt::AlignVCenter | (ByCode ? Qt::AlignLeft : Qt::AlignRight));
        FTable->setItem(Row, Column, Item);
      }
      const QString Text = QString::fromStdString(Cells[static_cast<std::size_t>(Column)]);
      Item->setText(Text);
      // Many codes outgrow the column's room.
      if (ByCode) Item->setToolTip(Text);
    }
  }
  // The last column stretches over the rest.
  for (int Column = 0; Column + 1 < FTable->columnCount(); ++Column) FTable->resizeColumnToContents(Column);
  FLate->setText(QStringLiteral("Late replies dropped on the line: %1")
                     .arg(static_cast<qulonglong>(FStatistics.LateRepliesSinceReset(FLateReplies()))));
}

void TStatisticsDialog::ResetClick() {
  // Reset is given the callback's present count, since the dialog itself cannot clear the counter
  // behind it. The refresh that follows spares the user a wait of up to 500 ms for the timer.
  FStatistics.Reset(FLateReplies());
  Refresh();
}

}  // namespace VantrelDemo
