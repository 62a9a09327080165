/*
 * Turns captured Modbus line traffic into records and prints them as text, CSV or JSON.
 * CheckRawFrame decodes raw bytes and strips the error check; TPairer::Add takes such frames in
 * line order, measures the gaps and matches replies to requests; FormatRecord and FormatSummary
 * print the results. The pairer holds at most one open request, so order matters, and Finish has
 * to follow the last frame for that request to be counted. The describe functions serve as both
 * parser and test: an empty optional means that the bytes do not fit that role, and this is how
 * Add tells requests from replies.
 */
#include "Capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "FrameCodec.h"
#include "ModbusBuffer.h"
#include "ModbusCommands.h"
#include "Platform.h"

namespace VantrelCli {

namespace {

// Reads a big-endian word: 01 2C gives 300. Nothing is checked here, so callers must have made
// sure that At + 1 is inside D.
Word Get16(std::span<const Byte> D, std::size_t At) { return static_cast<Word>((D[At] << 8) | D[At + 1]); }

// The digits of the ASCII line form: upper-case, as the library writes and reads them.
bool IsHexDigit(Byte C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'); }

// Lists the lowest bit of each byte first, the order in which Modbus packs coils: byte 05 with
// Count 3 gives 101. Bytes must hold at least Count bits, rounded up to whole bytes.
std::string Bits(std::span<const Byte> Bytes, int Count) {
  std::string Out;
  for (int I = 0; I < Count; ++I) Out += (Bytes[static_cast<std::size_t>(I / 8)] >> (I % 8)) & 1 ? '1' : '0';
  return Out;
}

std::string Registers(std::span<const Byte> Bytes) {
  std::string Out;
  for (std::size_t I = 0; I + 1 < Bytes.size(); I += 2) {
    if (!Out.empty()) Out += ',';
    Out += fmt::format("{}", Get16(Bytes, I));
  }
  return Out;
}

bool SameBytes(std::span<const Byte> A, std::span<const Byte> B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin());
}

std::string ExceptionName(Byte Code) {
  switch (Code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 7:
      return "negative acknowledge";
    case 8:
      return "memory parity error";
    default:
      return "unknown";
  }
}

}  // namespace

std::string Hex(std::span<const Byte> Bytes) {
  std::string Out;
  for (Byte B : Bytes) {
    if (!Out.empty()) Out += ' ';
    Out += fmt::format("{:02X}", B);
  }
  return Out;
}

// Gives a verdict on one raw frame and, when it could be decoded, its bytes without the error
// check. In ASCII mode the digit test leaves out the first character and the last two, which are
// the colon and the line end.
TRawCheck CheckRawFrame(std::span<const Byte> Raw, bool Ascii) {
  // The library's codec decides, so that the monitor calls bad what the library's receive refuses.
  const Vantrel::TFrameCodec& Codec =
      Vantrel::CodecFor(Ascii ? Vantrel::TTransmissionMode::tmASCII : Vantrel::TTransmissionMode::tmRTU);
  TRawCheck Check;
  // Refused before decoding, as the buffer below is sized for the codec's largest frame.
  if (Raw.size() > static_cast<std::size_t>(Codec.LineCapacity)) {
    Check.Verdict = "too long";
    return Check;
  }
  Vantrel::TModbusBuffer Buffer(Codec.FrameCapacity);
  const Vantrel::TDecodeResult Result =
      Codec.DecodeResult(Raw.data(), static_cast<int>(Raw.size()), Buffer, Codec.MinQueryFrameSize);
  const char* CheckName = Ascii ? "LRC" : "CRC";
  switch (Result) {
    case Vantrel::TDecodeResult::TooShort:
      Check.Verdict = "too short";
      return Check;
    case Vantrel::TDecodeResult::Malformed:
      Check.Verdict = "not ASCII hex";
      return Check;
    case Vantrel::TDecodeResult::Ok:
    case Vantrel::TDecodeResult::BadCheck:
      break;
  }
  // The codec takes any character for a digit ("G1" reads as 01); the monitor names it.
  if (Ascii && !std::all_of(Raw.begin() + 1, Raw.end() - 2, IsHexDigit)) {
    Check.Verdict = "not ASCII hex";
    return Check;
  }
  // A frame with a bad check goes on to here as well, so its address and function can still be
  // shown.
  Check.Valid = Result == Vantrel::TDecodeResult::Ok;
  Check.Verdict = fmt::format("{} {}", CheckName, Check.Valid ? "ok" : "bad");
  const int Size = std::max(0, Buffer.Size() - Codec.ErrorCheckSize);
  Check.Frame.assign(Buffer.StartPtr(), Buffer.StartPtr() + Size);
  return Check;
}

std::string RoleName(TRole Role) {
  switch (Role) {
    case TRole::Request:
      return "request";
    case TRole::Reply:
      return "reply";
    case TRole::Exception:
      return "exception";
    case TRole::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string FunctionName(Byte Function) {
  const Byte Code = Function & Vantrel::FunctionCodeMask;
  if (const Vantrel::TFunctionInfo* Info = Vantrel::FindFunction(Code)) return Info->Slug;
  return fmt::format("function-0x{:02X}", Code);
}

// Describes D, the data after the function code, as a request. An empty string is a valid request
// without fields; nullopt means that the length or content does not fit. Each case tests the
// length before it reads a byte at a fixed place.
std::optional<std::string> DescribeRequest(Byte Function, std::span<const Byte> D) {
  const std::size_t N = D.size();
  switch (Function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
      if (N != 4) return std::nullopt;
      return fmt::format("start={} quantity={}", Get16(D, 0), Get16(D, 2));
    case 0x05: {
      if (N != 4) return std::nullopt;
      const Word V = Get16(D, 2);
      // A single coil is written as FF00 for on or 0000 for off; other values are no request.
      if (V != 0xFF00 && V != 0) return std::nullopt;
      return fmt::format("address={} value={}", Get16(D, 0), V ? "on" : "off");
    }
    case 0x06:
      if (N != 4) return std::nullopt;
      return fmt::format("address={} value={}", Get16(D, 0), Get16(D, 2));
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
      if (N != 0) return std::nullopt;
      return std::string();
    case 0x08:
      if (N < 4 || N % 2 != 0) return std::nullopt;
      return fmt::format("sub-function={} data={}", Get16(D, 0), Hex(D.subspan(2)));
    case 0x0F: {
      // D[4] is the byte count. Ten coils need (10 + 7) / 8 = 2 bytes, so N must be 7. Bits relies
      // on this check for its range.
      if (N < 6 || N != 5u + D[4]) return std::nullopt;
      const int Count = Get16(D, 2);
      if (D[4] != (Count + 7) / 8) return std::nullopt;
      return fmt::format("start={} quantity={} bits={}", Get16(D, 0), Count, Bits(D.subspan(5), Count));
    }
    case 0x10:
      // Two registers give a byte count of 4 and N = 9.
      if (N < 7 || N != 5u + D[4] || D[4] != 2 * Get16(D, 2)) return std::nullopt;
      return fmt::format("start={} quantity={} values={}", Get16(D, 0), Get16(D, 2), Registers(D.subspan(5)));
    case 0x14: {
      // One byte count, then groups of 7 bytes: reference type 6, file, record and length. Two
      // groups give D[0] = 14 and N = 15, read at I = 1 and I = 8.
      if (N < 8 || N != 1u + D[0] || D[0] % 7 != 0) return std::nullopt;
      std::string Out = "records=";
      for (std::size_t I = 1; I + 6 < N; I += 7) {
        if (D[I] != 6) return std::nullopt;
        Out += fmt::format("{}{}:{}:{}", I > 1 ? "," : "", Get16(D, I + 1), Get16(D, I + 3), Get16(D, I + 5));
      }
      return Out;
    }
    case 0x15: {
      if (N < 10 || N != 1u + D[0]) return std::nullopt;
      std::string Out = "records=";
      std::size_t I = 1;
      while (I < N) {
        if (I + 7 > N || D[I] != 6) return std::nullopt;
        const std::size_t Length = Get16(D, I + 5);
        if (I + 7 + 2 * Length > N) return std::nullopt;
        Out += fmt::format("{}{}:{}={}", I > 1 ? " " : "", Get16(D, I + 1), Get16(D, I + 3),
                           Registers(D.subspan(I + 7, 2 * Length)));
        I += 7 + 2 * Length;
      }
      return Out;
    }
    case 0x16:
      if (N != 6) return std::nullopt;
      return fmt::format("address={} and=0x{:04X} or=0x{:04X}", Get16(D, 0), Get16(D, 2), Get16(D, 4));
    case 0x17:
      // The write's byte count is at D[8], after four words. Writing 2 registers gives D[8] = 4
      // and N = 13.
      if (N < 11 || N != 9u + D[8] || D[8] != 2 * Get16(D, 6)) return std::nullopt;
      return fmt::format("read-start={} read-quantity={} write-start={} write-quantity={} values={}", Get16(D, 0),
                         Get16(D, 2), Get16(D, 4), Get16(D, 6), Registers(D.subspan(9)));
    default:
      return std::nullopt;
  }
}

// Describes D as a reply. Q is the data of the request it may answer; when empty, the checks
// against the request are skipped and the shape alone decides. Functions whose requests carry no
// data, such as 0x07, do not look at Q.
std::optional<std::string> DescribeReply(Byte Function, std::span<const Byte> D, std::span<const Byte> Q) {
  const std::size_t N = D.size();
  const bool Known = !Q.empty();
  if (Function & 0x80) {
    if (N != 1) return std::nullopt;
    return fmt::format("exception={} ({})", D[0], ExceptionName(D[0]));
  }
  switch (Function) {
    case 0x01:
    case 0x02: {
      if (N < 2 || N != 1u + D[0]) return std::nullopt;
      // Without the request the number of coils is unknown, so the padding bits are shown too: 2
      // bytes list 16 bits, but only 10 when the request asked for 10.
      int Count = D[0] * 8;
      if (Known) {
        if (Q.size() != 4) return std::nullopt;
        Count = Get16(Q, 2);
        if (D[0] != (Count + 7) / 8) return std::nullopt;
      }
      return fmt::format("bits={}", Bits(D.subspan(1), Count));
    }
    case 0x03:
    case 0x04:
    case 0x17: {
      if (N < 3 || N != 1u + D[0] || D[0] % 2 != 0) return std::nullopt;
      // The read quantity is at offset 2 in the requests of all three functions, so one test
      // serves them.
      if (Known && D[0] != 2 * Get16(Q, 2)) return std::nullopt;
      return fmt::format("values={}", Registers(D.subspan(1)));
    }
    case 0x05:
    case 0x06:
    case 0x16:
    case 0x15:
      // These replies repeat the whole request, so they must equal it and can be described as one.
      if (Known ? !SameBytes(D, Q) : (N < 4)) return std::nullopt;
      return DescribeRequest(Function, D);
    case 0x07:
      if (N != 1) return std::nullopt;
      return fmt::format("status={}", Bits(D, 8));
    case 0x08:
      if (N < 4 || N % 2 != 0 || (Known && Get16(Q, 0) != Get16(D, 0))) return std::nullopt;
      return fmt::format("sub-function={} data={}", Get16(D, 0), Hex(D.subspan(2)));
    case 0x0B:
      if (N != 4) return std::nullopt;
      return fmt::format("status=0x{:04X} event-count={}", Get16(D, 0), Get16(D, 2));
    case 0x0C:
    case 0x11:
    case 0x14:
      if (N < 1 || N != 1u + D[0]) return std::nullopt;
      return fmt::format("data={}", Hex(D.subspan(1)));
    case 0x0F:
    case 0x10:
      // The reply repeats only the start and quantity, the first 4 bytes of the request.
      if (N != 4 || (Known && (Q.size() < 4 || !SameBytes(D, Q.first(4))))) return std::nullopt;
      return fmt::format("start={} quantity={}", Get16(D, 0), Get16(D, 2));
    default:
      return std::nullopt;
  }
}

// Takes the next frame and returns its record. Timing is updated for every frame, corrupt ones
// included. A valid frame is then tried as the reply to the open request, as a new request, and
// last as a reply without a request.
TRecord TPairer::Add(const TCapturedFrame& Frame) {
  TRecord R;
  R.Seq = ++FSeq;
  // A frame split off a receive that held several is stamped by the line's character time; on
  // a line faster than its bit rate (a virtual one) that stamp can pass the next frame's
  // measured one. The capture stays in order: such a frame takes the previous time.
  const std::uint64_t Time = FHavePrevious ? std::max(Frame.TimeUs, FPreviousTime) : Frame.TimeUs;
  R.TimeUs = Time;
  R.Valid = Frame.Valid;
  R.Verdict = Frame.Verdict;
  ++FSummary.Frames;
  if (FHavePrevious) {
    R.GapUs = Time - FPreviousTime;
    // The gap is measured from the end of the previous frame, unlike GapUs, which runs from stamp
    // to stamp. With 500 us per character, 8 bytes stamped at 0 end at 4000; with a silence of
    // 1750 us, a frame before 5750 is a violation. A silence of 0 turns the test off.
    R.GapViolation = FSilenceUs > 0 && Time < FPreviousEnd + FSilenceUs;
    if (R.GapViolation) ++FSummary.GapViolations;
  }
  FHavePrevious = true;
  FPreviousTime = Time;
  FPreviousEnd = Time + Frame.RawSize * FCharacterUs;
  if (Frame.Frame.size() >= 2) {
    R.Address = Frame.Frame[0];
    R.Function = Frame.Frame[1];
  }
  // The open request is kept, so a good reply after a corrupt frame can still be paired.
  if (!Frame.Valid || Frame.Frame.size() < 2) {
    ++FSummary.Corrupt;
    R.Valid = false;
    return R;
  }
  const Byte Address = Frame.Frame[0];
  const Byte Function = Frame.Frame[1];
  const std::span<const Byte> Data(Frame.Frame.data() + 2, Frame.Frame.size() - 2);
  // Replies are tried first because a reply to 0x05 or 0x06 has the same bytes as its request and
  // would otherwise be taken for a new one. The mask lets an exception, 0x83 for 0x03, match too.
  if (FPending && FPending->Address == Address && (Function & 0x7F) == FPending->Function) {
    if (auto Fields = DescribeReply(Function, Data, FPending->Data)) {
      R.Role = Function & 0x80 ? TRole::Exception : TRole::Reply;
      R.Fields = *Fields;
      R.PairSeq = FPending->Seq;
      R.ResponseUs = Time - FPending->TimeUs;
      ++FSummary.Pairs;
      if (R.Role == TRole::Exception) ++FSummary.ExceptionsByServer[Address];
      FPending.reset();
      return R;
    }
  }
  if (auto Fields = DescribeRequest(Function, Data)) {
    R.Role = TRole::Request;
    R.Fields = *Fields;
    ++FSummary.Requests;
    // A new request replaces the open one, which can no longer be paired.
    if (FPending) ++FSummary.Unanswered;
    FPending.reset();
    // Address 0 is a broadcast, which servers do not answer, so it is not kept open and never
    // counts as unanswered.
    if (Address != 0) FPending = TPending{R.Seq, Time, Address, Function, {Data.begin(), Data.end()}};
    return R;
  }
  // The open request stays open here, as this frame did not answer it.
  ++FSummary.Unmatched;
  if (auto Fields = DescribeReply(Function, Data, {})) {
    R.Role = Function & 0x80 ? TRole::Exception : TRole::Reply;
    R.Fields = *Fields;
    if (R.Role == TRole::Exception) ++FSummary.ExceptionsByServer[Address];
  } else {
    R.Fields = fmt::format("data={}", Hex(Data));
  }
  return R;
}

// Counts a request still open at the end. The reset keeps a second call from counting it again.
TSummary TPairer::Finish() {
  if (FPending) ++FSummary.Unanswered;
  FPending.reset();
  return FSummary;
}

std::string JsonString(const std::string& Text) {
  std::string Out = "\"";
  for (char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (static_cast<unsigned char>(C) < 0x20) {
      Out += fmt::format("\\u{:04x}", static_cast<unsigned char>(C));
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

// Formats microseconds since 1970 as UTC, without a zone mark: 1500000 gives
// 1970-01-01T00:00:01.500000.
std::string IsoTime(std::int64_t UnixUs) {
  const std::time_t Seconds = static_cast<std::time_t>(UnixUs / 1000000);
  const std::tm Parts = UtcTime(Seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", Parts.tm_year + 1900, Parts.tm_mon + 1, Parts.tm_mday,
                     Parts.tm_hour, Parts.tm_min, Parts.tm_sec, UnixUs % 1000000);
}

std::string CsvHeader() { return "seq,time,time_us,gap_us,address,function,role,fields,check,pair,response_us,flags"; }

// WallOffsetUs is added to the capture's time to get Unix time. A corrupt record shows RawHex in
// place of its fields; TPairer::Add does not fill RawHex, so that is left to the caller.
std::string FormatRecord(const TRecord& R, TOutputFormat Format, std::int64_t WallOffsetUs) {
  const std::string Time = IsoTime(static_cast<std::int64_t>(R.TimeUs) + WallOffsetUs);
  const std::string Function = R.Function < 0 ? "" : FunctionName(static_cast<Byte>(R.Function));
  const std::string Role = R.Valid ? RoleName(R.Role) : "corrupt";
  const std::string Flags = R.GapViolation ? "gap" : "";
  const std::string Fields = R.Valid ? R.Fields : R.RawHex;
  switch (Format) {
    case TOutputFormat::Text: {
      std::string Line = fmt::format("{} +{}.{:06} #{:<5}", Time, R.GapUs / 1000000, R.GapUs % 1000000, R.Seq);
      if (!R.Valid) {
        Line += fmt::format(" corrupt {} [{}]", R.RawHex, R.Verdict);
      } else {
        Line += fmt::format(" addr {:<3} {} {}", R.Address, Function, Role);
        if (!R.Fields.empty()) Line += " " + R.Fields;
        Line += fmt::format(" [{}]", R.Verdict);
        // A PairSeq of 0 means no pair. A response of 12345 us is printed as 12.345 ms.
        if (R.PairSeq != 0) {
          Line += fmt::format(" reply to #{} after {}.{:03} ms", R.PairSeq, R.ResponseUs / 1000, R.ResponseUs % 1000);
        }
      }
      if (R.GapViolation) Line += " GAP<t3.5";
      return Line;
    }
    case TOutputFormat::Csv: {
      // Fields can hold commas, as in values=1,2, so they are quoted, with inner quotes doubled.
      auto Quote = [](const std::string& Text) {
        std::string Out = "\"";
        for (char C : Text) Out += C == '"' ? std::string("\"\"") : std::string(1, C);
        return Out + "\"";
      };
      // The order has to match the twelve columns of CsvHeader.
      return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{}", R.Seq, Time, R.TimeUs, R.GapUs,
                         R.Address < 0 ? "" : std::to_string(R.Address), Function, Role, Quote(Fields),
                         Quote(R.Verdict), R.PairSeq == 0 ? "" : std::to_string(R.PairSeq),
                         R.PairSeq == 0 ? "" : std::to_string(R.ResponseUs), Flags);
    }
    case TOutputFormat::Json: {
      std::string Line =
          fmt::format(R"({{"seq":{},"time":"{}","time_us":{},"gap_us":{})", R.Seq, Time, R.TimeUs, R.GapUs);
      // Address and function are set together by the pairer, so one test covers both, and a frame
      // too short for them leaves the keys out.
      if (R.Address >= 0)
        Line += fmt::format(R"(,"address":{},"function":{},"name":{})", R.Address, R.Function, JsonString(Function));
      Line += fmt::format(R"(,"role":"{}","fields":{},"check":{})", Role, JsonString(Fields), JsonString(R.Verdict));
      if (R.PairSeq != 0) Line += fmt::format(R"(,"pair":{},"response_us":{})", R.PairSeq, R.ResponseUs);
      Line += fmt::format(R"(,"gap_violation":{}}})", R.GapViolation ? "true" : "false");
      return Line;
    }
  }
  return {};
}

// CSV output gets the same plain text summary as text output.
std::string FormatSummary(const TSummary& S, TOutputFormat Format) {
  if (Format == TOutputFormat::Json) {
    std::string Exceptions;
    for (const auto& [Server, Count] : S.ExceptionsByServer) {
      // JSON keys must be strings, so the server address is quoted.
      Exceptions += fmt::format(R"({}"{}":{})", Exceptions.empty() ? "" : ",", Server, Count);
    }
    return fmt::format(
        R"({{"summary":{{"frames":{},"requests":{},"pairs":{},"unanswered":{},"corrupt":{},"unmatched":{},"gap_violations":{},"exceptions":{{{}}}}}}})",
        S.Frames, S.Requests, S.Pairs, S.Unanswered, S.Corrupt, S.Unmatched, S.GapViolations, Exceptions);
  }
  std::string Text = fmt::format(
      "summary: {} frames, {} requests, {} pairs, {} unanswered, {} corrupt, {} unmatched, {} gap violations", S.Frames,
      S.Requests, S.Pairs, S.Unanswered, S.Corrupt, S.Unmatched, S.GapViolations);
  if (S.ExceptionsByServer.empty()) return Text + "\nexceptions: none";
  Text += "\nexceptions:";
  for (const auto& [Server, Count] : S.ExceptionsByServer) Text += fmt::format(" server {}: {};", Server, Count);
  // Drops the last semicolon; the early return above makes sure that there is one.
  Text.pop_back();
  return Text;
}

}  // namespace VantrelCli
