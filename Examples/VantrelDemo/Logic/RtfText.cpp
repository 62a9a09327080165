/*
 * Converts RTF markup to UTF-8 in one forward pass. A stack of group states mirrors the nesting of
 * braces: an opening brace copies the current state, so a skipped group silences the groups inside
 * it, and a closing brace brings the outer state back. Text, escapes and character control words
 * all reach the output through Emit, which drops fallback characters and skipped text.
 * ReadRtfFileAsText loads a file, raises its errors, and then runs the same conversion.
 */
#include "Logic/RtfText.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "Logic/FileBytes.h"

namespace VantrelDemo {

namespace {

// Picks one to four bytes by the size of Code, with six bits in each continuation byte. For
// example, 0x2014 becomes E2 80 94.
void AppendUtf8(std::string& Out, char32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

// Windows-1252 bytes 0x80 to 0x9F; the rest of the page matches Latin-1.
constexpr char16_t Cp1252High[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                     0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Only 0x80 to 0x9F go through the table: 0x80 gives its first entry, 0x20AC, while 0xE9 is
// returned unchanged.
char32_t FromCp1252(unsigned Byte) { return Byte >= 0x80 && Byte < 0xA0 ? Cp1252High[Byte - 0x80] : Byte; }

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

bool IsLetter(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }

struct TGroupState {
  bool Skip = false;
  int UnicodeSkip = 1;  // \ucN: characters of fallback after each \uN
};

bool IsSkippedDestination(std::string_view Word) {
  for (const char* Name : {"fonttbl", "colortbl", "stylesheet", "info", "pict", "header", "footer", "listtable",
                           "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "themedata", "latentstyles"}) {
    if (Word == Name) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string RtfToPlainText(std::string_view Rtf) {
  std::string Out;
  std::vector<TGroupState> Stack{TGroupState{}};
  int PendingSkip = 0;  // fallback characters of a \uN still to drop
  bool GroupStart = false;
  std::size_t I = 0;
  const auto Emit = [&](char32_t Code) {
    // Fallback is counted off before the Skip test, so characters in a skipped group use up the
    // count as well.
    if (PendingSkip > 0) {
      --PendingSkip;
      return;
    }
    if (!Stack.back().Skip) {
      AppendUtf8(Out, Code);
    }
  };
  while (I < Rtf.size()) {
    const char C = Rtf[I];
    if (C == '{') {
      Stack.push_back(Stack.back());
      GroupStart = true;
      PendingSkip = 0;
      ++I;
      continue;
    }
    // Reads and clears the flag in one step, so it is true only for the first item after an
    // opening brace, where a destination may be named.
    const bool AtGroupStart = std::exchange(GroupStart, false);
    if (C == '}') {
      // The bottom state is never popped, so Stack.back() stays valid when the input has surplus
      // closing braces.
      if (Stack.size() > 1) {
        Stack.pop_back();
      }
      PendingSkip = 0;
      ++I;
      continue;
    }
    // Bare line ends only wrap the RTF source; breaks in the text come from control words.
    if (C == '\r' || C == '\n') {
      ++I;
      continue;
    }
    if (C != '\\') {
      Emit(static_cast<unsigned char>(C));
      ++I;
      continue;
    }
    ++I;
    if (I >= Rtf.size()) {
      break;
    }
    const char Next = Rtf[I];
    if (!IsLetter(Next)) {
      ++I;
      if (Next == '*' && AtGroupStart) {
        Stack.back().Skip = true;
      } else if (Next == '\'') {
        // Both positions are bounds-checked, and -1 marks a missing or non-hex digit. With \'e9
        // the digits 14 and 9 give 14 * 16 + 9 = 233.
        const int High = I < Rtf.size() ? HexValue(Rtf[I]) : -1;
        const int Low = I + 1 < Rtf.size() ? HexValue(Rtf[I + 1]) : -1;
        if (High >= 0 && Low >= 0) {
          I += 2;
          Emit(FromCp1252(static_cast<unsigned>(High * 16 + Low)));
        } else if (High >= 0) {
          ++I;  // a cut-off escape is dropped whole
        }
      } else if (Next == '\\' || Next == '{' || Next == '}') {
        Emit(static_cast<unsigned char>(Next));
      } else if (Next == '~') {
        Emit(0x00A0);
      } else if (Next == '_') {
        Emit(0x2011);
      } else if (Next == '\r' || Next == '\n') {
        Emit('\n');
      }
      continue;
    }
    const std::size_t WordStart = I;
    while (I < Rtf.size() && IsLetter(Rtf[I])) {
      ++I;
    }
    const std::string_view Word = Rtf.substr(WordStart, I - WordStart);
    bool HasParameter = false;
    long Parameter = 0;
    bool Negative = false;
    if (I < Rtf.size() && Rtf[I] == '-') {
      Negative = true;
      ++I;
    }
    while (I < Rtf.size() && Rtf[I] >= '0' && Rtf[I] <= '9') {
      HasParameter = true;
      // Stops the value at seven digits at most, so it cannot overflow a long, while the remaining
      // digits are still consumed.
      if (Parameter < 1000000) {
        Parameter = Parameter * 10 + (Rtf[I] - '0');
      }
      ++I;
    }
    if (Negative) {
      Parameter = -Parameter;
    }
    if (I < Rtf.size() && Rtf[I] == ' ') {
      ++I;  // the delimiter belongs to the control word
    }
    if (Word == "par" || Word == "line" || Word == "sect" || Word == "page") {
      Emit('\n');
    } else if (Word == "tab") {
      Emit('\t');
    } else if (Word == "emdash") {
      Emit(0x2014);
    } else if (Word == "endash") {
      Emit(0x2013);
    } else if (Word == "bullet") {
      Emit(0x2022);
    } else if (Word == "lquote") {
      Emit(0x2018);
    } else if (Word == "rquote") {
      Emit(0x2019);
    } else if (Word == "ldblquote") {
      Emit(0x201C);
    } else if (Word == "rdblquote") {
      Emit(0x201D);
    } else if (Word == "uc" && HasParameter) {
      Stack.back().UnicodeSkip = static_cast<int>(Parameter < 0 ? 0 : Parameter);
    } else if (Word == "u" && HasParameter) {
      // Negative values stand for code units above 32767.
      const auto Unit = static_cast<char32_t>(Parameter < 0 ? Parameter + 65536 : Parameter);
      PendingSkip = 0;
      // Surrogate halves are not valid code points in UTF-8, so the replacement character is
      // written in their place.
      const bool Surrogate = Unit >= 0xD800 && Unit <= 0xDFFF;
      Emit(Surrogate ? char32_t{0xFFFD} : Unit);
      PendingSkip = Stack.back().UnicodeSkip;
    } else if (AtGroupStart && IsSkippedDestination(Word)) {
      Stack.back().Skip = true;
    }
  }
  return Out;
}

std::string ReadRtfFileAsText(const std::string& FileName) {
  TFileBytes File = ReadWholeFile(FileName);
  // Opening is tested first because a failed open also carries its reason in File.Error; after
  // that, a non-empty Error means the read failed.
  if (!File.Opened) {
    throw std::runtime_error("Cannot open file \"" + FileName + "\". " + File.Error);
  }
  if (!File.Error.empty()) {
    throw std::runtime_error("Cannot read file \"" + FileName + "\": " + File.Error);
  }
  return RtfToPlainText(File.Bytes);
}

}  // namespace VantrelDemo
