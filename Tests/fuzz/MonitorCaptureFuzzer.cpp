// The monitor loop's capture of arbitrary bytes: the real worker receives each input from the
// scripted device and reports it in pieces, in line order, each captured field by field or
// discarded, once; nothing is lost, nothing is reported twice.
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

// What the handlers saw, in order: a received piece, then its capture or its discard.
enum class TEvent { Received, Captured, Discarded };

struct TMonitorLine {
  TFuzzLine Line;
  int Discards = 0;
  std::vector<TCapture> Captures;
  std::vector<Bytes> Received;
  std::vector<TEvent> Events;

  explicit TMonitorLine(TTransmissionMode Mode) : Line(TConnectionMode::cmMonitor, Mode) {
    TModbusConnection& C = Line.Connection;
    C.SetOnInvalidFrameDiscard([this](TComponent*) {
      ++Discards;
      Events.push_back(TEvent::Discarded);
    });
    C.SetOnInspectCapturedFrame([this](TModbusConnection*, Byte Address, Byte Command, const TFrameData& Data) {
      Captures.push_back({Address, Command, Data});
      Events.push_back(TEvent::Captured);
    });
    C.SetOnFrameReceive([this](TModbusConnection*, const TFrameData& Data) {
      Received.push_back(Data);
      Events.push_back(TEvent::Received);
    });
    C.Open();
    // The loop purges as it starts: nothing may be scheduled before that.
    FUZZ_CHECK(Line.Device->WaitForLog(TScriptedOperation::Wait, 1, 5s));
  }
  // The close fires one last discard: its handler needs the members below the line.
  ~TMonitorLine() { Line.Connection.Close(); }
  TMonitorLine(const TMonitorLine&) = delete;
  TMonitorLine& operator=(const TMonitorLine&) = delete;
};

std::unique_ptr<TMonitorLine> Lines[2];
const Bytes Marker = LineForm(false, WithCheck(false, {0xF7, 0x2B, 'E', 'N', 'D'}));

// Runs the main-thread queue until Count pieces are handled; the worker may be waiting on them.
bool PumpUntilHandled(TMonitorLine& M, std::size_t Count) {
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    MainThread::ProcessMessages();
    if (static_cast<std::size_t>(M.Discards) + M.Captures.size() >= Count) return true;
    if (std::chrono::steady_clock::now() > Deadline) return false;
    MainThread::WaitForWork(5ms);
  }
}

// The pieces a monitor makes of an ASCII stream: ':' up to CR LF; a frame cut short by the
// next ':'; and each run of bytes outside frames.
std::vector<Bytes> AsciiPieces(const Bytes& Stream) {
  enum { Between, InFrame, AfterCR, Outside } State = Between;
  std::vector<Bytes> Pieces;
  Bytes Piece;
  for (const std::uint8_t B : Stream) {
    if (B == ':') {
      if (State != Between) Pieces.push_back(Piece);
      Piece = {B};
      State = InFrame;
      continue;
    }
    if (State == Between) State = Outside;
    Piece.push_back(B);
    if (State == InFrame && B == '\r') {
      State = AfterCR;
    } else if (State == AfterCR) {
      if (B == '\n') {
        Pieces.push_back(Piece);
        Piece.clear();
        State = Between;
      } else if (B != '\r') {
        State = InFrame;
      }
    }
  }
  if (State != Between) Pieces.push_back(Piece);
  return Pieces;
}

// The frame's bytes when the piece is one the monitor must capture; empty otherwise.
Bytes ValidFrame(bool Rtu, const Bytes& Piece) {
  const std::size_t MinQuery = Rtu ? 4 : 3;
  if (!Rtu && (Piece.size() % 2 == 0 || Piece.size() < 2 * MinQuery + 3 || Piece.front() != ':' ||
               Piece[Piece.size() - 2] != '\r' || Piece.back() != '\n')) {
    return {};
  }
  const Bytes Binary = Rtu ? Piece : AsciiPairs(Piece);
  return Binary.size() >= MinQuery && CheckHolds(Rtu, Binary.data(), Binary.size()) ? Binary : Bytes{};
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
  M.Events.clear();
  M.Line.Device->ClearLog();
  M.Line.Device->ScheduleInput(Line);
  if (Rtu) {
    // RTU: the pieces are not known in advance; they are handled once the line is quiet.
    const auto Until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Bytes Joined;
      for (const Bytes& P : M.Received) Joined.insert(Joined.end(), P.begin(), P.end());
      if (Joined.size() >= Line.size() && M.Discards + M.Captures.size() == M.Received.size()) break;
      FUZZ_CHECK(std::chrono::steady_clock::now() < Until);
      MainThread::ProcessMessages();
      MainThread::WaitForWork(5ms);
    }
  } else {
    FUZZ_CHECK(PumpUntilHandled(M, AsciiPieces(Line).size()));
  }
  const std::vector<Bytes> Pieces = Rtu ? M.Received : AsciiPieces(Line);
  FUZZ_CHECK(M.Received == Pieces);
  FUZZ_CHECK(M.Discards + M.Captures.size() == Pieces.size());
  // Every byte once, in line order.
  Bytes Joined;
  for (const Bytes& P : Pieces) Joined.insert(Joined.end(), P.begin(), P.end());
  FUZZ_CHECK(Joined == Line);
  // Each piece is followed by its own outcome: captured exactly when it is a valid frame.
  FUZZ_CHECK(M.Events.size() == 2 * Pieces.size());
  std::size_t Captured = 0;
  bool PreviousDiscarded = false;
  for (std::size_t I = 0; I < Pieces.size(); ++I) {
    FUZZ_CHECK(M.Events[2 * I] == TEvent::Received);
    const Bytes Frame = ValidFrame(Rtu, Pieces[I]);
    if (Frame.empty()) {
      FUZZ_CHECK(M.Events[2 * I + 1] == TEvent::Discarded);
      // RTU: the bytes between two frames are one discard (a full buffer may split them).
      FUZZ_CHECK(!(Rtu && PreviousDiscarded && Line.size() < static_cast<std::size_t>(Capacity)));
      PreviousDiscarded = true;
      continue;
    }
    PreviousDiscarded = false;
    FUZZ_CHECK(M.Events[2 * I + 1] == TEvent::Captured);
    const std::size_t End = Frame.size() - CheckSize(Rtu);
    const TCapture Expected{Frame[0], Frame[1],
                            Bytes(Frame.begin() + 2, Frame.begin() + static_cast<std::ptrdiff_t>(End))};
    FUZZ_CHECK(M.Captures[Captured++] == Expected);
  }
  // An RTU line that is one valid frame is reported as that frame, whatever its function code.
  if (Rtu && !ValidFrame(true, Line).empty()) FUZZ_CHECK(Pieces.size() == 1);
  // Nothing is purged after a capture: the next frames may already be in the driver.
  FUZZ_CHECK(M.Line.Device->Log(TScriptedOperation::Purge).empty());
  return 0;
}
