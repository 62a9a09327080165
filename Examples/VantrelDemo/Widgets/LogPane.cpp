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
}

void TLogPane::AppendLogLine(const std::string& Line) {
  QString Text = QString::fromUtf8(Line.data(), static_cast<qsizetype>(Line.size()));
  Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QScrollBar* Bar = verticalScrollBar();
  const bool AtBottom = Bar->value() == Bar->maximum();
  QTextCursor Cursor(document());
  Cursor.movePosition(QTextCursor::End);
  if (!FEmpty) {
    Cursor.insertBlock();
  }
  Cursor.insertText(Text);
  FEmpty = false;
  if (AtBottom) {
    Bar->setValue(Bar->maximum());
  }
}

void TLogPane::ClearLines() {
  clear();
  FEmpty = true;
}

}  // namespace VantrelDemo
