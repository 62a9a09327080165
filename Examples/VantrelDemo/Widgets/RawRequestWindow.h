// The "Raw Request" window: a request of any function code with its data in hex, and Read and
// Write File Record; each reply shown here and logged in the window's log (TRawRequests).
#pragma once

#include <QWidget>

#include "Logic/RawRequests.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace VantrelDemo {

class TRawRequestWindow : public QWidget {
  Q_OBJECT

 public:
  TRawRequestWindow(TRawRequests& Requests, QWidget* Parent = nullptr);
  ~TRawRequestWindow() override;

  QLineEdit* CodeEdit() const { return FCode; }
  QLineEdit* DataEdit() const { return FData; }
  QLineEdit* FileEdit() const { return FFile; }
  QLineEdit* RecordEdit() const { return FRecord; }
  QLineEdit* CountEdit() const { return FCount; }
  QLineEdit* ValuesEdit() const { return FValues; }
  QPushButton* SendButton() const { return FSend; }
  QPushButton* ReadFileButton() const { return FReadFile; }
  QPushButton* WriteFileButton() const { return FWriteFile; }
  QLabel* ReplyLabel() const { return FReply; }

 private:
  // Runs a request; an error goes to the central error report.
  void Run(const std::function<void()>& Request);

  TRawRequests& FRequests;
  QLineEdit* FCode = nullptr;
  QLineEdit* FData = nullptr;
  QLineEdit* FFile = nullptr;
  QLineEdit* FRecord = nullptr;
  QLineEdit* FCount = nullptr;
  QLineEdit* FValues = nullptr;
  QPushButton* FSend = nullptr;
  QPushButton* FReadFile = nullptr;
  QPushButton* FWriteFile = nullptr;
  QLabel* FReply = nullptr;
};

}  // namespace VantrelDemo
