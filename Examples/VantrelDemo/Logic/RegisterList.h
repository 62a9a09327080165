// The register write list: one row per holding register with the value to write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Logic/ValueFormat.h"
#include "ModbusClient.h"

namespace VantrelDemo {

class TRegisterList {
 public:
  // A fresh list: one row for register 0 with value 0.
  TRegisterList() = default;

  int RowCount() const { return static_cast<int>(FValues.size()); }
  long long Address(int Row) const;
  long long StartAddress() const { return FStart; }
  std::string Label(int Row) const;      // "Register %d", the "Address" cell
  std::string ValueText(int Row) const;  // the "Value" cell, decimal
  Vantrel::Word Value(int Row) const;
  const Vantrel::TRegValues& Values() const { return FValues; }
  bool SingleWriteEnabled() const { return RowCount() == 1; }

  // Rows that stay keep their values by position; new rows hold 0.
  void Rebuild(long long Start, int Count);

  // The user's text for a row's value: -32768..65535, negatives as two's complement. Anything
  // else keeps the old value and yields "You've entered an invalid value for '%s'".
  std::optional<std::string> EditValue(int Row, const std::string& Text);

  // The rows' values in View's format (a pair's value at its first row, see FormatBlock).
  std::vector<std::string> FormattedTexts(TValueView View) const { return FormatBlock(FValues, View); }
  // The user's text in View's format for a row; a pair format sets the row and the next one.
  // Text that is no value of the format keeps the old values and yields the message of
  // EditValue; a pair at the last row yields "'%s' needs the register after it in the list".
  std::optional<std::string> EditFormatted(int Row, const std::string& Text, TValueView View);

  void SetOnRebuilt(std::function<void()> Handler) { FOnRebuilt = std::move(Handler); }

 private:
  void CheckRow(int Row) const;

  long long FStart = 0;
  Vantrel::TRegValues FValues = Vantrel::TRegValues(1, 0);
  std::function<void()> FOnRebuilt;
};

}  // namespace VantrelDemo
