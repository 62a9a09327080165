/*
 * Gathers log lines in a string and puts them into the document in one insertion. A timer of zero
 * length starts that insertion, or AppendLogLine does so itself when more lines wait than the pane
 * keeps. The waiting text and its line count are changed and reset together.
 */
#include "Widgets/LogPane.h"

#include <QFont>
#include <QScrollBar>
#include <QTextCursor>

namespace VantrelDemo {

TLogPane::TLogPane(QWidget* Parent) : QPlainTextEdit(Parent) {
  setObjectName(QStringLiteral("LogMemo"));
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // fontconfig stands in a monospaced face where this family is missing.
  QFont Font(QStringLiteral("Lucida Console"));
  Font.setStyleHint(QFont::TypeWriter);
  Font.setFixedPitch(true);
  Font.setPointSize(8);
  setFont(Font);
  setUndoRedoEnabled(false);
  SetLineCap(DefaultLogLineCap);
  FFlushTimer.setSingleShot(true);
  FFlushTimer.setInterval(0);
  connect(&FFlushTimer, &QTimer::timeout, this, &TLogPane::Flush);
}

void TLogPane::AppendLogLine(const std::string& Line) {
  QString Text = QString::fromUtf8(Line.data(), static_cast<qsizetype>(Line.size()));
  Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (FPendingLines > 0) {
    FPending += QChar('\n');
  }
  FPending += Text;
  ++FPendingLines;
  // More lines than the pane keeps: the older ones would be dropped at once anyway.
  if (maximumBlockCount() > 0 && FPendingLines > maximumBlockCount()) {
    Flush();
  }
  // Started once for a batch; restarting it for each line would put the insertion off.
  if (!FFlushTimer.isActive()) {
    FFlushTimer.start();
  }
}

void TLogPane::Flush() {
  FFlushTimer.stop();
  if (FPendingLines == 0) {
    return;
  }
  QScrollBar* Bar = verticalScrollBar();
  // Read before the insertion, which moves the maximum. A user who has scrolled up keeps the
  // place.
  const bool AtBottom = Bar->value() == Bar->maximum();
  // An empty document still counts one block, hence the 0. With 99,998 blocks, 5 waiting lines and
  // a cap of 100,000 the sum is 100,003, so this is the first trim.
  const int LinesAfter = (FEmpty ? 0 : blockCount()) + FPendingLines;
  const bool FirstTrim = !FTrimmed && maximumBlockCount() > 0 && LinesAfter > maximumBlockCount();
  // A cursor of its own leaves the user's selection alone.
  QTextCursor Cursor(document());
  Cursor.movePosition(QTextCursor::End);
  if (!FEmpty) {
    Cursor.insertBlock();
  }
  Cursor.insertText(FPending);
  FEmpty = false;
  FPending.clear();
  FPendingLines = 0;
  if (AtBottom) {
    Bar->setValue(Bar->maximum());
  }
  if (FirstTrim) {
    // Set before the call, so that a handler which logs and flushes is not called again.
    FTrimmed = true;
    if (FOnFirstTrim) {
      FOnFirstTrim();
    }
  }
}

void TLogPane::ClearLines() {
  FFlushTimer.stop();
  FPending.clear();
  FPendingLines = 0;
  clear();
  FEmpty = true;
  FTrimmed = false;
}

}  // namespace VantrelDemo
