/*
 * Serves the map's records to Qt's views without a copy of its own: each request for a cell reads
 * the map as it is then. The map's notices become the model's begin and end calls, so a notice
 * must come before and after the change of the row count.
 */
#include "Widgets/ItemMapPageModel.h"

namespace VantrelDemo {

TItemMapTableModel::TItemMapTableModel(TItemMap& Map, QObject* Parent) : QAbstractTableModel(Parent), FMap(Map) {
  FMap.SetListener(this);
}

TItemMapTableModel::~TItemMapTableModel() { FMap.SetListener(nullptr); }

// A table has no child rows, so a valid parent gets zero.
int TItemMapTableModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FMap.Count(); }

int TItemMapTableModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : ItemMapColumnCount;
}

QVariant TItemMapTableModel::data(const QModelIndex& Index, int Role) const {
  // An index can be older than the last removal, hence the test against the present count.
  if (Role != Qt::DisplayRole || !Index.isValid() || Index.row() >= FMap.Count()) return {};
  const TServerItemRowTexts Texts = ServerItemRowTexts(FMap.Item(Index.row()));
  return QString::fromStdString(Texts[static_cast<std::size_t>(Index.column())]);
}

QVariant TItemMapTableModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole || Section < 0 || Section >= ItemMapColumnCount)
    return {};
  return QString::fromLatin1(ColumnNames[Section]);
}

void TItemMapTableModel::RefreshRow(int Row) {
  if (Row < 0 || Row >= FMap.Count()) return;
  emit dataChanged(index(Row, 0), index(Row, ItemMapColumnCount - 1), {Qt::DisplayRole});
}

}  // namespace VantrelDemo
