// The transaction log pane: read-only, monospaced 8 pt, no wrap, and at most a set number of
// lines (the oldest go first; the log file keeps everything).
#pragma once

#include <QPlainTextEdit>
#include <string>

namespace VantrelDemo {

inline constexpr int DefaultLogLineCap = 100000;

class TLogPane : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TLogPane(QWidget* Parent = nullptr);

  // One log line; CR LF inside it starts a new pane line.
  void AppendLogLine(const std::string& Line);
  // Empties the pane.
  void ClearLines();
  void SetLineCap(int Lines) { setMaximumBlockCount(Lines); }
  int LineCap() const { return maximumBlockCount(); }

 private:
  // appendPlainText would merge leading empty lines into the document's first block.
  bool FEmpty = true;
};

}  // namespace VantrelDemo
