// What `vantrel monitor` (and `serve`'s query log) makes of the frames on a line: raw frame
// checks, the fields of each function, the pairing of replies with their requests, and the
// records, summary and output lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VantrelCli {

using Byte = std::uint8_t;
using Word = std::uint16_t;

// A raw frame as it crossed the line, checked: RTU bytes with their CRC, or ASCII characters
// with their LRC.
struct TRawCheck {
  bool Valid = false;
  std::string Verdict;      // "CRC ok", "CRC bad", "LRC ok", "LRC bad", "too short", "not ASCII hex"
  std::vector<Byte> Frame;  // address, function, data (no error check), when it could be read
};
TRawCheck CheckRawFrame(std::span<const Byte> Raw, bool Ascii);

enum class TRole { Request, Reply, Exception, Unknown };
std::string RoleName(TRole Role);

// The fields of a request or reply data part, "start=0 quantity=10"; empty optional when the
// data do not fit that function's layout. Request is the request a reply answers, if known.
std::optional<std::string> DescribeRequest(Byte Function, std::span<const Byte> Data);
std::optional<std::string> DescribeReply(Byte Function, std::span<const Byte> Data, std::span<const Byte> RequestData);
std::string FunctionName(Byte Function);

struct TCapturedFrame {
  std::uint64_t TimeUs = 0;  // steady-clock microseconds of its first byte
  bool Valid = true;
  std::string Verdict;      // from CheckRawFrame, or "CRC ok"/"LRC ok"
  std::vector<Byte> Frame;  // address, function, data; empty for a frame that could not be read
  std::size_t RawSize = 0;  // bytes on the line
};

struct TRecord {
  std::uint64_t Seq = 0;  // 1, 2, ... in capture order
  std::uint64_t TimeUs = 0;
  std::uint64_t GapUs = 0;  // since the previous frame's first byte
  bool Valid = true;
  std::string Verdict;
  int Address = -1;  // -1: unreadable
  int Function = -1;
  TRole Role = TRole::Unknown;
  std::string Fields;
  std::uint64_t PairSeq = 0;  // a reply: its request's Seq (0: none)
  std::uint64_t ResponseUs = 0;
  bool GapViolation = false;  // less than the inter-frame silence before it
  std::string RawHex;         // corrupt frames
};

struct TSummary {
  std::uint64_t Frames = 0;
  std::uint64_t Requests = 0;
  std::uint64_t Pairs = 0;
  std::uint64_t Unanswered = 0;
  std::uint64_t Corrupt = 0;
  std::uint64_t Unmatched = 0;  // replies with no request waiting, frames of no known layout
  std::uint64_t GapViolations = 0;
  std::map<int, std::uint64_t> ExceptionsByServer;
};

class TPairer {
 public:
  // CharacterUs: one character's time on the line; SilenceUs: the least silence between frames.
  TPairer(std::uint64_t CharacterUs, std::uint64_t SilenceUs) : FCharacterUs(CharacterUs), FSilenceUs(SilenceUs) {}
  TRecord Add(const TCapturedFrame& Frame);
  // Counts a request still waiting as unanswered.
  TSummary Finish();
  const TSummary& Summary() const { return FSummary; }

 private:
  struct TPending {
    std::uint64_t Seq = 0;
    std::uint64_t TimeUs = 0;
    Byte Address = 0;
    Byte Function = 0;
    std::vector<Byte> Data;
  };
  std::uint64_t FCharacterUs;
  std::uint64_t FSilenceUs;
  std::uint64_t FSeq = 0;
  bool FHavePrevious = false;
  std::uint64_t FPreviousTime = 0;
  std::uint64_t FPreviousEnd = 0;
  std::optional<TPending> FPending;
  TSummary FSummary;
};

enum class TOutputFormat { Text, Csv, Json };

// WallOffsetUs turns steady-clock microseconds into Unix-epoch ones for the time column.
std::string FormatRecord(const TRecord& Record, TOutputFormat Format, std::int64_t WallOffsetUs);
std::string CsvHeader();
std::string FormatSummary(const TSummary& Summary, TOutputFormat Format);

std::string Hex(std::span<const Byte> Bytes);
std::string JsonString(const std::string& Text);
// "2026-12-15T11:36:12.123456" in UTC.
std::string IsoTime(std::int64_t UnixUs);

}  // namespace VantrelCli
