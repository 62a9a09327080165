/*
 * Lets the user edit one server item in a modal dialog and hands the edits back on OK. Prepare
 * copies the item into the widgets, accept checks the texts and either keeps the dialog open or
 * closes it, and WriteBack turns the widgets' contents into item fields. EditServerItem runs these
 * steps in that order on the caller's item. Discrete and register items share the form, which
 * hides the widgets that do not fit the kind.
 */
#include "Widgets/ServerItemEditor.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace VantrelDemo {

namespace {

// Returns the widget it was given with its own type, so that creating, naming and assigning fit in
// one expression. Without a Hint the widget gets no tooltip.
template <class TWidget>
TWidget* Named(TWidget* Widget, const char* Name, const char* Hint = nullptr) {
  Widget->setObjectName(QString::fromLatin1(Name));
  if (Hint) {
    Widget->setToolTip(QString::fromUtf8(Hint));
    Widget->setToolTipDuration(20000);
  }
  return Widget;
}

}  // namespace

TServerItemEditorForm::TServerItemEditorForm(TReportError ReportError, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FReportError(std::move(ReportError)) {
  setObjectName(QStringLiteral("ServerItemEditorForm"));
  AddressEdit = Named(new QLineEdit, "AddressEdit", "Specifies the address of this item.");
  Label1 = Named(new QLabel(QStringLiteral("Item &Address:")), "Label1");
  ValueCheckBox = Named(new QCheckBox(QStringLiteral("&Item is ON (the bit is set)")), "ValueCheckBox",
                        "If checked, the value of this item is ON, otherwise it is OFF.");
  ValueEdit = Named(new QLineEdit, "ValueEdit", "Specifies the item's current value.");
  Label2 = Named(new QLabel(QStringLiteral("Item &Value:")), "Label2");
  MinValueEdit = Named(new QLineEdit, "MinValueEdit", "Specifies the minimum value this item can have.");
  Label3 = Named(new QLabel(QStringLiteral("&Min Value:")), "Label3");
  MaxValueEdit = Named(new QLineEdit, "MaxValueEdit", "Specifies the maximum value this item can have.");
  Label4 = Named(new QLabel(QStringLiteral("M&ax Value:")), "Label4");
  WriteableCheckBox = Named(new QCheckBox(QStringLiteral("Item is &Writeable")), "WriteableCheckBox",
                            "If checked, the value of this item is allowed to be modified by a remote client.");
  Label1->setBuddy(AddressEdit);
  Label2->setBuddy(ValueEdit);
  Label3->setBuddy(MinValueEdit);
  Label4->setBuddy(MaxValueEdit);

  auto* Fields = new QGridLayout;
  Fields->addWidget(Label1, 0, 0);
  Fields->addWidget(AddressEdit, 0, 1);
  Fields->addWidget(ValueCheckBox, 1, 0, 1, 2);
  Fields->addWidget(Label2, 2, 0);
  Fields->addWidget(ValueEdit, 2, 1);
  Fields->addWidget(Label3, 3, 0);
  Fields->addWidget(MinValueEdit, 3, 1);
  Fields->addWidget(Label4, 4, 0);
  Fields->addWidget(MaxValueEdit, 4, 1);
  Fields->addWidget(WriteableCheckBox, 5, 0, 1, 2);

  auto* Buttons = new QDialogButtonBox;
  auto* OKButton = Named(Buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), "OKButton");
  auto* Button1 = Named(Buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), "Button1");
  OKButton->setDefault(true);
  // Keeps OK the default button even while Cancel has the focus, so that Enter still confirms.
  Button1->setAutoDefault(false);
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The widgets above were created without a parent. Installing the layouts makes the dialog their
  // parent, and with that their owner.
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Fields);
  Layout->addWidget(Buttons);
  // The dialog follows its layout's size hint, so it shrinks when Prepare hides the register rows,
  // and the user cannot resize it.
  Layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TServerItemEditorForm::Prepare(const TServerItem& Item, bool IsNewItem) {
  FIsNewItem = IsNewItem;
  // The copy supplies the kind that accept passes to the checks; the edits themselves stay in the
  // widgets until WriteBack.
  FServerItem = Item;
  const QString Name = QString::fromStdString(ItemKindDisplayName(Item.Kind));
  setWindowTitle((IsNewItem ? QStringLiteral("New %1") : QStringLiteral("Edit %1")).arg(Name));

  AddressEdit->setText(QString::number(Item.Addr));
  // The address can be typed only for a new item. For an existing one the edit is read-only and
  // takes the button colour as its background to show it.
  AddressEdit->setReadOnly(!IsNewItem);
  QPalette Colours = AddressEdit->palette();
  Colours.setColor(QPalette::Base, palette().color(IsNewItem ? QPalette::Base : QPalette::Button));
  AddressEdit->setPalette(Colours);

  const bool Register = IsRegisterKind(Item.Kind);
  // The register edits and the check box are both filled whatever the kind, because accept and
  // WriteBack read the hidden widgets too. A value of 1 gives the text "1" and a checked box, and
  // 0 leaves the box unchecked.
  ValueEdit->setText(QString::number(Item.Value));
  MinValueEdit->setText(QString::number(Item.MinValue));
  MaxValueEdit->setText(QString::number(Item.MaxValue));
  ValueCheckBox->setChecked(Item.Value != 0);
  ValueCheckBox->setVisible(!Register);
  for (QWidget* Widget :
       {static_cast<QWidget*>(Label2), static_cast<QWidget*>(ValueEdit), static_cast<QWidget*>(Label3),
        static_cast<QWidget*>(MinValueEdit), static_cast<QWidget*>(Label4), static_cast<QWidget*>(MaxValueEdit)})
    Widget->setVisible(Register);
  WriteableCheckBox->setChecked(IsWriteable(Item));
  WriteableCheckBox->setVisible(IsWriteableKind(Item.Kind));
  (IsNewItem ? AddressEdit : Register ? ValueEdit : static_cast<QWidget*>(ValueCheckBox))->setFocus();
}

TServerItemEditTexts TServerItemEditorForm::Texts() const {
  return {AddressEdit->text().toStdString(), ValueEdit->text().toStdString(), MinValueEdit->text().toStdString(),
          MaxValueEdit->text().toStdString()};
}

QLineEdit* TServerItemEditorForm::Edit(TServerItemEditField Field) const {
  switch (Field) {
    case TServerItemEditField::Address:
      return AddressEdit;
    case TServerItemEditField::Value:
      return ValueEdit;
    case TServerItemEditField::MinValue:
      return MinValueEdit;
    case TServerItemEditField::MaxValue:
      return MaxValueEdit;
  }
  // Reached only by a value outside the enumerators; the address edit is the fallback, so the
  // result is never null.
  return AddressEdit;
}

// Replaces the standard slot behind OK. The checks get the texts of all four edits, and the first
// error returned ends the attempt without closing the dialog.
void TServerItemEditorForm::accept() {
  if (const std::optional<TServerItemEditError> Error = CheckServerItemEdits(FServerItem.Kind, Texts())) {
    QLineEdit* Failed = Edit(Error->Field);
    // A failing edit may be one that Prepare has hidden, and the focus must not go there. The
    // focus moves before the message is reported.
    if (Failed->isVisibleTo(this) && Failed->isEnabled()) Failed->setFocus();
    if (FReportError) FReportError(Error->Message);
    return;
  }
  QDialog::accept();
}

void TServerItemEditorForm::WriteBack(TServerItem& Item) const {
  ApplyServerItemEdits(Item, Texts(), ValueCheckBox->isChecked(), WriteableCheckBox->isChecked());
}

bool EditServerItem(TServerItem& Item, bool IsNewItem, TServerItemEditorForm::TReportError ReportError,
                    QWidget* Parent) {
  TServerItemEditorForm Form(std::move(ReportError), Parent);
  Form.Prepare(Item, IsNewItem);
  // The size has to be settled after Prepare has shown and hidden the rows, otherwise the centring
  // below would use a stale frame.
  Form.adjustSize();
  // Without a screen the position is left alone. On an available area of 1920 x 1040 at the
  // origin, a frame of 300 x 200 gets its top left corner at 810, 420.
  if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
    QRect Frame = Form.frameGeometry();
    Frame.moveCenter(Screen->availableGeometry().center());
    Form.move(Frame.topLeft());
  }
  if (Form.exec() != QDialog::Accepted) return false;
  Form.WriteBack(Item);
  return true;
}

}  // namespace VantrelDemo
