// Pieces the three client pages share: their buttons, edits and check boxes with tooltips,
// and the focus-leave check of the write groups' edits.
#pragma once

#include <QObject>
#include <functional>
#include <initializer_list>

#include "Logic/ClientCommands.h"

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QWidget;

namespace VantrelDemo::ClientPageWidgets {

// Tooltip texts carry CR LF; Qt wants "\n". Tooltips stay 20 seconds.
void SetTooltip(QWidget* Widget, const std::string& Text);

// The command's button: caption, tooltip, object name; clicking sends the command.
QPushButton* CommandButton(TClientCommands& Commands, TClientCommand Command, const char* Name, QWidget* Parent);

// An edit with its label in Form; its text follows into Commands.
QLineEdit* FieldEdit(TClientCommands& Commands, TClientField Field, const char* Label, const char* Tooltip,
                     QFormLayout* Form);

QCheckBox* BroadcastCheckBox(const char* Name, bool& Flag, QWidget* Parent);

// Runs Check after the focus left a watched edit by the user's doing (tab, click, another
// widget); not when the window or a menu took it, so that an error box cannot loop. Check runs
// queued, once at a time, and not at all when a command checked the fields in between (the
// click that took the focus): one error gives one box.
class TFocusLeaveCheck : public QObject {
 public:
  TFocusLeaveCheck(std::function<void()> Check, std::function<unsigned()> Checks, QObject* Parent);
  void Watch(QWidget* Edit);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::function<void()> FCheck;
  std::function<unsigned()> FChecks;
  bool FRunning = false;
};

// Tighter margins and spacing for every layout in Page: the pages must fit the window's
// initial height of 574 pixels with a desktop font larger than the one they were drawn for.
void CompactLayouts(QWidget* Page);

// Forms side by side, sharing the width.
QHBoxLayout* SideBySide(std::initializer_list<QFormLayout*> Forms);

// Buttons side by side, sharing the width.
QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> Buttons);

// Chains a focus handler for Fields to whatever Commands had before.
void AddFocusTargets(TClientCommands& Commands, std::function<QWidget*(TClientField)> EditOf);

}  // namespace VantrelDemo::ClientPageWidgets
