// The page "Local Server's Item Map": the map's list with its add, edit and remove commands.
// Every change made here is saved to "ServerItems.dat" in the data folder.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Logic/ItemMap.h"

class QFontMetrics;
class QMenu;
class QPushButton;
class QTableView;

namespace VantrelDemo {

class TItemMapTableModel;

// The list's column widths: 45, 90, 45, 45, 45 and 70 pixels, each widened as far as its
// widest text needs with the font in use.
std::vector<int> ItemMapColumnWidths(const QFontMetrics& Metrics, int Margin);
// The one height of every row of the list.
int ItemMapRowHeight(const QFontMetrics& Metrics);

class TItemMapPage : public QWidget {
  Q_OBJECT

 public:
  // The window's boxes and sounds; each empty one falls back to a plain Qt default.
  struct TCallbacks {
    std::function<void()> Beep;
    // A Yes/No question with the application's title; true for Yes.
    std::function<bool(const std::string& Question)> Ask;
    // The central error report.
    std::function<void(const std::string& Message)> ReportError;
    // The item editor: true when confirmed (Item then holds the edits).
    std::function<bool(TServerItem& Item, bool IsNewItem)> EditServerItem;
  };

  // Map must outlive the page; the page shows it and follows its every change.
  TItemMapPage(TItemMap& Map, std::string DataFolder, TCallbacks Callbacks = {}, QWidget* Parent = nullptr);
  ~TItemMapPage() override;

  const std::string& GetServerItemsFileName() const { return FFileName; }
  // The start-up load of the map from GetServerItemsFileName(): a missing file is an empty
  // map; an error goes to the error report, the rows read so far stay, and false is returned.
  bool LoadServerItems();
  QTableView* ServerItemsListView() const { return FListView; }
  // The selected row, or -1.
  int SelectedRow() const;

 public slots:
  // Redraws a row from its record (the map already tells the page of its own changes).
  void UpdateServerItemRow(int Row);
  void AddServerItemClick(TItemKind Kind);
  void EditSelectedServerItem();
  void RemoveButtonClick();
  void RemoveAllButtonClick();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  // Saves the map; a failure goes to the error report, the map stays as it is.
  void Save();
  void Report(const std::exception& Error);

  TItemMap& FMap;
  std::string FFileName;
  TCallbacks FCallbacks;
  TItemMapTableModel* FModel;
  QPushButton* FAddButton;
  QMenu* FPopupMenu;
  QTableView* FListView;
};

}  // namespace VantrelDemo
