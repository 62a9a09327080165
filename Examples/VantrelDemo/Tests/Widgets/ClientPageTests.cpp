// The three client pages driven offscreen: their controls and texts, the focus-leave checks,
// the lists, and writes that act on what the fields show even when no focus left a field.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Logic/ClientCommands.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "Widgets/DiscreteAccessPage.h"
#include "Widgets/RegisterAccessPage.h"
#include "Widgets/ServerDiagnosticsPage.h"
#include "support/VirtualNullModem.h"

using namespace VantrelDemo;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Looks through all descendants by object name. A missing widget is reported with EXPECT, because
// ASSERT cannot be used in a function that returns a value; the result is then null, so a caller
// that must not go on needs its own ASSERT.
template <class T = QWidget>
T* Find(QWidget* Root, const char* Name) {
  T* Widget = Root->findChild<T*>(QString::fromLatin1(Name));
  EXPECT_NE(Widget, nullptr) << Name;
  return Widget;
}

// Puts all three pages in one window over a single TClientCommands, so that focus can move between
// them and an edit on a page can be checked in the shared command state. The connection is opened
// only by the test that needs one.
class ClientPages : public ::testing::Test {
 protected:
  void SetUp() override {
    Client.SetConnection(&Conn);
    auto* Layout = new QHBoxLayout(&Window);
    Discrete = new TDiscreteAccessPage(Commands);
    Registers = new TRegisterAccessPage(Commands);
    Diagnostics = new TServerDiagnosticsPage(Commands);
    // Adding a page to the window's layout makes the window its parent. The window deletes the
    // pages, and the fixture's pointers to them own nothing.
    Layout->addWidget(Discrete);
    Layout->addWidget(Registers);
    Layout->addWidget(Diagnostics);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    // Focus checks need an active window: without one, hasFocus() stays false and leaving a field
    // goes unnoticed.
    Window.activateWindow();
    QApplication::setActiveWindow(&Window);
  }

  void TearDown() override {
    // Catches a test that stopped at a failed ASSERT before its own Close.
    if (Conn.Active()) Conn.Close();
  }

  // Replaces an edit's text as a user would: focus, select all, type.
  void Type(QLineEdit* Edit, const char* Text) {
    // Taking the focus also makes the previously focused field lose it, so a call for a second
    // field sets off the first one's leave check. The new text is not checked until the focus
    // moves on.
    Edit->setFocus(Qt::MouseFocusReason);
    Edit->selectAll();
    QTest::keyClicks(Edit, QString::fromLatin1(Text));
  }

  // Declared ahead of Commands, whose callbacks append to them, so they are still there when it is
  // destroyed.
  Lines Logged, Errors;
  Vantrel::TModbusConnection Conn;
  Vantrel::TModbusClient Client;
  TClientCommands Commands{Client, Conn, [this](const std::string& L) { Logged.push_back(L); },
                           [this](const std::string& M) { Errors.push_back(M); }};
  // Declared after Commands, so the window and its pages are destroyed first, while the commands
  // they refer to still exist.
  QWidget Window;
  TDiscreteAccessPage* Discrete = nullptr;
  TRegisterAccessPage* Registers = nullptr;
  TServerDiagnosticsPage* Diagnostics = nullptr;
};

// Reads the pages as built, before any input. The few clicks in it show that a control's state
// reaches Commands.
TEST_F(ClientPages, ControlsCarryTheirCaptionsInitialTextsAndTooltips) {
  struct TEdit {
    const char* Name;
    const char* Label;
    const char* Text;
  };
  const TEdit Edits[] = {
      {"ReadStartBitEdit", "Start Address:", "0"},
      {"ReadBitCountEdit", "Bit Count:", "1"},
      {"WriteStartBitEdit", "Start Address:", "0"},
      {"WriteBitCountEdit", "Coil Count:", "1"},
      {"ReadStartRegEdit", "Start Address:", "0"},
      {"ReadRegCountEdit", "Count:", "1"},
      {"WriteStartRegEdit", "Start Address:", "0"},
      {"WriteRegCountEdit", "Count:", "1"},
      {"MaskWriteRegAddrEdit", "Register Addr:", "0"},
      {"AndMaskEdit", "AND Mask:", "0"},
      {"OrMaskEdit", "OR Mask:", "0"},
  };
  for (const TEdit& E : Edits) {
    auto* Edit = Find<QLineEdit>(&Window, E.Name);
    ASSERT_NE(Edit, nullptr);
    EXPECT_EQ(Edit->text().toStdString(), E.Text) << E.Name;
    EXPECT_FALSE(Edit->toolTip().isEmpty()) << E.Name;
    bool Labelled = false;
    // Several labels share a text such as "Start Address:", so the label must also be the edit's
    // buddy, which ties it to this one field.
    for (QLabel* Label : Window.findChildren<QLabel*>())
      Labelled = Labelled || (Label->buddy() == Edit && Label->text().toStdString() == E.Label);
    EXPECT_TRUE(Labelled) << E.Name;
  }
  EXPECT_EQ(Find<QLineEdit>(&Window, "WriteStartBitEdit")->toolTip().toStdString(),
            "Specifies the address of a coil at which the writing is to be started.");

  const char* Buttons[][2] = {
      {"ReadCoilsButton", "Read Coils"},
      {"ReadDiscreteInputsButton", "Read Discrete Inputs"},
      {"WriteSingleCoilButton", "Write Single Coil"},
      {"WriteMultipleCoilsButton", "Write Multiple Coils"},
      {"ReadHoldingRegistersButton", "Read Holding Registers"},
      {"ReadInputRegistersButton", "Read Input Registers"},
      {"WriteSingleRegisterButton", "Write Single Register"},
      {"WriteMultipleRegistersButton", "Write Multiple Registers"},
      {"ReadWriteMultipleRegistersButton", "Read/Write Multiple Registers"},
      {"MaskWriteSingleRegisterButton", "Mask Write Single Register"},
      {"DiagnosticsButton", "Diagnostics (select desired action from the list above)"},
      {"ReadExceptionStatusButton", "Read Exception Status"},
      {"ReportServerIDButton", "Report Server ID"},
  };
  for (const auto& [Name, Caption] : Buttons) {
    auto* Button = Find<QPushButton>(&Window, Name);
    ASSERT_NE(Button, nullptr);
    EXPECT_EQ(Button->text().toStdString(), Caption);
    // Counts line breaks: two of the tooltips have three lines, the others two. Wrapping the
    // literal in std::string compares characters, where two plain char pointers would compare
    // addresses.
    EXPECT_EQ(Button->toolTip().count(QLatin1Char('\n')),
              Name == std::string("DiagnosticsButton") || Name == std::string("MaskWriteSingleRegisterButton") ? 2 : 1)
        << Name;
    EXPECT_EQ(Button->toolTipDuration(), 20000);
  }
  EXPECT_EQ(Find<QPushButton>(&Window, "ReportServerIDButton")->toolTip().toStdString(),
            "Asynchronously initiates a transaction based on Modbus command \"Report Server ID (code $11)\".\n"
            "This command is used to read the description of the type, the current status, and other information "
            "specific to a remote server.");

  for (const char* Name : {"DiscreteBroadcastCheckBox", "RegisterBroadcastCheckBox"}) {
    auto* Box = Find<QCheckBox>(&Window, Name);
    ASSERT_NE(Box, nullptr);
    EXPECT_EQ(Box->text().toStdString(), "Enforce broadcasting mode");
    EXPECT_FALSE(Box->isChecked());
    EXPECT_EQ(Box->toolTip().toStdString(),
              "When checked, the query will be broadcasted to all remote servers instead of a single\n"
              "remote server in case of the unicast mode.\n"
              "No reply is expected to be returned from a remote server(s) in the broadcasting mode.");
  }
  // The discrete and register pages each have their own broadcast flag, so one click must leave
  // the other flag alone.
  Find<QCheckBox>(&Window, "RegisterBroadcastCheckBox")->click();
  EXPECT_TRUE(Commands.RegisterBroadcast);
  EXPECT_FALSE(Commands.DiscreteBroadcast);

  QStringList Groups;
  // The titles are joined in the order the children are found, so this also fixes the order of the
  // pages and of the groups within them.
  for (QGroupBox* Group : Window.findChildren<QGroupBox*>()) Groups << Group->title();
  EXPECT_EQ(Groups.join(QLatin1Char('|')).toStdString(),
            "Discrete Read|Discrete Write|Register Read|Register Write|Register Read/Write (shares parameters with "
            "each of the above groups)|Register Mask Write|Remote Server's Diagnostic Action:");

  QTreeWidget* Coils = Discrete->DiscreteListView();
  EXPECT_EQ(Coils->headerItem()->text(0).toStdString(), "Address");
  EXPECT_EQ(Coils->columnWidth(0), 140);
  ASSERT_EQ(Coils->topLevelItemCount(), 1);
  EXPECT_EQ(Coils->topLevelItem(0)->text(0).toStdString(), "Coil 0");
  EXPECT_EQ(Coils->topLevelItem(0)->checkState(0), Qt::Unchecked);
  QTreeWidget* Regs = Registers->RegisterListView();
  EXPECT_EQ(Regs->headerItem()->text(1).toStdString(), "Value");
  EXPECT_EQ(Regs->columnWidth(0), 90);
  EXPECT_EQ(Regs->topLevelItem(0)->text(0).toStdString(), "Register 0");
  EXPECT_EQ(Regs->topLevelItem(0)->text(1).toStdString(), "0");

  QButtonGroup* Actions = Diagnostics->DiagnosticActionRadioGroup();
  // The group's ids run from 0 to 14 and stand for the diagnostic action, as the click on id 6
  // shows. Inserting a button in the middle would shift the actions behind it.
  ASSERT_EQ(Actions->buttons().size(), 15);
  EXPECT_EQ(Actions->checkedId(), 0);
  EXPECT_EQ(Actions->button(14)->text().toStdString(), "Clear Overrun Counter And Flag");
  Actions->button(6)->click();
  EXPECT_EQ(Commands.DiagnosticAction, Vantrel::TDiagnosticAction::daReturnBusMessageCount);
  // Nothing above may have reported an error, neither building the pages nor the clicks.
  EXPECT_EQ(Errors, Lines{});
}

// Valid text rebuilds the list when the focus leaves; bad text gives an error, keeps the list and
// brings the focus back. The steps build on each other, from one coil to three and back to one.
TEST_F(ClientPages, LeavingAWriteFieldRebuildsItsListOrTakesTheFocusBack) {
  auto* Count = Find<QLineEdit>(&Window, "WriteBitCountEdit");
  auto* Start = Find<QLineEdit>(&Window, "WriteStartBitEdit");
  QTreeWidget* Coils = Discrete->DiscreteListView();
  // Set on the tree item, not on the list behind it, so the next check shows that the mark travels
  // from the view to Commands.
  Coils->topLevelItem(0)->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(Commands.CoilList().Checked(0));

  Type(Count, "3");
  QTest::keyClick(Count, Qt::Key_Tab);
  // Polls with a time limit, so it does not matter whether the rebuild happens within the key
  // press or later from the event loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Coils->topLevelItemCount() == 3; }, 3000));
  EXPECT_EQ(Coils->topLevelItem(2)->text(0).toStdString(), "Coil 2");
  // Growing the list from one coil to three must not lose the mark already made.
  EXPECT_EQ(Coils->topLevelItem(0)->checkState(0), Qt::Checked);
  // Writing a single coil makes sense only for a list of exactly one: the button is off at three
  // coils and on again at one.
  EXPECT_FALSE(Discrete->WriteSingleCoilButton()->isEnabled());

  Type(Start, "x");
  QTest::keyClick(Start, Qt::Key_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.empty(); }, 3000));
  EXPECT_EQ(Errors, Lines{"'x' is not a valid integer value"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return Start->hasFocus(); }, 3000));
  // The refused address left the list as it was, still starting at coil 0.
  EXPECT_EQ(Coils->topLevelItem(0)->text(0).toStdString(), "Coil 0");

  Type(Start, "7");
  // Moving here takes the focus from the start field, whose 7 is now valid, so the number of
  // errors stays at one.
  Type(Count, "1");
  QTest::keyClick(Count, Qt::Key_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Coils->topLevelItemCount() == 1; }, 3000));
  EXPECT_EQ(Coils->topLevelItem(0)->text(0).toStdString(), "Coil 7");
  EXPECT_TRUE(Discrete->WriteSingleCoilButton()->isEnabled());
  EXPECT_EQ(Errors.size(), 1u);

  // Space toggles the current coil's mark.
  Coils->setFocus(Qt::OtherFocusReason);
  // The mark set on the first row as coil 0 has stayed with the row, which is now coil 7. That is
  // why Space clears it here.
  Coils->setCurrentItem(Coils->topLevelItem(0));
  QTest::keyClick(Coils, Qt::Key_Space);
  EXPECT_FALSE(Commands.CoilList().Checked(0));
}

// A click on a write button takes the focus from a bad field and runs the command: the
// command's check shows the error, the focus-leave check then has nothing more to say.
TEST_F(ClientPages, AClickOnAWriteButtonAfterABadFieldGivesOneError) {
  struct TCase {
    const char* Field;
    const char* Button;
  };
  for (const TCase& Case : {TCase{"WriteStartBitEdit", "WriteMultipleCoilsButton"},
                            TCase{"WriteStartRegEdit", "WriteMultipleRegistersButton"}}) {
    SCOPED_TRACE(Case.Field);
    // Each case has to see its own error alone, as the comparison below is for exactly one line.
    Errors.clear();
    auto* Field = Find<QLineEdit>(&Window, Case.Field);
    auto* Button = Find<QPushButton>(&Window, Case.Button);
    Type(Field, "abc");
    ASSERT_TRUE(Field->hasFocus());
    QTest::mouseClick(Button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.empty(); }, 3000));
    // Leaves time for a second message to arrive. Comparing straight after the first one would
    // miss a late duplicate.
    QTest::qWait(200);
    EXPECT_EQ(Errors, Lines{"'abc' is not a valid integer value"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return Field->hasFocus(); }, 3000));
    // Makes the field valid again, so that moving to the next case's field raises no error from
    // this one.
    Type(Field, "0");
  }
}

// Both write groups are expected to run from start address to count, then the list, then the
// broadcast box. A list placed before the count would be filled in and then rebuilt by the field
// that follows.
TEST_F(ClientPages, TabVisitsAWriteGroupsFieldsBeforeItsList) {
  const std::vector<std::vector<QWidget*>> Chains = {
      {Find(&Window, "WriteStartBitEdit"), Find(&Window, "WriteBitCountEdit"), Discrete->DiscreteListView(),
       Find(&Window, "DiscreteBroadcastCheckBox")},
      {Find(&Window, "WriteStartRegEdit"), Find(&Window, "WriteRegCountEdit"), Registers->RegisterListView(),
       Find(&Window, "RegisterBroadcastCheckBox")}};
  for (const auto& Chain : Chains) {
    Chain.front()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Chain.front()->hasFocus(); }, 3000));
    for (std::size_t I = 1; I < Chain.size(); ++I) {
      // The key goes to whichever widget has the focus now, so one wrong step also shows in the
      // steps after it.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), Chain[I])
          << Chain[I]->objectName().toStdString() << " after " << Chain[I - 1]->objectName().toStdString();
    }
  }
}

TEST_F(ClientPages, RegisterValuesAreEditedFromEnterAndKeepTheOldValueOnBadText) {
  QTreeWidget* Regs = Registers->RegisterListView();
  Regs->setFocus(Qt::OtherFocusReason);
  Regs->setCurrentItem(Regs->topLevelItem(0));
  // The first Return opens the cell's editor, which takes the focus, and the second one commits
  // the text. The ASSERT leaves only this lambda, not the test, so the checks after a failed call
  // still run.
  auto Edit = [&](const char* Text) {
    QTest::keyClick(Regs, Qt::Key_Return);
    auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(Editor, nullptr) << "Enter opened no editor";
    Editor->selectAll();
    QTest::keyClicks(Editor, QString::fromLatin1(Text));
    QTest::keyClick(Editor, Qt::Key_Return);
    // Lets the editor close, so that the next call's first Return reaches the list.
    QTest::qWait(50);
  };
  // A negative number is taken as its 16-bit pattern, so -1 becomes 65535.
  Edit("-1");
  EXPECT_EQ(Regs->topLevelItem(0)->text(1).toStdString(), "65535");
  EXPECT_EQ(Commands.RegisterList().Value(0), 65535);
  // 70000 does not fit 16 bits: it is refused with a message and the cell keeps 65535 from the
  // edit before.
  Edit("70000");
  EXPECT_EQ(Regs->topLevelItem(0)->text(1).toStdString(), "65535");
  EXPECT_EQ(Errors, Lines{"You've entered an invalid value for 'Register 0'"});
  // The $ prefix marks hexadecimal, so $10 is stored and shown as decimal 16.
  Edit("$10");
  EXPECT_EQ(Regs->topLevelItem(0)->text(1).toStdString(), "16");
}

// A write must use what the field shows, even though the list was last built for address 0. The
// far end of the line is read by the test itself, so the exact bytes sent can be checked.
TEST_F(ClientPages, AKeyboardWriteGoesToTheTypedAddressWithoutLeavingTheField) {
  Vantrel::TVirtualNullModem Line;
  Conn.SetPort(Line.NearPath());
  Conn.SetReceiveTimeout(300);
  Conn.Open();
  auto* Start = Find<QLineEdit>(&Window, "WriteStartBitEdit");
  auto* Write = Find<QPushButton>(&Window, "WriteMultipleCoilsButton");
  // Hexadecimal 12 is 18, which returns below as "Coil 18" and as the bytes 0x00, 0x12.
  Type(Start, "$12");
  ASSERT_TRUE(Start->hasFocus());
  // The button is pressed from the keyboard while the field keeps the focus: no focus-out check ran.
  QTest::keyClick(Write, Qt::Key_Space);
  EXPECT_TRUE(Start->hasFocus());
  ASSERT_EQ(Logged.size(), 1u) << ::testing::PrintToString(Errors);
  // Only the start of the line is compared, because the transaction ID after it is not fixed.
  EXPECT_EQ(Logged[0].rfind("INIT: Write Multiple Coils (code $0F) [ID: ", 0), 0u);
  // The command rebuilt the list from the field before sending, so the page and the frame agree on
  // the address.
  EXPECT_EQ(Discrete->DiscreteListView()->topLevelItem(0)->text(0).toStdString(), "Coil 18");
  const auto Sent = Line.FarReadFrame(3s);
  // Guards the copy of the first seven bytes below, which would run past the end of a shorter
  // frame.
  ASSERT_GE(Sent.size(), 7u);
  // Server address 1, code $0F, start 18, one coil, one data byte. The data and the checksum that
  // follow are left out of the comparison.
  EXPECT_EQ(Vantrel::TVirtualNullModem::TBytes(Sent.begin(), Sent.begin() + 7),
            (Vantrel::TVirtualNullModem::TBytes{0x01, 0x0F, 0x00, 0x12, 0x00, 0x01, 0x01}));

  // A bad field stops the keyboard write: nothing more is sent, the field keeps the focus.
  Type(Start, "70000");
  QTest::keyClick(Write, Qt::Key_Space);
  EXPECT_EQ(Errors, Lines{"Value must be between 0 and 65535"});
  EXPECT_EQ(Logged.size(), 1u);
  EXPECT_TRUE(Start->hasFocus());
  // An empty result after half a second shows that the refused write put nothing on the line.
  EXPECT_TRUE(Line.FarReadFrame(500ms).empty());
  Conn.Close();
}

}  // namespace
