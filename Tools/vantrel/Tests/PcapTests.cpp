// `vantrel monitor --pcap`: what Wireshark's Modbus RTU dissector (run as Debian's tshark)
// reads back from the capture, for RTU and for ASCII frames, to a file and through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Commands.h"
#include "ToolRun.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

namespace VantrelCliTest {
namespace {

using Vantrel::Byte;
using Vantrel::TTransmissionMode;
using Vantrel::TVirtualNullModem;
using namespace VantrelCli;

std::string Tshark() {
  for (const char* Path : {"/usr/bin/tshark", "/usr/local/bin/tshark"}) {
    if (::access(Path, X_OK) == 0) return Path;
  }
  return {};
}

// One line per packet: time (Unix seconds), unit id, function, reference, word count, register values, exception
// code, CRC status (1 good, 0 bad), tab-separated.
std::string Decode(const std::string& Tshark, const std::string& File) {
  const std::string Command =
      Tshark + " -r '" + File +
      "' -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"' -o mbrtu.crc_verification:TRUE"
      " -T fields -e frame.time_epoch -e mbrtu.unit_id -e modbus.func_code -e modbus.reference_num -e modbus.word_cnt"
      " -e modbus.regval_uint16 -e modbus.exception_code -e mbrtu.crc16.status 2>/dev/null";
  std::FILE* Pipe = ::popen(Command.c_str(), "r");
  if (Pipe == nullptr) return {};
  std::string Text;
  char Buffer[4096];
  for (std::size_t Got; (Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;) Text.append(Buffer, Got);
  ::pclose(Pipe);
  return Text;
}

// Takes the first column off each line.
std::vector<double> TakeTimes(std::string& Text) {
  std::vector<double> Times;
  std::string Rest;
  for (const auto& Line : Lines(Text)) {
    const std::size_t Tab = Line.find('\t');
    Times.push_back(std::stod(Line.substr(0, Tab)));
    Rest += Line.substr(Tab + 1) + "\n";
  }
  Text = Rest;
  return Times;
}

double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST(CliPcap, TsharkDecodesFunctionsAndRegisterValues) {
  const std::string Tool = Tshark();
  if (Tool.empty()) GTEST_SKIP() << "tshark is not installed (Scripts/install-deps.sh test installs it)";
  const std::vector<std::vector<Byte>> Frames = {
      {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},                                // read 3 registers from 107
      {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64},              // 555, 0, 100
      {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},  // write 10, 258 at 1
      {0x11, 0x10, 0x00, 0x01, 0x00, 0x02},
      {0x11, 0x83, 0x02},  // exception 2
  };
  const std::string Decoded =
      "17\t3\t107\t3\t\t\t1\n"
      "17\t3\t\t\t555,0,100\t\t1\n"
      "17\t16\t1\t2\t10,258\t\t1\n"
      "17\t16\t1\t2\t\t\t1\n"
      "17\t3\t\t\t\t2\t1\n";
  const struct {
    TTransmissionMode Mode;
    bool Pipe;  // --pcap - into a file by the shell, the lines on standard error
  } Cases[] = {{TTransmissionMode::tmRTU, false}, {TTransmissionMode::tmASCII, true}};
  for (const auto& Case : Cases) {
    const bool Ascii = Case.Mode == TTransmissionMode::tmASCII;
    SCOPED_TRACE(Ascii ? "ASCII through a pipe" : "RTU to a file");
    const std::string File =
        (std::filesystem::temp_directory_path() / ("vantrel-pcap-" + std::to_string(::getpid()) + ".pcap")).string();
    TVirtualNullModem Line;
    std::vector<std::string> Args{VANTREL_TOOL, "monitor", Line.NearPath(), "--duration", "2"};
    if (Ascii) Args.push_back("--ascii");
    if (Case.Pipe) {
      std::string Shell = "exec";
      for (const auto& A : Args) Shell += " '" + A + "'";
      Args = {"/bin/sh", "-c", Shell + " --pcap - > '" + File + "'"};
    } else {
      Args.insert(Args.end(), {"--pcap", File});
    }
    const double Start = UnixNow();
    TChild Monitor(Args);
    std::this_thread::sleep_for(500ms);  // the monitor opens its port
    std::vector<TVirtualNullModem::TBytes> Sent;
    for (const auto& Frame : Frames)
      Sent.push_back(VantrelTest::LineForm(Case.Mode, VantrelTest::WithErrorCheck(Case.Mode, Frame)));
    // A last frame with its check broken: an RTU frame's CRC shows as bad.
    auto Broken = VantrelTest::WithErrorCheck(TTransmissionMode::tmRTU, Frames[0]);
    Broken.back() ^= 0x01;
    if (!Ascii) Sent.push_back(Broken);
    Line.FarWriteWithGaps(Sent, 40ms);
    ASSERT_EQ(Monitor.Wait(20s), ExitOk) << Monitor.Output();
    EXPECT_NE(Monitor.Output().find("summary: "), std::string::npos) << Monitor.Output();
    const double End = UnixNow();
    std::string Got = Decode(Tool, File);
    // Each frame at its own time, in order, within the run.
    const std::vector<double> Times = TakeTimes(Got);
    ASSERT_FALSE(Times.empty());
    EXPECT_GE(Times.front(), Start);
    EXPECT_LE(Times.back(), End);
    for (std::size_t I = 1; I < Times.size(); ++I) EXPECT_GT(Times[I], Times[I - 1]) << I;
    EXPECT_EQ(Got, Decoded + (Ascii ? "" : "17\t3\t107\t3\t\t\t0\n")) << Monitor.Output();
    std::filesystem::remove(File);
  }
}

TEST(CliPcap, AFileThatCannotBeWrittenIsAUsageError) {
  const TToolRun Run = RunTool({"monitor", "/dev/null", "--pcap", "/no/such/folder/x.pcap", "--duration", "1"});
  EXPECT_EQ(Run.ExitCode, ExitUsage) << Run.Output;
  EXPECT_NE(Run.Output.find("--pcap: cannot write '/no/such/folder/x.pcap'"), std::string::npos) << Run.Output;
}

}  // namespace
}  // namespace VantrelCliTest
