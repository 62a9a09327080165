/*
 * Loads the items a server answers from, out of binary records or a text map, into one map keyed
 * by server, kind and address. Load picks the parser by file name, and both parsers store through
 * Add, which refuses a key already present. They treat that refusal differently: ParseRecords
 * notes a warning and goes on, ParseText stops with an error. Find then gives access to the stored
 * items themselves.
 */
#include "ItemMapFile.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace VantrelCli {

bool TServedItems::Add(int Server, TItemKind Kind, Word Address, const TMapItem& Item) {
  // emplace leaves an existing entry untouched and reports false in second.
  return FItems.emplace(std::make_tuple(Server, Kind, Address), Item).second;
}

namespace {

// A file's words as a terminal can show them: a binary file must not send control bytes.
std::string Printable(const std::string& Text) {
  std::string Out;
  for (const char C : Text) {
    // char may be signed, so bytes from 0x80 up would compare as negative without the cast. Byte
    // 0x1B comes out as the four characters \x1B, and the bytes of non-ASCII UTF-8 letters are
    // escaped as well.
    const auto B = static_cast<unsigned char>(C);
    Out += B < 0x20 || B >= 0x7F ? fmt::format("\\x{:02X}", B) : std::string(1, C);
  }
  return Out;
}

}  // namespace

TServedItems TServedItems::Load(const std::string& FileName, const std::vector<int>& DefaultServers) {
  std::error_code Error;
  // With the error_code overload a missing path gives false, not an exception, and is reported by
  // the open below. Folders are tested first because opening one as a stream can succeed on some
  // systems.
  if (std::filesystem::is_directory(FileName, Error)) {
    throw TUsageError(fmt::format("cannot read map file '{}': it is a folder", FileName));
  }
  std::ifstream File(FileName, std::ios::binary);
  if (!File) throw TUsageError(fmt::format("cannot read map file '{}'", FileName));
  std::ostringstream Content;
  Content << File.rdbuf();
  // The comparison is case-sensitive: "ITEMS.DAT" is parsed as text.
  const bool Records = FileName.size() >= 4 && FileName.compare(FileName.size() - 4, 4, ".dat") == 0;
  return Records ? ParseRecords(Content.str(), DefaultServers) : ParseText(Content.str(), DefaultServers, FileName);
}

TServedItems TServedItems::ParseRecords(const std::string& Bytes, const std::vector<int>& DefaultServers) {
  TServedItems Map;
  const auto Items = VantrelCommon::DecodeServerItems(
      std::span(reinterpret_cast<const VantrelCommon::Byte*>(Bytes.data()), Bytes.size()));
  // Skipped records still count, so the number in a warning is the record's place in the file,
  // from 1.
  for (std::size_t R = 0; R < Items.size(); ++R) {
    const VantrelCommon::TServerItem& Record = Items[R];
    if (!VantrelCommon::IsKnownKind(Record.Kind)) continue;  // no page makes such an item, and no request can reach it
    const TMapItem Item{Record.Value, Record.MinValue, Record.MaxValue, Record.Writeable != 0};
    bool Added = false;
    // Add stands left of || so that it runs for every server; the other way round, the first
    // success would skip the rest. A server listed twice in DefaultServers causes no warning,
    // since its first Add succeeded.
    for (int Server : DefaultServers) Added = Map.Add(Server, Record.Kind, Record.Addr, Item) || Added;
    if (!Added) {
      Map.FWarnings.push_back(fmt::format("record {}: {} {} again; the first record stays", R + 1,
                                          VantrelCommon::ItemKindLogName(Record.Kind), Record.Addr));
    }
  }
  return Map;
}

TServedItems TServedItems::ParseText(const std::string& Text, const std::vector<int>& DefaultServers,
                                     const std::string& FileName) {
  TServedItems Map;
  // Stays in force until a 'server' line replaces the whole list; such a line does not add to it.
  std::vector<int> Servers = DefaultServers;
  std::map<std::tuple<int, TItemKind, Word>, int> LineOf;  // where each item was given
  std::istringstream Lines(Text);
  std::string Line;
  int Number = 0;
  while (std::getline(Lines, Line)) {
    ++Number;
    const std::string Where = fmt::format("{}:{}", FileName, Number);
    // A '#' starts a comment anywhere in the line, also directly after a word.
    if (const auto Hash = Line.find('#'); Hash != std::string::npos) Line.erase(Hash);
    std::istringstream Words(Line);
    std::vector<std::string> W;
    for (std::string Word; Words >> Word;) W.push_back(Word);
    if (W.empty()) continue;
    try {
      if (W[0] == "server") {
        if (W.size() < 2) throw TUsageError("'server' needs at least one address");
        Servers.clear();
        for (std::size_t I = 1; I < W.size(); ++I)
          Servers.push_back(static_cast<int>(ParseInteger(W[I], 1, 247, "server address")));
        continue;
      }
      TItemKind Kind;
      if (W[0] == "coil")
        Kind = TItemKind::ikCoil;
      else if (W[0] == "discrete")
        Kind = TItemKind::ikDiscreteInput;
      else if (W[0] == "holding")
        Kind = TItemKind::ikHoldingRegister;
      else if (W[0] == "input")
        Kind = TItemKind::ikInputRegister;
      else
        throw TUsageError(fmt::format("unknown kind '{}' (coil, discrete, holding, input, server)", W[0]));
      if (W.size() < 3) throw TUsageError("expected KIND ADDRESS[..LAST] VALUE [rw] [min=N] [max=N]");
      long long First;
      long long Last;
      // "0..9" splits into First 0 and Last 9, and a single address becomes a range of one. First
      // is the lower bound for Last, so "9..0" is an error.
      if (const auto Dots = W[1].find(".."); Dots != std::string::npos) {
        First = ParseInteger(W[1].substr(0, Dots), 0, 0xFFFF, "address");
        Last = ParseInteger(W[1].substr(Dots + 2), First, 0xFFFF, "last address");
      } else {
        First = Last = ParseInteger(W[1], 0, 0xFFFF, "address");
      }
      TMapItem Item;
      const bool Bit = Kind == TItemKind::ikCoil || Kind == TItemKind::ikDiscreteInput;
      Item.Value = Bit ? Word{ParseBit(W[2])} : static_cast<Word>(ParseInteger(W[2], 0, 0xFFFF, "value"));
      // Attributes may come in any order, and a later one overrides an earlier one of the same
      // sort.
      for (std::size_t I = 3; I < W.size(); ++I) {
        if (W[I] == "rw")
          Item.Writeable = true;
        else if (W[I] == "ro")
          Item.Writeable = false;
        else if (W[I].rfind("min=", 0) == 0)
          Item.MinValue = static_cast<Word>(ParseInteger(W[I].substr(4), 0, 0xFFFF, "min"));
        else if (W[I].rfind("max=", 0) == 0)
          Item.MaxValue = static_cast<Word>(ParseInteger(W[I].substr(4), 0, 0xFFFF, "max"));
        else
          throw TUsageError(fmt::format("unknown attribute '{}' (rw, ro, min=N, max=N)", W[I]));
      }
      // Checked after the loop, since min and max can come in either order, and one given alone is
      // compared with the other's default.
      if (Item.MinValue > Item.MaxValue) {
        throw TUsageError(fmt::format("min={} is above max={}", Item.MinValue, Item.MaxValue));
      }
      // Tested only when an item needs a server, so a map without default servers is fine if a
      // 'server' line comes first.
      if (Servers.empty()) throw TUsageError("no server address: add a 'server' line or --address");
      for (int Server : Servers) {
        // The counter is wider than Word on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
        // never pass a Last of 0xFFFF.
        for (long long A = First; A <= Last; ++A) {
          const auto Key = std::make_tuple(Server, Kind, static_cast<Word>(A));
          if (!Map.Add(Server, Kind, static_cast<Word>(A), Item)) {
            // Add has refused the key, so an earlier pass stored it and LineOf has its line.
            // Overlapping ranges meet here too: "coil 0..9" followed by "coil 5" names the first
            // line.
            throw TUsageError(fmt::format("{} {} of server {} is already on line {}",
                                          VantrelCommon::ItemKindLogName(Kind), A, Server, LineOf[Key]));
          }
          LineOf[Key] = Number;
        }
      }
    } catch (const TUsageError& Error) {
      throw TUsageError(Printable(fmt::format("{}: {}", Where, Error.what())));
    }
  }
  return Map;
}

std::vector<int> TServedItems::Servers() const {
  // The set drops repeats and gives the ascending order.
  std::set<int> Found;
  for (const auto& Entry : FItems) Found.insert(std::get<0>(Entry.first));
  return {Found.begin(), Found.end()};
}

// The pointer leads to the stored item, so a change through it is seen by later lookups. Map nodes
// do not move, so it stays valid when other items are added.
TMapItem* TServedItems::Find(int Server, TItemKind Kind, Word Address) {
  const auto It = FItems.find(std::make_tuple(Server, Kind, Address));
  return It == FItems.end() ? nullptr : &It->second;
}

}  // namespace VantrelCli
