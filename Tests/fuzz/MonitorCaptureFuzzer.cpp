// The monitor loop's capture of arbitrary frames: the real worker receives each input from the
// scripted device, and every frame is either captured field by field or discarded, once.
//
// Input: the transmission mode, then the bytes on the line. An ASCII input is followed by a
// marker frame, so that every input ends in a capture whether or not it holds a valid frame.
#include <chrono>
#include <memory>
#include <vector>

#include "FuzzConnection.h"
#include "FuzzSupport.h"

using namespace Vantrel;
using namespace VantrelFuzz;
using namespace std::chrono_literals;

namespace {

struct TCapture {
  Byte Address;
  Byte Command;
  Bytes Data;
  bool operator==(const TCapture&) const = default;
};

struct TMonitorLine {
  TFuzzLine Line;
  int Discards = 0;
  std::vector<TCapture> Captures;
  std::vector<Bytes> Received;

  explicit TMonitorLine(TTransmissionMode Mode) : Line(TConnectionMode::cmMonitor, Mode) {
    TModbusConnection& C = Line.Connection;
    C.SetOnInvalidFrameDiscard([this](TComponent*) { ++Discards; });
    C.SetOnInspectCapturedFrame([this](TModbusConnection*, Byte Address, Byte Command, const TFrameData& Data) {
      Captures.push_back({Address, Command, Data});
    });
    C.SetOnFrameReceive([this](TModbusConnection*, const TFrameData& Data) { Received.push_back(Data); });
    C.Open();
    // The loop purges as it starts: nothing may be scheduled before that.
    FUZZ_CHECK(Line.Device->WaitForLog(TScriptedOperation::Wait, 1, 5s));
  }
};

std::unique_ptr<TMonitorLine> Lines[2];
const Bytes Marker = LineForm(false, WithCheck(false, {0xF7, 0x2B, 'E', 'N', 'D'}));

// Runs the main-thread queue until Count frames are handled; the worker may be waiting on them.
bool PumpUntilHandled(TMonitorLine& M, std::size_t Count) {
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    MainThread::ProcessMessages();
    if (static_cast<std::size_t>(M.Discards) + M.Captures.size() >= Count) return true;
    if (std::chrono::steady_clock::now() > Deadline) return false;
    MainThread::WaitForWork(5ms);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BecomeMainThread();
  Lines[0] = std::make_unique<TMonitorLine>(TTransmissionMode::tmRTU);
  Lines[1] = std::make_unique<TMonitorLine>(TTransmissionMode::tmASCII);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput In(Data, Size);
  const bool Rtu = (In.Byte() & 1) == 0;
  TMonitorLine& M = *Lines[Rtu ? 0 : 1];
  const int Capacity = M.Line.Connection.InterimBufferSize();
  // One receive's worth: an RTU receive takes at most its buffer, and so does an ASCII one.
  Bytes Line = In.Take(static_cast<std::size_t>(Capacity) - (Rtu ? 0 : Marker.size()));
  if (Rtu && Line.empty()) return 0;
  if (!Rtu) Line.insert(Line.end(), Marker.begin(), Marker.end());

  M.Discards = 0;
  M.Captures.clear();
  M.Received.clear();
  M.Line.Device->ClearLog();
  // RTU: the whole input is one frame. ASCII: its frames in turn, each discarded until one is
  // captured (the marker at the latest); the purge after the capture drops the rest.
  const int MinQuery = Rtu ? 4 : 3;
  std::vector<Bytes> Frames;
  Bytes Binary;
  bool Valid = false;
  Bytes Rest = Line;
  while (!Valid) {
    std::size_t End = Rest.size();
    const Bytes Frame = Rtu ? Rest : FirstAsciiFrame(Rest, &End);
    Frames.push_back(Frame);
    const bool Framed = Rtu || Frame.size() % 2 == 1;
    Binary = Rtu ? Frame : AsciiPairs(Frame);
    Valid = Framed && static_cast<int>(Binary.size()) >= MinQuery && CheckHolds(Rtu, Binary.data(), Binary.size());
    if (Rtu || Frame.empty()) break;
    Rest.erase(Rest.begin(), Rest.begin() + static_cast<std::ptrdiff_t>(End));
  }

  M.Line.Device->ScheduleInput(Line);
  FUZZ_CHECK(PumpUntilHandled(M, Frames.size()));
  FUZZ_CHECK(M.Discards + M.Captures.size() == Frames.size());
  FUZZ_CHECK(M.Received == Frames);
  if (!Valid) {
    FUZZ_CHECK(M.Discards == 1 && Rtu);
    return 0;
  }
  FUZZ_CHECK(M.Discards == static_cast<int>(Frames.size()) - 1);
  FUZZ_CHECK(M.Captures.size() == 1);
  const std::size_t End = Binary.size() - CheckSize(Rtu);
  const TCapture Expected{Binary[0], Binary[1], Bytes(Binary.begin() + 2, Binary.begin() + static_cast<std::ptrdiff_t>(End))};
  FUZZ_CHECK(M.Captures[0] == Expected);
  // The loop purges after a capture; input scheduled before that would be lost.
  FUZZ_CHECK(M.Line.Device->WaitForLog(TScriptedOperation::Purge, 1, 5s));
  return 0;
}
