/*
 * Builds a page with one radio button for each diagnostic action and three command buttons, all
 * working on the caller's TClientCommands. A choice goes straight into that object's
 * DiagnosticAction, so the page keeps no copy of it and has nothing to hand over later.
 */
#include "Widgets/ServerDiagnosticsPage.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Widgets/DiscreteAccessPageTools.h"

namespace VantrelDemo {

using namespace ClientPageWidgets;

TServerDiagnosticsPage::TServerDiagnosticsPage(TClientCommands& Commands, QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("ServerDiagnosticsTabSheet"));
  setWindowTitle(QStringLiteral("Server Diagnostics"));
  auto* Page = new QVBoxLayout(this);

  auto* Group = new QGroupBox(QStringLiteral("Remote Server's Diagnostic Action:"), this);
  Group->setObjectName(QStringLiteral("DiagnosticActionRadioGroup"));
  SetTooltip(Group, "Specifies the kind of diagnostic action to be performed by a remote server.");
  auto* Choices = new QVBoxLayout(Group);
  FChoices = new QButtonGroup(Group);
  // The ordinal is both the enum value and the button's id, so the toggle handler can cast the id
  // back. The loop relies on the actions running from 0 to DiagnosticActionCount - 1.
  for (int Ordinal = 0; Ordinal < DiagnosticActionCount; ++Ordinal) {
    const auto Action = static_cast<Vantrel::TDiagnosticAction>(Ordinal);
    auto* Choice = new QRadioButton(QString::fromUtf8(DiagnosticChoice(Action)), Group);
    FChoices->addButton(Choice, Ordinal);
    Choices->addWidget(Choice);
    if (Action == Commands.DiagnosticAction) Choice->setChecked(true);
  }
  // A change of choice toggles two buttons, one off and one on, and just the one going on is
  // stored. Connecting after the loop keeps the initial setChecked from writing to Commands.
  connect(FChoices, &QButtonGroup::idToggled, this, [&Commands](int Id, bool Checked) {
    if (Checked) Commands.DiagnosticAction = static_cast<Vantrel::TDiagnosticAction>(Id);
  });
  Page->addWidget(Group);
  Page->addWidget(CommandButton(Commands, TClientCommand::Diagnostics, "DiagnosticsButton", this));
  Page->addWidget(CommandButton(Commands, TClientCommand::ReadExceptionStatus, "ReadExceptionStatusButton", this));
  Page->addWidget(CommandButton(Commands, TClientCommand::ReportServerID, "ReportServerIDButton", this));
  CompactLayouts(this);
  Page->addStretch(1);
}

}  // namespace VantrelDemo
