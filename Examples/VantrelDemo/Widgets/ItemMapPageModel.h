// The item map as a table for the page's list: follows every change of the map at once.
#pragma once

#include <QAbstractTableModel>

#include "Logic/ItemMap.h"

namespace VantrelDemo {

class TItemMapTableModel : public QAbstractTableModel, private TItemMapListener {
  Q_OBJECT

 public:
  // Becomes Map's listener until destroyed.
  explicit TItemMapTableModel(TItemMap& Map, QObject* Parent = nullptr);
  ~TItemMapTableModel() override;

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

  // Redraws one row from its record.
  void RefreshRow(int Row);

  static constexpr const char* ColumnNames[ItemMapColumnCount] = {"Addr", "Kind", "Value", "Min", "Max", "Status"};
  static constexpr int ColumnWidths[ItemMapColumnCount] = {45, 90, 45, 45, 45, 70};

 private:
  void ItemMapAboutToBeReset() override { beginResetModel(); }
  void ItemMapReset() override { endResetModel(); }
  void ItemAboutToBeInserted(int Row) override { beginInsertRows(QModelIndex(), Row, Row); }
  void ItemInserted(int) override { endInsertRows(); }
  void ItemAboutToBeRemoved(int Row) override { beginRemoveRows(QModelIndex(), Row, Row); }
  void ItemRemoved(int) override { endRemoveRows(); }
  void ItemChanged(int Row) override { RefreshRow(Row); }

  TItemMap& FMap;
};

}  // namespace VantrelDemo
