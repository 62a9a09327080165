// One item of the local server's item map and its 10-byte record in "ServerItems.dat".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ModbusBuffer.h"
#include "ServerItemRecord.h"

namespace VantrelDemo {

using Vantrel::Byte;
using Vantrel::Word;

// The record itself is read and written by the unit the tool shares (Common/).
using TItemKind = VantrelCommon::TItemKind;
using TServerItem = VantrelCommon::TServerItem;
using PServerItem = TServerItem*;

using VantrelCommon::ServerItemSize;
using TServerItemRecord = VantrelCommon::TServerItemRecord;

TServerItem NewServerItem(Word Addr, TItemKind Kind, Word Value, Word MinValue, Word MaxValue, bool Writeable);

// The record's bytes, little-endian, field by field (no struct image, no padding).
void ReadServerItem(TServerItem& Item, const TServerItemRecord& Record);
TServerItemRecord WriteServerItem(const TServerItem& Item);

using VantrelCommon::IsKnownKind;
bool IsBitKind(TItemKind Kind);
bool IsRegisterKind(TItemKind Kind);
// Coils and holding registers: the kinds a remote client may write.
bool IsWriteableKind(TItemKind Kind);
bool IsWriteable(const TServerItem& Item);

// "Coil" ... "Input Register"; "Unknown (n)" for a kind no page makes.
std::string ItemKindDisplayName(TItemKind Kind);
// "coil" ... "input register"; "unknown (n)" likewise.
using VantrelCommon::ItemKindLogName;

}  // namespace VantrelDemo
