// `vantrel scan` against a far end that answers at some addresses only, and at one line setting
// only: the null-modem garbles the bytes between ends whose settings differ.
#include <gtest/gtest.h>

#include "Commands.h"
#include "ToolRun.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

namespace VantrelCliTest {
namespace {

using Vantrel::Byte;
using Vantrel::TVirtualNullModem;
using namespace VantrelCli;
using TBytes = TVirtualNullModem::TBytes;
constexpr auto RTU = Vantrel::TTransmissionMode::tmRTU;

// Server 3 answers a register read with registers holding 0x1234, server 7 refuses with
// exception 2, and server 5 answers with a broken CRC.
TBytes Answer(const TBytes& Query) {
  if (Query.size() != 8) return {};
  const Byte Address = Query[0], Command = Query[1];
  if (Address == 3) {
    const int Count = Query[5];
    TBytes Reply{Address, Command, static_cast<Byte>(2 * Count)};
    for (int I = 0; I < Count; ++I) Reply.insert(Reply.end(), {0x12, 0x34});
    return VantrelTest::WithErrorCheck(RTU, Reply);
  }
  if (Address == 7) return VantrelTest::WithErrorCheck(RTU, {Address, static_cast<Byte>(Command | 0x80), 0x02});
  if (Address == 5) {
    TBytes Reply = VantrelTest::WithErrorCheck(RTU, {Address, Command, 0x02, 0x00, 0x01});
    Reply.back() ^= 0xFF;
    return Reply;
  }
  return {};
}

struct TCase {
  std::vector<std::string> Args;  // after the port
  int ExitCode;
  std::vector<std::string> Expected;  // parts of the output
  std::vector<std::string> Absent;
};

void RunScanCases(const std::string& Port, const std::vector<TCase>& Cases) {
  for (const auto& Case : Cases) {
    std::vector<std::string> Args{"scan", Port};
    Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
    std::string Shown;
    for (const auto& A : Args) Shown += A + " ";
    SCOPED_TRACE(Shown);
    const TToolRun Run = RunTool(Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
    for (const auto& Part : Case.Expected)
      EXPECT_NE(Run.Output.find(Part), std::string::npos) << Part << " in\n" << Run.Output;
    for (const auto& Part : Case.Absent)
      EXPECT_EQ(Run.Output.find(Part), std::string::npos) << Part << " in\n" << Run.Output;
  }
}

TEST(CliScan, FindsTheServersThatAnswerAndTellsBadRepliesApart) {
  TVirtualNullModem Line;
  Line.SetResponder(Answer);
  RunScanCases(Line.NearPath(),
               {
                   {{"-a", "1:9", "--timeout", "20ms"},
                    ExitOk,
                    {"3        normal reply\n", "5        bad reply: invalid frame",
                     "7        exception 2 (Illegal data address)\n", "# 2 server(s) answered: 3,7 (9 address(es) in"},
                    {"\n1 ", "\n9 "}},
                   // A list is tried as its runs, each in order; another read, and JSON.
                   {{"-a", "7,2:3", "input", "10", "2", "-j", "--timeout", "20"},
                    ExitOk,
                    {R"({"server":7,"reply":"exception","exception":2})", R"({"server":3,"reply":"normal"})",
                     R"({"found":[7,3],"bad":[],"tried":3,)"},
                    {R"("server":2)"}},
                   {{"-a", "8:12", "--timeout", "20ms"}, ExitTimeout, {"# 0 server(s) answered (5 address(es)"}, {}},
                   {{"write"}, ExitUsage, {"unknown read kind 'write'"}, {}},
                   {{"diagnostics", "return-query-data"}, ExitUsage, {"vantrel: "}, {"answered"}},
                   {{"-a", "0:3"}, ExitUsage, {"--address"}, {}},
               });
}

TEST(CliScan, SettingsScanFindsTheOneSettingTheServerReadsCleanly) {
  const struct {
    TVirtualNullModem::TLineSettings Far;
    std::string Answered;
    std::string OneStopApart;  // the near end at the far end's rate and parity, the other stop bits
  } Cases[] = {
      // Two stop bits at the near end: the query is read, the reply (one stop bit) is garbled.
      {{.BitRate = 19200, .Parity = 'E', .StopBits = 1},
       "# answered at: 19200 8E1\n",
       "19200 8E2    garbled: bad replies from 3\n"},
      // One stop bit at the near end: the query is garbled, nothing answers.
      {{.BitRate = 9600, .Parity = 'N', .StopBits = 2}, "# answered at: 9600 8N2\n", "9600 8N1     silent\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Answered);
    TVirtualNullModem Line;
    Line.SetResponder(Answer);
    Line.SetFarSettings(Case.Far);
    const TToolRun Run = RunTool({"scan", Line.NearPath(), "--settings", "-a", "3", "--bauds", "9600,19200",
                                  "--parities", "none,even", "--stops", "1,2", "--timeout", "30ms"});
    EXPECT_EQ(Run.ExitCode, ExitOk) << Run.Output;
    EXPECT_NE(Run.Output.find("# trying 8 line settings"), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Answered), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.OneStopApart), std::string::npos) << Run.Output;
    EXPECT_EQ(Count(Run.Output, "clean: server(s) 3\n"), 1u) << Run.Output;
  }
  // No setting answers: the code of a timeout.
  TVirtualNullModem Line;
  Line.SetResponder(Answer);
  Line.SetFarSettings(TVirtualNullModem::TLineSettings{.BitRate = 4800, .Parity = 'O'});
  const TToolRun None = RunTool({"scan", Line.NearPath(), "--settings", "-a", "3", "--bauds", "9600", "--parities",
                                 "none,odd", "--stops", "1", "--timeout", "30ms"});
  EXPECT_EQ(None.ExitCode, ExitTimeout) << None.Output;
  EXPECT_NE(None.Output.find("# no settings answered"), std::string::npos) << None.Output;
}

// At 1200 bit/s a query and its reply take 140 ms on the line: the wait adds that to --timeout.
TEST(CliScan, ASlowLineIsNotMissedForItsSlowness) {
  TVirtualNullModem Line;
  Line.SetResponder(Answer);
  Line.SetPacing(1200, 11);
  const TToolRun Run = RunTool({"scan", Line.NearPath(), "-a", "2:3", "-b", "1200", "--timeout", "20ms"});
  EXPECT_EQ(Run.ExitCode, ExitOk) << Run.Output;
  EXPECT_NE(Run.Output.find("# 1 server(s) answered: 3 (2 address(es)"), std::string::npos) << Run.Output;
}

}  // namespace
}  // namespace VantrelCliTest
