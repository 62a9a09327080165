/*
 * Writes a map as comma-separated rows and reads such text back in two stages. Parsing touches no
 * map: it cuts the text into lines, the lines into fields and the fields into items, and a helper
 * that finds a row wrong throws TRefused, which is caught per line so that the other rows still
 * count. Merging then puts the accepted items into the map and words the report from both lists.
 */
#include "Logic/ItemMapCsv.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Logic/IntegerText.h"
#include "Logic/ServerItemEditorChecks.h"

namespace VantrelDemo {

namespace {

std::string Lower(std::string Text) {
  // The unsigned char parameter keeps bytes above 127 from reaching std::tolower as negative
  // numbers, which is undefined behaviour.
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

std::string Trimmed(const std::string& Text) {
  // Counting \r as a blank lets lines ended by CR LF parse like those ended by LF.
  const auto First = Text.find_first_not_of(" \t\r");
  if (First == std::string::npos) return "";
  return Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1);
}

// Fields apart by commas; a field in double quotes may hold commas and "" for a quote.
std::vector<std::string> Fields(const std::string& Line) {
  std::vector<std::string> Result;
  std::string Field;
  bool Quoted = false;
  for (std::size_t I = 0; I < Line.size(); ++I) {
    const char C = Line[I];
    if (Quoted) {
      if (C == '"' && I + 1 < Line.size() && Line[I + 1] == '"') {
        Field += '"';
        ++I;
      } else if (C == '"') {
        Quoted = false;
      } else {
        Field += C;
      }
    } else if (C == '"') {
      // Quotes may open anywhere in a field: ab"c,d"e becomes the single field abc,de.
      Quoted = true;
    } else if (C == ',') {
      // Trimmed after the quotes are gone, so blanks at the ends of a quoted field are dropped as
      // well.
      Result.push_back(Trimmed(Field));
      Field.clear();
    } else {
      Field += C;
    }
  }
  Result.push_back(Trimmed(Field));
  return Result;
}

struct TRefused {
  std::string Reason;
};

TItemKind KindOf(const std::string& Text) {
  for (int K = 0; K < 4; ++K)
    if (Lower(Text) == Lower(ItemKindDisplayName(static_cast<TItemKind>(K)))) return static_cast<TItemKind>(K);
  throw TRefused{"'" + Text + "' is not an item kind"};
}

TServerItem ItemOf(const std::vector<std::string>& F) {
  if (F.size() != 6) throw TRefused{"6 fields needed, " + std::to_string(F.size()) + " found"};
  const TItemKind Kind = KindOf(F[1]);
  // Address, value, minimum and maximum only; the kind in F[1] and the status in F[5] are checked
  // apart from these texts.
  TServerItemEditTexts Texts{F[0], F[2], F[3], F[4]};
  bool On = false;
  if (IsBitKind(Kind)) {
    const std::string Value = Lower(F[2]);
    if (Value != "on" && Value != "off" && Value != "1" && Value != "0")
      throw TRefused{"'" + F[2] + "' is not On or Off"};
    On = Value == "on" || Value == "1";
  }
  if (const auto Error = CheckServerItemEdits(Kind, Texts)) throw TRefused{Error->Message};
  const std::string Status = Lower(F[5]);
  if (Status != "read/write" && Status != "read-only") throw TRefused{"'" + F[5] + "' is not Read/Write or Read-Only"};
  // As the page makes them: bits range 0..65535, the read-only kinds writeable 1.
  TServerItem Item = NewServerItem(0, Kind, 0, 0, 65535, true);
  ApplyServerItemEdits(Item, Texts, On, Status == "read/write");
  return Item;
}

}  // namespace

std::string ItemMapToCsv(const TItemMap& Map) {
  std::string Text = std::string(ItemMapCsvHeader) + "\n";
  for (const TServerItem& Item : Map.Items()) {
    const TServerItemRowTexts Row = ServerItemRowTexts(Item);
    for (std::size_t I = 0; I < Row.size(); ++I) Text += (I == 0 ? "" : ",") + Row[I];
    Text += '\n';
  }
  return Text;
}

TItemMapCsvImport ParseItemMapCsv(const std::string& Text) {
  TItemMapCsvImport Import;
  std::size_t Start = 0;
  // Lines are cut at LF before quotes are looked at, so a quoted field cannot span lines. Blank
  // lines still count, which keeps the reported numbers equal to the lines of the text.
  for (int Line = 1; Start < Text.size() || Line == 1; ++Line) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Content = Trimmed(Text.substr(Start, End - Start));
    Start = End + 1;
    if (Content.empty()) {
      if (End >= Text.size()) break;
      continue;
    }
    if (Line == 1 && Lower(Content) == Lower(ItemMapCsvHeader)) continue;
    try {
      Import.Rows.push_back({Line, ItemOf(Fields(Content))});
    } catch (const TRefused& Refused) {
      Import.Refused.push_back({Line, Refused.Reason});
    }
    if (End >= Text.size()) break;
  }
  return Import;
}

std::string MergeItemMapCsv(TItemMap& Map, const TItemMapCsvImport& Import, const std::string& FileName) {
  // Rows go in by file order, so of two rows with the same key the later one wins, yet both count
  // in the report.
  for (const auto& Row : Import.Rows) Map.AddOrMerge(Row.Item);
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string&&.
  std::string Report = std::to_string(Import.Rows.size());
  Report.append(Import.Rows.size() == 1 ? " item" : " items")
      .append(" imported from \"")
      .append(FileName)
      .append("\".");
  if (!Import.Refused.empty()) {
    Report.append("\n").append(std::to_string(Import.Refused.size()));
    Report.append(Import.Refused.size() == 1 ? " row was" : " rows were").append(" refused:");
    for (const auto& Refusal : Import.Refused) {
      Report.append("\nLine ").append(std::to_string(Refusal.Line)).append(": ").append(Refusal.Reason);
    }
  }
  return Report;
}

std::string ReadTextFile(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) throw std::runtime_error("Unable to read " + FileName);
  std::string Text{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  if (In.bad()) throw std::runtime_error("Unable to read " + FileName);
  return Text;
}

void WriteTextFile(const std::string& FileName, const std::string& Text) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  Out << Text;
  // Closing flushes the buffered bytes, so a full disk may show in the stream state only after
  // this call.
  Out.close();
  if (!Out) throw std::runtime_error("Unable to write to " + FileName);
}

}  // namespace VantrelDemo
