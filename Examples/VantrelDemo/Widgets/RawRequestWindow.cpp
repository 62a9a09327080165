/*
 * Builds a window with two groups of text fields, one for a custom request and one for file
 * records, and passes what is typed to the TRawRequests object it was given. Each button's handler
 * goes through Run, which starts the request and reports anything thrown. Replies come back
 * separately through the OnReply callback, which the constructor sets and the destructor clears,
 * and both paths write to the same reply label. The fields are not checked here: their text goes
 * on unchanged.
 */
#include "Widgets/RawRequestWindow.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Framework/ExceptionReport.h"

namespace VantrelDemo {

namespace {

QLineEdit* Edit(const char* Name, const char* Text, const char* Tip, QWidget* Parent) {
  auto* E = new QLineEdit(QString::fromUtf8(Text), Parent);
  E->setObjectName(QString::fromLatin1(Name));
  E->setToolTip(QString::fromUtf8(Tip));
  return E;
}

}  // namespace

// Qt::Window makes this a top-level window even when Parent is set, while Parent still owns and
// deletes it. Requests is kept by reference and used again in the destructor, so it must outlive
// the window.
TRawRequestWindow::TRawRequestWindow(TRawRequests& Requests, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FRequests(Requests) {
  setObjectName(QStringLiteral("RawRequestWindow"));
  setWindowTitle(QStringLiteral("Raw Request"));
  // A height of 0 leaves the height to the layout, which does not let the window get smaller than
  // its contents need.
  resize(460, 0);
  auto* Page = new QVBoxLayout(this);

  auto* Custom = new QGroupBox(QStringLiteral("Custom Request"), this);
  auto* CustomForm = new QFormLayout(Custom);
  FCode = Edit("RawCodeEdit", "03", "The function code in hex, 01 to 7F.", Custom);
  FData = Edit("RawDataEdit", "00 00 00 01", "The request's data after the function code, in hex.", Custom);
  CustomForm->addRow(QStringLiteral("&Function code (hex):"), FCode);
  CustomForm->addRow(QStringLiteral("&Data (hex):"), FData);
  FSend = new QPushButton(QStringLiteral("&Send Request"), Custom);
  FSend->setObjectName(QStringLiteral("RawSendButton"));
  CustomForm->addRow(FSend);
  Page->addWidget(Custom);

  auto* Files = new QGroupBox(QStringLiteral("File Record"), this);
  auto* FileForm = new QFormLayout(Files);
  FFile = Edit("FileNumberEdit", "1", "The file number, 1 to 65535.", Files);
  FRecord = Edit("RecordNumberEdit", "0", "The first record (register) of the file, 0 to 9999.", Files);
  FCount = Edit("RecordCountEdit", "1", "How many registers to read.", Files);
  FValues = Edit("RecordValuesEdit", "0", "The register values to write, apart by blanks or commas.", Files);
  FileForm->addRow(QStringLiteral("F&ile number:"), FFile);
  FileForm->addRow(QStringLiteral("&Record number:"), FRecord);
  FileForm->addRow(QStringLiteral("&Count to read:"), FCount);
  FileForm->addRow(QStringLiteral("&Values to write:"), FValues);
  auto* FileButtons = new QHBoxLayout;
  FReadFile = new QPushButton(QStringLiteral("Read File Record"), Files);
  FReadFile->setObjectName(QStringLiteral("ReadFileRecordButton"));
  FWriteFile = new QPushButton(QStringLiteral("Write File Record"), Files);
  FWriteFile->setObjectName(QStringLiteral("WriteFileRecordButton"));
  FileButtons->addWidget(FReadFile);
  FileButtons->addWidget(FWriteFile);
  FileForm->addRow(FileButtons);
  Page->addWidget(Files);

  FReply = new QLabel(QStringLiteral("No reply yet."), this);
  FReply->setObjectName(QStringLiteral("RawReplyLabel"));
  // Plain text keeps QLabel from guessing the format, so a reply holding characters such as < is
  // shown as it is and not rendered as markup.
  FReply->setTextFormat(Qt::PlainText);
  FReply->setWordWrap(true);
  FReply->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Page->addWidget(FReply);
  Page->addStretch(1);

  connect(FSend, &QPushButton::clicked, this,
          [this] { Run([this] { FRequests.SendCustom(FCode->text().toStdString(), FData->text().toStdString()); }); });
  connect(FReadFile, &QPushButton::clicked, this, [this] {
    Run([this] {
      FRequests.ReadFileRecord(FFile->text().toStdString(), FRecord->text().toStdString(),
                               FCount->text().toStdString());
    });
  });
  connect(FWriteFile, &QPushButton::clicked, this, [this] {
    Run([this] {
      FRequests.WriteFileRecord(FFile->text().toStdString(), FRecord->text().toStdString(),
                                FValues->text().toStdString());
    });
  });
  // OnReply holds one callback, so setting it replaces the one set before. The lambda captures
  // this, which is why the destructor has to clear it.
  FRequests.OnReply = [this](const std::string& Text) { FReply->setText(QString::fromStdString(Text)); };
}

TRawRequestWindow::~TRawRequestWindow() { FRequests.OnReply = nullptr; }

// Called from the button handlers, so the catch keeps exceptions from passing through Qt's signal
// delivery. The waiting text is set only once Request has returned; if it throws, the label keeps
// what it showed before.
void TRawRequestWindow::Run(const std::function<void()>& Request) {
  try {
    Request();
    FReply->setText(QStringLiteral("Waiting for the reply..."));
  } catch (...) {
    Vantrel::ReportException(std::current_exception());
  }
}

}  // namespace VantrelDemo
