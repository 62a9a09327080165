// Modbus file records: blocks of registers addressed by file and record number, as read and
// written by the client's Read File Record (0x14) and Write File Record (0x15) requests.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ModbusBuffer.h"

namespace Vantrel {

// The highest record number of a file.
inline constexpr int MaxFileRecordNumber = 9999;

class TModbusFileRecord {
 public:
  // Values start at 0. Raises when the record would reach past record 9999.
  TModbusFileRecord(Word AFileID, Word AStartReg, int ARegCount);

  // Moves and resizes in one step; on failure the record is unchanged. Kept values keep
  // their contents, added ones are 0.
  void AdjustRange(Word AStartReg, int ARegCount);

  Word FileID() const { return FFileID; }
  void SetFileID(Word Value) { FFileID = Value; }
  Word StartReg() const { return FStartReg; }
  void SetStartReg(Word Value);
  int RegCount() const { return static_cast<int>(FRegValues.size()); }
  void SetRegCount(int Value);
  Word RegValues(int Index) const;
  void SetRegValues(int Index, Word Value);

 private:
  void CheckIndex(int Index) const;

  Word FFileID;
  std::vector<Word> FRegValues;
  Word FStartReg = 0;
};

// An ordered list that owns its records: a record leaves it only by being destroyed.
class TModbusFileRecordList {
 public:
  TModbusFileRecordList() = default;
  TModbusFileRecordList(const TModbusFileRecordList&) = delete;
  TModbusFileRecordList& operator=(const TModbusFileRecordList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // A bad index raises std::out_of_range.
  TModbusFileRecord& Items(int Index);
  const TModbusFileRecord& Items(int Index) const;

  // The returned record stays owned by the list.
  TModbusFileRecord& Add(Word AFileID, Word AStartReg, int ARegCount);
  TModbusFileRecord& Add(Word AFileID, Word AStartReg, std::span<const Word> ARegValues);
  void Clear();
  void Delete(int Index);
  // The index the record had, or -1 (nothing changed) when it is not in the list.
  int Remove(const TModbusFileRecord* FileRecord);

 private:
  void CheckIndex(int Index) const;

  std::vector<std::unique_ptr<TModbusFileRecord>> FItems;
};

}  // namespace Vantrel
