// The item editor's checks of its edits and its write-back, without widgets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Logic/ServerItem.h"

namespace VantrelDemo {

enum class TServerItemEditField { Address, Value, MinValue, MaxValue };

struct TServerItemEditTexts {
  std::string Address;
  std::string Value;
  std::string MinValue;
  std::string MaxValue;
};

struct TServerItemEditError {
  TServerItemEditField Field;  // the edit that gets the focus
  std::string Message;
};

// The edits in the dialog's order, stopping at the first failure: the address within
// 0..65535; for the register kinds the minimum within 0..65535, the maximum within
// minimum..65535, the value within minimum..maximum (equal bounds still bind).
std::optional<TServerItemEditError> CheckServerItemEdits(TItemKind Kind, const TServerItemEditTexts& Texts);

// After the checks passed: the fields the dialog writes back into Item.
void ApplyServerItemEdits(TServerItem& Item, const TServerItemEditTexts& Texts, bool ValueChecked,
                          bool WriteableChecked);

}  // namespace VantrelDemo
