// The coil write list: one row per coil, its check mark the value to write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ModbusClient.h"

namespace VantrelDemo {

class TCoilList {
 public:
  // A fresh list: one unmarked row for coil 0.
  TCoilList() = default;

  int RowCount() const { return static_cast<int>(FMarks.size()); }
  // May pass 65535 (start 65535 with two rows labels coil 65536); the client refuses it.
  long long Address(int Row) const;
  long long StartAddress() const { return FStart; }
  std::string Label(int Row) const;  // "Coil %d"
  bool Checked(int Row) const;
  void SetChecked(int Row, bool Value);
  Vantrel::TBitValues Values() const { return FMarks; }
  bool SingleWriteEnabled() const { return RowCount() == 1; }

  // Rows that stay keep their marks by position; new rows are unmarked.
  void Rebuild(long long Start, int Count);

  // Told after a rebuild (not after SetChecked), for the view.
  void SetOnRebuilt(std::function<void()> Handler) { FOnRebuilt = std::move(Handler); }

 private:
  void CheckRow(int Row) const;

  long long FStart = 0;
  Vantrel::TBitValues FMarks = Vantrel::TBitValues(1, false);
  std::function<void()> FOnRebuilt;
};

}  // namespace VantrelDemo
