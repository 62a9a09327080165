// The line unit's RTU and ASCII receive fed through the scripted device in fuzzed chunks with
// fuzzed gaps around a 1 ms silent interval; no connection.
//
// Input: flags (transmission mode, FrameEndByLength, sizer, all at once, timeout), the query
// command the sizer expects a reply to, the echo length, then chunks: a header byte (length
// 1..32, gap before the chunk) and the chunk's bytes.
#include <algorithm>
#include <chrono>
#include <memory>

#include "FuzzSupport.h"
#include "internal/LineIO.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestLine.h"

using namespace Vantrel;
using namespace VantrelFuzz;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MaxStream = 700;  // past the larger raw buffer (513)
constexpr Cardinal Timeouts[] = {0, 2, 6, 15};
constexpr Clock::duration Gaps[] = {0us, 0us, 100us, 300us, 600us, 2ms, 5ms, 0us};

bool Contains(const Bytes& Haystack, const Bytes& Needle) {
  return std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end()) != Haystack.end();
}

// What an ASCII receive keeps of a stream that is all there at once: the first complete frame;
// else the unfinished frame after the last ':' (unless a CR inside it broke it off); else nothing.
Bytes AsciiAllAtOnce(const Bytes& Stream) {
  if (Bytes Frame = FirstAsciiFrame(Stream); !Frame.empty()) return Frame;
  const auto Last = std::find(Stream.rbegin(), Stream.rend(), ':');
  if (Last == Stream.rend()) return {};
  const Bytes Tail(Last.base() - 1, Stream.end());
  const auto Cr = std::find(Tail.begin(), Tail.end(), '\r');
  return Cr == Tail.end() || Cr == Tail.end() - 1 ? Tail : Bytes{};
}

void CheckAsciiShape(const Bytes& Got, const Bytes& Stream) {
  if (Got.empty()) return;
  FUZZ_CHECK(Got[0] == ':');
  FUZZ_CHECK(std::count(Got.begin(), Got.end(), ':') == 1);
  FUZZ_CHECK(Contains(Stream, Got));
  const auto Cr = std::find(Got.begin(), Got.end(), '\r');
  const bool Complete = Got.size() >= 3 && Got[Got.size() - 2] == '\r' && Got.back() == '\n';
  FUZZ_CHECK(Cr == Got.end() || Cr == Got.end() - 1 || (Complete && Cr == Got.end() - 2));
}

// The shortest silences: 115200 bit/s, one character time, at least 1 ms.
VantrelTest::TTestLineHost HostFor(TTransmissionMode Mode) {
  VantrelTest::TTestLineHost Host;
  Host.Timing = VantrelTest::TimingOf(Mode, 1, TLineShape{.BitRate = 115200}, 1);
  return Host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput In(Data, Size);
  const std::uint8_t Flags = In.Byte();
  const bool Rtu = (Flags & 1) == 0;
  const TTransmissionMode Mode = Rtu ? TTransmissionMode::tmRTU : TTransmissionMode::tmASCII;
  VantrelTest::TTestLineHost Host = HostFor(Mode);
  Host.ByLength = (Flags & 2) != 0;
  TFrameSizer Sizer;
  const int SizerKind = (Flags >> 2) & 3;
  Sizer.Kind = SizerKind == 0   ? TFrameSizer::TKind::None
               : SizerKind == 2 ? TFrameSizer::TKind::Query
                                : TFrameSizer::TKind::Reply;
  const bool AllAtOnce = (Flags & 0x10) != 0;
  const Cardinal Timeout = Timeouts[(Flags >> 5) & 3];
  Sizer.QueryCommand = In.Byte();
  const std::size_t EchoCount = In.Byte();

  // A fresh device and line each input, so that nothing scheduled for one reaches the next.
  TScriptedSerialDevice Device;
  FUZZ_CHECK(Device.Open("fuzz"));
  TLineIO Line(Device, Host, CodecFor(Mode), false, false);

  Bytes Stream;
  Clock::duration At{};
  while (In.Left() > 0 && Stream.size() < MaxStream) {
    const std::uint8_t Header = In.Byte();
    const Bytes Chunk = In.Take(std::min<std::size_t>((Header & 0x1F) + 1u, MaxStream - Stream.size()));
    if (!AllAtOnce) At += Gaps[Header >> 5];
    Device.ScheduleInput(Chunk, At);
    Stream.insert(Stream.end(), Chunk.begin(), Chunk.end());
  }
  if (SizerKind == 3 && EchoCount <= Stream.size()) {
    Sizer.Echo = Stream.data();
    Sizer.EchoCount = static_cast<int>(EchoCount);
  }

  const int Capacity = Line.Codec().LineCapacity;
  auto Buffer = std::make_unique<Byte[]>(static_cast<std::size_t>(Capacity));
  const auto Start = Clock::now();
  const int Count = Line.ReceiveFrame(Buffer.get(), Capacity, Timeout, &Sizer);
  FUZZ_CHECK(Clock::now() - Start < std::chrono::milliseconds(Timeout) + 1s);
  FUZZ_CHECK(Count >= 0 && Count <= Capacity);
  const Bytes Got(Buffer.get(), Buffer.get() + Count);
  if (Timeout == 0) {
    FUZZ_CHECK(Count == 0);
    return 0;
  }
  const bool WholeStreamFits = Stream.size() <= static_cast<std::size_t>(Capacity);
  if (Rtu) {
    // Always the stream's first bytes; all there at once, as many as fit.
    FUZZ_CHECK(std::equal(Got.begin(), Got.end(), Stream.begin()));
    // What it calls intact is a frame whose CRC holds (checked here with the reference CRC).
    for (int Offset = 0; Offset <= Count; ++Offset) {
      if (Line.FrameIntact(Offset, Count - Offset)) {
        FUZZ_CHECK(Count - Offset >= 4);
        FUZZ_CHECK(CheckHolds(true, Got.data() + Offset, Got.size() - static_cast<std::size_t>(Offset)));
      }
    }
    if (AllAtOnce) FUZZ_CHECK(Got.size() == std::min(Stream.size(), static_cast<std::size_t>(Capacity)));
  } else {
    CheckAsciiShape(Got, Stream);
    if (AllAtOnce && WholeStreamFits) FUZZ_CHECK(Got == AsciiAllAtOnce(Stream));
  }
  return 0;
}
