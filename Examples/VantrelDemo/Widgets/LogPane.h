// The transaction log pane: read-only, monospaced 8 pt, no wrap, and at most a set number of
// lines (the oldest go first; the log file keeps everything).
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

namespace VantrelDemo {

inline constexpr int DefaultLogLineCap = 100000;

class TLogPane : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TLogPane(QWidget* Parent = nullptr);

  // One log line; CR LF inside it starts a new pane line. Lines reach the document together
  // when the event loop next runs (or at Flush), so that a busy line costs one layout a turn.
  void AppendLogLine(const std::string& Line);
  // Puts the lines still waiting into the document.
  void Flush();
  // Empties the pane, waiting lines included.
  void ClearLines();
  void SetLineCap(int Lines) { setMaximumBlockCount(Lines); }
  int LineCap() const { return maximumBlockCount(); }
  // Called once, after the lines that first made the pane drop its oldest ones (again after
  // ClearLines), so that the drop can be told.
  void SetOnFirstTrim(std::function<void()> Handler) { FOnFirstTrim = std::move(Handler); }

 private:
  QString FPending;
  int FPendingLines = 0;
  // appendPlainText would merge leading empty lines into the document's first block.
  bool FEmpty = true;
  QTimer FFlushTimer;
  std::function<void()> FOnFirstTrim;
  bool FTrimmed = false;
};

}  // namespace VantrelDemo
