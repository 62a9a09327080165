// The local server's item map: its rows in (kind, address) order, the merge rule of the page,
// the lookups of the server handlers, and the file "ServerItems.dat".
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Logic/ServerItem.h"

namespace VantrelDemo {

// Told of every change of a map, so that a view can follow it. All calls on the main thread.
class TItemMapListener {
 public:
  virtual ~TItemMapListener() = default;
  virtual void ItemMapAboutToBeReset() {}
  virtual void ItemMapReset() {}
  virtual void ItemAboutToBeInserted(int /*Row*/) {}
  virtual void ItemInserted(int /*Row*/) {}
  virtual void ItemAboutToBeRemoved(int /*Row*/) {}
  virtual void ItemRemoved(int /*Row*/) {}
  virtual void ItemChanged(int /*Row*/) {}
};

constexpr int ItemMapColumnCount = 6;
using TServerItemRowTexts = std::array<std::string, ItemMapColumnCount>;

// "Addr", "Kind", "Value", "Min", "Max", "Status" of one item.
TServerItemRowTexts ServerItemRowTexts(const TServerItem& Item);

// DataFolder followed by "ServerItems.dat".
std::string ServerItemsFileName(const std::string& DataFolder);

class TItemMap {
 public:
  TItemMap() = default;
  TItemMap(const TItemMap&) = delete;
  TItemMap& operator=(const TItemMap&) = delete;

  // One listener (or none); it must outlive the map or be removed first.
  void SetListener(TItemMapListener* Listener) { FListener = Listener; }

  int Count() const { return static_cast<int>(FRows.size()); }
  const TServerItem& Item(int Row) const { return FRows.at(static_cast<std::size_t>(Row)); }
  const std::vector<TServerItem>& Items() const { return FRows; }

  // Inserts a row at its place: by kind ordinal, then address; after rows of an equal key, so
  // duplicates keep the order in which they came. Returns the row.
  int Add(const TServerItem& Item);
  // The page's rule: an item whose key exists replaces that row's fields, else a row is added.
  // Returns the row; Merged tells which happened.
  int AddOrMerge(const TServerItem& Item, bool* Merged = nullptr);
  // Replaces a row's fields; the row moves when the key changed. Returns its new row.
  int Replace(int Row, const TServerItem& Item);
  void SetValue(int Row, Word Value);
  void Delete(int Row);
  void Clear();

  // The first row in row order with this key, or -1. A kind no page makes never matches.
  int FindRow(Word Addr, TItemKind Kind) const;
  // That row's record, or nullptr; valid until the map's next change.
  const TServerItem* FindServerItem(Word Addr, TItemKind Kind) const;

  // Replaces the map by the file's records. A missing file gives an empty map. An error (the
  // file cannot be opened, is locked by a writer, or a read fails) keeps the rows read so far
  // and is thrown; the next save then keeps the old file as "<name>.bak" first.
  void LoadServerItems(const std::string& FileName);
  // Writes every row's record in row order, atomically: on an error the old file is intact and
  // the error is thrown. The map is never changed by a save.
  void SaveServerItems(const std::string& FileName);
  // Whether the next save keeps a backup (the last load failed and nothing was saved since).
  bool BackupPending() const { return FBackupPending; }

 private:
  int InsertAt(const TServerItem& Item);

  std::vector<TServerItem> FRows;
  TItemMapListener* FListener = nullptr;
  bool FBackupPending = false;
};

}  // namespace VantrelDemo
