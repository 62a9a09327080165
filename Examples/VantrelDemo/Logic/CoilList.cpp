/*
 * Keeps the start address and the marks of the coils to write. Row access is range-checked, and
 * Rebuild alone changes the number of rows.
 */
#include "Logic/CoilList.h"

#include <stdexcept>

namespace VantrelDemo {

void TCoilList::CheckRow(int Row) const {
  if (Row < 0 || Row >= RowCount()) throw std::out_of_range("no such coil row");
}

long long TCoilList::Address(int Row) const {
  CheckRow(Row);
  return FStart + Row;
}

std::string TCoilList::Label(int Row) const { return "Coil " + std::to_string(Address(Row)); }

bool TCoilList::Checked(int Row) const {
  CheckRow(Row);
  return FMarks[static_cast<std::size_t>(Row)];
}

void TCoilList::SetChecked(int Row, bool Value) {
  CheckRow(Row);
  FMarks[static_cast<std::size_t>(Row)] = Value;
}

// Marks belong to rows, not coils: with start 10 changed to 20, a mark on coil 11 moves to coil
// 21. The handler runs last, so it sees the new rows.
void TCoilList::Rebuild(long long Start, int Count) {
  if (Count < 0) throw std::invalid_argument("negative coil count");
  FStart = Start;
  FMarks.resize(static_cast<std::size_t>(Count), false);
  if (FOnRebuilt) FOnRebuilt();
}

}  // namespace VantrelDemo
