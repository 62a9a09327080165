// The field fault matrix: each fault of the virtual null-modem, in RTU and ASCII, with the frame
// end by length off and on, against a client, a server and a monitor on the near side. The far
// side knows every value it serves, so a reply carrying another request's data is told apart
// from a failure. Per row:
//   right   - a normal reply with the right data (monitor: query and reply both captured intact)
//   failed  - an outcome other than a normal reply (server: no reply, an exception, a bad frame;
//             monitor: a frame missed or reported invalid)
//   wrong   - a normal reply with wrong data, or a frame captured that nobody sent
//   hangs   - no outcome within a generous bound, or no transaction succeeding within the bound
//             after the fault ended
//   recovery - worst time from a fault's end (the faulted transaction's outcome, the far side
//             giving up on a reply, or the replug) until the next transaction succeeded; "-"
//             where the fault is the line's for the whole row, "never" when one did not recover
// The hang-up keeps the line down for the rest of its row. After a replug the row reopens the
// connection on the link, as an application does.
// Header only: the Windows test programs build their own support library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Framework/MainThreadQueue.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/TestFrames.h"
#include "support/VirtualNullModem.h"

namespace VantrelTest {

enum class TMatrixTarget { Client, Server, Monitor };

enum class TMatrixFault {
  Clean,
  Split,
  Merged,
  Burst1,
  Burst4,
  Burst16,
  Glitch00,
  GlitchFF00,
  Echo,
  LateReply,
  OtherAddress,
  DroppedByte,
  FlippedBit,
  HangUp,
  Replug
};

struct TMatrixFaultInfo {
  TMatrixFault Fault;
  const char* Name;
  bool Client, Server, Monitor;  // where it applies
};

// Server: the faults hit the queries; a late reply is the far client's matter. Monitor: nothing
// answers from the near side, and a re-addressed frame is one that was sent.
inline constexpr TMatrixFaultInfo MatrixFaults[] = {
    {TMatrixFault::Clean, "clean line", true, true, true},
    {TMatrixFault::Split, "split in two, 8 ms apart", true, true, true},
    {TMatrixFault::Merged, "merged with another frame", true, true, true},
    {TMatrixFault::Burst1, "bursts, 1 ms latency timer", true, true, true},
    {TMatrixFault::Burst4, "bursts, 4 ms latency timer", true, true, true},
    {TMatrixFault::Burst16, "bursts, 16 ms latency timer", true, true, true},
    {TMatrixFault::Glitch00, "glitch 00 before", true, true, true},
    {TMatrixFault::GlitchFF00, "glitch FF 00 before", true, true, true},
    {TMatrixFault::Echo, "echo", true, true, false},
    {TMatrixFault::LateReply, "late reply", true, false, false},
    {TMatrixFault::OtherAddress, "from another address", true, true, false},
    {TMatrixFault::DroppedByte, "dropped byte", true, true, true},
    {TMatrixFault::FlippedBit, "flipped bit", true, true, true},
    {TMatrixFault::HangUp, "hang-up", true, true, true},
    {TMatrixFault::Replug, "unplug, replug", true, true, true},
};

struct TMatrixSetup {
  TMatrixFault Fault;
  TMatrixTarget Target;
  Vantrel::TTransmissionMode Mode;
  bool ByLength;
};

struct TMatrixRow {
  TMatrixSetup Setup{};
  int Transactions = 0, Right = 0, Failed = 0, Wrong = 0, Hangs = 0;
  bool Recovers = false;  // a recovery is measured: the fault ends
  std::chrono::milliseconds WorstRecovery{};
  int Unrecovered = 0;       // faults after which nothing succeeded within the bound
  std::string Note;          // the first wrong delivery or hang
  std::string FirstFailure;  // the first failed transaction
  // Unplug and replug: worst time from the unplug until OnPortLost, and from the port's
  // return until the connection was open again by itself (-1: not measured).
  long long WorstLossMs = -1, WorstReopenMs = -1;
};

inline const char* MatrixFaultName(TMatrixFault Fault) {
  for (const TMatrixFaultInfo& Info : MatrixFaults) {
    if (Info.Fault == Fault) return Info.Name;
  }
  return "?";
}

inline const char* MatrixTargetName(TMatrixTarget Target) {
  return Target == TMatrixTarget::Client ? "client" : Target == TMatrixTarget::Server ? "server" : "monitor";
}

inline std::string MatrixRowName(const TMatrixSetup& S) {
  return std::string(MatrixTargetName(S.Target)) + ", " + MatrixFaultName(S.Fault) + ", " +
         (S.Mode == Vantrel::TTransmissionMode::tmRTU ? "RTU" : "ASCII") +
         (S.ByLength ? ", by length" : ", by silence");
}

// Every row of Target that this platform can host.
inline std::vector<TMatrixSetup> MatrixSetups(TMatrixTarget Target) {
  std::vector<TMatrixSetup> Setups;
  for (const TMatrixFaultInfo& Info : MatrixFaults) {
    if (!(Target == TMatrixTarget::Client ? Info.Client : Target == TMatrixTarget::Server ? Info.Server : Info.Monitor))
      continue;
#ifdef _WIN32
    if (Info.Fault == TMatrixFault::Replug) continue;  // no replug of a COM port under Wine
#endif
    for (auto Mode : {Vantrel::TTransmissionMode::tmRTU, Vantrel::TTransmissionMode::tmASCII}) {
      for (bool ByLength : {false, true}) Setups.push_back({Info.Fault, Target, Mode, ByLength});
    }
  }
  return Setups;
}

namespace MatrixDetail {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<Vantrel::Byte>;
using TFaults = Vantrel::TVirtualNullModem::TFaults;

constexpr Vantrel::Byte Address = 1;
constexpr Vantrel::Byte Stranger = 9;       // another server on the line
constexpr Vantrel::Word Count = 8;          // registers a transaction: a reply long enough to burst
constexpr Vantrel::Cardinal Timeout = 200;  // generous for a reply of 43 characters at 19200 bit/s
constexpr std::uint32_t BitRate = 19200;
constexpr Vantrel::Cardinal ReopenIntervalMs = 50;
constexpr auto HangBound = 3s;      // for an outcome that must come after one timeout
constexpr auto ReplyBound = 200ms;  // for a server's reply
constexpr int RecoveryAttempts = 6;

// Runs the main-thread queue until Condition holds or Bound has passed, looking every
// millisecond or two: the times measured are finer than the shared pump's rounds.
inline long long ToMs(Clock::duration Duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Duration).count();
}

inline bool Pump(const std::function<bool()>& Condition, Clock::duration Bound) {
  const auto Until = Clock::now() + Bound;
  for (;;) {
    Vantrel::MainThread::ProcessMessages();
    if (Condition()) return true;
    if (Clock::now() >= Until) return false;
    Vantrel::MainThread::WaitForWork(2ms);
  }
}

inline void PumpFor(Clock::duration Duration) {
  Pump([] { return false; }, Duration);
}

inline Vantrel::Word ValueAt(Vantrel::Word Register) { return static_cast<Vantrel::Word>(0x1000 + 37 * Register); }

inline Bytes ReadQuery(Vantrel::Byte To, Vantrel::Word Start) {
  return {To, 0x03, static_cast<Vantrel::Byte>(Start >> 8), static_cast<Vantrel::Byte>(Start), 0, Count};
}

inline Bytes ReadReply(Vantrel::Byte From, Vantrel::Word Start) {
  Bytes Data{From, 0x03, 2 * Count};
  for (Vantrel::Word R = Start; R < Start + Count; ++R) {
    const Vantrel::Word V = ValueAt(R);
    Data.insert(Data.end(), {static_cast<Vantrel::Byte>(V >> 8), static_cast<Vantrel::Byte>(V)});
  }
  return Data;
}

inline Bytes OnLine(Vantrel::TTransmissionMode Mode, const Bytes& Frame) {
  return LineForm(Mode, WithErrorCheck(Mode, Frame));
}

// A frame as it crossed the line back to address, code and data; none when it fails its check.
inline std::optional<Bytes> FromLine(Vantrel::TTransmissionMode Mode, const Bytes& Line) {
  if (Mode == Vantrel::TTransmissionMode::tmRTU) {
    if (Line.size() < 4) return std::nullopt;
    Bytes Data(Line.begin(), Line.end() - 2);
    if (WithErrorCheck(Mode, Data) != Line) return std::nullopt;
    return Data;
  }
  if (Line.size() < 7 || Line.size() % 2 == 0 || Line.front() != ':' || Line[Line.size() - 2] != '\r' ||
      Line.back() != '\n')
    return std::nullopt;
  const auto Digit = [](Vantrel::Byte C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  Bytes Frame;
  for (std::size_t I = 1; I + 2 < Line.size(); I += 2) {
    const int Hi = Digit(Line[I]), Lo = Digit(Line[I + 1]);
    if (Hi < 0 || Lo < 0) return std::nullopt;
    Frame.push_back(static_cast<Vantrel::Byte>(Hi << 4 | Lo));
  }
  Bytes Data(Frame.begin(), Frame.end() - 1);
  if (WithErrorCheck(Mode, Data) != Frame) return std::nullopt;
  return Data;
}

inline std::string Hex(const Bytes& Data, std::size_t Limit = 48) {
  std::string Out;
  char Digits[4];
  for (std::size_t I = 0; I < std::min(Data.size(), Limit); ++I) {
    std::snprintf(Digits, sizeof Digits, "%02X ", Data[I]);
    Out += Digits;
  }
  return Data.size() > Limit ? Out + "..." : Out;
}

inline std::string OutcomeName(Vantrel::TServerReply Reply) {
  switch (Reply) {
    case Vantrel::TServerReply::srNone:
      return "no reply";
    case Vantrel::TServerReply::srInvalidFrame:
      return "invalid frame";
    case Vantrel::TServerReply::srUnexpectedReply:
      return "unexpected reply";
    case Vantrel::TServerReply::srUnmatchedReply:
      return "unmatched reply";
    case Vantrel::TServerReply::srExceptionReply:
      return "exception";
    default:
      return "outcome " + std::to_string(static_cast<int>(Reply));
  }
}

enum class TKind { Right, Failed, Wrong, Hang };
struct TOutcome {
  TKind Kind = TKind::Failed;
  Clock::time_point At;
  std::string What;
};

// What one row needs from its target: a transaction (Arm puts the fault on the line at the
// moment it must hit).
struct TTarget {
  std::function<TOutcome(const std::function<void()>& Arm)> Transact;
};

class TRowRun {
 public:
  TRowRun(const TMatrixSetup& Setup, int Rounds) : FSetup(Setup), FRounds(Rounds) {
    FRow.Setup = Setup;
    FLine.SetPacing(BitRate, 11);
  }

  TMatrixRow Run() {
    switch (FSetup.Target) {
      case TMatrixTarget::Client:
        RunClient();
        break;
      case TMatrixTarget::Server:
        RunServer();
        break;
      case TMatrixTarget::Monitor:
        RunMonitor();
        break;
    }
    return FRow;
  }

 private:
  using TMode = Vantrel::TTransmissionMode;

  bool Rtu() const { return FSetup.Mode == TMode::tmRTU; }

  Vantrel::Word NextStart() {
    FStart = static_cast<Vantrel::Word>((FStart + Count) % 96);
    return FStart;
  }

  void Configure(Vantrel::TModbusConnection& Conn) {
    Conn.SetPort(FLine.NearLinkPath());
    // Only where the link goes with the device: a stale one may name a reused pseudo-terminal.
    if (FSetup.Fault == TMatrixFault::Replug) Conn.SetReopenInterval(ReopenIntervalMs);
    Conn.SetOnPortLost([this](Vantrel::TModbusConnection*, const std::string&) { FLostAt = Clock::now(); });
    Conn.SetOnAfterOpen([this](Vantrel::TComponent*) { FOpenedAt = Clock::now(); });
    Conn.SetTransmissionMode(FSetup.Mode);
    Conn.SetFrameEndByLength(FSetup.ByLength);
    Conn.SetBaudRate(Vantrel::TBaudRate::br19200);
  }

  // The faults of one transfer; the line's own properties are set by Prepare.
  TFaults FaultsOf(TMatrixFault Fault) const {
    const TMode Mode = FSetup.Mode;
    switch (Fault) {
      case TMatrixFault::Split:
        return {.ChunkGap = 8ms, .Transfers = 1, .Pieces = 2};
      case TMatrixFault::Merged: {
        if (FSetup.Target == TMatrixTarget::Monitor) return {.Transfers = 1, .HoldForNext = true};
        // Another server's reply right behind, in the same read.
        return {.Transfers = 1, .Suffix = OnLine(Mode, {Stranger, 0x03, 2, 0x12, 0x34})};
      }
      case TMatrixFault::Glitch00:
        return {.Transfers = 1, .Prefix = {0x00}};
      case TMatrixFault::GlitchFF00:
        return {.Transfers = 1, .Prefix = {0xFF, 0x00}};
      case TMatrixFault::LateReply:
        return {.Delay = std::chrono::milliseconds(Timeout + 60), .Transfers = 1};
      case TMatrixFault::OtherAddress:
        return {.Transfers = 1, .Rewrite = [Mode](Bytes Line) {
                  std::optional<Bytes> Frame = FromLine(Mode, Line);
                  if (!Frame) return Line;
                  (*Frame)[0] = Stranger;
                  return OnLine(Mode, *Frame);
                }};
      case TMatrixFault::DroppedByte:
        return {.DropIndex = 5, .DropCount = 1, .Transfers = 1};
      case TMatrixFault::FlippedBit:
        return {.CorruptIndex = 5, .CorruptMask = 0x04, .Transfers = 1};
      default:
        return {.Transfers = 0};
    }
  }

  // Properties of the line for the whole row. True when the row's fault is one of them.
  bool Prepare() {
    switch (FSetup.Fault) {
      case TMatrixFault::Burst1:
        FLine.SetLatencyTimer(1ms);
        return true;
      case TMatrixFault::Burst4:
        FLine.SetLatencyTimer(4ms);
        return true;
      case TMatrixFault::Burst16:
        FLine.SetLatencyTimer(16ms);
        return true;
      case TMatrixFault::Echo:
        FLine.SetEcho(Vantrel::TVirtualNullModem::ECHO_ALL);
        return true;
      default:
        return false;
    }
  }

  void Tally(const TOutcome& O) {
    ++FRow.Transactions;
    switch (O.Kind) {
      case TKind::Right:
        ++FRow.Right;
        return;
      case TKind::Failed:
        ++FRow.Failed;
        if (FRow.FirstFailure.empty()) FRow.FirstFailure = O.What;
        return;
      case TKind::Wrong:
        ++FRow.Wrong;
        break;
      case TKind::Hang:
        ++FRow.Hangs;
        break;
    }
    if (FRow.Note.empty()) FRow.Note = O.What;
  }

  void Recover(TTarget& Target, Clock::time_point FaultEnd) {
    FRow.Recovers = true;
    for (int I = 0; I < RecoveryAttempts; ++I) {
      const TOutcome O = Target.Transact([] {});
      Tally(O);
      if (O.Kind == TKind::Right) {
        const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(O.At - FaultEnd);
        FRow.WorstRecovery = std::max(FRow.WorstRecovery, std::max(Took, std::chrono::milliseconds::zero()));
        return;
      }
    }
    ++FRow.Hangs;
    ++FRow.Unrecovered;
    if (FRow.Note.empty()) FRow.Note = "no recovery within " + std::to_string(RecoveryAttempts) + " transactions";
  }

  void Drive(TTarget& Target) {
    if (Prepare()) {
      for (int I = 0; I < 2 * FRounds; ++I) Tally(Target.Transact([] {}));
      return;
    }
    switch (FSetup.Fault) {
      case TMatrixFault::Clean:
        for (int I = 0; I < 2 * FRounds; ++I) Tally(Target.Transact([] {}));
        return;
      case TMatrixFault::HangUp:
        // The line stays down: every transaction must end, none may succeed.
        Tally(Target.Transact([] {}));
        FLine.HangUp();
        for (int I = 0; I < 2 * FRounds; ++I) Tally(Target.Transact([] {}));
        return;
      case TMatrixFault::Replug:
        // The connection tells the loss and opens the port again by itself once it is back.
        for (int R = 0; R < FRounds; ++R) {
          Clock::time_point UnpluggedAt;
          FLostAt = {};
          Tally(Target.Transact([this, &UnpluggedAt] {
            UnpluggedAt = Clock::now();
            FLine.Unplug();
          }));
          if (!Pump([this] { return FLostAt != Clock::time_point{}; }, HangBound)) {
            ++FRow.Hangs;
            if (FRow.Note.empty()) FRow.Note = "the loss was never told";
            return;
          }
          FRow.WorstLossMs = std::max<long long>(FRow.WorstLossMs, ToMs(FLostAt - UnpluggedAt));
          FOpenedAt = {};
          FLine.Replug();
          const auto FaultEnd = Clock::now();
          if (!Pump([this] { return FOpenedAt != Clock::time_point{}; }, HangBound)) {
            ++FRow.Hangs;
            if (FRow.Note.empty()) FRow.Note = "the port was never opened again";
            return;
          }
          FRow.WorstReopenMs = std::max<long long>(FRow.WorstReopenMs, ToMs(FOpenedAt - FaultEnd));
          PumpFor(60ms);  // a server's or monitor's loop purges as it starts
          Recover(Target, FaultEnd);
        }
        return;
      default:
        break;
    }
    const TFaults Faults = FaultsOf(FSetup.Fault);
    for (int R = 0; R < FRounds; ++R) {
      const TOutcome O = Target.Transact([this, &Faults] { FLine.SetFaults(Faults); });
      Tally(O);
      FLine.SetFaults({.Transfers = 0});
      Recover(Target, O.At);
    }
  }

  void RunClient() {
    using namespace Vantrel;
    // The far side: a server whose every value is known.
    const TMode Mode = FSetup.Mode;
    auto Pending = std::make_shared<Bytes>();
    FLine.SetResponder([Mode, Pending](const Bytes& Sent) -> Bytes {
      Pending->insert(Pending->end(), Sent.begin(), Sent.end());
      Bytes Frame;
      if (Mode == TMode::tmRTU) {
        if (Pending->size() < 8) return {};
        Frame.assign(Pending->begin(), Pending->begin() + 8);
      } else {
        const auto Start = std::find(Pending->begin(), Pending->end(), ':');
        const auto End = std::find(Start, Pending->end(), '\n');
        if (End == Pending->end()) return {};
        Frame.assign(Start, End + 1);
      }
      Pending->clear();
      const std::optional<Bytes> Query = FromLine(Mode, Frame);
      if (!Query || Query->size() != 6 || (*Query)[0] != Address || (*Query)[1] != 0x03) return {};
      return OnLine(Mode, ReadReply(Address, static_cast<Word>((*Query)[2] << 8 | (*Query)[3])));
    });

    TModbusConnection Conn;
    TModbusClient Client;
    Configure(Conn);
    Conn.SetReceiveTimeout(Timeout);
    Conn.SetMaxRetries(1);
    Conn.SetEchoQueryBeforeReply(FSetup.Fault == TMatrixFault::Echo);
    Client.SetConnection(&Conn);
    std::optional<Cardinal> DoneId;
    TTransactionInfo Info;
    std::vector<Word> Values, LastValues;
    Clock::time_point DoneAt;
    Client.SetOnHoldingRegistersRead(
        [&](TModbusClient*, const TTransactionInfo&, Word, Word, const TRegValues& V) { LastValues = V; });
    Client.SetOnTransactionProcessed([&](TModbusClient*, const TTransactionInfo& I, Byte, bool) {
      DoneId = I.ID;
      Info = I;
      Values = std::exchange(LastValues, {});
      DoneAt = Clock::now();
    });
    Conn.Open();

    TTarget Target;
    Target.Transact = [&](const std::function<void()>& Arm) {
      const Word Start = NextStart();
      Arm();
      const Cardinal Id = Client.ReadHoldingRegisters(Start, Count);
      TOutcome O;
      if (!Pump([&] { return DoneId == Id; }, HangBound)) {
        O.Kind = TKind::Hang;
        O.At = Clock::now();
        O.What = "read of " + std::to_string(Start) + ": no outcome";
        return O;
      }
      O.At = DoneAt;
      if (Info.Reply != TServerReply::srNormalReply) {
        O.What = OutcomeName(Info.Reply);
        return O;
      }
      std::vector<Word> Expected;
      for (Word R = Start; R < Start + Count; ++R) Expected.push_back(ValueAt(R));
      O.Kind = Values == Expected ? TKind::Right : TKind::Wrong;
      if (O.Kind == TKind::Wrong)
        O.What = "read of " + std::to_string(Start) + ": got " +
                 (Values.empty() ? std::string("nothing") : "values from " + std::to_string((Values[0] - 0x1000) / 37));
      return O;
    };
    Drive(Target);
    Conn.Close();
  }

  // Reads what the near side sends until the line has been quiet a while, the main thread run
  // meanwhile (the server answers there).
  Bytes FarReply(Clock::time_point& LastByte) {
    Bytes Got;
    Pump(
        [&] {
          const Bytes More = FLine.FarRead(Clock::duration::zero());
          if (!More.empty()) {
            Got.insert(Got.end(), More.begin(), More.end());
            LastByte = Clock::now();
          }
          return !Got.empty() && Clock::now() - LastByte >= 20ms;
        },
        ReplyBound);
    return Got;
  }

  void RunServer() {
    using namespace Vantrel;
    TModbusConnection Conn;
    TModbusServer Server;
    Configure(Conn);
    Conn.SetConnectionMode(TConnectionMode::cmServer);
    Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
    Server.SetOnCanReadHoldingRegister([](TModbusServer*, Word, bool& Allow) { Allow = true; });
    Server.SetOnGetHoldingRegisterValue([](TModbusServer*, Word Addr, Word& Value) { Value = ValueAt(Addr); });
    Server.SetConnection(&Conn);
    Conn.Open();
    PumpFor(60ms);  // the server loop purges as it starts

    TTarget Target;
    Target.Transact = [&](const std::function<void()>& Arm) {
      const Word Start = NextStart();
      (void)FLine.FarRead(Clock::duration::zero());  // whatever came late
      Arm();
      FLine.FarWrite(OnLine(FSetup.Mode, ReadQuery(Address, Start)));
      TOutcome O;
      O.At = Clock::now();
      const Bytes Got = FarReply(O.At);
      if (Got.empty()) {
        O.At = Clock::now();  // the far side has given up waiting
        O.What = "no reply";
        return O;
      }
      if (Got == OnLine(FSetup.Mode, ReadReply(Address, Start))) {
        O.Kind = TKind::Right;
        return O;
      }
      const std::optional<Bytes> Frame = FromLine(FSetup.Mode, Got);
      O.What =
          std::string(Frame ? "reply" : "bad reply") + " of " + std::to_string(Got.size()) + " bytes: " + Hex(Got, 8);
      if (Frame && Frame->size() >= 2 && ((*Frame)[1] & 0x80) == 0) {
        O.Kind = TKind::Wrong;
        O.What = "query for " + std::to_string(Start) + ": a normal reply of " + std::to_string(Frame->size()) +
                 " bytes from address " + std::to_string((*Frame)[0]);
      }
      return O;
    };
    Drive(Target);
    Conn.Close();
  }

  void RunMonitor() {
    using namespace Vantrel;
    TModbusConnection Conn;
    Configure(Conn);
    Conn.SetConnectionMode(TConnectionMode::cmMonitor);
    struct TCapture {
      Bytes Frame;
      Clock::time_point At;
    };
    std::vector<TCapture> Captured;
    int Invalid = 0;
    Conn.SetOnCapturedFrame([&](TModbusConnection*, const TInspectCapturedFrameEventArgs& Args) {
      Bytes Frame{Args.ServerAddress, Args.CommandCode};
      Frame.insert(Frame.end(), Args.CommandData.begin(), Args.CommandData.end());
      Captured.push_back({std::move(Frame), Clock::now()});
    });
    Conn.SetOnInvalidFrameDiscard([&](TComponent*) { ++Invalid; });
    Conn.Open();
    PumpFor(60ms);  // the monitor loop purges as it starts

    std::set<Bytes> Sent;
    const auto Gap = [] { PumpFor(25ms); };  // beyond any silence: the reply is a frame of its own
    TTarget Target;
    Target.Transact = [&](const std::function<void()>& Arm) {
      const Word Start = NextStart();
      const Bytes Query = ReadQuery(Address, Start), Reply = ReadReply(Address, Start);
      Sent.insert(Query);
      Sent.insert(Reply);
      const std::size_t Before = Captured.size();
      const int InvalidBefore = Invalid;
      const bool Merge = FSetup.Fault == TMatrixFault::Merged;
      if (Merge) Arm();
      FLine.FarWrite(OnLine(FSetup.Mode, Query));
      FLine.WaitNearDelivered(2s);
      Gap();
      if (!Merge) Arm();
      FLine.FarWrite(OnLine(FSetup.Mode, Reply));
      FLine.WaitNearDelivered(2s);
      const auto Seen = [&](const Bytes& F) {
        for (std::size_t I = Before; I < Captured.size(); ++I) {
          if (Captured[I].Frame == F) return true;
        }
        return false;
      };
      Pump([&] { return Seen(Query) && Seen(Reply); }, 150ms);
      Gap();  // anything more the two made
      TOutcome O;
      O.At = Clock::now();
      for (std::size_t I = Before; I < Captured.size(); ++I) {
        if (Sent.count(Captured[I].Frame) == 0) {
          O.Kind = TKind::Wrong;
          O.What = "a frame of " + std::to_string(Captured[I].Frame.size()) + " bytes nobody sent";
          return O;
        }
        if (Captured[I].Frame == Reply) O.At = Captured[I].At;
      }
      if (Seen(Query) && Seen(Reply))
        O.Kind = TKind::Right;
      else if (Captured.size() == Before && Invalid == InvalidBefore)
        O.What = "nothing captured";
      else
        O.What = std::to_string(Invalid - InvalidBefore) + " invalid, " + std::to_string(Captured.size() - Before) +
                 " captured";
      return O;
    };
    Drive(Target);
    Conn.Close();
  }

  TMatrixSetup FSetup;
  int FRounds;
  Vantrel::Word FStart = 0;
  TMatrixRow FRow;
  Clock::time_point FLostAt, FOpenedAt;
  Vantrel::TVirtualNullModem FLine;  // outlives the connections of the row
};

}  // namespace MatrixDetail

// Runs one row: Rounds faults, each followed by transactions until one succeeds (a fault of
// the whole line: 2 x Rounds transactions under it).
inline TMatrixRow RunMatrixRow(const TMatrixSetup& Setup, int Rounds) {
  return MatrixDetail::TRowRun(Setup, Rounds).Run();
}

// The table in markdown: its head, then a line a row.
inline std::string MatrixTableHead() {
  return "| target | fault | mode | frame end | transactions | right | failed | wrong | hangs | recovery ms | first "
         "failure |\n"
         "|---|---|---|---|---:|---:|---:|---:|---:|---:|---|\n";
}

inline std::string MatrixTableLine(const TMatrixRow& R) {
  std::string Recovery = "-";
  if (R.Unrecovered > 0)
    Recovery = "never";
  else if (R.Recovers)
    Recovery = std::to_string(R.WorstRecovery.count());
  std::string Failure = R.FirstFailure;
  if (R.WorstLossMs >= 0) {
    Failure += (Failure.empty() ? "" : "; ") + std::string("loss told within ") + std::to_string(R.WorstLossMs) +
               " ms, reopened within " + std::to_string(R.WorstReopenMs) + " ms of the return";
  }
  char Line[640];
  std::snprintf(Line, sizeof Line, "| %s | %s | %s | %s | %d | %d | %d | %d | %d | %s | %s |\n",
                MatrixTargetName(R.Setup.Target), MatrixFaultName(R.Setup.Fault),
                R.Setup.Mode == Vantrel::TTransmissionMode::tmRTU ? "RTU" : "ASCII",
                R.Setup.ByLength ? "length" : "silence", R.Transactions, R.Right, R.Failed, R.Wrong, R.Hangs,
                Recovery.c_str(), Failure.c_str());
  return Line;
}

inline std::string MatrixTable(const std::vector<TMatrixRow>& Rows) {
  std::string Out = MatrixTableHead();
  for (const TMatrixRow& R : Rows) Out += MatrixTableLine(R);
  return Out;
}

}  // namespace VantrelTest
