// The local server's item map as CSV: one row per item with the page's columns ("Addr",
// "Kind", "Value", "Min", "Max", "Status") and texts. An import checks each row as the item
// editor checks its fields, merges the good ones as the page's Add does, and lists the refused
// rows in one report.
#pragma once

#include <string>
#include <vector>

#include "Logic/ItemMap.h"

namespace VantrelDemo {

inline constexpr const char* ItemMapCsvHeader = "Addr,Kind,Value,Min,Max,Status";

// Every row of Map in row order after the header line; lines end in LF.
std::string ItemMapToCsv(const TItemMap& Map);

struct TItemMapCsvRow {
  int Line = 0;  // 1-based line of the text
  TServerItem Item;
};
struct TItemMapCsvRefusal {
  int Line = 0;
  std::string Reason;
};
struct TItemMapCsvImport {
  std::vector<TItemMapCsvRow> Rows;
  std::vector<TItemMapCsvRefusal> Refused;
};

// Reads the rows of Text: a first line equal to the header (any case) is skipped, as are empty
// lines; fields may be in double quotes. The register kinds need numbers that pass the editor's
// checks; the bit kinds "On" or "Off" (or 1, 0) and any Min and Max; "Read/Write" or "Read-Only"
// sets a coil's or holding register's write permission, the other kinds are always read-only.
TItemMapCsvImport ParseItemMapCsv(const std::string& Text);

// Merges the rows into Map (the page's rule: a row whose key exists replaces that item).
// Returns the report: how many rows came from FileName and each refused one with its reason.
std::string MergeItemMapCsv(TItemMap& Map, const TItemMapCsvImport& Import, const std::string& FileName);

// The file as a whole; a failure raises std::runtime_error naming the file.
std::string ReadTextFile(const std::string& FileName);
void WriteTextFile(const std::string& FileName, const std::string& Text);

}  // namespace VantrelDemo
