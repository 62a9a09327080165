/*
 * Holds one replaceable set of functions for the modal boxes and routes reported exceptions to its
 * error box. Callers fetch the set through Hooks() at each use, so a replaced function takes
 * effect at once, even for an error handler installed earlier. Messages may arrive from any
 * thread, but boxes are opened on the application's thread. InstallErrorReport needs an existing
 * QApplication by the time an error is reported.
 */
#include "Widgets/DemoDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include "Framework/ExceptionReport.h"
#include "Logic/DemoTexts.h"

namespace VantrelDemo::Dialogs {

namespace {

const QString Title = QString::fromUtf8(ApplicationTitle);

THooks DefaultHooks() {
  THooks Hooks;
  Hooks.ErrorBox = [](QWidget* Parent, const QString& Message) {
    QMessageBox Box(QMessageBox::Critical, Title, Message, QMessageBox::Ok, Parent);
    // A port name or a typed value must never render as markup.
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
  };
  Hooks.TextPrompt = [](QWidget* Parent, const QString& PromptTitle, const QString& Label, QString& Value) {
    bool Ok = false;
    const QString Text = QInputDialog::getText(Parent, PromptTitle, Label, QLineEdit::Normal, Value, &Ok);
    // On Cancel the caller's Value stays as it was; an accepted empty text does replace it.
    if (Ok) {
      Value = Text;
    }
    return Ok;
  };
  Hooks.Question = [](QWidget* Parent, const QString& Text) {
    QMessageBox Box(QMessageBox::Question, Title, Text, QMessageBox::Yes | QMessageBox::No, Parent);
    Box.setTextFormat(Qt::PlainText);
    return Box.exec() == QMessageBox::Yes;
  };
  Hooks.About = [](QWidget* Parent, const QString& AboutTitle, const QString& Text) {
    QMessageBox Box(QMessageBox::Information, AboutTitle, Text, QMessageBox::NoButton, Parent);
    Box.setTextFormat(Qt::PlainText);
    Box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    Box.exec();
  };
  Hooks.Beep = [] { QApplication::beep(); };
  Hooks.SaveFileName = [](QWidget* Parent, const QString& FileTitle, const QString& Filter) {
    return QFileDialog::getSaveFileName(Parent, FileTitle, QString(), Filter);
  };
  Hooks.OpenFileName = [](QWidget* Parent, const QString& FileTitle, const QString& Filter) {
    return QFileDialog::getOpenFileName(Parent, FileTitle, QString(), Filter);
  };
  Hooks.Information = [](QWidget* Parent, const QString& Text) {
    QMessageBox Box(QMessageBox::Information, Title, Text, QMessageBox::Ok, Parent);
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
  };
  return Hooks;
}

QString MessageOf(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return QString::fromUtf8(E.what());
  } catch (...) {
    return QStringLiteral("An unknown error occurred.");
  }
}

}  // namespace

THooks& Hooks() {
  // Built on the first call, so there is no dependence on the order in which static objects are
  // initialised.
  static THooks Current = DefaultHooks();
  return Current;
}

void RestoreDefaultHooks() { Hooks() = DefaultHooks(); }

void InstallErrorReport() {
  Vantrel::SetExceptionReportHandler([](std::exception_ptr Error) {
    const QString Message = MessageOf(Error);
    // The text is captured by value because a queued call runs after this handler has returned.
    // The parent window is also chosen only when the box opens.
    const auto Show = [Message] { Hooks().ErrorBox(QApplication::activeWindow(), Message); };
    if (QThread::currentThread() == qApp->thread()) {
      Show();
    } else {
      // The reporting thread does not wait for the box; it carries on while the message sits in
      // the main thread's event queue.
      QMetaObject::invokeMethod(qApp, Show, Qt::QueuedConnection);
    }
  });
}

}  // namespace VantrelDemo::Dialogs
