// The tool's units: typed values, request words, raw frame checks, pairing and the item map.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "Capture.h"
#include "ItemMapFile.h"
#include "ModbusCommands.h"
#include "Requests.h"
#include "Session.h"
#include "Values.h"

namespace VantrelCli {
namespace {

// Each row goes both ways: Text must parse to Words, and Words must format to Shown. Shown is a
// column of its own because the text need not come back as typed: 0x1a2B returns as 0x1A2B.
TEST(CliValues, RoundTripEachFormatAndWordOrder) {
  struct TCase {
    const char* Text;
    TValueFormat Format;
    TWordOrder Order;
    std::vector<Word> Words;
    const char* Shown;
  };
  // The two rows for 305419896, which is 0x12345678, differ only in which half comes first.
  // -100000 is 0xFFFE7960 in two's complement, and 3.5 and -1.25 are the IEEE single floats
  // 0x40600000 and 0xBFA00000. Word order swaps whole words, not the bytes inside them.
  const TCase Cases[] = {
      {"65535", TValueFormat::U16, TWordOrder::HighFirst, {0xFFFF}, "65535"},
      {"-2", TValueFormat::S16, TWordOrder::HighFirst, {0xFFFE}, "-2"},
      {"0x1a2B", TValueFormat::Hex, TWordOrder::HighFirst, {0x1A2B}, "0x1A2B"},
      {"305419896", TValueFormat::U32, TWordOrder::HighFirst, {0x1234, 0x5678}, "305419896"},
      {"305419896", TValueFormat::U32, TWordOrder::LowFirst, {0x5678, 0x1234}, "305419896"},
      {"-100000", TValueFormat::S32, TWordOrder::HighFirst, {0xFFFE, 0x7960}, "-100000"},
      {"3.5", TValueFormat::F32, TWordOrder::HighFirst, {0x4060, 0x0000}, "3.5"},
      {"-1.25", TValueFormat::F32, TWordOrder::LowFirst, {0x0000, 0xBFA0}, "-1.25"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(ParseRegisterValue(C.Text, C.Format, C.Order), C.Words);
    const auto Shown = FormatRegisters(C.Words, C.Format, C.Order);
    // A fatal check, because the next line indexes Shown[0] and would read past an empty vector.
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0], C.Shown);
  }
}

TEST(CliValues, RefusesWhatDoesNotFit) {
  // The numeric rows sit just past a bound: 65536 for U16, 32768 and -32769 for S16, 2147483648
  // for S32. 1e99 is well formed but beyond a 32-bit float, and "0x" is a prefix with no digits
  // after it.
  const std::pair<const char*, TValueFormat> Bad[] = {
      {"65536", TValueFormat::U16},  {"-32769", TValueFormat::S16},     {"12abc", TValueFormat::U16},
      {"", TValueFormat::U16},       {"4294967296", TValueFormat::U32}, {"1e99", TValueFormat::F32},
      {"x", TValueFormat::F32},      {"0x", TValueFormat::Hex},         {"32768", TValueFormat::S16},
      {"-32769", TValueFormat::S16}, {"2147483648", TValueFormat::S32}, {"-2147483649", TValueFormat::S32}};
  for (const auto& [Text, Format] : Bad) {
    EXPECT_THROW(ParseRegisterValue(Text, Format, TWordOrder::HighFirst), TUsageError) << Text;
  }
  EXPECT_THROW(ParseBit("2"), TUsageError);
  EXPECT_THROW(ParseValueFormat("f64"), TUsageError);
  // A 32-bit format shows whole pairs only.
  const std::vector<Word> Three{1, 2, 3};
  // Words 1 and 2 make the one value shown; the leftover 3 gives no entry and raises no error.
  EXPECT_EQ(FormatRegisters(Three, TValueFormat::U32, TWordOrder::HighFirst).size(), 1u);
}

TEST(CliValues, DurationsAndAddressLists) {
  using namespace std::chrono;
  // Ms is passed as the unit of a number written without one, and Hour as the longest duration
  // accepted.
  const microseconds Ms = milliseconds(1);
  const microseconds Hour = hours(1);
  struct TCase {
    const char* Text;
    microseconds Bare;
    microseconds Expected;
  };
  // Bare matters only where the text has no unit: "1000" with a bare unit of 1 ms is one second,
  // and "0.1" with a bare unit of 1 s is 100 ms. "1s" stays one second although its bare unit is 1
  // ms.
  const TCase Durations[] = {
      {"500ms", Ms, milliseconds(500)},      {"1s", Ms, seconds(1)},   {"2.5s", Ms, milliseconds(2500)},
      {"250us", Ms, microseconds(250)},      {"2min", Ms, minutes(2)}, {"1000", Ms, seconds(1)},
      {"0.1", seconds(1), milliseconds(100)}};
  for (const auto& C : Durations) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(ParseDuration(C.Text, C.Bare, Hour, "--timeout"), C.Expected);
  }
  // "nan" and "inf" are here because common float parsers accept them as numbers, yet neither is a
  // usable duration.
  for (const char* Bad : {"", "s", "-1s", "1h", "1 s", "ms5", "2hours", "nan", "inf"}) {
    EXPECT_THROW(ParseDuration(Bad, Ms, Hour, "--timeout"), TUsageError) << Bad;
  }
  EXPECT_THROW(ParseDuration("2h", Ms, Hour, "--timeout"), TUsageError);
  // This is the case that proves the limit: the min unit is accepted above in "2min", so 61min can
  // fail only for being longer than the hour.
  EXPECT_THROW(ParseDuration("61min", Ms, Hour, "--timeout"), TUsageError);
  EXPECT_TRUE(HasUnit("1s"));
  EXPECT_FALSE(HasUnit("1"));

  // A colon range includes both ends, so 5:9 adds 5, 6, 7, 8 and 9, and the result keeps the order
  // of the list.
  EXPECT_EQ(ParseAddressList("1,2,5:9", 1, 247, "--address"), (std::vector<int>{1, 2, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ParseAddressList("7", 1, 247, "--address"), (std::vector<int>{7}));
  // 0 and 248 are the nearest values outside the bounds 1 and 247. A descending range such as 9:5
  // is refused, not swapped or read as empty.
  for (const char* Bad : {"", "1,", ",1", "0", "248", "9:5", "1:", "1;2", "a"}) {
    EXPECT_THROW(ParseAddressList(Bad, 1, 247, "--address"), TUsageError) << Bad;
  }
}

TEST(CliRequests, ParsesEveryKind) {
  const TValueOptions U16;
  const TValueOptions F32{TValueFormat::F32, TWordOrder::HighFirst};
  // The last word counts values in the chosen format, while Quantity counts registers, so the same
  // words give another Quantity under another format.
  auto R = ParseReadRequest({"holding", "100", "4"}, F32);
  EXPECT_EQ(R.Command, TCommand::ReadHoldingRegisters);
  EXPECT_EQ(R.Start, 100);
  EXPECT_EQ(R.Quantity, 8);  // four floats: eight registers
  // A read without a count asks for one item.
  EXPECT_EQ(ParseReadRequest({"coils", "7"}, U16).Quantity, 1);
  R = ParseReadRequest({"diagnostics", "bus-message-count"}, U16);
  EXPECT_EQ(R.Action, Vantrel::TDiagnosticAction::daReturnBusMessageCount);
  // In 4:1:2 the first number is the file and the last the count; each further word adds another
  // group to Files.
  R = ParseReadRequest({"file", "4:1:2", "5:0:1"}, U16);
  ASSERT_EQ(R.Files.size(), 2u);
  EXPECT_EQ(R.Files[1].File, 5);
  EXPECT_EQ(R.Files[0].Count, 2);
  R = ParseWriteRequest({"coils", "3", "on", "0", "true"}, U16);
  EXPECT_EQ(R.Bits, (std::vector<bool>{true, false, true}));
  // The words are read start, read count, write start, then the values. The read count of 2 floats
  // becomes Quantity 4, and the written 1.5 is 0x3FC00000, so two registers are sent.
  R = ParseWriteRequest({"read-write", "0", "2", "10", "1.5"}, F32);
  EXPECT_EQ(R.Quantity, 4);
  EXPECT_EQ(R.Registers, (std::vector<Word>{0x3FC0, 0}));
  R = ParseWriteRequest({"mask", "5", "0xF0F0", "0x000F"}, U16);
  EXPECT_EQ(R.AndMask, 0xF0F0);
  // When writing, a word with a colon opens a group and the plain numbers after it are its values.
  // Count comes from how many follow: 10 and 11 belong to file 4, and the single 12 gives file 6 a
  // Count of 1.
  R = ParseWriteRequest({"file", "4:1", "10", "11", "6:2", "12"}, U16);
  ASSERT_EQ(R.Files.size(), 2u);
  EXPECT_EQ(R.Files[0].Values, (std::vector<Word>{10, 11}));
  EXPECT_EQ(R.Files[1].Count, 1);
}

TEST(CliRequests, RefusesBadWords) {
  const TValueOptions U16;
  // Among the rows are a missing start, a start above 65535, counts over the limit, a word too
  // many and unknown names. A file group for reading must carry its count, so "4:1" is refused
  // here although it opens a group in a write.
  const std::vector<std::vector<std::string>> BadReads = {{},
                                                          {"holding"},
                                                          {"holding", "70000"},
                                                          {"holding", "0", "126"},
                                                          {"coils", "0", "2009"},
                                                          {"discrete-inputs", "0", "2009"},
                                                          {"holding", "0", "1", "extra"},
                                                          {"diagnostics", "reboot"},
                                                          {"file", "4:1"},
                                                          {"gizmos", "0"}};
  for (const auto& Words : BadReads) EXPECT_THROW(ParseReadRequest(Words, U16), TUsageError);
  // The file rows cover both ways a group can be incomplete: 7 stands before any group has been
  // opened, and 4:1 has no values after it. The mask row lacks the second of its two masks.
  const std::vector<std::vector<std::string>> BadWrites = {
      {"coil", "1"},        {"coil", "1", "maybe"}, {"registers", "0"}, {"register", "0", "-1"},
      {"file", "7", "4:1"}, {"file", "4:1"},        {"mask", "1", "2"}};
  for (const auto& Words : BadWrites) EXPECT_THROW(ParseWriteRequest(Words, U16), TUsageError);
  // A U32 value takes two registers, but this request writes a single one, so the format itself
  // makes it invalid even for the small value 1.
  EXPECT_THROW(ParseWriteRequest({"register", "0", "1"}, {TValueFormat::U32, TWordOrder::HighFirst}), TUsageError);
}

// The counts a request may carry are the library's, so the tool refuses what the client would.
TEST(CliRequests, CountLimitsAreTheLibrarys) {
  using Vantrel::FunctionInfo;
  const TValueOptions U16;
  const TValueOptions F32{TValueFormat::F32, TWordOrder::HighFirst};
  // Head is taken by value, so the caller's words stay as they are. The added words are only "0"
  // and "1" because these parse as bits, as U16 registers and as floats alike, which lets one
  // helper fill all the requests.
  auto Words = [](std::vector<std::string> Head, int Values) {
    for (int I = 0; I < Values; ++I) Head.push_back(I % 2 ? "1" : "0");
    return Head;
  };
  // The limits are read from the library's table instead of being written here as numbers, so
  // these checks follow the table if it changes.
  const int ReadBits = FunctionInfo(Vantrel::cmdReadCoils).MaxCount;
  const int WriteBits = FunctionInfo(Vantrel::cmdWriteMultipleCoils).MaxCount;
  const int ReadRegisters = FunctionInfo(Vantrel::cmdReadHoldingRegisters).MaxCount;
  const int WriteRegisters = FunctionInfo(Vantrel::cmdWriteMultipleRegisters).MaxCount;
  const int ReadWriteWrites = FunctionInfo(Vantrel::cmdReadWriteMultipleRegisters).MaxWriteCount;
  EXPECT_EQ(ParseReadRequest({"coils", "0", std::to_string(ReadBits)}, U16).Quantity, ReadBits);
  // This relies on an odd limit. With 125 registers, 125 / 2 gives 62 floats, which take 124, one
  // below the limit; the next line's 63 floats would need 126.
  EXPECT_EQ(ParseReadRequest({"holding", "0", std::to_string(ReadRegisters / 2)}, F32).Quantity, ReadRegisters - 1);
  EXPECT_THROW(ParseReadRequest({"holding", "0", std::to_string(ReadRegisters / 2 + 1)}, F32), TUsageError);
  EXPECT_EQ(ParseWriteRequest(Words({"coils", "0"}, WriteBits), U16).Bits.size(), static_cast<std::size_t>(WriteBits));
  EXPECT_EQ(ParseWriteRequest(Words({"registers", "0"}, WriteRegisters), U16).Registers.size(),
            static_cast<std::size_t>(WriteRegisters));
  // The three words after the kind are read start, read count and write start, so only the added
  // words count against MaxWriteCount.
  EXPECT_EQ(ParseWriteRequest(Words({"read-write", "0", "1", "0"}, ReadWriteWrites), U16).Registers.size(),
            static_cast<std::size_t>(ReadWriteWrites));
  const std::vector<std::vector<std::string>> TooMany = {Words({"coils", "0"}, WriteBits + 1),
                                                         Words({"registers", "0"}, WriteRegisters + 1),
                                                         Words({"read-write", "0", "1", "0"}, ReadWriteWrites + 1)};
  for (const auto& Request : TooMany) {
    SCOPED_TRACE(Request[0]);
    // The exception is caught by hand, since EXPECT_THROW would check its type but not its text.
    // Reaching ADD_FAILURE means the request was accepted; an exception of another type leaves the
    // test body and fails the test.
    try {
      ParseWriteRequest(Request, U16);
      ADD_FAILURE() << "accepted";
    } catch (const TUsageError& Error) {
      EXPECT_NE(std::string(Error.what()).find("at most"), std::string::npos) << Error.what();
    }
  }
  // 32-bit values count in whole pairs: 61 floats are 122 registers, one pair too many.
  EXPECT_THROW(ParseWriteRequest(Words({"registers", "0"}, WriteRegisters / 2 + 1), F32), TUsageError);
}

// Builds a complete RTU frame from its body. The CRC is computed before anything is appended, so
// it covers the body alone, and it goes on low byte first, as Modbus RTU sends it.
std::vector<Byte> Rtu(std::vector<Byte> Frame) {
  const Word Crc = Vantrel::CRC16(Frame);
  Frame.push_back(static_cast<Byte>(Crc & 0xFF));
  Frame.push_back(static_cast<Byte>(Crc >> 8));
  return Frame;
}

std::vector<Byte> Text(const std::string& Line) { return {Line.begin(), Line.end()}; }

TEST(CliCapture, ChecksRawFrames) {
  // Byte 3 is the low half of the start address. Flipping its lowest bit after the CRC was added
  // turns start 0 into 1 and leaves the CRC of the old body in place.
  auto BadCrc = Rtu({1, 3, 0, 0, 0, 1});
  BadCrc[3] ^= 1;
  // The LRC is the two's complement of the byte sum: 01+03+00+00+00+01 is 05, so FB fits and FC
  // does not. The lower-case row has a matching LRC, F1 for a sum of 0F, so only the letter case
  // can refuse it. 01FF also sums to zero and fails on length alone. A frame with a bad checksum
  // is still decoded.
  const struct {
    const char* Name;
    std::vector<Byte> Raw;
    bool Ascii;
    std::string Verdict;
    std::vector<Byte> Frame;  // read out of it
  } Cases[] = {
      {"RTU", Rtu({1, 3, 0, 0, 0, 1}), false, "CRC ok", {1, 3, 0, 0, 0, 1}},
      {"RTU, a byte flipped", BadCrc, false, "CRC bad", {1, 3, 0, 1, 0, 1}},
      {"RTU, three bytes", {1, 3, 0}, false, "too short", {}},
      {"RTU, longer than any frame", std::vector<Byte>(300, 0x55), false, "too long", {}},
      {"ASCII", Text(":010300000001FB\r\n"), true, "LRC ok", {1, 3, 0, 0, 0, 1}},
      {"ASCII, LRC off by one", Text(":010300000001FC\r\n"), true, "LRC bad", {1, 3, 0, 0, 0, 1}},
      {"ASCII, not a digit", Text(":0103000000G1FB\r\n"), true, "not ASCII hex", {}},
      // The library reads upper-case digits only, so a monitor may not call this one good.
      {"ASCII, lower case", Text(":0103000a0001F1\r\n"), true, "not ASCII hex", {}},
      {"ASCII, no line end", Text(":010300000001FB\r\r"), true, "not ASCII hex", {}},
      {"ASCII, too short", Text(":01FF\r\n"), true, "too short", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TRawCheck Check = CheckRawFrame(Case.Raw, Case.Ascii);
    EXPECT_EQ(Check.Verdict, Case.Verdict);
    // Valid must agree with the verdict text: true for the two "ok" verdicts and false for the
    // others.
    EXPECT_EQ(Check.Valid, Case.Verdict == "CRC ok" || Case.Verdict == "LRC ok");
    // An empty Frame in a row means that the decoded bytes are not compared, not that they must be
    // empty.
    if (!Case.Frame.empty()) {
      EXPECT_EQ(Check.Frame, Case.Frame);
    }
  }
}

TEST(CliCapture, FunctionNamesAreTheLibrarysSlugs) {
  std::set<std::string> Seen;
  for (const Vantrel::TFunctionInfo& Info : Vantrel::FunctionTable) {
    SCOPED_TRACE(Info.Label);
    // Fatal, because the lines below build a std::string from Slug, which is undefined for a null
    // pointer.
    ASSERT_NE(Info.Slug, nullptr);
    // insert reports false in second when the slug is already in the set, which is how a name
    // shared by two functions shows up.
    EXPECT_TRUE(Seen.insert(Info.Slug).second) << "twice: " << Info.Slug;
    EXPECT_EQ(std::string(Info.Slug).find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
    // An exception reply's code names its function too.
    EXPECT_EQ(FunctionName(Info.Code | Vantrel::ExceptionFlag), Info.Slug);
  }
  // A code without a table entry gets a made-up name with its hex value. It cannot be mistaken for
  // a slug, since the loop above allows no digits in those.
  EXPECT_EQ(FunctionName(0x2B), "function-0x2B");
  EXPECT_EQ(CommandName(TCommand::ReadWriteRegisters), "read-write-registers");
}

// Makes a captured frame as the pairer receives it, from the bytes without their checksum. Valid
// is simply set by the caller; no CRC is computed.
TCapturedFrame Frame(std::uint64_t TimeUs, std::vector<Byte> Bytes, bool Valid = true) {
  TCapturedFrame F;
  F.TimeUs = TimeUs;
  F.Valid = Valid;
  F.Verdict = Valid ? "CRC ok" : "CRC bad";
  // The 2 stands for the CRC bytes, so that the pairer can work out how long the frame was on the
  // line. The size must be taken before Bytes is moved from on the next line.
  F.RawSize = Bytes.size() + 2;
  F.Frame = std::move(Bytes);
  return F;
}

TEST(CliCapture, PairsRepliesWithTheirRequests) {
  // 1 ms characters, 3.5 ms of silence required between frames.
  TPairer Pairer(1000, 3500);
  // Frames are numbered from 1 in the order they are added, and the PairSeq values below refer to
  // those numbers. TimeUs marks a frame's start: this one is 8 raw bytes, so it ends at 8000 us.
  const auto Request = Pairer.Add(Frame(0, {1, 3, 0, 10, 0, 2}));
  EXPECT_EQ(Request.Role, TRole::Request);
  EXPECT_EQ(Request.Fields, "start=10 quantity=2");
  // A read-holding reply is four data bytes long here, like a request: the waiting request decides.
  const auto Reply = Pairer.Add(Frame(20000, {1, 3, 4, 0, 7, 1, 0}));
  EXPECT_EQ(Reply.Role, TRole::Reply);
  // After the byte count 4 come the words 0x0007 and 0x0100, shown as 7 and 256.
  EXPECT_EQ(Reply.Fields, "values=7,256");
  EXPECT_EQ(Reply.PairSeq, 1u);
  // The response time runs from the request's start to the reply's start, 20000 - 0. The silence
  // is shorter, 20000 - 8000 = 12000 us, but still above the 3500 required.
  EXPECT_EQ(Reply.ResponseUs, 20000u);
  EXPECT_FALSE(Reply.GapViolation);
  // Unanswered: a request for server 2, then one for server 3.
  EXPECT_EQ(Pairer.Add(Frame(40000, {2, 6, 0, 1, 0, 9})).Role, TRole::Request);
  // This request is frame 4. Its arrival ends the wait for frame 3, which is then counted as
  // unanswered.
  EXPECT_EQ(Pairer.Add(Frame(60000, {3, 1, 0, 0, 0, 9})).Role, TRole::Request);
  // An exception from server 3, then a corrupt frame, then a reply nobody asked for.
  const auto Exception = Pairer.Add(Frame(75000, {3, 0x81, 2}));
  // 0x81 is function 1 with the exception bit set, so it matches the waiting function 1 request of
  // server 3, frame 4.
  EXPECT_EQ(Exception.Role, TRole::Exception);
  EXPECT_EQ(Exception.PairSeq, 4u);
  EXPECT_FALSE(Pairer.Add(Frame(90000, {3, 1, 5}, false)).Valid);
  const auto Stray = Pairer.Add(Frame(100000, {5, 0x10, 0, 1, 0, 2}));
  EXPECT_EQ(Stray.Role, TRole::Reply);
  // PairSeq 0 means that no request was found, which is unambiguous because numbering starts at 1.
  EXPECT_EQ(Stray.PairSeq, 0u);
  // A broadcast waits for nothing; the request after it stays unanswered at the end.
  EXPECT_EQ(Pairer.Add(Frame(120000, {0, 6, 0, 1, 0, 1})).Role, TRole::Request);
  // Right after the broadcast's last character: too little silence.
  EXPECT_TRUE(Pairer.Add(Frame(128500, {1, 4, 0, 0, 0, 1})).GapViolation);
  // A reply stamped before its request (an estimate that overshot) keeps the capture in order.
  const auto Early = Pairer.Add(Frame(128000, {1, 4, 2, 0, 5}));
  // The stamp 128000 is raised to that of the frame before it, 128500, and the gap becomes 0
  // instead of negative. Pairing still works: the request at 128500 is frame 9.
  EXPECT_EQ(Early.TimeUs, 128500u);
  EXPECT_EQ(Early.GapUs, 0u);
  EXPECT_EQ(Early.PairSeq, 9u);
  // The 5 requests are 3 answered, 1 unanswered (frame 3) and the broadcast, which counts as
  // neither. The pairs are 1-2, 4-5 and 9-10. The two gap violations are frame 9, which starts 500
  // us after the broadcast ends at 128000, and frame 10 with its gap of 0.
  const TSummary S = Pairer.Finish();
  EXPECT_EQ(S.Frames, 10u);
  EXPECT_EQ(S.Requests, 5u);
  EXPECT_EQ(S.Pairs, 3u);
  EXPECT_EQ(S.Unanswered, 1u);
  EXPECT_EQ(S.Corrupt, 1u);
  EXPECT_EQ(S.Unmatched, 1u);
  EXPECT_EQ(S.GapViolations, 2u);
  EXPECT_EQ(S.ExceptionsByServer, (std::map<int, std::uint64_t>{{3, 1}}));
}

TEST(CliCapture, OutputFormatsCarryTheSameRecord) {
  // With a character time of 0 the gap is the plain difference of the stamps, 3500 - 1000 = 2500
  // us, and a required silence of 0 rules out a gap violation.
  TPairer Pairer(0, 0);
  Pairer.Add(Frame(1000, {1, 6, 0, 1, 0, 9}));
  // A single-register write is answered by an echo, so both frames have the same bytes. Only the
  // request still waiting makes the second one a reply.
  const auto Reply = Pairer.Add(Frame(3500, {1, 6, 0, 1, 0, 9}));
  EXPECT_EQ(FormatRecord(Reply, TOutputFormat::Text, 0),
            "1970-01-01T00:00:00.003500 +0.002500 #2     addr 1   write-single-register reply address=1 value=9 "
            "[CRC ok] reply to #1 after 2.500 ms");
  EXPECT_EQ(FormatRecord(Reply, TOutputFormat::Csv, 0),
            "2,1970-01-01T00:00:00.003500,3500,2500,1,write-single-register,reply,\"address=1 value=9\",\"CRC ok\","
            "1,2500,");
  EXPECT_EQ(FormatRecord(Reply, TOutputFormat::Json, 0),
            R"({"seq":2,"time":"1970-01-01T00:00:00.003500","time_us":3500,"gap_us":2500,"address":1,"function":6,)"
            R"("name":"write-single-register","role":"reply","fields":"address=1 value=9","check":"CRC ok",)"
            R"("pair":1,"response_us":2500,"gap_violation":false})");
  EXPECT_EQ(JsonString("a\"b\\\n"), R"("a\"b\\\u000a")");
}

TEST(CliSession, ReadsRequestLines) {
  std::string Id;
  // Numbers in the array are kept as the text written, so 10 and -1.5 reach Words unchanged and
  // mix freely with quoted words.
  auto R = ParseSessionLine(R"( {"id":"a\"b", "write":["registers",10,-1.5,"2"], "format":"f32", "address":9} )", Id);
  // Id holds the raw JSON of the member, with its quotes and escapes, not the decoded string.
  EXPECT_EQ(Id, R"("a\"b")");
  EXPECT_TRUE(R.Write);
  EXPECT_EQ(R.Words, (std::vector<std::string>{"registers", "10", "-1.5", "2"}));
  EXPECT_EQ(R.Address, 9);
  EXPECT_EQ(R.Format, "f32");
  EXPECT_FALSE(R.WordOrder);
  // The assignment runs before the call and yields Id itself, so the parser gets the same variable
  // holding "null". A line without an id must end with that value.
  R = ParseSessionLine(R"({"read":["coils",0]})", Id = "null");
  EXPECT_EQ(Id, "null");
  EXPECT_FALSE(R.Write);
  struct TCase {
    const char* Line;
    const char* Message;  // a part of it
  };
  // Some rows are broken JSON and others are well formed but not a valid request, such as an id
  // alone or both kinds at once. Only a part of the message is compared, so the rest of its
  // wording may change.
  const TCase Bad[] = {
      {"", "'{' expected"},
      {R"({"read":["holding",0]} x)", "text after the object"},
      {R"({"read":["holding",0],"read":["input",0]})", "\"read\" twice"},
      {R"({"read":["holding",0],"write":["coil",0,1]})", "not both"},
      {R"({"id":7})", "\"read\" or \"write\" expected"},
      {R"({"id":7,"read":"holding 0"})", "an array of words"},
      {R"({"id":7,"read":[["holding"]]})", "nested arrays"},
      {R"({"id":7,"read":[{"kind":1}]})", "nested objects"},
      {R"({"id":7,"read":[null]})", "a string or number expected"},
      {R"({"id":7,"read":["holding",0],"address":248})", "address: 248 is outside 1..247"},
      {R"({"id":7,"read":["holding",0],"timeout":5})", "unknown member \"timeout\""},
      {R"({"id":7,"read":["holding",0)", "']' expected"},
      {R"({"id":7,"read":["holding,0]})", "an unterminated string"},
      {R"({"id":nope,"read":["holding",0]})", "a value expected"},
  };
  for (const auto& C : Bad) {
    SCOPED_TRACE(C.Line);
    try {
      ParseSessionLine(C.Line, Id);
      ADD_FAILURE() << "accepted";
    } catch (const TUsageError& Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Message), std::string::npos) << Error.what();
    }
  }
}

TEST(CliItemMap, ReadsTextMaps) {
  // The list {1} names the servers for items that come before any server line. From "server 2 3"
  // on, each item goes to both 2 and 3 and no longer to 1.
  auto Map = TServedItems::ParseText(
      "# comment\n"
      "holding 5 1 rw\n"
      "server 2 3\n"
      "coil 0..3 on rw\n"
      "holding 10 100 rw min=10 max=200   # limited\n"
      "input 7 0x2A\n",
      {1});
  EXPECT_EQ(Map.Servers(), (std::vector<int>{1, 2, 3}));
  ASSERT_NE(Map.Find(1, TItemKind::ikHoldingRegister, 5), nullptr);
  EXPECT_EQ(Map.Find(2, TItemKind::ikHoldingRegister, 5), nullptr);
  // The range 0..3 includes its end, so coil 3 exists and coil 4 does not.
  ASSERT_NE(Map.Find(3, TItemKind::ikCoil, 3), nullptr);
  EXPECT_EQ(Map.Find(3, TItemKind::ikCoil, 4), nullptr);
  const TMapItem* Limited = Map.Find(2, TItemKind::ikHoldingRegister, 10);
  ASSERT_NE(Limited, nullptr);
  EXPECT_EQ(Limited->MinValue, 10);
  EXPECT_EQ(Limited->MaxValue, 200);
  EXPECT_TRUE(Limited->Writeable);
  // Without the word rw an item is read-only. Its value 0x2A, written in hex, is 42.
  EXPECT_FALSE(Map.Find(3, TItemKind::ikInputRegister, 7)->Writeable);
  EXPECT_EQ(Map.Find(3, TItemKind::ikInputRegister, 7)->Value, 42);

  const char* Bad[] = {"gadget 1 2\n",        "holding 1\n", "holding 1 70000\n", "holding 5..2 0\n",
                       "coil 1 1 writable\n", "server\n",    "server 248\n"};
  for (const char* Text : Bad) {
    try {
      TServedItems::ParseText(Text, {1}, "m.txt");
      ADD_FAILURE() << "accepted: " << Text;
    } catch (const TUsageError& Error) {
      // rfind with position 0 can match only at the very start, so this tests that the message
      // begins with the map's name and line number.
      EXPECT_EQ(std::string(Error.what()).rfind("m.txt:1: ", 0), 0u) << Error.what();
    }
  }
}

TEST(CliItemMap, RefusesContradictionsAndShowsOnlyPrintableText) {
  struct TCase {
    const char* Text;
    const char* Message;  // the whole message
  };
  const TCase Cases[] = {
      {"holding 0..3 1\nholding 2 5\n", "m.txt:2: holding register 2 of server 1 is already on line 1"},
      {"server 1 2\ncoil 4 on\nserver 2\ncoil 4 off\n", "m.txt:4: coil 4 of server 2 is already on line 2"},
      {"holding 7 10 rw min=10 max=5\n", "m.txt:1: min=10 is above max=5"},
      {"\x01\x7f\xff 2 3\n", "m.txt:1: unknown kind '\\x01\\x7F\\xFF' (coil, discrete, holding, input, server)"},
      {"holding 1 2\x1b[2J\n", "m.txt:1: value: '2\\x1B[2J' is not a number"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    try {
      TServedItems::ParseText(C.Text, {1}, "m.txt");
      ADD_FAILURE() << "accepted";
    } catch (const TUsageError& Error) {
      EXPECT_EQ(std::string(Error.what()), C.Message);
    }
  }
  // The same register in two kinds, or for two servers, is no duplicate.
  EXPECT_EQ(TServedItems::ParseText("holding 1 0\ninput 1 0\nserver 2\nholding 1 0\n", {1}).Size(), 3u);
  // A folder is no map file.
  try {
    // The temporary folder is used because it exists, so the refusal is about it being a folder
    // and not about a missing path.
    TServedItems::Load(std::filesystem::temp_directory_path().string(), {1});
    ADD_FAILURE() << "a folder was read";
  } catch (const TUsageError& Error) {
    EXPECT_NE(std::string(Error.what()).find("is a folder"), std::string::npos) << Error.what();
  }
}

// A record is 10 bytes, low byte first: address (2), kind (1), value (2), minimum (2), maximum
// (2), writeable (1). So 2C 01 is 300 and 88 13 is 5000. The 43 bytes make four records and a
// partial one of 3 bytes. Only the duplicate leads to a warning; the unknown kind and the partial
// record are dropped silently.
TEST(CliItemMap, ReadsServerItemRecords) {
  // Holding 300 = 0x1234 in 0..5000 writeable; input 2 = 7; a duplicate of the holding
  // register (the first stays); a kind no page makes; a trailing partial record.
  const Byte Records[] = {0x2C, 0x01, 2,    0x34, 0x12, 0,    0,    0x88, 0x13, 1,    0x02, 0x00, 3,    0x07, 0x00,
                          0,    0,    0xFF, 0xFF, 0,    0x2C, 0x01, 2,    0x99, 0x99, 0,    0,    0xFF, 0xFF, 0,
                          0x05, 0x00, 7,    0x01, 0x00, 0,    0,    0xFF, 0xFF, 1,    0x01, 0x00, 0};
  // The string is built from a pair of iterators because the records contain zero bytes, at which
  // a plain character pointer would end it.
  auto Map = TServedItems::ParseRecords(std::string(std::begin(Records), std::end(Records)), {4, 9});
  EXPECT_EQ(Map.Servers(), (std::vector<int>{4, 9}));
  // Two records are kept, and each is served by both 4 and 9, which makes four items.
  EXPECT_EQ(Map.Size(), 4u);
  const TMapItem* Holding = Map.Find(9, TItemKind::ikHoldingRegister, 300);
  ASSERT_NE(Holding, nullptr);
  EXPECT_EQ(Holding->Value, 0x1234);
  EXPECT_EQ(Holding->MaxValue, 5000);
  EXPECT_TRUE(Holding->Writeable);
  EXPECT_EQ(Map.Find(4, TItemKind::ikInputRegister, 2)->Value, 7);
  // The demo keeps the first of duplicates; the tool says so.
  EXPECT_EQ(Map.Warnings(), (std::vector<std::string>{"record 3: holding register 300 again; the first record stays"}));
}

}  // namespace
}  // namespace VantrelCli
