// The demo's modal boxes and prompts, each behind a replaceable function so that tests answer
// them without a modal loop.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace VantrelDemo::Dialogs {

struct THooks {
  // The central error report's box: the message as plain text.
  std::function<void(QWidget* Parent, const QString& Message)> ErrorBox;
  // A modal text prompt prefilled with Value; false when cancelled.
  std::function<bool(QWidget* Parent, const QString& Title, const QString& Label, QString& Value)> TextPrompt;
  // A Yes/No question; true for Yes.
  std::function<bool(QWidget* Parent, const QString& Text)> Question;
  // The about box, closed with "OK".
  std::function<void(QWidget* Parent, const QString& Title, const QString& Text)> About;
  std::function<void()> Beep;
  // A file to write or to read (CSV exports and imports); empty when cancelled.
  std::function<QString(QWidget* Parent, const QString& Title, const QString& Filter)> SaveFileName;
  std::function<QString(QWidget* Parent, const QString& Title, const QString& Filter)> OpenFileName;
  // A plain-text report that needs no answer (the rows an import refused).
  std::function<void(QWidget* Parent, const QString& Text)> Information;
};

// The functions in use; they start as the real Qt boxes.
THooks& Hooks();
// Puts the real Qt boxes back.
void RestoreDefaultHooks();

// Shows the central exception report as an error box on the main thread (queued there when
// reported from another thread).
void InstallErrorReport();

}  // namespace VantrelDemo::Dialogs
