/*
 * Creates the small widgets the client pages are put together from and wires each one straight to
 * the command logic or to a flag. An edit takes its first text from the commands and from then on
 * passes changes the other way, from the edit to the commands. The handlers keep references to the
 * commands or the flag, so these must outlive the widgets. The focus part works in both
 * directions: TFocusLeaveCheck reacts when an edit loses the focus, and AddFocusTargets lets the
 * commands send the focus to the edit of a given field.
 */
#include "Widgets/DiscreteAccessPageTools.h"

#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace VantrelDemo::ClientPageWidgets {

void SetTooltip(QWidget* Widget, const std::string& Text) {
  QString Tip = QString::fromStdString(Text);
  Tip.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Widget->setToolTip(Tip);
  Widget->setToolTipDuration(20000);
}

QPushButton* CommandButton(TClientCommands& Commands, TClientCommand Command, const char* Name, QWidget* Parent) {
  auto* Button = new QPushButton(QString::fromUtf8(CommandCaption(Command)), Parent);
  Button->setObjectName(QString::fromLatin1(Name));
  SetTooltip(Button, CommandTooltip(Command));
  QObject::connect(Button, &QPushButton::clicked, Button, [&Commands, Command] { Commands.Execute(Command); });
  return Button;
}

QLineEdit* FieldEdit(TClientCommands& Commands, TClientField Field, const char* Label, const char* Tooltip,
                     QFormLayout* Form) {
  auto* Edit = new QLineEdit(QString::fromStdString(Commands.FieldText(Field)));
  Edit->setObjectName(QString::fromLatin1(ClientFieldName(Field)));
  SetTooltip(Edit, Tooltip);
  // Connected after the edit has its first text, so that filling it does not write the same text
  // back into Commands.
  QObject::connect(Edit, &QLineEdit::textChanged, Edit,
                   [&Commands, Field](const QString& Text) { Commands.SetFieldText(Field, Text.toStdString()); });
  auto* Caption = new QLabel(QString::fromUtf8(Label));
  Caption->setBuddy(Edit);
  Form->addRow(Caption, Edit);
  return Edit;
}

void CompactLayouts(QWidget* Page) {
  for (QLayout* Layout : Page->findChildren<QLayout*>()) {
    Layout->setSpacing(4);
    // A layout set on Page itself has Page as parent and as parent widget. One set on a child
    // widget, such as a group box, takes the branch below; a layout nested in another has a layout
    // as parent and keeps its margins.
    if (Layout->parentWidget() == Page && Layout->parent() == Page)
      Layout->setContentsMargins(4, 4, 4, 4);
    else if (Layout->parent() == Layout->parentWidget())
      Layout->setContentsMargins(6, 4, 6, 6);
  }
}

QHBoxLayout* SideBySide(std::initializer_list<QFormLayout*> Forms) {
  auto* Row = new QHBoxLayout;
  for (QFormLayout* Form : Forms) Row->addLayout(Form, 1);
  return Row;
}

QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> Buttons) {
  auto* Row = new QHBoxLayout;
  for (QPushButton* Button : Buttons) Row->addWidget(Button, 1);
  return Row;
}

QCheckBox* BroadcastCheckBox(const char* Name, bool& Flag, QWidget* Parent) {
  auto* Box = new QCheckBox(QString::fromUtf8(BroadcastCaption), Parent);
  Box->setObjectName(QString::fromLatin1(Name));
  Box->setChecked(Flag);
  SetTooltip(Box, BroadcastTooltip);
  QObject::connect(Box, &QCheckBox::toggled, Box, [&Flag](bool On) { Flag = On; });
  return Box;
}

TFocusLeaveCheck::TFocusLeaveCheck(std::function<void()> Check, std::function<unsigned()> Checks, QObject* Parent)
    : QObject(Parent), FCheck(std::move(Check)), FChecks(std::move(Checks)) {}

void TFocusLeaveCheck::Watch(QWidget* Edit) { Edit->installEventFilter(this); }

bool TFocusLeaveCheck::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::FocusOut) {
    const Qt::FocusReason Reason = static_cast<QFocusEvent*>(Event)->reason();
    // Qt::OtherFocusReason is the default of setFocus(), so moves of the focus made by code count
    // here as well.
    const bool ByUser = Reason == Qt::TabFocusReason || Reason == Qt::BacktabFocusReason ||
                        Reason == Qt::MouseFocusReason || Reason == Qt::OtherFocusReason;
    if (ByUser && !FRunning) {
      // After the focus change has finished, so that a failed check can take the focus back.
      QTimer::singleShot(0, this, [this, ChecksAtLeave = FChecks()] {
        // With 7 checks counted at the leave and 8 now, a command has checked in between and this
        // run is dropped.
        if (FRunning || FChecks() != ChecksAtLeave) return;
        // Stays set while FCheck runs: a modal box opened there spins its own event loop, in which
        // more focus events arrive.
        FRunning = true;
        FCheck();
        FRunning = false;
      });
    }
  }
  return QObject::eventFilter(Watched, Event);
}

void AddFocusTargets(TClientCommands& Commands, std::function<QWidget*(TClientField)> EditOf) {
  TClientCommands::TFocusField Previous = Commands.OnFocusField();
  Commands.SetOnFocusField([EditOf = std::move(EditOf), Previous](TClientField Field) {
    if (QWidget* Edit = EditOf(Field)) {
      // A field found here ends the chain even when its edit is hidden or disabled; only a null
      // from EditOf hands the field to the earlier handler.
      if (Edit->isEnabled() && Edit->isVisible()) Edit->setFocus(Qt::OtherFocusReason);
    } else if (Previous) {
      Previous(Field);
    }
  });
}

}  // namespace VantrelDemo::ClientPageWidgets
