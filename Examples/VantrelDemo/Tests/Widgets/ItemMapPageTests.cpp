// The page "Local Server's Item Map" and the item editor dialog, driven offscreen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Logic/ServerItemHandlers.h"
#include "Tests/Logic/ItemMapTestFolder.h"
#include "Widgets/ItemMapPage.h"
#include "Widgets/ServerItemEditor.h"

using namespace VantrelDemo;
using ItemMapTest::ReadBytes;
using ItemMapTest::TBytes;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// Drives the item map page and the item editor through their widgets, then checks the visible
// rows, the saved bytes and the reported messages. The page gets callbacks instead of real
// dialogs: they record what it asks for and reply from Answer and Edited, so a test sets those two
// before it triggers a button or action. The page and the server handlers work on one shared map,
// and a change made through either is read back by Rows(). The editor form is tested directly
// without a modal loop, and then through its modal function, with timers queued before the call
// blocks.
class ItemMapPageTest : public ::testing::Test {
 protected:
  // One call of the editor callback. Item is a copy taken on entry, so it holds what the page
  // offered, not what the editor returned.
  struct TEditorCall {
    TServerItem Item;
    bool IsNewItem;
  };

  // The order of the lambdas is fixed by TCallbacks: beep, question, error, editor. They capture
  // this and touch the recording members only when the page calls them.
  TItemMapPage::TCallbacks Callbacks() {
    return {[this] { ++Beeps; },
            [this](const std::string& Question) {
              Questions.push_back(Question);
              return Answer;
            },
            [this](const std::string& Message) { Errors.push_back(Message); },
            [this](TServerItem& Item, bool IsNewItem) {
              // Recorded before Item is overwritten. Returning false with Item untouched plays the
              // cancelled dialog; returning true hands the page the contents of Edited.
              Editor.push_back({Item, IsNewItem});
              if (!Edited) return false;
              Item = *Edited;
              return true;
            }};
  }

  // Reads the display text of each cell from the model on every call and keeps no copy, so two
  // calls around a change show the difference.
  TRows Rows() const {
    TRows Result;
    const QAbstractItemModel* Model = Page.ServerItemsListView()->model();
    for (int Row = 0; Row < Model->rowCount(); ++Row) {
      Result.emplace_back();
      for (int Column = 0; Column < Model->columnCount(); ++Column)
        Result.back().push_back(Model->index(Row, Column).data().toString().toStdString());
    }
    return Result;
  }

  // Name has to be the object name of a button in the page, as the result of findChild is used
  // unchecked.
  void Click(const char* Name) { Page.findChild<QPushButton*>(QString::fromLatin1(Name))->click(); }
  void Select(int Row) { Page.ServerItemsListView()->selectRow(Row); }
  void PressEnter() { QTest::keyClick(Page.ServerItemsListView(), Qt::Key_Return); }

  ItemMapTest::TTempFolder Folder;
  TItemMap Map;
  int Beeps = 0;
  std::vector<std::string> Questions;
  // Questions are refused unless a test sets this to true, so a removal needs explicit consent.
  bool Answer = false;
  std::vector<std::string> Errors;
  std::vector<TEditorCall> Editor;
  std::optional<TServerItem> Edited;  // what the editor returns; empty: cancelled
  // Declared after the folder, the map and the recording members, because members are built in
  // order of declaration and destroyed in reverse. The page therefore finds them alive for its
  // whole life.
  TItemMapPage Page{Map, Folder.Path(), Callbacks()};
  const std::string FileName = Folder.File("ServerItems.dat");
};

TEST_F(ItemMapPageTest, ListShowsTheMapAndFollowsARemoteWriteAtOnce) {
  const QTableView* View = Page.ServerItemsListView();
  const QHeaderView* Header = View->horizontalHeader();
  std::vector<std::string> Captions;
  std::vector<int> Sizes;
  for (int Column = 0; Column < View->model()->columnCount(); ++Column) {
    Captions.push_back(View->model()->headerData(Column, Qt::Horizontal).toString().toStdString());
    Sizes.push_back(Header->sectionSize(Column));
  }
  EXPECT_EQ(Captions, (std::vector<std::string>{"Addr", "Kind", "Value", "Min", "Max", "Status"}));
  // Widths in pixels, in the order of the captions. They also act as lower bounds: the loop
  // further down expects no section narrower than its entry here.
  const std::vector<int> Designed{45, 90, 45, 45, 45, 70};
  // A font as small as the original one gets the designed widths; a larger one widens only the
  // columns whose texts need it, so that the last one stays on the page.
  QFont Small = View->font();
  Small.setPixelSize(8);
  EXPECT_EQ(ItemMapColumnWidths(QFontMetrics(Small), 6), Designed);
  QFont Large = View->font();
  Large.setPixelSize(12);
  const std::vector<int> Widened = ItemMapColumnWidths(QFontMetrics(Large), 6);
  EXPECT_GT(Widened[1], Designed[1]) << "the kind names need more";
  EXPECT_EQ(Widened[3], Designed[3]) << "\"65535\" fits the designed width";
  const QFontMetrics Metrics = View->fontMetrics();
  // The page must have used the same function with the view's own font and a margin taken from the
  // style. A focus frame margin of 1, for example, gives 4 + 2 * 1 = 6, the figure passed in the
  // calls above.
  EXPECT_EQ(Sizes, ItemMapColumnWidths(Metrics, 4 + 2 * View->style()->pixelMetric(QStyle::PM_FocusFrameHMargin)))
      << ::testing::PrintToString(Widened);
  for (std::size_t Column = 0; Column < Sizes.size(); ++Column) EXPECT_GE(Sizes[Column], Designed[Column]);
  EXPECT_LT(Metrics.horizontalAdvance("Holding Register"), Sizes[1]);
  EXPECT_LT(Metrics.horizontalAdvance("Read/Write"), Sizes[5]);
  EXPECT_EQ(View->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed)
      << "rows sized to their contents are measured all at each change";
  EXPECT_FALSE(Header->sectionsClickable());
  EXPECT_TRUE(View->verticalHeader()->isHidden());
  EXPECT_EQ(View->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(View->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(View->toolTip(), "Defines the item map of the local server.");
  EXPECT_EQ(Page.findChild<QPushButton*>("AddButton")->toolTip(), "Adds an entry into the local server's item map.");

  // Added in the order 7, 3, 2, 1 to show that the rows come out sorted by address. The discrete
  // input and the input register are added as writeable, yet their status has to read "Read-Only";
  // of the four, only the holding register ends up "Read/Write".
  Map.Add(NewServerItem(7, TItemKind::ikInputRegister, 12, 0, 100, true));
  Map.Add(NewServerItem(3, TItemKind::ikHoldingRegister, 40, 10, 50, true));
  Map.Add(NewServerItem(2, TItemKind::ikDiscreteInput, 1, 0, 65535, true));
  Map.Add(NewServerItem(1, TItemKind::ikCoil, 0, 0, 65535, false));
  EXPECT_EQ(Rows(), (TRows{{"1", "Coil", "Off", "N/A", "N/A", "Read-Only"},
                           {"2", "Discrete Input", "On", "N/A", "N/A", "Read-Only"},
                           {"3", "Holding Register", "40", "10", "50", "Read/Write"},
                           {"7", "Input Register", "12", "0", "100", "Read-Only"}}));

  std::vector<std::string> Lines;
  TServerItemHandlers Handlers(Map, [&](const std::string& Text) { Lines.push_back(Text); });
  // The handler is called directly, without a server, which is why the sender is null. 44 lies
  // within the item's range of 10 to 50. No events are processed before the next line reads the
  // row, so the new value must be in the model when the call returns.
  Handlers.ModbusServer1SetHoldingRegisterValue(nullptr, 3, 44);
  EXPECT_EQ(Rows()[2], (std::vector<std::string>{"3", "Holding Register", "44", "10", "50", "Read/Write"}));
  // Setters never save.
  EXPECT_FALSE(std::filesystem::exists(FileName));
}

TEST_F(ItemMapPageTest, AddRunsTheEditorOnANewItemThenMergesOrAddsAndSaves) {
  Map.Add(NewServerItem(5, TItemKind::ikCoil, 1, 0, 65535, true));
  QAction* AddCoil = Page.findChild<QAction*>("AddCoilItem");
  ASSERT_NE(AddCoil, nullptr);
  EXPECT_EQ(AddCoil->text(), "Coil");
  // Each action carries the number of its kind as data. It is the same number that a saved record
  // holds in its third byte, such as 2 for a holding register.
  EXPECT_EQ(Page.findChild<QAction*>("AddInputRegisterItem")->data().toInt(), 3);

  // Cancelled: nothing changes and nothing is written.
  AddCoil->trigger();
  ASSERT_EQ(Editor.size(), 1u);
  // A new item starts at address 0 with value 0, the full range 0 to 65535 and writing allowed;
  // the action determines just the kind.
  EXPECT_EQ(Editor[0].Item, NewServerItem(0, TItemKind::ikCoil, 0, 0, 65535, true));
  EXPECT_TRUE(Editor[0].IsNewItem);
  EXPECT_EQ(Map.Count(), 1);
  EXPECT_FALSE(std::filesystem::exists(FileName));

  // Coil 5 again, off and read-only: still one row for it.
  Edited = NewServerItem(5, TItemKind::ikCoil, 0, 0, 65535, false);
  AddCoil->trigger();
  EXPECT_EQ(Rows(), (TRows{{"5", "Coil", "Off", "N/A", "N/A", "Read-Only"}}));
  // One record takes ten bytes, low byte first: address 5, 0; kind 0; value 0, 0; minimum 0, 0;
  // maximum 0xFF, 0xFF; writeable 0. A second record for coil 5 would make the file twenty bytes
  // long.
  EXPECT_EQ(ReadBytes(FileName), (TBytes{5, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}));

  // Holding register 5 is a row of its own.
  Edited = NewServerItem(5, TItemKind::ikHoldingRegister, 0x0102, 0, 0x0304, true);
  Page.findChild<QAction*>("AddHoldingRegisterItem")->trigger();
  EXPECT_EQ(Editor.back().Item.Kind, TItemKind::ikHoldingRegister);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(ReadBytes(FileName),
            (TBytes{5, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 5, 0, 2, 0x02, 0x01, 0, 0, 0x04, 0x03, 1}));
  EXPECT_EQ(Beeps, 0);
  EXPECT_TRUE(Errors.empty());
}

TEST_F(ItemMapPageTest, EditAndRemoveNeedASelectedRowAndRemoveAsksFirst) {
  // The map is still empty, so each of the three buttons has nothing to work on and must beep
  // without asking or opening the editor.
  Click("EditButton");
  Click("RemoveButton");
  Click("RemoveAllButton");
  EXPECT_EQ(Beeps, 3);
  EXPECT_TRUE(Questions.empty());
  EXPECT_TRUE(Editor.empty());

  Map.Add(NewServerItem(1, TItemKind::ikCoil, 1, 0, 65535, true));
  Map.Add(NewServerItem(2, TItemKind::ikHoldingRegister, 3, 0, 9, true));
  // 7 is no named kind. The row gets listed all the same and serves further down to show that
  // editing it is refused.
  Map.Add(NewServerItem(3, static_cast<TItemKind>(7), 0, 0, 0, true));
  PressEnter();  // no row selected: the list keeps the key
  EXPECT_TRUE(Editor.empty());

  Select(1);
  Edited = NewServerItem(2, TItemKind::ikHoldingRegister, 8, 1, 9, false);
  PressEnter();
  ASSERT_EQ(Editor.size(), 1u);
  EXPECT_FALSE(Editor[0].IsNewItem);
  EXPECT_EQ(Editor[0].Item, NewServerItem(2, TItemKind::ikHoldingRegister, 3, 0, 9, true));
  EXPECT_EQ(Rows()[1], (std::vector<std::string>{"2", "Holding Register", "8", "1", "9", "Read-Only"}));
  // Three records of ten bytes: the edit saves the whole map, including the record of unknown
  // kind.
  EXPECT_EQ(ReadBytes(FileName).size(), 30u);

  // A double-click selects the row under the pointer and edits it.
  Edited = NewServerItem(1, TItemKind::ikCoil, 0, 0, 65535, true);
  QTableView* View = Page.ServerItemsListView();
  Page.resize(500, 300);
  Page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Page));
  // Column 1 of the first row, in viewport coordinates. The page is shown beforehand so that the
  // view has a real layout to take this rectangle from.
  const QPoint Spot = View->visualRect(View->model()->index(0, 1)).center();
  // A double-click below the rows does nothing.
  QTest::mouseDClick(View->viewport(), Qt::LeftButton, {}, QPoint(Spot.x(), View->viewport()->height() - 2));
  EXPECT_EQ(Editor.size(), 1u);
  // QTest sends a bare double-click event, and the view treats one on an item it has not seen
  // pressed as a plain press. The press and release supply the first click that a real mouse would
  // produce.
  QTest::mousePress(View->viewport(), Qt::LeftButton, {}, Spot);
  QTest::mouseRelease(View->viewport(), Qt::LeftButton, {}, Spot);
  QTest::mouseDClick(View->viewport(), Qt::LeftButton, {}, Spot);
  EXPECT_EQ(Editor.size(), 2u);
  EXPECT_EQ(Rows()[0][2], "Off");

  // An unknown kind has no editor.
  Select(2);
  Click("EditButton");
  EXPECT_EQ(Editor.size(), 2u);
  // Three beeps came from the empty map and the fourth from this click. The count stays at 4 to
  // the end, so a refused question does not beep.
  EXPECT_EQ(Beeps, 4);

  Select(0);
  Answer = false;
  Click("RemoveButton");
  EXPECT_EQ(Rows().size(), 3u);
  Answer = true;
  Click("RemoveButton");
  // The same question appears twice, once for the refused click and once for the accepted one.
  // Only the second takes a row away, which leaves 2 records, or 20 bytes.
  EXPECT_EQ(Questions, (std::vector<std::string>{"Remove selected entry from the item map?",
                                                 "Remove selected entry from the item map?"}));
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(ReadBytes(FileName).size(), 20u);

  Answer = false;
  Click("RemoveAllButton");
  EXPECT_EQ(Rows().size(), 2u);
  Answer = true;
  Click("RemoveAllButton");
  EXPECT_EQ(Questions.back(), "Remove all entries from the item map?");
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(ReadBytes(FileName).empty());
  EXPECT_EQ(Beeps, 4);
  EXPECT_TRUE(Errors.empty());
  Page.hide();
}

TEST_F(ItemMapPageTest, FailedSaveIsReportedOnceAndTheRowShowsTheChange) {
  Map.Add(NewServerItem(2, TItemKind::ikHoldingRegister, 3, 0, 9, true));
  Map.SaveServerItems(FileName);
  const TBytes Old = ReadBytes(FileName);
  Select(0);
  Edited = NewServerItem(2, TItemKind::ikHoldingRegister, 4, 0, 9, true);
  // Takes write permission from the folder, not from the file: no entry can be created, renamed or
  // removed there, while the old file stays readable for the comparison at the end.
  ASSERT_EQ(::chmod(Folder.Path().c_str(), 0555), 0);
  {
    // Mode bits do not hold back root, so the click that has to fail runs within the scope of this
    // object.
    ItemMapTest::TPermissionsApply Unprivileged;
    Click("EditButton");
  }
  // The edit stays in the map although the save failed, so the list shows 4 while the file still
  // holds 3.
  EXPECT_EQ(Rows()[0][2], "4");
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_NE(Errors[0].find(FileName), std::string::npos) << Errors[0];
  EXPECT_EQ(ReadBytes(FileName), Old);
}

TEST_F(ItemMapPageTest, FailedLoadIsReportedAndTheFirstSaveKeepsTheOldFile) {
  const TBytes Old{1, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 1, 2, 0, 3, 4, 0, 0, 0, 0xFF, 0xFF, 1};
  ItemMapTest::WriteBytes(FileName, Old);
  // Put into the map so that the failed load has something to clear: the list must be empty
  // afterwards, not showing item 9 as if it came from the file.
  Map.Add(NewServerItem(9, TItemKind::ikCoil, 0, 0, 65535, true));
  const int Writer = ::open(FileName.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Writer, 0);
  // An flock lock belongs to the open file description, so it also blocks a second open of the
  // file within this same process. Closing Writer releases it, and the later save and load can go
  // ahead.
  ASSERT_EQ(::flock(Writer, LOCK_EX), 0);
  EXPECT_FALSE(Page.LoadServerItems());
  ::close(Writer);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_NE(Errors[0].find(FileName), std::string::npos) << Errors[0];
  EXPECT_TRUE(Rows().empty());

  Edited = NewServerItem(3, TItemKind::ikCoil, 1, 0, 65535, true);
  Page.findChild<QAction*>("AddCoilItem")->trigger();
  // The list was empty after the failed load, so saving it plainly would lose the two old records.
  // They have to survive byte for byte in the .bak file, while the new file holds just coil 3.
  EXPECT_EQ(ReadBytes(FileName + ".bak"), Old);
  EXPECT_EQ(ReadBytes(FileName), (TBytes{3, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 1}));

  // A readable file loads, and replaces what the list showed.
  EXPECT_TRUE(Page.LoadServerItems());
  EXPECT_EQ(Rows(), (TRows{{"3", "Coil", "On", "N/A", "N/A", "Read/Write"}}));
  EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(ItemMapPageTest, RecordsOfUnknownKindAreCountedInOneWarning) {
  // Address, kind, value, min, max, writeable: one coil between two records of kinds no page makes.
  ItemMapTest::WriteBytes(FileName,
                          {1, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 1, 0, 1, 3, 0, 200, 0, 0, 0, 0, 0, 0, 0});
  // The load succeeds despite the records of kinds 7 and 200: all three rows are listed, and the
  // two odd ones are counted in a single message instead of one each.
  EXPECT_TRUE(Page.LoadServerItems());
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(Errors, std::vector<std::string>{"\"" + FileName +
                                             "\" holds 2 records of unknown kind (shown as "
                                             "\"Unknown\", never served)."});
  ItemMapTest::WriteBytes(FileName, {2, 0, 0, 1, 0, 0, 0, 1, 0, 1});
  EXPECT_TRUE(Page.LoadServerItems());
  EXPECT_EQ(Errors.size(), 1u) << "a file of known kinds loads without a word";
}

// The editor itself, without its modal loop.
class ServerItemEditorTest : public ::testing::Test {
 protected:
  template <class TWidget>
  TWidget* Child(const char* Name) {
    return Form.findChild<TWidget*>(QString::fromLatin1(Name));
  }

  std::vector<std::string> Errors;
  // Declared after Errors, which its callback appends to, so the form is destroyed first.
  TServerItemEditorForm Form{[this](const std::string& Message) { Errors.push_back(Message); }};
};

TEST_F(ServerItemEditorTest, ShowsTheFieldsOfTheKind) {
  struct TCase {
    TItemKind Kind;
    bool IsNewItem;
    const char* Caption;
    bool ValueEdits, ValueCheckBox, WriteableCheckBox;
  };
  const TCase Cases[] = {
      {TItemKind::ikCoil, true, "New Coil", false, true, true},
      {TItemKind::ikDiscreteInput, false, "Edit Discrete Input", false, true, false},
      {TItemKind::ikHoldingRegister, false, "Edit Holding Register", true, false, true},
      {TItemKind::ikInputRegister, true, "New Input Register", true, false, false},
  };
  for (const TCase& Case : Cases) {
    // One form serves all the cases, so each call must also undo what the previous kind showed or
    // hid. The address can be typed only for a new item.
    Form.Prepare(NewServerItem(12, Case.Kind, 1, 0, 65535, true), Case.IsNewItem);
    EXPECT_EQ(Form.windowTitle().toStdString(), Case.Caption);
    EXPECT_EQ(Child<QLineEdit>("AddressEdit")->text(), "12");
    EXPECT_EQ(Child<QLineEdit>("AddressEdit")->isReadOnly(), !Case.IsNewItem) << Case.Caption;
    // The form is never shown in this test, so isVisible() would be false for every child.
    // isVisibleTo() tells whether the child would appear along with the form.
    for (const char* Name : {"Label2", "ValueEdit", "Label3", "MinValueEdit", "Label4", "MaxValueEdit"})
      EXPECT_EQ(Child<QWidget>(Name)->isVisibleTo(&Form), Case.ValueEdits) << Case.Caption << " " << Name;
    EXPECT_EQ(Child<QCheckBox>("ValueCheckBox")->isVisibleTo(&Form), Case.ValueCheckBox) << Case.Caption;
    EXPECT_EQ(Child<QCheckBox>("WriteableCheckBox")->isVisibleTo(&Form), Case.WriteableCheckBox) << Case.Caption;
  }
  EXPECT_TRUE(Child<QPushButton>("OKButton")->isDefault());
  EXPECT_EQ(Form.windowFlags() & Qt::WindowSystemMenuHint, 0);
}

TEST_F(ServerItemEditorTest, BadEditKeepsTheDialogOpenWithTheFocusOnIt) {
  Form.Prepare(NewServerItem(0, TItemKind::ikHoldingRegister, 0, 0, 65535, true), true);
  Form.show();
  // The dollar sign marks a hexadecimal number: $10 is accepted and comes back as address 16 in
  // the last check.
  Child<QLineEdit>("AddressEdit")->setText("$10");
  Child<QLineEdit>("MinValueEdit")->setText("10");
  Child<QLineEdit>("MaxValueEdit")->setText("5");
  Child<QLineEdit>("ValueEdit")->setText("abc");
  Child<QPushButton>("OKButton")->click();
  EXPECT_TRUE(Form.isVisible());
  // The maximum is checked before the value and has to lie between the typed minimum, 10, and
  // 65535. Checking stops at the first bad edit, so 'abc' is not reported until the maximum has
  // been corrected.
  EXPECT_EQ(Form.focusWidget(), Child<QLineEdit>("MaxValueEdit"));
  EXPECT_EQ(Errors, std::vector<std::string>{"Value must be between 10 and 65535"});

  Child<QLineEdit>("MaxValueEdit")->setText("50");
  Child<QPushButton>("OKButton")->click();
  EXPECT_EQ(Form.focusWidget(), Child<QLineEdit>("ValueEdit"));
  EXPECT_EQ(Errors.back(), "'abc' is not a valid integer value");

  Child<QLineEdit>("ValueEdit")->setText("20");
  Child<QCheckBox>("WriteableCheckBox")->setChecked(false);
  Child<QPushButton>("OKButton")->click();
  EXPECT_FALSE(Form.isVisible());
  EXPECT_EQ(Form.result(), QDialog::Accepted);
  EXPECT_EQ(Errors.size(), 2u);
  TServerItem Item = NewServerItem(0, TItemKind::ikHoldingRegister, 0, 0, 65535, true);
  // Item still holds the values the form was prepared with. Accepting the dialog changes no record
  // by itself; this call copies the edits into it.
  Form.WriteBack(Item);
  EXPECT_EQ(Item, NewServerItem(16, TItemKind::ikHoldingRegister, 20, 10, 50, false));
}

// The modal function: OK writes back, Escape leaves the record as it was.
TEST(ServerItemEditorModal, OkWritesBackAndEscapeCancels) {
  std::vector<std::string> Errors;
  auto Report = [&](const std::string& Message) { Errors.push_back(Message); };
  // Whatever happens, no modal loop outlives this bound.
  QTimer Guard;
  Guard.setSingleShot(true);
  // Closing the active dialog ends its loop, so a dialog that was never answered fails the test
  // instead of hanging it.
  QObject::connect(&Guard, &QTimer::timeout, [] {
    if (QWidget* Modal = QApplication::activeModalWidget()) Modal->close();
  });

  TServerItem Coil = NewServerItem(4, TItemKind::ikCoil, 1, 0, 65535, true);
  // Started once, so the ten seconds cover both dialogs together.
  Guard.start(10000);
  // Queued before EditServerItem blocks, it runs inside the dialog's own event loop, when the
  // dialog is already the active modal widget. If there is none, it does nothing and the guard has
  // to end the wait.
  QTimer::singleShot(0, [] {
    QWidget* Modal = QApplication::activeModalWidget();
    if (!Modal) return;
    Modal->findChild<QCheckBox*>("ValueCheckBox")->setChecked(false);
    Modal->findChild<QPushButton*>("OKButton")->click();
  });
  EXPECT_TRUE(EditServerItem(Coil, false, Report));
  EXPECT_EQ(Coil, NewServerItem(4, TItemKind::ikCoil, 0, 0, 65535, true));

  TServerItem Holding = NewServerItem(4, TItemKind::ikHoldingRegister, 5, 0, 9, true);
  QTimer::singleShot(0, [] {
    QWidget* Modal = QApplication::activeModalWidget();
    if (!Modal) return;
    // 7 is a valid value for the range 0 to 9, so only Escape can be the reason that the record
    // keeps its 5.
    Modal->findChild<QLineEdit*>("ValueEdit")->setText("7");
    QTest::keyClick(Modal, Qt::Key_Escape);
  });
  EXPECT_FALSE(EditServerItem(Holding, false, Report));
  EXPECT_EQ(Holding, NewServerItem(4, TItemKind::ikHoldingRegister, 5, 0, 9, true));
  Guard.stop();
  EXPECT_TRUE(Errors.empty());
}

}  // namespace
