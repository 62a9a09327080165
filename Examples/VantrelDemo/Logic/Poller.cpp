/*
 * Polls a list of Modbus reads over one connection. Each Tick queues a request for every read that
 * has none pending, and the answers come back through the clients' events into Outcome, which
 * updates the read's state, its trend points and a temporary recording that can be exported as
 * CSV. FReads and FStates run in parallel by index, so the reads may change only while polling is
 * stopped. A tag of run number and index ties an answer to its read; both Start and Stop change
 * the run, which makes late answers recognisable. No lock guards this state, so calls and events
 * must share one thread.
 */
#include "Logic/Poller.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "VantrelError.h"
#include "VantrelMessages.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

// UserData of a poll request: the run it belongs to and the read's index.
void* Tag(std::uint32_t Run, int Index) {
  // Run 3 with index 0 gives 0x30001. The run fills at most 16 bits, so the tag fits a 32-bit
  // pointer too; the index is stored plus one, so index + 1 must stay within 0xFFFF.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(Run) << 16 | static_cast<std::uintptr_t>(Index + 1));
}
std::uint32_t TagRun(void* UserData) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(UserData) >> 16);
}
// A null UserData gives -1, which Outcome turns away.
int TagIndex(void* UserData) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(UserData) & 0xFFFF) - 1; }

// Runs are told apart modulo 2^16, within the tag's room.
std::uint32_t NextRun(std::uint32_t Run) { return (Run + 1) & 0xFFFF; }

std::string StatusText(const TTransactionInfo& Info) {
  switch (Info.Reply) {
    case TServerReply::srNormalReply:
      // Record compares the status with this very text to decide on a trend value, so change both
      // together.
      return "OK";
    case TServerReply::srNone:
      return "Timeout";
    case TServerReply::srInvalidFrame:
      return "Corrupted";
    case TServerReply::srUnexpectedReply:
      return "Mistargeted";
    case TServerReply::srUnmatchedReply:
      return "Unmatched";
    case TServerReply::srExceptionReply:
      return "Exception " + std::to_string(Info.ExceptionCode);
    case TServerReply::srPortLost:
      return "Port lost";
  }
  return "";
}

// Widens the bits to words, so that bit and register answers share one Outcome.
std::vector<Word> Bits(const TBitValues& Values) { return {Values.begin(), Values.end()}; }

}  // namespace

const char* PollKindName(TPollKind Kind) {
  switch (Kind) {
    case TPollKind::Coils:
      return "Coils";
    case TPollKind::DiscreteInputs:
      return "Discrete Inputs";
    case TPollKind::HoldingRegisters:
      return "Holding Registers";
    case TPollKind::InputRegisters:
      return "Input Registers";
  }
  return "";
}

// Reduces an answer to one number, taken from its first item only. There is none for an empty
// answer, a pair format with a single register, or a float that is NaN or infinite.
std::optional<double> TrendValue(const TPollRead& Read, const std::vector<Word>& Values) {
  if (Values.empty()) return std::nullopt;
  if (Read.Kind == TPollKind::Coils || Read.Kind == TPollKind::DiscreteInputs) return Values[0] != 0 ? 1.0 : 0.0;
  const TValueFormat Format = Read.View.Format;
  if (!IsPairFormat(Format)) {
    // The register 0xFFFF counts as -1 when signed and as 65535 otherwise.
    return Format == TValueFormat::Signed ? static_cast<double>(static_cast<std::int16_t>(Values[0]))
                                          : static_cast<double>(Values[0]);
  }
  if (Values.size() < 2) return std::nullopt;
  const std::uint32_t Joined = JoinRegisters(Values[0], Values[1], Read.View.Order);
  // The same 32 bits are read anew, not converted: 0xFFFFFFFF is -1 here and 4294967295 as UInt32,
  // while 0x3F800000 as a float is 1.0.
  if (Format == TValueFormat::Int32) return static_cast<double>(static_cast<std::int32_t>(Joined));
  if (Format == TValueFormat::UInt32) return static_cast<double>(Joined);
  const float F = std::bit_cast<float>(Joined);
  if (!std::isfinite(F)) return std::nullopt;
  return static_cast<double>(F);
}

TPoller::TPoller(TModbusConnection& Connection, std::size_t WindowPoints)
    : FConnection(Connection), FWindowPoints(WindowPoints == 0 ? 1 : WindowPoints) {}

// The clients' events capture this poller, so their pending requests are discarded and the clients
// detached before the members go. OnStopped is not called.
TPoller::~TPoller() {
  for (auto& [Server, Client] : FClients) {
    if (FConnection.Active()) FConnection.DiscardPendingTransactions(Client.get());
    Client->SetConnection(nullptr);
  }
}

void TPoller::AddRead(const TPollRead& Read) {
  if (FRunning) RaiseVantrelError("Stop polling before changing the reads");
  const bool BitKind = Read.Kind == TPollKind::Coils || Read.Kind == TPollKind::DiscreteInputs;
  const int Most = BitKind ? 2008 : 125;
  if (Read.Count < 1 || Read.Count > Most) RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, Most});
  if (Read.Server < 1 || Read.Server > 247) RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 247});
  // Start is zero-based, so the last address is 65535: start 65535 with count 1 passes, with count
  // 2 it is refused and the range named is 0 to 65534.
  if (static_cast<long>(Read.Start) + Read.Count > 65536)
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {0, 65536 - Read.Count});
  FReads.push_back(Read);
  // Keeps one state per read at the same index; RemoveRead erases from both lists for the same
  // reason.
  FStates.emplace_back();
}

void TPoller::RemoveRead(int Index) {
  if (FRunning) RaiseVantrelError("Stop polling before changing the reads");
  if (Index < 0 || Index >= static_cast<int>(FReads.size())) return;
  FReads.erase(FReads.begin() + Index);
  FStates.erase(FStates.begin() + Index);
}

void TPoller::SetIntervalMilliseconds(int Value) {
  if (Value < 10 || Value > 3600000) RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {10, 3600000});
  FIntervalMs = Value;
}

void TPoller::SetStopAfterTimeouts(int Value) {
  if (Value < 0 || Value > 1000000) RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {0, 1000000});
  // A value of 3 gives the clients a limit of 2, which the third timeout in a row exceeds.
  // ClientFor makes the same conversion for clients created later.
  FStopAfterTimeouts = Value;
  // The client's event fires once its count passes the limit.
  for (auto& [Server, Client] : FClients) Client->SetMaxConsecutiveTimeouts(Value > 0 ? Value - 1 : -1);
}

// Creates the client on first use. All reads of a server share it, so timeouts in a row are
// counted per server and not per read.
TModbusClient& TPoller::ClientFor(Byte Server) {
  auto& Slot = FClients[Server];
  if (!Slot) {
    Slot = std::make_unique<TModbusClient>();
    TModbusClient& C = *Slot;
    C.SetServerAddress(Server);
    C.SetConnection(&FConnection);
    C.SetMaxConsecutiveTimeouts(FStopAfterTimeouts > 0 ? FStopAfterTimeouts - 1 : -1);
    // The address and count in the event are ignored; the tag in Info tells which read was
    // answered.
    const auto OnBits = [this](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TBitValues& Values) {
      Outcome(Info, Bits(Values));
    };
    const auto OnRegisters = [this](TModbusClient*, const TTransactionInfo& Info, Word, Word,
                                    const TRegValues& Values) { Outcome(Info, Values); };
    C.SetOnCoilsRead(OnBits);
    C.SetOnDiscreteInputsRead(OnBits);
    C.SetOnHoldingRegistersRead(OnRegisters);
    C.SetOnInputRegistersRead(OnRegisters);
    C.SetOnConsecutiveTimeoutLimitExceed([this](TModbusClient* Sender) {
      // Stopping comes before the notice, so a handler of OnStopped already finds the poller at
      // rest with its reason set.
      Stop("Stopped: " + std::to_string(FStopAfterTimeouts) + " timeouts in a row from server " +
           std::to_string(Sender->ServerAddress()));
      if (OnStopped) OnStopped(FStopReason);
    });
  }
  return *Slot;
}

void TPoller::Start() {
  if (FRunning) return;
  if (FReads.empty()) RaiseVantrelError("Add a read to poll first");
  if (!FConnection.Active() || FConnection.ConnectionMode() != TConnectionMode::cmClient)
    RaiseVantrelError("Polling needs an open connection in client mode");
  // The previous recording is given up only here, after the checks above, so a refused Start
  // leaves it available for export.
  FRecording.reset(std::tmpfile());
  if (!FRecording) throw std::runtime_error("No room for the poll's recording");
  FRecorded = 0;
  for (auto& State : FStates) State = TReadState{};
  // Timeouts left over from an earlier run must not count towards the limit of this one.
  for (const auto& Read : FReads) ClientFor(Read.Server).ClearConsecutiveTimeoutCounter();
  FRun = NextRun(FRun);
  FStarted = TClock::now();
  FRunning = true;
  FStopReason.clear();
  // The first requests go out at once. Tick does not look at FIntervalMs itself, so later calls
  // are paced by the caller.
  Tick();
}

void TPoller::Stop(const std::string& Why) {
  if (!FRunning) return;
  // Cleared first, so that an outcome raised while requests are being discarded is no longer
  // recorded. Values and points stay for display until the next Start. Stop does not call
  // OnStopped; the places that stop polling by themselves do.
  FRunning = false;
  FStopReason = Why;
  FRun = NextRun(FRun);  // outcomes still on their way belong to no run
  for (auto& [Server, Client] : FClients) {
    if (FConnection.Active()) FConnection.DiscardPendingTransactions(Client.get());
  }
  for (auto& State : FStates) State.Pending = false;
}

void TPoller::Tick() {
  if (FRunning && !FConnection.Active()) {
    Stop("Stopped: the connection is closed");
    if (OnStopped) OnStopped(FStopReason);
    return;
  }
  // Every read ahead in the queue may take all its attempts.
  const long long Attempt =
      static_cast<long long>(FConnection.ReceiveTimeout()) + static_cast<long long>(FConnection.SendTimeout());
  const long long Tries = std::max<long long>(FConnection.MaxRetries(), 1);
  // With timeouts of 1000 ms each for receiving and sending, 3 retries and 4 reads, this is 3 * 4
  // * 2000 + 1000 = 25000 ms.
  const auto GiveUp = std::chrono::milliseconds(Tries * static_cast<long long>(FReads.size()) * Attempt + 1000);
  const auto Now = TClock::now();
  // FRunning is tested on every turn, because a failing request stops the poll from inside the
  // loop.
  for (int I = 0; FRunning && I < static_cast<int>(FReads.size()); ++I) {
    TReadState& State = FStates[static_cast<std::size_t>(I)];
    if (State.Pending && Now - State.SentAt > GiveUp) {
      // With the flag cleared the read is not skipped below but requested again in this same pass.
      State.Pending = false;
      State.Status = "No outcome";
    }
    // A read still waiting is passed over, so a slow server lowers the sampling rate instead of
    // filling the queue.
    if (State.Pending) continue;
    const TPollRead& Read = FReads[static_cast<std::size_t>(I)];
    TModbusClient& Client = ClientFor(Read.Server);
    void* UserData = Tag(FRun, I);
    try {
      switch (Read.Kind) {
        case TPollKind::Coils:
          Client.ReadCoils(Read.Start, Read.Count, UserData);
          break;
        case TPollKind::DiscreteInputs:
          Client.ReadDiscreteInputs(Read.Start, Read.Count, UserData);
          break;
        case TPollKind::HoldingRegisters:
          Client.ReadHoldingRegisters(Read.Start, Read.Count, UserData);
          break;
        case TPollKind::InputRegisters:
          Client.ReadInputRegisters(Read.Start, Read.Count, UserData);
          break;
      }
      // Set only once the request was accepted; a throwing call goes to the handler instead and
      // ends the whole poll.
      State.Pending = true;
      State.SentAt = Now;
    } catch (const std::exception& E) {
      Stop(std::string("Stopped: ") + E.what());
      if (OnStopped) OnStopped(FStopReason);
    }
  }
}

void TPoller::Outcome(const TTransactionInfo& Info, const std::vector<Word>& Values) {
  // Told of every outcome, including those of an earlier run that the next check drops.
  if (OnOutcome) OnOutcome(Info);
  const int Index = TagIndex(Info.UserData);
  if (!FRunning || TagRun(Info.UserData) != FRun || Index < 0 || Index >= static_cast<int>(FReads.size())) return;
  TReadState& State = FStates[static_cast<std::size_t>(Index)];
  State.Pending = false;
  State.Status = StatusText(Info);
  const auto Now = TClock::now();
  const double Seconds = std::chrono::duration<double>(Now - FStarted).count();
  const TPollRead& Read = FReads[static_cast<std::size_t>(Index)];
  // Any other reply leaves the last good values, points and reply time in place; just the status
  // and the sample count move on.
  if (Info.Reply == TServerReply::srNormalReply) {
    State.LastReply = Now;
    std::string Text;
    const bool BitKind = Read.Kind == TPollKind::Coils || Read.Kind == TPollKind::DiscreteInputs;
    const auto Block = FormatBlock(Values, Read.View);
    for (std::size_t I = 0; I < Values.size(); ++I) {
      const std::string Item = BitKind ? (Values[I] != 0 ? "1" : "0") : Block[I];
      // Block is indexed like Values, so FormatBlock has to return a text for each register; empty
      // ones are left out without a double space.
      if (Item.empty()) continue;
      if (!Text.empty()) Text += ' ';
      Text += Item;
    }
    State.Values = Text;
    if (const auto Value = TrendValue(Read, Values)) {
      State.Points.push_back({Seconds, *Value});
      while (State.Points.size() > FWindowPoints) State.Points.pop_front();
    }
  }
  ++State.Samples;
  Record(Index, Seconds, State.Status, Info.Reply == TServerReply::srNormalReply ? Values : std::vector<Word>{});
  if (OnSample) OnSample(Index);
}

// Appends one CSV line in the column order of the header in ExportCsv. Read 0 of server 17, eight
// coils from address 0 after 1.25 s, starts as 1.250,1,17,Coils,0,8,OK, with the read counted from
// 1.
void TPoller::Record(int Index, double Seconds, const std::string& Status, const std::vector<Word>& Values) {
  if (!FRecording) return;
  const TPollRead& Read = FReads[static_cast<std::size_t>(Index)];
  std::string Line;
  char Head[96];
  // snprintf cuts at 95 characters, so longer kind names or statuses would need a larger Head to
  // keep the commas.
  std::snprintf(Head, sizeof Head, "%.3f,%d,%u,%s,%u,%u,%s,", Seconds, Index + 1, unsigned{Read.Server},
                PollKindName(Read.Kind), unsigned{Read.Start}, unsigned{Read.Count}, Status.c_str());
  Line = Head;
  if (const auto Value = Status == "OK" ? TrendValue(Read, Values) : std::nullopt) {
    char Number[48];
    std::snprintf(Number, sizeof Number, "%.9g", *Value);
    Line += Number;
  }
  // Written even without a trend value, so that every line has the same number of columns.
  Line += ',';
  for (std::size_t I = 0; I < Values.size(); ++I) {
    if (I != 0) Line += ' ';
    Line += std::to_string(Values[I]);
  }
  Line += '\n';
  // A line counts only when it was written whole.
  if (std::fwrite(Line.data(), 1, Line.size(), FRecording.get()) == Line.size()) ++FRecorded;
}

// The age refers to the last normal reply, not the last outcome; before the first one it is a
// dash. An age of 2.34 s reads 2.3 s.
std::string TPoller::AgeText(int Index, TClock::time_point Now) const {
  const auto& Last = State(Index).LastReply;
  if (!Last) return "-";
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f s", std::chrono::duration<double>(Now - *Last).count());
  return Text;
}

void TPoller::ExportCsv(const std::string& FileName) const {
  std::unique_ptr<std::FILE, TFileCloser> Out(std::fopen(FileName.c_str(), "wb"));
  const auto Fail = [&] { throw std::runtime_error("Unable to write to " + FileName); };
  if (!Out) Fail();
  const char Header[] = "Time [s],Read,Server,Kind,Start,Count,Status,Trend,Values\n";
  if (std::fputs(Header, Out.get()) < 0) Fail();
  if (FRecording) {
    std::FILE* In = FRecording.get();
    // A stream that was written to must be flushed or repositioned before it is read. Its position
    // is at the end here, so ftell gives the length to copy.
    std::fflush(In);
    const long End = std::ftell(In);
    std::rewind(In);
    char Buffer[65536];
    long Left = End;
    while (Left > 0) {
      const std::size_t Read =
          std::fread(Buffer, 1, std::min<std::size_t>(sizeof Buffer, static_cast<std::size_t>(Left)), In);
      if (Read == 0) break;
      if (std::fwrite(Buffer, 1, Read, Out.get()) != Read) Fail();
      Left -= static_cast<long>(Read);
    }
    // Back to the end, so that the next Record appends instead of overwriting; C also asks for a
    // repositioning between reading and writing.
    std::fseek(In, 0, SEEK_END);
  }
  // Closed by hand because the last buffered bytes are written here and may fail; release keeps
  // the unique_ptr from closing the file a second time.
  if (std::fclose(Out.release()) != 0) Fail();
}

}  // namespace VantrelDemo
