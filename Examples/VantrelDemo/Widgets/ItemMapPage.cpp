/*
 * Shows the item map in a table and turns buttons, menu entries, double clicks and the Enter key
 * into changes of the map, each followed by a save to the file. The handlers change the map and
 * leave the redraw to the table model, which listens to the map. Beeps, questions, error messages
 * and the item editor go through callbacks, for which the constructor puts in defaults where they
 * are empty. Adding and editing work on a copy of the record, so a cancelled or failed edit
 * returns before the save. The constructor does not load the file; that takes a call of
 * LoadServerItems.
 */
#include "Widgets/ItemMapPage.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "Widgets/ItemMapPageModel.h"
#include "Widgets/ServerItemEditor.h"

namespace VantrelDemo {

namespace {

// Made without a parent; the page becomes the parent when the button's layout is installed on it.
QPushButton* Button(const char* Name, const char* Caption, const char* Hint) {
  auto* Result = new QPushButton(QString::fromUtf8(Caption));
  Result->setObjectName(QString::fromLatin1(Name));
  Result->setToolTip(QString::fromUtf8(Hint));
  Result->setToolTipDuration(20000);
  return Result;
}

void DefaultReportError(QWidget* Parent, const std::string& Message) {
  QMessageBox Box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), QString::fromStdString(Message),
                  QMessageBox::Ok, Parent);
  // Without this Qt guesses the format, and a message holding something like "<b>" could be shown
  // as markup instead of as written.
  Box.setTextFormat(Qt::PlainText);
  Box.exec();
}

bool DefaultAsk(QWidget* Parent, const std::string& Question) {
  QMessageBox Box(QMessageBox::Question, QGuiApplication::applicationDisplayName(), QString::fromStdString(Question),
                  QMessageBox::Yes | QMessageBox::No, Parent);
  Box.setTextFormat(Qt::PlainText);
  // Escape or closing the box counts as No, so the question is declined unless Yes is pressed.
  return Box.exec() == QMessageBox::Yes;
}

// The space a cell needs beside its text: the style's focus frame margin plus one pixel on the
// left and right, and two pixels more. A margin of 2 gives 2 * (2 + 1) + 2 = 8.
int CellMargin(const QWidget* View) {
  return 2 * (View->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, View) + 1) + 2;
}

}  // namespace

std::vector<int> ItemMapColumnWidths(const QFontMetrics& Metrics, int Margin) {
  // The widest texts each column must show: its caption, the kind names, 16-bit numbers, the statuses.
  const std::vector<std::vector<const char*>> Texts{
      {"Addr", "65535"},
      {"Kind", "Coil", "Discrete Input", "Holding Register", "Input Register"},
      {"Value", "65535", "Off", "N/A"},
      {"Min", "65535", "N/A"},
      {"Max", "65535", "N/A"},
      {"Status", "Read/Write", "Read-Only"}};
  // Each column widens only as far as its own texts need: scaling them all by the widest need
  // pushed "Status" out of the page.
  std::vector<int> Widths;
  // Texts and ColumnWidths are both indexed by column, so a new or moved column must be changed in
  // both.
  for (int Column = 0; Column < ItemMapColumnCount; ++Column) {
    int Width = TItemMapTableModel::ColumnWidths[Column];
    // For "Status", which starts at 70, a text of 72 pixels with a margin of 8 widens the column
    // to 80, while one of 55 needs 63 and leaves it at 70.
    for (const char* Text : Texts[static_cast<std::size_t>(Column)])
      Width = std::max(Width, Metrics.horizontalAdvance(QString::fromLatin1(Text)) + Margin);
    Widths.push_back(Width);
  }
  return Widths;
}

// Six pixels on top of the font's height: a font 13 pixels high gives rows of 19.
int ItemMapRowHeight(const QFontMetrics& Metrics) { return Metrics.height() + 6; }

TItemMapPage::TItemMapPage(TItemMap& Map, std::string DataFolder, TCallbacks Callbacks, QWidget* Parent)
    : QWidget(Parent), FMap(Map), FFileName(ServerItemsFileName(DataFolder)), FCallbacks(std::move(Callbacks)) {
  setObjectName(QStringLiteral("ServerMapTabSheet"));
  // The defaults are set before any widget exists, so that the handlers below can call each
  // callback without testing it for empty.
  if (!FCallbacks.Beep) FCallbacks.Beep = [] { QApplication::beep(); };
  if (!FCallbacks.Ask) FCallbacks.Ask = [this](const std::string& Question) { return DefaultAsk(this, Question); };
  if (!FCallbacks.ReportError)
    FCallbacks.ReportError = [this](const std::string& Message) { DefaultReportError(this, Message); };
  if (!FCallbacks.EditServerItem) {
    FCallbacks.EditServerItem = [this](TServerItem& Item, bool IsNewItem) {
      return VantrelDemo::EditServerItem(Item, IsNewItem, FCallbacks.ReportError, this);
    };
  }

  FAddButton = Button("AddButton", "Add...", "Adds an entry into the local server's item map.");
  auto* EditButton = Button("EditButton", "Edit", "Edits the currently selected entry in the item map.");
  auto* RemoveButton = Button("RemoveButton", "Remove", "Removes the currently selected entry from the item map.");
  auto* RemoveAllButton = Button("RemoveAllButton", "Remove All", "Removes all entries from the item map.");

  // A button with a menu opens it below itself and draws the arrow at its right.
  FPopupMenu = new QMenu(this);
  FPopupMenu->setObjectName(QStringLiteral("PopupMenu1"));
  const std::pair<const char*, TItemKind> Items[] = {{"AddCoilItem", TItemKind::ikCoil},
                                                     {"AddDiscreteInputItem", TItemKind::ikDiscreteInput},
                                                     {"AddHoldingRegisterItem", TItemKind::ikHoldingRegister},
                                                     {"AddInputRegisterItem", TItemKind::ikInputRegister}};
  for (const auto& [Name, Kind] : Items) {
    QAction* Action = FPopupMenu->addAction(QString::fromStdString(ItemKindDisplayName(Kind)));
    Action->setObjectName(QString::fromLatin1(Name));
    Action->setData(static_cast<int>(Kind));
    // Kind = Kind makes an ordinary copy, since C++17 does not let a lambda capture a structured
    // binding by its name.
    connect(Action, &QAction::triggered, this, [this, Kind = Kind] { AddServerItemClick(Kind); });
  }
  FAddButton->setMenu(FPopupMenu);
  connect(EditButton, &QPushButton::clicked, this, &TItemMapPage::EditSelectedServerItem);
  connect(RemoveButton, &QPushButton::clicked, this, &TItemMapPage::RemoveButtonClick);
  connect(RemoveAllButton, &QPushButton::clicked, this, &TItemMapPage::RemoveAllButtonClick);

  // The page owns the model, whose destructor still calls the map to sign off as listener; this is
  // why the map has to outlive the page.
  FModel = new TItemMapTableModel(FMap, this);
  FListView = new QTableView;
  FListView->setObjectName(QStringLiteral("ServerItemsListView"));
  FListView->setToolTip(QStringLiteral("Defines the item map of the local server."));
  FListView->setToolTipDuration(20000);
  FListView->setModel(FModel);
  FListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  FListView->setSelectionMode(QAbstractItemView::SingleSelection);
  FListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FListView->setShowGrid(true);
  FListView->setSortingEnabled(false);
  FListView->setWordWrap(false);
  FListView->verticalHeader()->hide();
  // One fixed height for every row: sizing rows to their contents measures every row of the
  // map on each change, seconds for a map of 200,000 records.
  FListView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The style's own minimum could otherwise be larger than the computed height and win over it.
  FListView->verticalHeader()->setMinimumSectionSize(1);
  FListView->verticalHeader()->setDefaultSectionSize(ItemMapRowHeight(FListView->fontMetrics()));
  QHeaderView* Header = FListView->horizontalHeader();
  Header->setSectionsClickable(false);
  Header->setHighlightSections(false);
  Header->setStretchLastSection(false);
  Header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Measured with the font the view has now, so the view must already exist at this point.
  const std::vector<int> Widths = ItemMapColumnWidths(FListView->fontMetrics(), CellMargin(FListView));
  for (int Column = 0; Column < ItemMapColumnCount; ++Column) {
    // Fixed keeps the user from dragging the widths away from the measured ones.
    Header->setSectionResizeMode(Column, QHeaderView::Fixed);
    Header->resizeSection(Column, Widths[static_cast<std::size_t>(Column)]);
  }
  // The selection stays as visible without the focus as with it.
  QPalette Colours = FListView->palette();
  Colours.setColor(QPalette::Inactive, QPalette::Highlight, Colours.color(QPalette::Active, QPalette::Highlight));
  Colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   Colours.color(QPalette::Active, QPalette::HighlightedText));
  FListView->setPalette(Colours);
  FListView->installEventFilter(this);
  // The edit command works on the selection and not on an index, so the clicked row is selected
  // first.
  connect(FListView, &QTableView::doubleClicked, this, [this](const QModelIndex& Index) {
    FListView->selectRow(Index.row());
    EditSelectedServerItem();
  });

  auto* Buttons = new QHBoxLayout;
  for (QPushButton* Each : {FAddButton, EditButton, RemoveButton, RemoveAllButton}) Buttons->addWidget(Each);
  Buttons->addStretch();
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Buttons);
  // The stretch gives the list the height that the button row leaves over.
  Layout->addWidget(FListView, 1);
}

TItemMapPage::~TItemMapPage() = default;

// The view allows a single selected row, so the first of the list is the only one.
int TItemMapPage::SelectedRow() const {
  const QModelIndexList Rows = FListView->selectionModel()->selectedRows();
  return Rows.isEmpty() ? -1 : Rows.first().row();
}

bool TItemMapPage::LoadServerItems() {
  bool Loaded = true;
  try {
    FMap.LoadServerItems(FFileName);
  } catch (const std::exception& Error) {
    // No return here: the rows read before the error stay in the map and are still checked for
    // unknown kinds below.
    Report(Error);
    Loaded = false;
  }
  // A file of another format loads as rows of unknown kinds: say so, once.
  const auto Unknown = std::count_if(FMap.Items().begin(), FMap.Items().end(),
                                     [](const TServerItem& Item) { return !IsKnownKind(Item.Kind); });
  // This is a notice and no failure: the result stays true if the load itself went through. After
  // a load that failed, both messages can appear.
  if (Unknown > 0) {
    FCallbacks.ReportError("\"" + FFileName + "\" holds " + std::to_string(Unknown) +
                           (Unknown == 1 ? " record" : " records") +
                           " of unknown kind (shown as \"Unknown\", never served).");
  }
  return Loaded;
}

void TItemMapPage::UpdateServerItemRow(int Row) { FModel->RefreshRow(Row); }

void TItemMapPage::Report(const std::exception& Error) { FCallbacks.ReportError(Error.what()); }

// Called after the map has changed. An exception ends here, so the handlers neither see a failed
// save nor undo their change.
void TItemMapPage::Save() {
  try {
    FMap.SaveServerItems(FFileName);
  } catch (const std::exception& Error) {
    Report(Error);
  }
}

void TItemMapPage::AddServerItemClick(TItemKind Kind) {
  try {
    // A starting record of the chosen kind for the editor to fill in; the map knows nothing of it
    // until AddOrMerge.
    TServerItem Item = NewServerItem(0, Kind, 0, 0, 65535, true);
    if (!FCallbacks.EditServerItem(Item, true)) return;
    FMap.AddOrMerge(Item);
  } catch (const std::exception& Error) {
    Report(Error);
    return;
  }
  Save();
}

void TItemMapPage::EditSelectedServerItem() {
  const int Row = SelectedRow();
  // A kind no page makes has no editor.
  if (Row < 0 || !IsKnownKind(FMap.Item(Row).Kind)) {
    FCallbacks.Beep();
    return;
  }
  try {
    // Kept to find the record again after the dialog. If it has moved from row 5 to row 4, address
    // and kind at row 5 no longer match and FindRow looks for the pair. The values from before the
    // edit are needed, as the user may have changed them in Item.
    const TServerItem Before = FMap.Item(Row);
    TServerItem Item = Before;
    if (!FCallbacks.EditServerItem(Item, false)) return;
    // The dialog's nested loop serves remote queries, but rows come and go only on this page.
    const int Current = Row < FMap.Count() && FMap.Item(Row).Addr == Before.Addr && FMap.Item(Row).Kind == Before.Kind
                            ? Row
                            : FMap.FindRow(Before.Addr, Before.Kind);
    // The record has gone in the meantime: the edit is dropped, and with no change made there is
    // nothing to save.
    if (Current < 0) return;
    FMap.Replace(Current, Item);
  } catch (const std::exception& Error) {
    Report(Error);
    return;
  }
  Save();
}

// Unlike editing, this does not ask for a known kind, so rows shown as "Unknown" can be removed
// here.
void TItemMapPage::RemoveButtonClick() {
  const int Row = SelectedRow();
  if (Row < 0) {
    FCallbacks.Beep();
    return;
  }
  if (!FCallbacks.Ask("Remove selected entry from the item map?")) return;
  FMap.Delete(Row);
  Save();
}

void TItemMapPage::RemoveAllButtonClick() {
  // Tested before the question, so an empty map gives a beep and the file is not written again.
  if (FMap.Count() == 0) {
    FCallbacks.Beep();
    return;
  }
  if (!FCallbacks.Ask("Remove all entries from the item map?")) return;
  FMap.Clear();
  Save();
}

// Makes Return and the keypad's Enter edit the selected row. True stops the key there, before the
// view handles it; with no row selected, the key goes on to the view.
bool TItemMapPage::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FListView && Event->type() == QEvent::KeyPress) {
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    if ((Key == Qt::Key_Return || Key == Qt::Key_Enter) && SelectedRow() >= 0) {
      EditSelectedServerItem();
      return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

}  // namespace VantrelDemo
