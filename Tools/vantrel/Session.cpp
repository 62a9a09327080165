/*
 * Turns one line of JSON text into a checked session request. A cursor-based reader first parses
 * the whole line into a map of flat values, then ParseSessionLine goes through that map, takes the
 * id, and turns the other members into command words and optional overrides. Syntax and schema
 * errors both leave as TUsageError, so a caller gets either a complete request or an exception.
 */
#include "Session.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "Capture.h"
#include "ModbusCommands.h"
#include "Values.h"

namespace VantrelCli {

namespace {

// Holds the text by reference, so the string must outlive the reader. FAt is the one cursor that
// the methods share and move forward.
class TJsonReader {
 public:
  explicit TJsonReader(const std::string& Text) : FText(Text) {}

  std::map<std::string, TJsonValue> Object() {
    std::map<std::string, TJsonValue> Members;
    Expect('{');
    // Tried before any key so that {} is accepted; after a comma a key is required, so {"a":1,}
    // fails.
    if (!Take('}')) {
      do {
        Skip();
        const std::string Key = String();
        Expect(':');
        // The value is parsed before the duplicate is noticed, so the reported position lies after
        // the second value.
        if (!Members.emplace(Key, Value(true)).second) Fail(fmt::format("\"{}\" twice", Key));
      } while (Take(','));
      Expect('}');
    }
    Skip();
    if (FAt != FText.size()) Fail("text after the object");
    return Members;
  }

 private:
  [[noreturn]] void Fail(const std::string& What) const {
    throw TUsageError(fmt::format("bad JSON at character {}: {}", FAt + 1, What));
  }
  void Skip() {
    while (FAt < FText.size() && std::isspace(static_cast<unsigned char>(FText[FAt]))) ++FAt;
  }
  bool Take(char C) {
    Skip();
    if (FAt < FText.size() && FText[FAt] == C) {
      ++FAt;
      return true;
    }
    return false;
  }
  void Expect(char C) {
    if (!Take(C)) Fail(fmt::format("'{}' expected", C));
  }

  // Needs FAt on the opening quote, since it skips no space itself, and leaves FAt just past the
  // closing one.
  std::string String() {
    if (FAt >= FText.size() || FText[FAt] != '"') Fail("a string expected");
    std::string Out;
    for (++FAt; FAt < FText.size() && FText[FAt] != '"'; ++FAt) {
      char C = FText[FAt];
      // Tested before escapes are decoded: a raw tab is refused, while \t is accepted.
      if (static_cast<unsigned char>(C) < 0x20) Fail("a control character in a string");
      if (C == '\\') {
        // Leaves the loop, not a switch; a line ending in a backslash is then reported as
        // unterminated.
        if (++FAt >= FText.size()) break;
        switch (FText[FAt]) {
          case 'n':
            C = '\n';
            break;
          case 't':
            C = '\t';
            break;
          case 'r':
            C = '\r';
            break;
          case 'b':
            C = '\b';
            break;
          case 'f':
            C = '\f';
            break;
          case 'u': {
            if (FAt + 4 >= FText.size()) Fail("a short \\u escape");
            const long Code = std::strtol(FText.substr(FAt + 1, 4).c_str(), nullptr, 16);
            FAt += 4;
            if (Code >= 0x80) Fail("only ASCII in \\u escapes");  // no request word needs more
            C = static_cast<char>(Code);
            break;
          }
          default:
            C = FText[FAt];  // \" \\ \/
        }
      }
      Out += C;
    }
    if (FAt >= FText.size()) Fail("an unterminated string");
    ++FAt;
    return Out;
  }

  // Array items are parsed with ArrayAllowed false, which limits the recursion to one level.
  TJsonValue Value(bool ArrayAllowed) {
    Skip();
    TJsonValue V;
    const std::size_t Start = FAt;
    if (FAt >= FText.size()) Fail("a value expected");
    const char C = FText[FAt];
    if (C == '"') {
      V.Kind = TJsonValue::TKind::String;
      V.Text = String();
      V.Json = JsonString(V.Text);
    } else if (C == '[') {
      if (!ArrayAllowed) Fail("nested arrays");
      ++FAt;
      V.Kind = TJsonValue::TKind::Array;
      if (!Take(']')) {
        do V.Items.push_back(Value(false));
        while (Take(','));
        Expect(']');
      }
    } else if (C == '{') {
      Fail("nested objects");
    } else {
      while (FAt < FText.size() && (std::isalnum(static_cast<unsigned char>(FText[FAt])) || FText[FAt] == '-' ||
                                    FText[FAt] == '+' || FText[FAt] == '.')) {
        ++FAt;
      }
      V.Text = FText.substr(Start, FAt - Start);
      if (V.Text == "null") {
        V.Kind = TJsonValue::TKind::Null;
      } else if (V.Text == "true" || V.Text == "false") {
        V.Kind = TJsonValue::TKind::Bool;
      } else {
        char* End = nullptr;
        std::strtod(V.Text.c_str(), &End);
        // strtod must use up the whole token: for 1.2.3 it stops after 1.2, so that fails. The
        // first-character test refuses nan, inf and +5, which strtod alone would take.
        if (V.Text.empty() || End != V.Text.c_str() + V.Text.size() ||
            !(std::isdigit(static_cast<unsigned char>(V.Text[0])) || V.Text[0] == '-')) {
          Fail("a value expected");
        }
        V.Kind = TJsonValue::TKind::Number;
      }
      V.Json = V.Text;
    }
    return V;
  }

  const std::string& FText;
  std::size_t FAt = 0;
};

// Numbers keep their spelling, so ["holding",0,2] becomes the words holding, 0 and 2.
std::string ScalarText(const TJsonValue& V, const std::string& Key) {
  if (V.Kind != TJsonValue::TKind::String && V.Kind != TJsonValue::TKind::Number) {
    throw TUsageError(fmt::format("\"{}\": a string or number expected", Key));
  }
  return V.Text;
}

}  // namespace

std::map<std::string, TJsonValue> ParseJsonObject(const std::string& Line) { return TJsonReader(Line).Object(); }

TSessionRequest ParseSessionLine(const std::string& Line, std::string& IdOut) {
  const auto Members = ParseJsonObject(Line);
  TSessionRequest R;
  // Looked up ahead of the loop because the map is sorted: an error in "address" or "format" would
  // otherwise be thrown before IdOut is set. A syntax error leaves IdOut untouched.
  if (const auto Id = Members.find("id"); Id != Members.end()) {
    // An array value has no Json text to echo.
    if (Id->second.Kind == TJsonValue::TKind::Array) throw TUsageError("\"id\": a number or string expected");
    IdOut = R.Id = Id->second.Json;
  }
  for (const auto& [Key, Value] : Members) {
    if (Key == "id") continue;
    if (Key == "read" || Key == "write") {
      // Non-empty Words proves the other command was seen, because an empty array is refused
      // below.
      if (!R.Words.empty()) throw TUsageError("one of \"read\" and \"write\", not both");
      if (Value.Kind != TJsonValue::TKind::Array || Value.Items.empty()) {
        throw TUsageError(fmt::format("\"{}\": an array of words expected, such as [\"holding\",0,2]", Key));
      }
      R.Write = Key == "write";
      for (const auto& Item : Value.Items) R.Words.push_back(ScalarText(Item, Key));
    } else if (Key == "address") {
      R.Address = static_cast<int>(ParseInteger(ScalarText(Value, Key), 1, Vantrel::MaxServerAddress, "address"));
    } else if (Key == "format") {
      R.Format = ScalarText(Value, Key);
    } else if (Key == "word_order") {
      R.WordOrder = ScalarText(Value, Key);
    } else {
      throw TUsageError(fmt::format("unknown member \"{}\" (id, read, write, address, format, word_order)", Key));
    }
  }
  if (R.Words.empty()) throw TUsageError("\"read\" or \"write\" expected");
  return R;
}

}  // namespace VantrelCli
