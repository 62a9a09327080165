// The vantrel program against independent peers on virtual lines: libmodbus and pymodbus
// servers for read/write, mbpoll and pymodbus clients for serve, a libmodbus client and server
// tapped for monitor; bad arguments; a port that goes away and comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "Capture.h"
#include "Commands.h"
#include "ToolRun.h"
#include "VantrelVersion.h"
#include "support/VirtualNullModem.h"

namespace VantrelCliTest {
namespace {

using Vantrel::TVirtualNullModem;
using namespace VantrelCli;

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A case passes when the exit code matches and Expected occurs somewhere in the output. Args
// depends on the user: RunCases puts the port in front of it or behind its first word, while the
// test of bad arguments takes it as the whole command line after the program name.
struct TCase {
  std::vector<std::string> Args;  // after the port
  int ExitCode;
  std::string Expected;  // a part of the output
};

// Runs the cases in the order given, so a read may rely on a write before it. With no Command of
// its own the first word of Args is the subcommand: {read, holding, 10, 2} with Common {--address,
// 7} becomes read PORT holding 10 2 --address 7. at(0) throws when such a case has no words.
// EXPECT keeps the later cases running after a failure.
void RunCases(const std::string& Command, const std::string& Port, const std::vector<std::string>& Common,
              const std::vector<TCase>& Cases) {
  for (const auto& Case : Cases) {
    std::vector<std::string> Args{Command == "" ? Case.Args.at(0) : Command, Port};
    Args.insert(Args.end(), Case.Args.begin() + (Command == "" ? 1 : 0), Case.Args.end());
    Args.insert(Args.end(), Common.begin(), Common.end());
    std::string Shown;
    for (const auto& A : Args) Shown += A + " ";
    SCOPED_TRACE(Shown);
    const TToolRun Run = RunTool(Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Expected), std::string::npos) << "expected '" << Case.Expected << "' in:\n"
                                                                 << Run.Output;
  }
}

// A few tries while a peer that cannot say when it listens starts up.
bool PeerAnswers(const std::string& Port, const std::vector<std::string>& Extra) {
  // Each try is a full run of the tool that waits 300 ms for its reply; a bare number is in
  // milliseconds. Only ExitOk counts, so the peer has to serve holding register 0: an exception
  // reply is tried again like silence.
  std::vector<std::string> Args{"read", Port, "holding", "0", "--timeout", "300"};
  Args.insert(Args.end(), Extra.begin(), Extra.end());
  for (int Try = 0; Try < 20; ++Try) {
    if (RunTool(Args).ExitCode == ExitOk) return true;
  }
  return false;
}

// Each case is a new process that opens the port afresh, while the one server process keeps the
// registers between them. Line is declared before Server, so the server is killed and reaped
// before its line goes away, also when an ASSERT leaves the test early.
TEST(CliTool, ReadsAndWritesALibmodbusRtuServer) {
  TVirtualNullModem Line;
  TChild Server({VANTREL_RTU_SERVER, Line.FarPath(), "7"});
  ASSERT_TRUE(Server.WaitFor("READY", 10s)) << Server.Output();
  // Numbers behind the cases below: 3.5 as f32 is 0x40600000, so register 10 holds 0x4060 and 11
  // holds 0; read low word first the same pair is 0x00004060 = 16480. Mask write computes (old &
  // and) | (or & ~and): -5 is 0xFFFB, 0xFFFB & 0x00F0 = 0x00F0, and with 0x0003 that gives 0x00F3.
  const std::vector<std::string> Common{"--address", "7", "--parity", "none"};
  // In order: writes first, then the reads that see them.
  RunCases(
      "", Line.NearPath(), Common,
      {
          {{"write", "registers", "10", "3.5", "-2.25", "--format", "f32"}, ExitOk, "10       3.5\n12       -2.25\n"},
          {{"read", "holding", "10", "2", "--format", "f32", "--json"},
           ExitOk,
           R"("command":"read-holding-registers","server":7,)"},
          {{"read", "holding", "10", "2", "--format", "f32", "--json"}, ExitOk, R"("values":{"10":3.5,"12":-2.25}})"},
          {{"read", "holding", "10", "2", "--format", "hex", "--word-order", "low-first"},
           ExitOk,
           "10       0x4060\n11       0x0000\n"},
          {{"read", "holding", "10", "1", "--format", "u32", "--word-order", "low-first"}, ExitOk, "10       16480\n"},
          {{"read", "input", "98", "2"}, ExitOk, "# addresses are 0-based\n98       2098\n99       2099\n"},
          {{"read", "input", "98", "-j"}, ExitOk, R"("ok":true,"base":0,"values":{"98":2098}})"},
          {{"write", "coils", "3", "1", "0", "1"}, ExitOk, "3        1\n4        0\n5        1\n"},
          {{"write", "coil", "4", "on"}, ExitOk, "4        1\n"},
          {{"read", "coils", "3", "3", "--json"}, ExitOk, R"("values":{"3":1,"4":1,"5":1})"},
          {{"read", "discrete-inputs", "0", "4"}, ExitOk, "0        1\n1        0\n2        0\n3        1\n"},
          {{"write", "register", "50", "-5", "--format", "s16"}, ExitOk, "50       -5\n"},
          {{"write", "mask", "50", "0x00F0", "0x0003"}, ExitOk, "and=0x00F0 or=0x0003"},
          {{"read", "holding", "50", "--format", "hex"}, ExitOk, "50       0x00F3\n"},
          {{"write", "read-write", "60", "2", "60", "11", "12"}, ExitOk, "60       11\n61       12\n"},
          {{"read", "server-id"}, ExitOk, "4C 4D 42"},  // "LMB"
          // Floats that are no numbers stay valid JSON.
          {{"write", "registers", "20", "0x7FC0", "0", "0xFF80", "0", "0xFFC0", "0", "0x7F80", "0"}, ExitOk, "20 "},
          {{"read", "holding", "20", "4", "--format", "f32", "--json"},
           ExitOk,
           R"("values":{"20":"nan","22":"-inf","24":"nan","26":"inf"}})"},
          {{"read", "holding", "20", "4", "--format", "f32"}, ExitOk, "20       nan\n22       -inf\n24       nan\n"},
          {{"read", "holding", "150", "2"}, ExitException, "exception 2 (Illegal data address)"},
          {{"read", "holding", "150", "--json"}, ExitException, R"("ok":false,"error":"exception 2)"},
          // libmodbus serves neither of these: no reply at all.
          {{"read", "exception-status", "--timeout", "200"}, ExitTimeout, "timeout"},
      });
  // Repeated polling: one block per poll, each with its own header.
  const TToolRun Polls =
      RunTool({"read", Line.NearPath(), "input", "0", "--address", "7", "--count", "3", "--interval", "0.05"});
  EXPECT_EQ(Polls.ExitCode, ExitOk) << Polls.Output;
  EXPECT_EQ(Count(Polls.Output, "# poll "), 3u) << Polls.Output;
  EXPECT_EQ(Count(Polls.Output, "0        2000\n"), 3u) << Polls.Output;
  // mbpoll's letters, and durations with their units.
  const TToolRun Short = RunTool({"read", Line.NearPath(), "input",   "0", "-a", "7", "-b", "19200",
                                  "-P",   "none",          "-s",      "1", "-d", "8", "-o", "500ms",
                                  "-l",   "50ms",          "--count", "3", "-j"});
  EXPECT_EQ(Short.ExitCode, ExitOk) << Short.Output;
  EXPECT_EQ(Count(Short.Output, R"("server":7,)"), 3u) << Short.Output;
  // A value after -- may be negative.
  const TToolRun Negative = RunTool({"write", Line.NearPath(), "--address", "7", "--parity", "none", "--format", "s16",
                                     "register", "51", "--", "-7"});
  EXPECT_EQ(Negative.ExitCode, ExitOk) << Negative.Output;
  EXPECT_NE(Negative.Output.find("51       -7\n"), std::string::npos) << Negative.Output;
  // The port by its name under /dev, or by a path relative to the current folder.
  ASSERT_EQ(Line.NearPath().rfind("/dev/", 0), 0u);
  const std::string Relative = "vantrel-port-" + std::to_string(::getpid());
  std::filesystem::create_symlink(Line.NearPath(), Relative);
  // substr(5) drops the five characters of /dev/, so a port such as /dev/pts/4 is given as pts/4.
  // The second name works because the child inherits the current folder in which the link was
  // made.
  for (const std::string& Name : {Line.NearPath().substr(5), "./" + Relative}) {
    SCOPED_TRACE(Name);
    const TToolRun Run = RunTool({"read", Name, "input", "0", "--address", "7", "--count", "3", "--interval", "0.3"});
    EXPECT_EQ(Run.ExitCode, ExitOk) << Run.Output;
    EXPECT_EQ(Count(Run.Output, "0        2000\n"), 3u) << Run.Output;
  }
  std::filesystem::remove(Relative);
  // Last: libmodbus loses the request that follows one for another server.
  RunCases("read", Line.NearPath(), {"--address", "9", "--timeout", "200", "--retries", "1"},
           {{{"holding", "0"}, ExitTimeout, "no reply in 2 attempt(s) of 200 ms"}});
  Server.Signal(SIGTERM);
  // Wait gives -1 for a process killed by a signal, so 0 shows that the server took SIGTERM and
  // ended by itself.
  EXPECT_EQ(Server.Wait(10s), 0) << Server.Output();
}

// Seconds since midnight of a JSON reply line's "time" (the tool's own clock: no start-up in it).
double SecondsOfDay(const std::string& Line) {
  const auto At = Line.find(R"("time":")");
  // The key with its colon and quotes takes 8 characters, a date of 10 and its separator 11 more,
  // so the time of day starts at At + 19. Its 15 characters end at At + 34, and a line that is
  // shorter gives -1.
  if (At == std::string::npos || Line.size() < At + 34) return -1;
  const std::string Clock = Line.substr(At + 19, 15);  // hh:mm:ss.ffffff
  // 01:02:03.500000 gives 3600 + 120 + 3.5 = 3723.5.
  return std::stoi(Clock.substr(0, 2)) * 3600.0 + std::stoi(Clock.substr(3, 2)) * 60.0 + std::stod(Clock.substr(6));
}

TEST(CliTool, RepliesEndByTheirLengthUnlessSilenceIsAskedFor) {
  TVirtualNullModem Line;
  TChild Server({VANTREL_RTU_SERVER, Line.FarPath(), "1"});
  ASSERT_TRUE(Server.WaitFor("READY", 10s)) << Server.Output();
  constexpr int Polls = 40;
  // The shortest time from one reply to the next, by the tool's own time stamps: the best case
  // shows the frame end even on a busy machine.
  auto Quickest = [&](const std::vector<std::string>& Extra) {
    std::vector<std::string> Args{
        "read", Line.NearPath(), "input", "0",     "--count", std::to_string(Polls), "--interval",
        "0",    "--parity",      "none",  "--json"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    const TToolRun Run = RunTool(Args, 60s);
    EXPECT_EQ(Run.ExitCode, ExitOk) << Run.Output;
    EXPECT_EQ(Count(Run.Output, R"("values":{"0":2000})"), static_cast<std::size_t>(Polls)) << Run.Output;
    const auto All = Lines(Run.Output);
    double Best = 1e9;
    for (std::size_t I = 1; I < All.size(); ++I) Best = std::min(Best, SecondsOfDay(All[I]) - SecondsOfDay(All[I - 1]));
    return Best;
  };
  const double ByLength = Quickest({});
  // Every reply waits out at least 16 ms of silence.
  const double BySilence = Quickest({"--frame-end", "silence"});
  EXPECT_GE(BySilence, 0.016);
  // SecondsOfDay gives -1 for a line without a time stamp, which makes a gap zero or negative;
  // this check then fails where the comparison below would pass.
  EXPECT_GT(ByLength, 0.0);
  // A ratio, not a limit in milliseconds: when silence takes 18 ms, a reply ended by its length
  // has to take less than 9.
  EXPECT_LT(ByLength * 2, BySilence) << ByLength << " s by length";
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(10s), 0) << Server.Output();
}

TEST(CliTool, RunAnswersEachJsonLineOnOneOpenPort) {
  TVirtualNullModem Line;
  TChild Server({VANTREL_RTU_SERVER, Line.FarPath(), "7"});
  ASSERT_TRUE(Server.WaitFor("READY", 10s)) << Server.Output();
  const auto Input = std::filesystem::temp_directory_path() / ("vantrel-run-" + std::to_string(::getpid()) + ".jsonl");
  // Request 3 reads back what w wrote, with the address as text and the server named in the
  // request itself. Request 4 reads register 150, which the server refuses, and 5 names an unknown
  // kind. The order matters, as all lines go to the same server.
  std::ofstream(Input) << R"({"id":1,"read":["input",98,2]})"
                          "\n"
                          R"({"id":"w","write":["register",50,-5],"format":"s16"})"
                          "\n"
                          "\n"
                          "not json\n"
                          R"({"id":3, "read":["holding","50"], "address":7, "format":"s16"})"
                          "\n"
                          R"({"id":4,"read":["holding",150]})"
                          "\n"
                          R"({"id":5,"read":["gizmo"]})"
                          "\n"
                          R"({"id":6,"read":["holding",10,1],"format":"f32","word_order":"low-first"})"
                          "\n";
  // TChild gives its child an endless input, so a shell redirects the file instead. exec replaces
  // the shell with the tool, so the id and the exit code seen here are the tool's own.
  TChild Run({"/bin/sh", "-c",
              std::string("exec ") + VANTREL_TOOL + " run " + Line.NearPath() + " -a 7 -P none < " + Input.string()});
  // The last request succeeds; the session ends with the last failure's code.
  EXPECT_EQ(Run.Wait(30s), ExitUsage) << Run.Output();
  const auto Replies = Lines(Run.Output());
  // Eight lines went in. The blank one gets no reply; the one that is not JSON does, so seven come
  // back.
  ASSERT_EQ(Replies.size(), 7u) << Run.Output();
  // Each pair is the start of a reply and a part found anywhere in it. The id returns with its
  // JSON type: the number 1, the text w, and null where the line could not be parsed.
  const std::pair<const char*, const char*> Expected[] = {
      {R"({"request":1,"time":")", R"("command":"read-input-registers","server":7,)"},
      {R"({"request":"w",)", R"("ok":true,"base":0,"values":{"50":-5}})"},
      {R"({"request":null,)", R"("ok":false,"error":"bad JSON at character 1: '{' expected","exit_code":2})"},
      {R"({"request":3,)", R"("values":{"50":-5}})"},
      {R"({"request":4,)", R"x("ok":false,"error":"exception 2 (Illegal data address)","exit_code":1,"exception":2})x"},
      {R"({"request":5,)", R"("ok":false,"error":"unknown read kind 'gizmo'\u000a)"},
      {R"({"request":6,)", R"("ok":true,"base":0,"values":{"10":)"},
  };
  for (std::size_t I = 0; I < Replies.size(); ++I) {
    EXPECT_EQ(Replies[I].rfind(Expected[I].first, 0), 0u) << Replies[I];
    EXPECT_NE(Replies[I].find(Expected[I].second), std::string::npos) << Replies[I];
  }
  std::filesystem::remove(Input);
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(10s), 0) << Server.Output();
}

TEST(CliTool, ReadsAndWritesAPymodbusAsciiServer) {
  TVirtualNullModem Line;
  TChild Server({Python(), std::string(VANTREL_CLI_SCRIPT_DIR) + "/pymodbus_ascii_server.py", Line.FarPath(), "5"});
  ASSERT_TRUE(Server.WaitFor("READY", 20s)) << Server.Output();
  const std::vector<std::string> Common{"--ascii", "--address", "5", "--parity", "none"};
  // READY does not yet prove that this server listens on the line, so a real read has to succeed
  // first.
  ASSERT_TRUE(PeerAnswers(Line.NearPath(), Common)) << Server.Output();
  // Holding register N starts as 3 * N here (1, 2, 3 read as 3, 6, 9), hence the 21 of register 7:
  // (0x15 & 0xFF) | 0x100 = 0x115 = 277. 70000 is 0x00011170 and fills registers 5 and 6.
  // read-write shows the two registers it reads, 0 and 1, not the ones it writes from 20 on.
  RunCases("", Line.NearPath(), Common,
           {
               {{"read", "holding", "1", "3"}, ExitOk, "1        3\n2        6\n3        9\n"},
               {{"read", "input", "98", "2", "--json"}, ExitOk, R"("values":{"98":598,"99":599})"},
               {{"read", "discrete-inputs", "0", "3"}, ExitOk, "0        0\n1        1\n2        0\n"},
               {{"write", "coils", "0", "1", "1"}, ExitOk, "0        1\n1        1\n"},
               {{"read", "coils", "0", "3"}, ExitOk, "0        1\n1        1\n2        0\n"},
               {{"write", "registers", "5", "70000", "--format", "u32"}, ExitOk, "5        70000\n"},
               {{"read", "holding", "5", "1", "--format", "u32"}, ExitOk, "5        70000\n"},
               {{"write", "mask", "7", "0x00FF", "0x0100"}, ExitOk, "and=0x00FF"},
               {{"read", "holding", "7"}, ExitOk, "7        277\n"},  // (21 & 0xFF) | 0x100
               {{"write", "read-write", "0", "2", "20", "1", "2"}, ExitOk, "0        0\n1        3\n"},
               {{"read", "exception-status"}, ExitOk, "0        0\n"},
               {{"read", "diagnostics", "return-query-data"}, ExitOk, "return-query-data 0\n"},
               {{"read", "server-id"}, ExitOk, "data     "},
               {{"write", "file", "1:0", "5", "6"}, ExitOk, "1:0      5\n1:1      6\n"},
               {{"read", "holding", "120"}, ExitException, "exception 2"},
           });
}

TEST(CliTool, ServesMbpollOverRtuFromATextMap) {
  TVirtualNullModem Line;
  const auto MapFile = std::filesystem::temp_directory_path() / ("vantrel-map-" + std::to_string(::getpid()) + ".txt");
  // Items belong to the server line above them: servers 1 and 2 both get the holding registers and
  // coils, server 3 only input register 4. That is why reading a holding register of server 3 is
  // refused further down.
  std::ofstream(MapFile) << "server 1 2\n"
                            "holding 0..9 100 rw min=0 max=5000\n"
                            "coil 0..7 off rw\n"
                            "server 3\n"
                            "input 4 42\n";
  TChild Serve({VANTREL_TOOL, "serve", Line.NearPath(), "--map", MapFile.string(), "--duration", "60"});
  ASSERT_TRUE(Serve.WaitFor("serving", 10s)) << Serve.Output();
  // mbpoll wants the port between its options and the values to write. Words before -- go in front
  // of the port, words after it behind, and -- itself is dropped: -r 3 -- 4000 becomes -r 3 PORT
  // 4000. Without -- nothing follows the port and mbpoll reads. -0 makes -r count from 0 as the
  // map does, and -1 polls once.
  auto Mbpoll = [&](std::vector<std::string> Args) {
    std::vector<std::string> All{"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-0", "-1", "-o", "2"};
    const auto Values = std::find(Args.begin(), Args.end(), "--");
    All.insert(All.end(), Args.begin(), Values);
    All.push_back(Line.FarPath());
    if (Values != Args.end()) All.insert(All.end(), Values + 1, Args.end());
    TChild Peer(All);
    const int Code = Peer.Wait(20s);
    return std::make_pair(Code, Peer.Output());
  };
  auto [Code, Out] = Mbpoll({"-a", "2", "-t", "4", "-r", "3", "--", "4000"});
  EXPECT_EQ(Code, 0) << Out;
  std::tie(Code, Out) = Mbpoll({"-a", "2", "-t", "4", "-r", "2", "-c", "3"});
  EXPECT_EQ(Code, 0) << Out;
  EXPECT_NE(Out.find("[3]: \t4000"), std::string::npos) << Out;
  // Server 1 has its own copy of the items.
  std::tie(Code, Out) = Mbpoll({"-a", "1", "-t", "4", "-r", "3"});
  EXPECT_NE(Out.find("[3]: \t100"), std::string::npos) << Out;
  std::tie(Code, Out) = Mbpoll({"-a", "2", "-t", "4", "-r", "3", "--", "6000"});  // above max
  EXPECT_NE(Code, 0);
  EXPECT_NE(Out.find("Illegal data value"), std::string::npos) << Out;
  std::tie(Code, Out) = Mbpoll({"-a", "3", "-t", "3", "-r", "4"});
  EXPECT_NE(Out.find("[4]: \t42"), std::string::npos) << Out;
  std::tie(Code, Out) = Mbpoll({"-a", "3", "-t", "4", "-r", "0"});  // server 3 has no holding registers
  EXPECT_NE(Out.find("Illegal data address"), std::string::npos) << Out;
  // An address list polls each server in turn; the last failure sets the exit code.
  const TToolRun List = RunTool({"read", Line.FarPath(), "holding", "3", "-a", "1:3", "-P", "none", "-o", "300ms"});
  EXPECT_EQ(List.ExitCode, ExitException) << List.Output;
  // Server 1 still has its starting value and server 2 still 4000, so the refused write of 6000
  // left the register alone.
  EXPECT_NE(List.Output.find("# server 1\n3        100\n# server 2\n3        4000\n# server 3\n"), std::string::npos)
      << List.Output;
  EXPECT_NE(List.Output.find("exception 2"), std::string::npos) << List.Output;
  Serve.Signal(SIGTERM);
  EXPECT_EQ(Serve.Wait(10s), ExitOk);
  const std::string Log = Serve.Output();
  EXPECT_NE(Log.find("addr 2   write-single-register request address=3 value=4000 [CRC ok]"), std::string::npos) << Log;
  EXPECT_NE(Log.find("write-single-register exception exception=3 (illegal data value) [CRC ok] reply to #"),
            std::string::npos)
      << Log;
  // Six requests from mbpoll and three from the list read, one for each server.
  EXPECT_EQ(Count(Log, " request "), 9u) << Log;
  std::filesystem::remove(MapFile);
}

TEST(CliTool, ServesPymodbusOverAsciiFromServerItemRecords) {
  TVirtualNullModem Line;
  const auto MapFile = std::filesystem::temp_directory_path() / ("ServerItems-" + std::to_string(::getpid()) + ".dat");
  {
    std::ofstream File(MapFile, std::ios::binary);
    auto Record = [&File](int Addr, int Kind, int Value, int Writeable) {
      // Address and value go low byte first: Record(11, 2, 600, 0) starts with 0B 00 02 58 02, as
      // 600 is 0x0258. The client below gets the records of kind 2 as holding registers and those
      // of kind 3 as input registers.
      const char Bytes[10] = {
          char(Addr & 0xFF), char(Addr >> 8), char(Kind),     char(Value & 0xFF), char(Value >> 8), 0, 0,
          char(0xFF),        char(0xFF),      char(Writeable)};
      File.write(Bytes, 10);
    };
    Record(10, 2, 5, 0);
    Record(11, 2, 600, 0);
    Record(12, 2, 60000, 0);
    Record(30, 2, 0, 1);
    Record(98, 3, 1098, 0);
    Record(99, 3, 1099, 0);
  }
  TChild Serve({VANTREL_TOOL, "serve", Line.NearPath(), "--ascii", "--map", MapFile.string(), "--duration", "60"});
  ASSERT_TRUE(Serve.WaitFor("serving", 10s)) << Serve.Output();
  TChild Client({Python(), std::string(VANTREL_INTEROP_SCRIPT_DIR) + "/pymodbus_ascii_client.py", Line.FarPath(), "1"});
  EXPECT_EQ(Client.Wait(60s), 0) << Client.Output();
  for (const char* Expected :
       {"read holding 10 3: 5 600 60000\n", "read input 98 2: 1098 1099\n", "write holding 30: 30 777\n",
        "read holding 30 1: 777\n", "read holding 500 1: exception 2\n"}) {
    EXPECT_NE(Client.Output().find(Expected), std::string::npos) << Expected << "in:\n" << Client.Output();
  }
  Serve.Signal(SIGINT);
  EXPECT_EQ(Serve.Wait(10s), ExitInterrupted);
  // One reply for each of the client's five requests, the exception for address 500 included.
  EXPECT_EQ(Count(Serve.Output(), "[LRC ok] reply to #"), 5u) << Serve.Output();
  std::filesystem::remove(MapFile);
}

// "key":number out of a JSON line.
std::optional<long long> JsonNumber(const std::string& Line, const std::string& Key) {
  // The quotes and the colon belong to the search, so pair does not match pairs. They add 3 to the
  // key's length: for seq the number starts 6 characters after At, and std::stoll stops at the
  // comma behind it. It throws when the value does not start with a number.
  const auto At = Line.find("\"" + Key + "\":");
  if (At == std::string::npos) return std::nullopt;
  return std::stoll(Line.substr(At + Key.size() + 3));
}

TEST(CliTool, MonitorPairsEveryTransactionOfALibmodbusBus) {
  constexpr int Transactions = 300;
  // Replies 10, 60, 110 ... reach the monitor corrupted; none of them is an exception (those
  // are replies 5, 11, 17 ...).
  std::set<int> Corrupt;
  // Gives 10, 60, 110, 160, 210 and 260. Every sixth reply is an exception (index % 6 == 5); these
  // six leave the remainders 4, 0, 2, 4, 0, 2, so all 50 exceptions reach the monitor whole.
  // Another start or step has to keep clear of them, or the count of 50 in the summary is off.
  for (int R = 10; R < Transactions; R += 50) Corrupt.insert(R);
  TBusTap Tap(Corrupt);
  TChild Server({VANTREL_RTU_SERVER, Tap.ServerPath(), "1"});
  ASSERT_TRUE(Server.WaitFor("READY", 10s)) << Server.Output();
  TChild Monitor({VANTREL_TOOL, "monitor", Tap.MonitorPath(), "--json", "--parity", "none"});
  // The monitor announces nothing before the first frame: give it a moment to open the port.
  std::this_thread::sleep_for(500ms);
  TChild Client({VANTREL_MIXED_CLIENT, Tap.ClientPath(), "1", std::to_string(Transactions), "2"});
  ASSERT_EQ(Client.Wait(120s), 0) << Client.Output();
  const std::string Done = Client.Output();
  EXPECT_NE(Done.find("exceptions=50 failures=0"), std::string::npos) << Done;
  // 300 requests and 300 replies make frame 600 the last. Waiting for it before SIGINT keeps the
  // monitor from ending with frames still to read; the text shown on failure is cut to 2000
  // characters.
  ASSERT_TRUE(Monitor.WaitFor(R"("seq":600,)", 20s)) << Monitor.Output().substr(0, 2000);
  Monitor.Signal(SIGINT);
  ASSERT_EQ(Monitor.Wait(10s), ExitInterrupted);
  Server.Signal(SIGTERM);
  Server.Wait(10s);

  const auto All = Lines(Monitor.Output());
  ASSERT_FALSE(All.empty());
  const std::string Summary = All.back();
  // Six spoiled replies leave 300 - 6 = 294 pairs and 6 requests unanswered. The gap count varies
  // with the machine's timing, so it is taken from the summary itself and any value passes; when
  // the key is missing, -1 goes in and the comparison fails.
  EXPECT_EQ(Summary, R"({"summary":{"frames":600,"requests":300,"pairs":294,"unanswered":6,"corrupt":6,"unmatched":0,)"
                     R"("gap_violations":)" +
                         std::to_string(JsonNumber(Summary, "gap_violations").value_or(-1)) +
                         R"(,"exceptions":{"1":50}}})");
  // Line by line: time stamps never go back, each reply names the request just before it, and the
  // corrupt frames are the ones the tap spoiled.
  long long LastTime = 0;
  long long Seq = 0;
  int Corrupted = 0;
  int Replies = 0;
  for (const auto& Line : All) {
    if (Line.rfind("{\"seq\":", 0) != 0) continue;
    ++Seq;
    EXPECT_EQ(JsonNumber(Line, "seq"), Seq);
    const long long Time = JsonNumber(Line, "time_us").value_or(0);
    EXPECT_GE(Time, LastTime) << Line << "\nafter line " << Seq - 1;
    LastTime = Time;
    const bool IsRequest = Seq % 2 == 1;  // the line alternates: request, then its reply
    if (Line.find(R"("role":"corrupt")") != std::string::npos) {
      EXPECT_FALSE(IsRequest) << Line;
      EXPECT_NE(Line.find(R"("check":"CRC bad")"), std::string::npos) << Line;
      // Reply R is frame 2 * R + 2, so the index comes back as Seq / 2 - 1: frame 22 is reply 10,
      // the first spoiled one.
      EXPECT_EQ(Corrupt.count(static_cast<int>(Seq / 2 - 1)), 1u) << Line;
      ++Corrupted;
    } else if (IsRequest) {
      EXPECT_NE(Line.find(R"("role":"request")"), std::string::npos) << Line;
    } else {
      EXPECT_EQ(JsonNumber(Line, "pair"), Seq - 1) << Line;
      ++Replies;
    }
  }
  EXPECT_EQ(Seq, 2 * Transactions);
  EXPECT_EQ(Corrupted, static_cast<int>(Corrupt.size()));
  EXPECT_EQ(Replies, Transactions - static_cast<int>(Corrupt.size()));
}

TEST(CliTool, MonitorWritesCsvAndStopsAfterItsDuration) {
  TBusTap Tap;
  TChild Server({VANTREL_RTU_SERVER, Tap.ServerPath(), "1"});
  ASSERT_TRUE(Server.WaitFor("READY", 10s)) << Server.Output();
  // No signal ends this monitor; its own 3 s do. The client's six exchanges have to fit into what
  // is left after the 500 ms pause.
  TChild Monitor({VANTREL_TOOL, "monitor", Tap.MonitorPath(), "--csv", "--duration", "3"});
  std::this_thread::sleep_for(500ms);
  TChild Client({VANTREL_MIXED_CLIENT, Tap.ClientPath(), "1", "6", "20"});
  ASSERT_EQ(Client.Wait(30s), 0) << Client.Output();
  EXPECT_EQ(Monitor.Wait(15s), ExitOk);
  const std::string Out = Monitor.Output();
  EXPECT_EQ(Out.rfind(CsvHeader() + "\n", 0), 0u) << Out;
  // Of six replies the last one, index 5, is the exception. It is frame 12 and answers request 11,
  // the number after the check.
  EXPECT_NE(Out.find(",1,read-holding-registers,exception,\"exception=2 (illegal data address)\",\"CRC ok\",11,"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("summary: 12 frames, 6 requests, 6 pairs, 0 unanswered, 0 corrupt"), std::string::npos) << Out;
  EXPECT_NE(Out.find("exceptions: server 1: 1"), std::string::npos) << Out;
  Server.Signal(SIGTERM);
  Server.Wait(10s);
}

// An adapter that hands over a frame in pieces with pauses between them: with too short a
// --silence the monitor cuts each frame apart and says which option to raise; raised, it is clean.
TEST(CliTool, MonitorOfABurstyAdapterNamesTheOptionToRaise) {
  const TVirtualNullModem::TBytes Request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  // The two parts of a frame come 30 ms apart and frames 60 ms apart. A silence of 1 ms ends a
  // frame at the inner pause; 40 ms bridges that pause but still ends the frame before the next
  // one, so twelve whole requests appear.
  for (const char* Silence : {"1", "40"}) {
    SCOPED_TRACE(Silence);
    TVirtualNullModem Line;
    TChild Monitor({VANTREL_TOOL, "monitor", Line.NearPath(), "--silence", Silence, "--duration", "4"});
    std::this_thread::sleep_for(500ms);
    // Twelve rounds of 30 + 60 ms take a little over 1 s, so with the 500 ms pause before them
    // they end well inside the monitor's 4 s.
    for (int I = 0; I < 12; ++I) {
      Line.FarWriteWithGaps({{Request.begin(), Request.begin() + 3}, {Request.begin() + 3, Request.end()}}, 30ms);
      std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(Monitor.Wait(20s), ExitOk);
    const std::string Out = Monitor.Output();
    if (std::string(Silence) == "1") {
      EXPECT_NE(Out.find("raise --silence (now 1 ms; try 20)"), std::string::npos) << Out;
    } else {
      EXPECT_NE(Out.find("summary: 12 frames, 12 requests"), std::string::npos) << Out;
      EXPECT_EQ(Out.find("raise --silence"), std::string::npos) << Out;
    }
  }
}

TEST(CliTool, BadArgumentsGiveAMessageAndTheUsageCode) {
  const std::vector<TCase> Cases = {
      {{}, ExitUsage, "A subcommand is required"},
      {{"poll"}, ExitUsage, "unknown command 'poll'"},
      {{"read"}, ExitUsage, "PORT is required"},
      {{"read", "/dev/null"}, ExitUsage, "REQUEST is required"},
      {{"read", "/dev/null", "holding", "0", "--baud", "12"}, ExitUsage, "--baud"},
      {{"read", "/dev/null", "holding", "0", "--parity", "mark"}, ExitUsage, "--parity"},
      {{"read", "/dev/null", "holding", "0", "--address", "248"}, ExitUsage, "--address"},
      {{"read", "/dev/null", "holding", "0", "--format", "f64"}, ExitUsage, "--format"},
      {{"read", "/dev/null", "holding", "x"}, ExitUsage, "start address: 'x' is not a number"},
      {{"read", "/dev/null", "holding", "0", "200"}, ExitUsage, "quantity: 200 is outside 1..125"},
      {{"read", "/dev/null", "gizmo", "0"}, ExitUsage, "unknown read kind 'gizmo'"},
      {{"write", "/dev/null", "coil", "1", "maybe"}, ExitUsage, "bit value: 'maybe'"},
      {{"serve", "/dev/null"}, ExitUsage, "--map is required"},
      {{"serve", "/dev/null", "--map", "/nonexistent/map.txt"}, ExitUsage, "cannot read map file"},
      {{"monitor", "/dev/null", "--csv", "--json"}, ExitUsage, "exclude each other"},
      {{"read", "/nonexistent/tty", "holding", "0"}, ExitPort, "cannot open /nonexistent/tty"},
  };
  for (const auto& Case : Cases) {
    const TToolRun Run = RunTool(Case.Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Expected), std::string::npos) << Case.Expected << " in:\n" << Run.Output;
  }
  // 32-bit values come from pairs; RTU frames are 8-bit; bounds are shown as numbers a user types.
  const std::vector<TCase> Refused = {
      {{"read", "/dev/null", "holding", "0", "--count", "-1"}, ExitUsage, "--count: -1 is negative"},
      {{"serve", "/dev/null", "--map", "x", "--duration", "-2"}, ExitUsage, "--duration: -2 is negative"},
      {{"read", "/dev/null", "holding", "0", "--data-bits", "7"}, ExitUsage, "--data-bits 7 needs --ascii"},
      {{"read", "/dev/null", "holding", "0", "-o", "1"}, ExitUsage, "-o: '1' needs a unit, such as 1ms or 1s"},
      {{"read", "/dev/null", "holding", "0", "-l", "5"}, ExitUsage, "-l: '5' needs a unit"},
      {{"read", "/dev/null", "holding", "0", "--timeout", "2h"}, ExitUsage, "--timeout: '2h' is not a duration"},
      {{"read", "/dev/null", "holding", "0", "--timeout", "11min"}, ExitUsage, "--timeout: 11min is longer than 600 s"},
      {{"read", "/dev/null", "holding", "0", "-a", "1,300"}, ExitUsage, "--address: 300 is outside 1..247"},
      {{"read", "/dev/null", "holding", "0", "-a", "9:5"}, ExitUsage, "--address: 5 is outside 9..247"},
      {{"write", "/dev/null", "register", "0", "40000", "--format", "s16"},
       ExitUsage,
       "register value: 40000 is outside -32768..32767"},
  };
  // -o and -l refuse a number without a unit, while --timeout takes 300 as milliseconds in other
  // tests. In 9:5 the second number may not be below the first, so the allowed range in the
  // message starts at 9.
  for (const auto& Case : Refused) {
    const TToolRun Run = RunTool(Case.Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Expected), std::string::npos) << Case.Expected << " in:\n" << Run.Output;
    EXPECT_LT(Run.Output.size(), 300u) << Run.Output;
  }
  // The version names the package and the suite.
  const TToolRun Version = RunTool({"--version"});
  EXPECT_EQ(Version.ExitCode, ExitOk);
  EXPECT_EQ(Version.Output,
            std::string("vantrel ") + VANTREL_PACKAGE_VERSION + " (suite " + Vantrel::VantrelVersion + ")\n");
  // Three numbers, as package tools read a version (std::regex trips GCC 12's warnings under ASan).
  const std::string Package = VANTREL_PACKAGE_VERSION;
  EXPECT_EQ(std::count(Package.begin(), Package.end(), '.'), 2) << Package;
  EXPECT_EQ(Package.find_first_not_of("0123456789."), std::string::npos) << Package;
  // Every command documents the exit codes.
  for (const char* Command : {"read", "write", "serve", "monitor"}) {
    const TToolRun Help = RunTool({Command, "--help"});
    EXPECT_EQ(Help.ExitCode, ExitOk);
    EXPECT_NE(Help.Output.find(ExitCodesHelp()), std::string::npos) << Help.Output;
  }
}

TEST(CliTool, CtrlCEndsWith130EvenMidRequest) {
  TVirtualNullModem Line;  // nobody at the far end: the request waits for its timeout
  // Two commands that would go on waiting: the read's timeout is 20 s and Wait allows 10 s, so the
  // read passes only when the signal cuts its request short.
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"read", Line.NearPath(), "holding", "0", "--timeout", "20000"},
        std::vector<std::string>{"monitor", Line.NearPath()}}) {
    SCOPED_TRACE(Args[0]);
    std::vector<std::string> All{VANTREL_TOOL};
    All.insert(All.end(), Args.begin(), Args.end());
    TChild Run(All);
    // Time for the tool to start and set up its signal handling. A SIGINT that comes earlier would
    // kill it, and Wait would give -1, not 130.
    std::this_thread::sleep_for(700ms);
    Run.Signal(SIGINT);
    EXPECT_EQ(Run.Wait(10s), 130) << Run.Output();
  }
  // SIGTERM asks for an orderly end: the run's own code.
  TChild Monitor({VANTREL_TOOL, "monitor", Line.NearPath()});
  std::this_thread::sleep_for(700ms);
  Monitor.Signal(SIGTERM);
  EXPECT_EQ(Monitor.Wait(10s), ExitOk) << Monitor.Output();
}

// A device that comes and goes as a USB adapter does: a stable link to a line that is unplugged
// (link gone, line hung up) and later plugged in again as a new line.
class TPluggableDevice {
 public:
  TPluggableDevice() : FLink(std::filesystem::temp_directory_path() / ("vantrel-by-id-" + std::to_string(::getpid()))) {
    Plug();
  }
  ~TPluggableDevice() { std::filesystem::remove(FLink); }
  std::string Link() const { return FLink.string(); }
  void Plug() {
    FLine = std::make_unique<TVirtualNullModem>();
    FServer = std::make_unique<TChild>(std::vector<std::string>{VANTREL_RTU_SERVER, FLine->FarPath(), "1"});
    ASSERT_TRUE(FServer->WaitFor("READY", 10s)) << FServer->Output();
    // The link comes last, when the server is ready, so a tool that waits for the link finds a
    // device that answers. create_symlink throws when the link exists, so a second Plug needs an
    // Unplug before it.
    std::filesystem::create_symlink(FLine->NearPath(), FLink);
  }
  // A frame from the far end, as a device on the line would send it.
  void Send(const TVirtualNullModem::TBytes& Frame) { FLine->FarWrite(Frame); }
  void Unplug() {
    // The link goes first, so the tool cannot open the old line again through it. Then the line
    // hangs up, and the server is killed before the line it uses is destroyed. Until the next Plug
    // FLine is null and Send must not be called.
    std::filesystem::remove(FLink);
    FLine->Unplug();
    FServer.reset();
    FLine.reset();
  }

 private:
  std::filesystem::path FLink;
  std::unique_ptr<TVirtualNullModem> FLine;
  // Declared after FLine so that it is destroyed first: the server ends while its line still
  // exists.
  std::unique_ptr<TChild> FServer;
};

TEST(CliTool, PollingSurvivesUnplugAndReplugWithReconnect) {
  TPluggableDevice Device;
  TChild Poll({VANTREL_TOOL, "read", Device.Link(), "input", "0", "--count", "0", "--interval", "0.1", "--json",
               "--timeout", "300", "--reconnect"});
  ASSERT_TRUE(Poll.WaitFor(R"("values":{"0":2000})", 10s)) << Poll.Output();
  Device.Unplug();
  ASSERT_TRUE(Poll.WaitFor("lost; waiting for it to come back", 10s)) << Poll.Output();
  const std::size_t BeforeReplug = Count(Poll.Output(), R"("ok":true)");
  std::this_thread::sleep_for(500ms);
  Device.Plug();
  ASSERT_TRUE(Poll.WaitFor("is back", 10s)) << Poll.Output();
  const auto Resumed = [&] { return Count(Poll.Output(), R"("ok":true)") >= BeforeReplug + 3; };
  // The output is not expected to hold the byte 1, so this call just reads the pipe for 100 ms. A
  // hundred rounds give the polls about 10 s to resume.
  for (int I = 0; I < 100 && !Resumed(); ++I) Poll.WaitFor("\x01", 100ms);
  EXPECT_TRUE(Resumed()) << Poll.Output();
  Poll.Signal(SIGTERM);
  // Any exit code passes; -1 would mean that the tool died of the signal or had to be killed after
  // 10 s.
  EXPECT_GE(Poll.Wait(10s), 0) << Poll.Output();
}

TEST(CliTool, MonitorSurvivesUnplugAndReplugWithReconnect) {
  TPluggableDevice Device;
  TChild Monitor({VANTREL_TOOL, "monitor", Device.Link(), "--reconnect", "--json"});
  // Read holding registers 0..1 of server 1, twice: once before the unplug, once after.
  const TVirtualNullModem::TBytes Request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  // Sends the request again until the monitor has shown Frames of them in all, since one sent
  // before the port is open may be missed. Fifty rounds of 200 ms limit this to about 10 s. Frames
  // counts from the monitor's start, not from the call.
  const auto Captured = [&](std::size_t Frames) {
    for (int I = 0; I < 50 && Count(Monitor.Output(), R"("role":"request")") < Frames; ++I) {
      Device.Send(Request);
      Monitor.WaitFor("\x01", 200ms);
    }
    return Count(Monitor.Output(), R"("role":"request")") >= Frames;
  };
  ASSERT_TRUE(Captured(1)) << Monitor.Output();
  Device.Unplug();
  ASSERT_TRUE(Monitor.WaitFor("lost; waiting for it to come back", 10s)) << Monitor.Output();
  // Requests shown before the replug are counted here, so that Before + 1 can be reached only by a
  // frame that came over the new line.
  const std::size_t Before = Count(Monitor.Output(), R"("role":"request")");
  Device.Plug();
  ASSERT_TRUE(Monitor.WaitFor("is back", 10s)) << Monitor.Output();
  EXPECT_TRUE(Captured(Before + 1)) << Monitor.Output();
  Monitor.Signal(SIGINT);
  EXPECT_EQ(Monitor.Wait(10s), ExitInterrupted) << Monitor.Output();
  EXPECT_NE(Monitor.Output().find(R"({"summary":{"frames":)"), std::string::npos) << Monitor.Output();
}

TEST(CliTool, WithoutReconnectALostPortEndsTheRun) {
  for (const char* Command : {"read", "monitor"}) {
    SCOPED_TRACE(Command);
    TPluggableDevice Device;
    std::vector<std::string> Args{VANTREL_TOOL, Command, Device.Link()};
    if (std::string(Command) == "read") {
      // With --count 0 the read does not end by itself, nor does the monitor without --duration,
      // so an end within 10 s comes from the lost port.
      for (const char* A : {"input", "0", "--count", "0", "--interval", "0.1"}) Args.push_back(A);
    }
    TChild Run(Args);
    // The port has to be open before the unplug; otherwise the tool would report that it cannot
    // open it, not that it was lost.
    std::this_thread::sleep_for(700ms);
    Device.Unplug();
    EXPECT_EQ(Run.Wait(10s), ExitPort) << Run.Output();
    EXPECT_NE(Run.Output().find("port " + Device.Link() + " lost"), std::string::npos) << Run.Output();
  }
}

}  // namespace
}  // namespace VantrelCliTest
