// `vantrel run`: requests as JSON lines, one per line, such as
//
//   {"id":1,"read":["holding",0,4],"address":7,"format":"f32"}
//   {"id":"b","write":["register",5,-7],"format":"s16"}
//
// "read" or "write" holds the words the command line takes after `read PORT` or `write PORT`
// (strings or numbers); "address", "format" and "word_order" override the session's options
// for that request; "id" (a number or string) comes back in the reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VantrelCli {

// A value of a flat JSON object: a scalar as its text (a string unquoted), or an array of them.
struct TJsonValue {
  enum class TKind { Null, Bool, Number, String, Array };
  TKind Kind = TKind::Null;
  std::string Text;               // the scalar: "12", "-7.5", "true", or the string's characters
  std::vector<TJsonValue> Items;  // an array's scalars
  std::string Json;               // as it was written (strings re-quoted), to be echoed
};

// One JSON object whose values are scalars or arrays of scalars; a usage error otherwise.
std::map<std::string, TJsonValue> ParseJsonObject(const std::string& Line);

struct TSessionRequest {
  std::string Id = "null";  // JSON text
  bool Write = false;
  std::vector<std::string> Words;
  std::optional<int> Address;
  std::optional<std::string> Format;
  std::optional<std::string> WordOrder;
};

// A usage error for anything outside the schema above. IdOut receives the id as soon as it is
// known, so that an error reply can carry it.
TSessionRequest ParseSessionLine(const std::string& Line, std::string& IdOut);

}  // namespace VantrelCli
