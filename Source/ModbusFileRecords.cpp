/*
 * Keeps blocks of register values, each tagged with a file number and a first record number, in a
 * list that owns them. Construction and later changes to a block's start or length go through one
 * range check, so no block with registers reaches past the highest record. The list builds a
 * record completely before storing it, and hands out references that stay good while the list
 * grows, until that record is deleted or the list cleared.
 */
#include "ModbusFileRecords.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "VantrelMessages.h"

namespace Vantrel {

// ---- TModbusFileRecord -------------------------------------------------------------------

TModbusFileRecord::TModbusFileRecord(Word AFileID, Word AStartReg, int ARegCount) : FFileID(AFileID) {
  AdjustRange(AStartReg, ARegCount);
}

// Start 9990 with 10 registers ends at 9999 and passes; with 11 it ends at 10000 and raises. The
// sum is taken in long long because a count near the int limit would overflow int.
void TModbusFileRecord::AdjustRange(Word AStartReg, int ARegCount) {
  if (static_cast<long long>(AStartReg) + ARegCount - 1 > MaxFileRecordNumber) {
    RaiseVantrelErrorFmt(Messages::SInvalidRegisterStart, {AStartReg});
  }
  // A negative count can pass the test above, and cast to size_t it would ask for a huge block.
  if (ARegCount < 0) {
    throw std::out_of_range("Range check error");
  }
  // Resizing comes before the new start is stored because it may throw, and the old start must
  // then still stand.
  FRegValues.resize(static_cast<std::size_t>(ARegCount), 0);
  FStartReg = AStartReg;
}

// Values keep their index, not their record number: moving the start from 10 to 20 makes the value
// of record 10 that of record 20.
void TModbusFileRecord::SetStartReg(Word Value) {
  if (Value != FStartReg) {
    AdjustRange(Value, RegCount());
  }
}

void TModbusFileRecord::SetRegCount(int Value) {
  if (Value != RegCount()) {
    AdjustRange(FStartReg, Value);
  }
}

void TModbusFileRecord::CheckIndex(int Index) const {
  if (Index < 0 || Index >= RegCount()) {
    RaiseVantrelErrorFmt(Messages::SInvalidRegisterIndex, {Index});
  }
}

Word TModbusFileRecord::RegValues(int Index) const {
  CheckIndex(Index);
  return FRegValues[static_cast<std::size_t>(Index)];
}

void TModbusFileRecord::SetRegValues(int Index, Word Value) {
  CheckIndex(Index);
  FRegValues[static_cast<std::size_t>(Index)] = Value;
}

// ---- TModbusFileRecordList ---------------------------------------------------------------

void TModbusFileRecordList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  }
}

TModbusFileRecord& TModbusFileRecordList::Items(int Index) {
  CheckIndex(Index);
  return *FItems[static_cast<std::size_t>(Index)];
}

const TModbusFileRecord& TModbusFileRecordList::Items(int Index) const {
  CheckIndex(Index);
  return *FItems[static_cast<std::size_t>(Index)];
}

TModbusFileRecord& TModbusFileRecordList::Add(Word AFileID, Word AStartReg, int ARegCount) {
  auto Record = std::make_unique<TModbusFileRecord>(AFileID, AStartReg, ARegCount);
  FItems.push_back(std::move(Record));
  return *FItems.back();
}

TModbusFileRecord& TModbusFileRecordList::Add(Word AFileID, Word AStartReg, std::span<const Word> ARegValues) {
  auto Record = std::make_unique<TModbusFileRecord>(AFileID, AStartReg, static_cast<int>(ARegValues.size()));
  // The record was created with exactly this many registers, so the index check inside the setter
  // holds for each value.
  for (std::size_t I = 0; I < ARegValues.size(); ++I) {
    Record->SetRegValues(static_cast<int>(I), ARegValues[I]);
  }
  FItems.push_back(std::move(Record));
  return *FItems.back();
}

void TModbusFileRecordList::Clear() { FItems.clear(); }

void TModbusFileRecordList::Delete(int Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
}

// Matches by identity, not by content. After a hit the caller's pointer dangles, and later records
// move down one index.
int TModbusFileRecordList::Remove(const TModbusFileRecord* FileRecord) {
  const auto It =
      std::find_if(FItems.begin(), FItems.end(), [FileRecord](const auto& R) { return R.get() == FileRecord; });
  if (It == FItems.end()) {
    return -1;
  }
  const auto Index = static_cast<int>(It - FItems.begin());
  Delete(Index);
  return Index;
}

}  // namespace Vantrel
