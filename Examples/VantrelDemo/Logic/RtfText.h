// The plain text of a rich text (RTF) document, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace VantrelDemo {

// Paragraphs and line breaks become "\n", tabs "\t"; \'hh is read as Windows-1252 and \uN
// skips its fallback; font, colour and style tables, document info, pictures and every {\*...}
// group are left out. Malformed input never fails: what cannot be read is dropped.
std::string RtfToPlainText(std::string_view Rtf);

// Reads the file and converts it; raises std::runtime_error when it cannot be read.
std::string ReadRtfFileAsText(const std::string& FileName);

}  // namespace VantrelDemo
