// The items `vantrel serve` answers from: the demo's "ServerItems.dat" records (10 bytes each,
// little-endian: address, kind, value, minimum, maximum, writeable) or a text map such as
//
//   # coils 0..9 read/write, register 100 limited to 0..5000, served as servers 1 and 2
//   server 1 2
//   coil 0..9 0 rw
//   holding 100 1234 rw min=0 max=5000
//   input 7 42
//   discrete 3 on
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ServerItemRecord.h"
#include "Values.h"

namespace VantrelCli {

// The demo's kinds, as its records store them.
using TItemKind = VantrelCommon::TItemKind;

struct TMapItem {
  Word Value = 0;
  Word MinValue = 0;
  Word MaxValue = 0xFFFF;
  bool Writeable = false;
};

class TServedItems {
 public:
  // A name ending in ".dat" is read as records, anything else as text. Items of a record file,
  // and text items before any "server" line, belong to every address of DefaultServers. A text
  // map may name an item once; a record file keeps the first of duplicates, as the demo does.
  static TServedItems Load(const std::string& FileName, const std::vector<int>& DefaultServers);
  static TServedItems ParseText(const std::string& Text, const std::vector<int>& DefaultServers,
                                const std::string& FileName = "map");
  static TServedItems ParseRecords(const std::string& Bytes, const std::vector<int>& DefaultServers);

  // Addresses with at least one item, ascending.
  std::vector<int> Servers() const;
  TMapItem* Find(int Server, TItemKind Kind, Word Address);
  std::size_t Size() const { return FItems.size(); }
  // What a record file held that the tool passed over, one text each.
  const std::vector<std::string>& Warnings() const { return FWarnings; }

 private:
  // False for a duplicate, which leaves the first in place (as the demo does with records).
  bool Add(int Server, TItemKind Kind, Word Address, const TMapItem& Item);
  std::map<std::tuple<int, TItemKind, Word>, TMapItem> FItems;
  std::vector<std::string> FWarnings;
};

}  // namespace VantrelCli
