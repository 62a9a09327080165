// The page "Server Diagnostics": the diagnostic action to perform, exception status, server ID.
#pragma once

#include <QWidget>

#include "Logic/ClientCommands.h"

class QButtonGroup;

namespace VantrelDemo {

class TServerDiagnosticsPage : public QWidget {
  Q_OBJECT

 public:
  // Commands must outlive the page.
  explicit TServerDiagnosticsPage(TClientCommands& Commands, QWidget* Parent = nullptr);

  // The choices, with the TDiagnosticAction ordinal as id.
  QButtonGroup* DiagnosticActionRadioGroup() const { return FChoices; }

 private:
  QButtonGroup* FChoices;
};

}  // namespace VantrelDemo
