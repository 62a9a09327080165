/*
 * Passes Modbus requests from TCP clients, with or without TLS, to serial lines and carries the
 * replies back, in one poll loop. Bytes read from a client are cut into requests, which wait in a
 * fair queue per line until Dispatch gives them to the client object of their unit. The library
 * reports completions through MainThread::ProcessMessages, and Completed turns each into an answer
 * and dispatches the next. No lock guards the shared tables, so callbacks must arrive on the
 * loop's thread. OpenPorts and Listen have to succeed before Run.
 */
#include "Gateway.h"

#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "Capture.h"
#include "Commands.h"
#include "Commands/Line.h"
#include "Mbap.h"
#include "Scheduling.h"
#include "Stream.h"
#include "Values.h"
#include "Vantrel.h"

namespace VantrelGateway {

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

// The worker takes the next request as soon as one ends, without a round trip through here.
constexpr std::size_t InFlightPerLine = 2;
constexpr std::size_t InputLimit = 4096;    // read ahead of the requests of one client
constexpr std::size_t OutputLimit = 65536;  // replies a client leaves untaken before it is read again
constexpr auto PollPeriod = 50ms;           // timers are looked at this often
// Broadcasts have no outcome to wait for: beyond this many on a line's queue they are refused.
constexpr int BroadcastBacklog = 8;

void Say(const std::string& Text) {
  fmt::print(stderr, "vantrel: {}\n", Text);
  std::fflush(stderr);
}

// Asks for numeric host and service only, so no name lookup can hold up the loop. IPv6 addresses
// get brackets, as in [::1]:502, to keep the port apart from the colons of the address.
std::string AddressText(const sockaddr* Address, socklen_t Length) {
  char Host[NI_MAXHOST] = "?";
  char Service[NI_MAXSERV] = "?";
  getnameinfo(Address, Length, Host, sizeof Host, Service, sizeof Service, NI_NUMERICHOST | NI_NUMERICSERV);
  return Address->sa_family == AF_INET6 ? fmt::format("[{}]:{}", Host, Service) : fmt::format("{}:{}", Host, Service);
}

// Shortens an ascending list for the log: 1, 2, 3, 7 becomes "1-3,7". J runs to the last unit of a
// consecutive stretch, and the next stretch starts right after it.
std::string UnitsText(const std::vector<int>& Units) {
  std::string Out;
  for (std::size_t I = 0; I < Units.size();) {
    std::size_t J = I;
    while (J + 1 < Units.size() && Units[J + 1] == Units[J] + 1) ++J;
    Out += fmt::format("{}{}", Out.empty() ? "" : ",", Units[I]);
    if (J > I) Out += fmt::format("-{}", Units[J]);
    I = J + 1;
  }
  return Out.empty() ? "none" : Out;
}

// High byte first, as Modbus sends it: 0x01 0x02 gives 258. A PDU that ends too early raises
// std::out_of_range from at().
Word WordAt(const std::vector<Byte>& Pdu, std::size_t At) {
  return static_cast<Word>((Pdu.at(At) << 8) | Pdu.at(At + 1));
}

// The coils of a 0x0F request (its count already checked against its byte count).
std::vector<bool> CoilsOf(const std::vector<Byte>& Pdu, std::size_t Count) {
  std::vector<bool> Bits(Count);
  // The data starts at byte 6, after function, start, count and byte count, with the lowest bit
  // first. Coil 9 of the request is bit 1 of byte 7.
  for (std::size_t I = 0; I < Count; ++I) Bits[I] = (Pdu.at(6 + I / 8) >> (I % 8)) & 1;
  return Bits;
}

// At is the byte where the first register starts: 6 in a 0x10 request and 10 in a 0x17 request.
std::vector<Word> RegistersOf(const std::vector<Byte>& Pdu, std::size_t At, std::size_t Count) {
  std::vector<Word> Registers(Count);
  for (std::size_t I = 0; I < Count; ++I) Registers[I] = WordAt(Pdu, At + 2 * I);
  return Registers;
}

// A broadcastable write, sent on Connection; a request it cannot carry raises.
void SendBroadcast(TModbusConnection& Connection, const std::vector<Byte>& Pdu) {
  const Word Start = WordAt(Pdu, 1);
  // For 0x05 and 0x06 this is the value to write; for 0x0F and 0x10 the same two bytes are the
  // number of items.
  const Word Value = WordAt(Pdu, 3);
  switch (Pdu[0]) {
    case 0x05:
      if (Value != 0xFF00 && Value != 0x0000) throw std::invalid_argument("coil value");
      Connection.WriteSingleCoil(Start, Value == 0xFF00, nullptr);
      return;
    case 0x06:
      Connection.WriteSingleRegister(Start, Value, nullptr);
      return;
    case 0x0F: {
      // Rounded up to whole bytes: 10 coils need 17 / 8 = 2. The sum is done in int, so a count of
      // 65535 does not wrap.
      if (Pdu.at(5) != (Value + 7) / 8) throw std::invalid_argument("byte count");
      Connection.WriteMultipleCoils(Start, CoilsOf(Pdu, Value), nullptr);
      return;
    }
    case 0x10: {
      if (Pdu.at(5) != 2 * Value) throw std::invalid_argument("byte count");
      Connection.WriteMultipleRegisters(Start, RegistersOf(Pdu, 6, Value), nullptr);
      return;
    }
    default:
      throw std::invalid_argument("not a broadcast");
  }
}

// A unit's client: the raw reply of each request, whatever its function, goes to OnDone.
class TUnitClient : public TModbusClient {
 public:
  // Called with each finished transaction. Overriding DoneTransaction gives one path for all
  // functions, where the raw reply can be passed on without being decoded.
  std::function<void(TModbusTransaction&)> OnDone;
  void DoneTransaction(TModbusTransaction& Transaction) override {
    if (OnDone) OnDone(Transaction);
  }
};

// Sends Pdu as the client's own request where it has one, so that the reply is sized by its
// bytes and ends without waiting for silence; anything else (or what the client would refuse
// to build: the server judges it) as a custom transaction, byte for byte.
void Submit(TModbusClient& Client, const std::vector<Byte>& Pdu, void* UserData) {
  auto W = [&Pdu](std::size_t At) { return WordAt(Pdu, At); };
  try {
    switch (Pdu[0]) {
      case 0x01:
        Client.ReadCoils(W(1), W(3), UserData);
        return;
      case 0x02:
        Client.ReadDiscreteInputs(W(1), W(3), UserData);
        return;
      case 0x03:
        Client.ReadHoldingRegisters(W(1), W(3), UserData);
        return;
      case 0x04:
        Client.ReadInputRegisters(W(1), W(3), UserData);
        return;
      case 0x05:
        // A break in this switch does not drop the request: it leads to the custom transaction at
        // the end, which carries the PDU unchanged. The byte count tests below work in the same
        // way.
        if (W(3) != 0xFF00 && W(3) != 0) break;
        Client.WriteSingleCoil(W(1), W(3) == 0xFF00, UserData);
        return;
      case 0x06:
        Client.WriteSingleRegister(W(1), W(3), UserData);
        return;
      case 0x07:
        Client.ReadExceptionStatus(UserData);
        return;
      case 0x0F: {
        if (Pdu.at(5) != (W(3) + 7) / 8) break;
        Client.WriteMultipleCoils(W(1), CoilsOf(Pdu, W(3)), UserData);
        return;
      }
      case 0x10: {
        if (Pdu.at(5) != 2 * W(3)) break;
        Client.WriteMultipleRegisters(W(1), RegistersOf(Pdu, 6, W(3)), UserData);
        return;
      }
      case 0x11:
        Client.ReportServerID(UserData);
        return;
      case 0x16:
        Client.MaskWriteSingleRegister(W(1), W(3), W(5), UserData);
        return;
      case 0x17: {
        if (Pdu.at(9) != 2 * W(7)) break;
        // The order in the PDU is read start, read count, write start, write count, then the byte
        // count at 9 and the data from 10.
        Client.ReadWriteMultipleRegisters(W(1), W(3), W(5), RegistersOf(Pdu, 10, W(7)), UserData);
        return;
      }
      default:
        break;
    }
  } catch (const EVantrelError&) {
    // Out of the client's ranges: sent as it came.
  }
  // Reached by unknown functions, by fields that do not agree and by requests the client refused.
  // An error raised here is not caught in this function; Dispatch answers it.
  Client.InitCustomTransaction(Pdu[0], std::span<const Byte>(Pdu).subspan(1), false, UserData);
}

struct TSession {
  TSession(TClientId AId, int Fd, const TTlsContext* Tls, std::string APeer, TClock::time_point Now)
      : Id(AId), Stream(Fd, Tls), Peer(std::move(APeer)), LastActivity(Now), Since(Now) {}
  TClientId Id;
  TStream Stream;
  std::string Peer;
  std::vector<Byte> In;
  // Time of the last bytes read or the last answer given; the idle timeout runs from it.
  TClock::time_point LastActivity;
  TClock::time_point Since;  // accepted (the handshake's start), or the first byte of a request not yet whole
  // Raised in Handle and lowered in Answer, so every request that was queued must be answered
  // exactly once. At QueueLimit the client is not read any more.
  unsigned Pending = 0;      // requests waiting for a line or on it
};

// What is needed to answer without the session, which may be gone by then. The client is named by
// its id and not by a pointer for that reason. Handle fills the fields by position, so their order
// matters.
struct TRequest {
  TClientId Client = 0;
  std::string Peer;
  Word Transaction = 0;
  Byte Unit = 0;
  std::vector<Byte> Pdu;
  std::size_t Port = 0;
};

struct TPort {
  std::string Name;
  std::unique_ptr<TModbusConnection> Connection;
  std::map<Byte, std::unique_ptr<TUnitClient>> Units;  // one queued client per unit: its address is fixed
  TFairQueue Queue;
  // Requests handed to the connection and not yet completed. An id missing here marks a completion
  // as already dealt with.
  std::set<TRequestId> InFlight;
  // Set only when logging is on, together with the frame handlers that use it.
  std::unique_ptr<VantrelCli::TPairer> Pairer;
  std::string LastPeer;       // of the last query sent: the next reply answers it
  std::string BroadcastPeer;  // of the last broadcast
  // Set when the line goes away, so that its return is announced but its first opening is not.
  bool Lost = false;
};

class TGateway {
 public:
  // FOwnLines points into the FSettings member and is worked out from FTable, so both have to be
  // declared before it. The object must also stay where it is, since the handlers set later
  // capture this.
  TGateway(const TGatewaySettings& Settings, TRouteTable Table)
      : FSettings(Settings),
        FTable(std::move(Table)),
        FOwnLines(FTable.OwnLines(FSettings.PortLines)),
        FHealth(Settings.BackOffAfter, Settings.BackOff) {}
  ~TGateway();
  bool OpenPorts(const TConfigureLine& Configure);
  bool Listen();
  void Run(const std::function<bool()>& Stopped);

 private:
  // True while more input from this client is welcome. When any limit is reached its bytes stay in
  // the socket, and TCP slows the sender down. Run uses this to choose what to poll for, and Sweep
  // to tell a slow client from one that is being held back.
  bool Reading(const TSession& Session) const {
    return Session.Stream.Open() && Session.Pending < FSettings.QueueLimit && Session.Stream.Queued() < OutputLimit &&
           Session.In.size() < InputLimit;
  }
  void Accept(TClock::time_point Now);
  void Parse(TSession& Session, TClock::time_point Now);
  void Handle(TSession& Session, TMbapRequest&& Request, TClock::time_point Now);
  void Broadcast(TSession& Session, const TMbapRequest& Request);
  static void Reply(TSession& Session, Word Transaction, Byte Unit, std::span<const Byte> Pdu) {
    Session.Stream.Write(EncodeMbap(Transaction, Unit, Pdu));
  }
  void Answer(TRequestId Id, std::span<const Byte> Pdu);
  void Dispatch(std::size_t PortIndex);
  void Completed(std::size_t PortIndex, TModbusTransaction& Transaction);
  void FailPort(std::size_t PortIndex);
  void LogFrame(std::size_t PortIndex, const TFrameData& Data, bool Sent);
  std::string PeerOf(const TPort& Port, const std::vector<Byte>& Frame) const;
  void Sweep(TClock::time_point Now);
  void Reap();

  TGatewaySettings FSettings;
  TRouteTable FTable;
  // A null entry means that the line has no settings of its own.
  std::vector<const TPortLine*> FOwnLines;  // into FSettings, by port
  TUnitHealth FHealth;
  std::unique_ptr<TTlsContext> FTls;
  std::vector<TPort> FPorts;
  int FListener = -1;
  int FWake = -1;
  bool FListenerPaused = false;  // out of descriptors: accept again at the next sweep
  std::map<TClientId, std::unique_ptr<TSession>> FSessions;
  std::unordered_map<TRequestId, TRequest> FRequests;
  TClientId FNextClient = 0;
  TRequestId FNextRequest = 0;
  std::int64_t FWallOffset = VantrelCli::WallOffsetMicroseconds();
};

TGateway::~TGateway() {
  // The hook goes first, as it writes to FWake, which is closed at the end. With the sessions
  // gone, late answers find nobody and are dropped. Closing the ports can leave completions
  // queued, so they are delivered while the unit clients and ports they refer to still exist.
  MainThread::SetWakeUpHook({});
  FSessions.clear();
  for (auto& Port : FPorts) {
    if (Port.Connection && Port.Connection->Active()) Port.Connection->Close();
  }
  MainThread::ProcessMessages();
  for (auto& Port : FPorts) Port.Units.clear();
  FPorts.clear();
  if (FListener >= 0) ::close(FListener);
  if (FWake >= 0) ::close(FWake);
}

bool TGateway::OpenPorts(const TConfigureLine& Configure) {
  if (!FSettings.TlsCert.empty() || !FSettings.TlsKey.empty()) {
    // A certificate without its key, or the reverse, is refused before any line is touched.
    if (FSettings.TlsCert.empty() || FSettings.TlsKey.empty()) {
      throw VantrelCli::TUsageError("--tls-cert and --tls-key go together");
    }
    FTls = std::make_unique<TTlsContext>(FSettings.TlsCert, FSettings.TlsKey, FSettings.TlsCa);
  } else if (!FSettings.TlsCa.empty()) {
    throw VantrelCli::TUsageError("--tls-ca needs --tls-cert and --tls-key");
  }
  // Sized once, before any handler is set. The handlers keep the index of a port and look it up
  // again each time.
  FPorts.resize(FTable.Ports().size());
  // Every line is set up before the first port opens, so that a bad one is refused first.
  for (std::size_t I = 0; I < FPorts.size(); ++I) {
    TPort& Port = FPorts[I];
    Port.Name = FTable.Ports()[I];
    Port.Connection = std::make_unique<TModbusConnection>();
    TModbusConnection& Connection = *Port.Connection;
    const TPortLine* Own = FOwnLines[I];
    try {
      Configure(Connection, Port.Name, Own);
    } catch (const EVantrelError& Error) {
      // Line settings refused by the library count as a usage error, unlike a port that fails to
      // open further down.
      throw VantrelCli::TUsageError(Error.what());
    }
    Connection.SetConnectionMode(TConnectionMode::cmClient);
    // A line's own timeout wins over the common one.
    Connection.SetReceiveTimeout(Own != nullptr && Own->TimeoutMs ? *Own->TimeoutMs : FSettings.TimeoutMs);
    Connection.SetMaxRetries(FSettings.Retries + 1);
    Connection.SetReopenInterval(FSettings.ReopenMs);
    Connection.SetOnPortLost([this, I](TModbusConnection*, const std::string& Reason) {
      Say(fmt::format("port {} lost ({}): its units answer 0x0A while it is away", FPorts[I].Name, Reason));
      // Marked as lost first, then every request waiting for this line is answered, so that no
      // client waits for the line to return.
      FPorts[I].Lost = true;
      FailPort(I);
    });
    Connection.SetOnAfterOpen([this, I](TComponent*) {
      if (!FPorts[I].Lost) return;
      FPorts[I].Lost = false;
      Say(fmt::format("port {} is back", FPorts[I].Name));
    });
    if (FSettings.Log) {
      // Bits on the line for one character: start, data, parity if there is any, and stop. 8 data
      // bits without parity and with 1 stop bit make 10.
      const long Bits = 1 + (Connection.DataBits() == TDataBits::db7 ? 7 : 8) +
                        (Connection.Parity() == TParityScheme::psNone ? 0 : 1) +
                        (Connection.StopBits() == TStopBits::sb2 ? 2 : 1);
      const Cardinal Rate = Connection.BaudRate() == TBaudRate::brCustom ? Connection.CustomBaudRate()
                                                                         : BaudRateValue(Connection.BaudRate());
      // The time of one character in microseconds, rounded down: 10 bits at 9600 baud give
      // 10000000 / 9600 = 1041.
      Port.Pairer = std::make_unique<VantrelCli::TPairer>(static_cast<std::uint64_t>(Bits * 1000000L / Rate), 0);
      Connection.SetOnFrameSend([this, I](TModbusConnection*, const TFrameData& Data) { LogFrame(I, Data, true); });
      Connection.SetOnFrameReceive([this, I](TModbusConnection*, const TFrameData& Data) { LogFrame(I, Data, false); });
    }
  }
  for (std::size_t I = 0; I < FPorts.size(); ++I) {
    TPort& Port = FPorts[I];
    TModbusConnection& Connection = *Port.Connection;
    try {
      Connection.Open();
    } catch (const std::exception& Error) {
      Say(fmt::format("cannot open {}: {}", Port.Name, Error.what()));
      // One port that cannot be opened stops the start; ports opened before it are closed by the
      // destructor.
      return false;
    }
    std::vector<int> Units;
    for (int Unit = 1; Unit <= 247; ++Unit) {
      if (FTable.Port(Unit) == static_cast<int>(I)) Units.push_back(Unit);
    }
    Say(fmt::format("port {} ({}) serves units {}", Port.Name,
                    Connection.TransmissionMode() == TTransmissionMode::tmASCII ? "ASCII" : "RTU", UnitsText(Units)));
  }
  return true;
}

bool TGateway::Listen() {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  // With no host given, AI_PASSIVE asks for the addresses that accept on every interface.
  // AI_NUMERICSERV takes the port as a number only.
  Hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  const std::string Host = FSettings.ListenHost;
  if (const int Error =
          getaddrinfo(Host.empty() ? nullptr : Host.c_str(), FSettings.ListenPort.c_str(), &Hints, &Found);
      Error != 0) {
    Say(fmt::format("cannot listen on {}:{}: {}", Host, FSettings.ListenPort, gai_strerror(Error)));
    return false;
  }
  std::string Problem;
  // The addresses are tried in the order given, and the first that can be bound is the only one
  // listened on.
  for (addrinfo* A = Found; A != nullptr && FListener < 0; A = A->ai_next) {
    const int Fd = ::socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
    if (Fd < 0) continue;
    const int One = 1;
    // Lets a restarted gateway bind again while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (::bind(Fd, A->ai_addr, A->ai_addrlen) == 0 && ::listen(Fd, 1024) == 0) {
      FListener = Fd;
    } else {
      // Taken before close, which may change errno.
      Problem = std::strerror(errno);
      ::close(Fd);
    }
  }
  freeaddrinfo(Found);
  if (FListener < 0) {
    Say(fmt::format("cannot listen on {}:{}: {}", Host, FSettings.ListenPort, Problem));
    return false;
  }
  sockaddr_storage Bound{};
  socklen_t Length = sizeof Bound;
  // Asks for the address really bound, so that the message shows the chosen port when port 0 was
  // asked for.
  getsockname(FListener, reinterpret_cast<sockaddr*>(&Bound), &Length);
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Wakes the poll in Run when the library has a message for it. The descriptor is captured by
  // value. The result of the write can be ignored: it would fail on a full counter, and then the
  // descriptor is readable anyway.
  MainThread::SetWakeUpHook([Fd = FWake] {
    const std::uint64_t One = 1;
    [[maybe_unused]] const auto Written = ::write(Fd, &One, sizeof One);
  });
  Say(fmt::format("gateway listening on {}{}", AddressText(reinterpret_cast<sockaddr*>(&Bound), Length),
                  FTls ? " (TLS)" : ""));
  return true;
}

void TGateway::Run(const std::function<bool()>& Stopped) {
  std::vector<pollfd> Fds;
  std::vector<TClientId> Ids;
  auto LastSweep = TClock::now();
  while (!Stopped()) {
    Fds.clear();
    Ids.clear();
    // The order is fixed: the wake-up descriptor at 0, the listener at 1, and the session of
    // Ids[I] at I + 2. Sessions accepted during this turn are not in the list and wait for the
    // next.
    Fds.push_back({FWake, POLLIN, 0});
    Fds.push_back({FListener, static_cast<short>(FListenerPaused ? 0 : POLLIN), 0});
    bool Buffered = false;
    for (const auto& [Id, Session] : FSessions) {
      short Events = 0;
      if (Reading(*Session)) Events |= POLLIN;
      if (Session->Stream.WantsWrite()) Events |= POLLOUT;
      // Bytes that the TLS layer has already taken from the socket do not show up in poll. If a
      // session that may be read has some, the poll below must not wait.
      Buffered = Buffered || (Reading(*Session) && Session->Stream.HasBuffered());
      Fds.push_back({Session->Stream.Fd(), Events, 0});
      Ids.push_back(Id);
    }
    const auto Wait = std::chrono::duration_cast<std::chrono::milliseconds>(PollPeriod).count();
    // A signal leaves revents at the zeros set above, so the turn goes on with nothing ready.
    // Otherwise the wait is at most 50 ms, which also bounds how long a stop request goes unseen
    // while the loop is quiet.
    if (::poll(Fds.data(), Fds.size(), Buffered ? 0 : static_cast<int>(Wait)) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (Fds[0].revents & POLLIN) {
      // Reading sets the counter back to zero, however many wake-ups it holds. This has to come
      // before ProcessMessages: a message posted in between then wakes the next poll, whereas in
      // the other order its wake-up would be swallowed.
      std::uint64_t Count = 0;
      [[maybe_unused]] const auto Read = ::read(FWake, &Count, sizeof Count);
    }
    // Runs on each turn, woken or not. Completions, lost ports and log lines are handled in here,
    // so Pending and the output queues may differ from what they were before the poll.
    MainThread::ProcessMessages();
    const auto Now = TClock::now();
    if (Fds[1].revents & POLLIN) Accept(Now);
    for (std::size_t I = 0; I < Ids.size(); ++I) {
      const auto Found = FSessions.find(Ids[I]);
      if (Found == FSessions.end()) continue;
      TSession& Session = *Found->second;
      const short Got = Fds[I + 2].revents;
      if (Got & POLLOUT) Session.Stream.Flush();
      // A TLS read may have waited for the socket to take bytes: it is tried again then too.
      if ((Got & (POLLIN | POLLOUT | POLLHUP | POLLERR)) || Session.Stream.HasBuffered()) {
        if (Reading(Session)) {
          const bool WasEmpty = Session.In.empty();
          if (Session.Stream.Read(Session.In, InputLimit)) {
            Session.LastActivity = Now;
            // The first bytes after an empty buffer start the clock for a new request.
            if (WasEmpty) Session.Since = Now;
          }
        } else if (Got & (POLLHUP | POLLERR)) {
          // Poll reports a hang-up or an error even when no event was asked for. A session that is
          // not being read would otherwise make every poll return at once.
          Session.Stream.Close();
        }
      }
      // Called even without new bytes, because an answer given in this turn may have made room for
      // requests already waiting in In.
      Parse(Session, Now);
    }
    if (Now - LastSweep >= PollPeriod) {
      LastSweep = Now;
      Sweep(Now);
    }
    // Sessions are removed only here, at the end of a turn, so the references used above stay
    // valid.
    Reap();
  }
}

void TGateway::Accept(TClock::time_point Now) {
  for (;;) {
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    const int Fd = ::accept4(FListener, reinterpret_cast<sockaddr*>(&Address), &Length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Fd < 0) {
      // A connection that cannot be taken for lack of resources leaves the listener readable, and
      // poll would return without pause. Other errors, such as having no more connections waiting,
      // simply end this round.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) FListenerPaused = true;
      return;
    }
    // Taken and closed at once, so that the client learns of it instead of waiting in the backlog.
    if (FSessions.size() >= FSettings.MaxConnections) {
      ::close(Fd);
      continue;
    }
    const int One = 1;
    // Replies are small, and without this they could be held back to be joined with later data.
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    // Ids count up and are not reused like descriptors, so an answer for a client that has left
    // cannot reach a newer one.
    const TClientId Id = ++FNextClient;
    FSessions.emplace(Id, std::make_unique<TSession>(Id, Fd, FTls.get(),
                                                     AddressText(reinterpret_cast<sockaddr*>(&Address), Length), Now));
  }
}

void TGateway::Parse(TSession& Session, TClock::time_point Now) {
  // Offset of the first byte not yet used. The used part is removed once after the loop, not after
  // each request.
  std::size_t At = 0;
  // The limits are tested before each request: Handle may queue one, which raises Pending, or
  // answer at once, which fills the output. What does not fit stays in In.
  while (Session.Stream.Open() && Session.Pending < FSettings.QueueLimit && Session.Stream.Queued() < OutputLimit) {
    TMbapRequest Request = ParseMbap(std::span<const Byte>(Session.In).subspan(At));
    if (Request.Status == TMbapStatus::NeedMore) break;
    if (Request.Status != TMbapStatus::Frame) {
      Session.Stream.Close();  // the stream is out of step: nothing after this can be trusted
      return;
    }
    At += Request.Consumed;
    Handle(Session, std::move(Request), Now);
  }
  if (At > 0) Session.In.erase(Session.In.begin(), Session.In.begin() + static_cast<long>(At));
  // A request held back by the client's own queue is not trickling.
  if (At > 0 || !Reading(Session)) Session.Since = Now;
}

void TGateway::Handle(TSession& Session, TMbapRequest&& Request, TClock::time_point Now) {
  if (Request.Unit == 0) {
    Broadcast(Session, Request);
    return;
  }
  const Byte Function = Request.Pdu[0];
  const int Port = FTable.Port(Request.Unit);
  // A unit without a route and a unit whose line is away get the same exception, gateway path
  // unavailable.
  if (Port < 0 || !FPorts[static_cast<std::size_t>(Port)].Connection->Active()) {
    Reply(Session, Request.Transaction, Request.Unit, ExceptionPdu(Function, ExceptionGatewayPathUnavailable));
    return;
  }
  // A unit that has lately failed to answer is refused at once, so that it does not hold the line
  // for another timeout.
  if (FHealth.InBackOff(Request.Unit, Now)) {
    Reply(Session, Request.Transaction, Request.Unit, ExceptionPdu(Function, ExceptionGatewayTargetFailed));
    return;
  }
  const TRequestId Id = ++FNextRequest;
  FRequests.emplace(Id, TRequest{Session.Id, Session.Peer, Request.Transaction, Request.Unit, std::move(Request.Pdu),
                                 static_cast<std::size_t>(Port)});
  // Raised before Dispatch, which may answer the request straight away and lower it again. The
  // entry in FRequests must also be there by then, as Dispatch looks it up without a test.
  ++Session.Pending;
  FPorts[static_cast<std::size_t>(Port)].Queue.Push(Session.Id, Id);
  Dispatch(static_cast<std::size_t>(Port));
}

void TGateway::Broadcast(TSession& Session, const TMbapRequest& Request) {
  // An empty result means that the function cannot be broadcast.
  const auto Answer = BroadcastReplyPdu(Request.Pdu);
  if (Answer.empty()) {
    Reply(Session, Request.Transaction, 0, ExceptionPdu(Request.Pdu[0], ExceptionIllegalFunction));
    return;
  }
  for (const auto& Port : FPorts) {
    // All lines are checked before anything is sent, so a refusal for a full queue leaves no line
    // with the write. With 7 waiting the broadcast goes through, with 8 it is refused.
    if (Port.Connection->Active() && Port.Connection->CountPendingTransactions(nullptr) >= BroadcastBacklog) {
      Reply(Session, Request.Transaction, 0, ExceptionPdu(Request.Pdu[0], 0x06));  // server device busy
      return;
    }
  }
  try {
    for (auto& Port : FPorts) {
      // Lines that are away are passed over, and the broadcast goes out on the others.
      if (!Port.Connection->Active()) continue;
      Port.BroadcastPeer = Session.Peer;
      SendBroadcast(*Port.Connection, Request.Pdu);
    }
  } catch (const std::exception&) {
    Reply(Session, Request.Transaction, 0, ExceptionPdu(Request.Pdu[0], 0x03));  // illegal data value
    return;
  }
  if (FSettings.BroadcastReply) Reply(Session, Request.Transaction, 0, Answer);
}

void TGateway::Answer(TRequestId Id, std::span<const Byte> Pdu) {
  const auto Found = FRequests.find(Id);
  // An id without an entry has been answered already, or its client left while it was queued.
  if (Found == FRequests.end()) return;
  // Moved out and erased before replying, so the entry cannot be answered twice.
  const TRequest Request = std::move(Found->second);
  FRequests.erase(Found);
  const auto Session = FSessions.find(Request.Client);
  // The client has left; the reply is dropped.
  if (Session == FSessions.end()) return;
  --Session->second->Pending;
  Session->second->LastActivity = TClock::now();
  Reply(*Session->second, Request.Transaction, Request.Unit, Pdu);
}

void TGateway::Dispatch(std::size_t PortIndex) {
  TPort& Port = FPorts[PortIndex];
  // Fills the line up to InFlightPerLine. It runs again after each completion, so the queue drains
  // without help from Run.
  while (Port.InFlight.size() < InFlightPerLine) {
    const auto Next = Port.Queue.Pop();
    if (!Next) return;
    TRequest& Request = FRequests.at(Next->Request);
    const Byte Function = Request.Pdu[0];
    // Tested again because the unit may have fallen silent while the request was queued. Answer
    // erases the entry that Request refers to, which is why Function was copied and the loop moves
    // on.
    if (FHealth.InBackOff(Request.Unit, TClock::now())) {
      Answer(Next->Request, ExceptionPdu(Function, ExceptionGatewayTargetFailed));
      continue;
    }
    try {
      // The client of a unit is made on its first request and kept for the life of the port.
      auto& Client = Port.Units[Request.Unit];
      if (!Client) {
        Client = std::make_unique<TUnitClient>();
        Client->SetConnection(Port.Connection.get());
        Client->SetServerAddress(Request.Unit);
        Client->OnDone = [this, PortIndex](TModbusTransaction& Transaction) { Completed(PortIndex, Transaction); };
      }
      // The request id travels as the user data pointer, and Completed turns it back into a
      // number.
      Submit(*Client, Request.Pdu, reinterpret_cast<void*>(static_cast<std::uintptr_t>(Next->Request)));
      // Added only after Submit has returned, so a completion must not arrive inside that call:
      // Completed would ignore it. If Submit throws, the id never counts as in flight.
      Port.InFlight.insert(Next->Request);
    } catch (const std::exception&) {
      Answer(Next->Request, ExceptionPdu(Function, ExceptionGatewayPathUnavailable));  // the port closed meanwhile
    }
  }
}

void TGateway::Completed(std::size_t PortIndex, TModbusTransaction& Transaction) {
  TPort& Port = FPorts[PortIndex];
  const auto Id = static_cast<TRequestId>(reinterpret_cast<std::uintptr_t>(Transaction.Info.UserData));
  if (Port.InFlight.erase(Id) == 0) return;  // answered already, when the port was lost
  const auto Found = FRequests.find(Id);
  if (Found != FRequests.end()) {
    const Byte Function = Found->second.Pdu[0];
    const Byte Unit = Found->second.Unit;
    std::vector<Byte> Pdu;
    switch (Transaction.Info.Reply) {
      case TServerReply::srNormalReply:
      case TServerReply::srExceptionReply: {
        // An exception is an answer too, so it clears the unit's record as a normal reply does.
        FHealth.Answered(Unit);
        const TModbusBuffer& Reply = Transaction.ReplyBuffer();
        // Cuts the line's header off the front and its error check off the back, which leaves the
        // PDU. Both sizes come from the connection, so RTU and ASCII are treated alike.
        const Byte* Start = Reply.StartPtr() + Port.Connection->HeaderSize();
        Pdu.assign(Start, Reply.StartPtr() + Reply.Size() - Port.Connection->ErrorCheckSize());
        break;
      }
      case TServerReply::srPortLost:
        Pdu = ExceptionPdu(Function, ExceptionGatewayPathUnavailable);
        break;
      default:
        // Only silence counts towards the back-off. A damaged or unexpected reply gets the same
        // exception but shows that something is there.
        if (Transaction.Info.Reply == TServerReply::srNone) FHealth.TimedOut(Unit, TClock::now());
        Pdu = ExceptionPdu(Function, ExceptionGatewayTargetFailed);
        break;
    }
    Answer(Id, Pdu);
  }
  // A place on the line is free now, even when the client that asked has gone.
  Dispatch(PortIndex);
}

void TGateway::FailPort(std::size_t PortIndex) {
  TPort& Port = FPorts[PortIndex];
  auto Fail = [this](TRequestId Id) {
    const auto Found = FRequests.find(Id);
    if (Found != FRequests.end()) Answer(Id, ExceptionPdu(Found->second.Pdu[0], ExceptionGatewayPathUnavailable));
  };
  // The set is emptied before anything is answered. When the library later completes these
  // transactions, Completed no longer finds their ids and leaves them alone.
  const auto InFlight = std::move(Port.InFlight);
  Port.InFlight.clear();
  for (TRequestId Id : InFlight) Fail(Id);
  while (const auto Next = Port.Queue.Pop()) Fail(Next->Request);
}

// Finds which client a frame on the line belongs to by comparing it with the requests in flight:
// the unit byte, then the whole PDU. If two clients sent the same request, the set's order picks
// the older one. A frame that matches nothing is put down to the last peer.
std::string TGateway::PeerOf(const TPort& Port, const std::vector<Byte>& Frame) const {
  if (Frame.empty()) return Port.LastPeer;
  if (Frame[0] == 0) return Port.BroadcastPeer;
  for (TRequestId Id : Port.InFlight) {
    const auto Found = FRequests.find(Id);
    if (Found == FRequests.end()) continue;
    const TRequest& Request = Found->second;
    if (Request.Unit == Frame[0] && Frame.size() == Request.Pdu.size() + 1 &&
        std::equal(Request.Pdu.begin(), Request.Pdu.end(), Frame.begin() + 1)) {
      return Request.Peer;
    }
  }
  return Port.LastPeer;
}

void TGateway::LogFrame(std::size_t PortIndex, const TFrameData& Data, bool Sent) {
  TPort& Port = FPorts[PortIndex];
  const bool Ascii = Port.Connection->TransmissionMode() == TTransmissionMode::tmASCII;
  const VantrelCli::TRawCheck Check = VantrelCli::CheckRawFrame(Data, Ascii);
  // Only a sent frame changes the peer; a received one is logged under the query before it.
  if (Sent) Port.LastPeer = PeerOf(Port, Check.Frame);
  const VantrelCli::TCapturedFrame Frame{VantrelCli::SteadyMicroseconds(), Check.Valid, Check.Verdict, Check.Frame,
                                         Data.size()};
  VantrelCli::TRecord Record = Port.Pairer->Add(Frame);
  if (!Record.Valid) Record.RawHex = VantrelCli::Hex(Data);
  std::string Line = VantrelCli::FormatRecord(Record, VantrelCli::TOutputFormat::Text, FWallOffset);
  // With a single line its name would tell nothing.
  if (FPorts.size() > 1) Line += " port " + Port.Name;
  fmt::print("{} client {}\n", Line, Port.LastPeer.empty() ? "-" : Port.LastPeer);
  // Each line is written out at once, so that a log sent to a pipe or file keeps up.
  std::fflush(stdout);
}

void TGateway::Sweep(TClock::time_point Now) {
  FListenerPaused = false;
  for (auto& [Id, Session] : FSessions) {
    if (!Session->Stream.Open()) continue;
    // A timeout of 0 turns the idle check off, and a client that still waits for an answer is
    // never idle.
    const bool Idle = FSettings.IdleTimeout.count() > 0 && Session->Pending == 0 &&
                      Now - Session->LastActivity > FSettings.IdleTimeout;
    // Catches a TLS handshake or a request that was begun and not finished in time. A client held
    // back by its own limits is left out, since it cannot finish while it is not being read.
    const bool Trickling = (Session->Stream.Handshaking() || (!Session->In.empty() && Reading(*Session))) &&
                           Now - Session->Since > FSettings.RequestTimeout;
    // Only closes the stream; Reap, later in the same turn, removes the session.
    if (Idle || Trickling) Session->Stream.Close();
  }
}

void TGateway::Reap() {
  for (auto It = FSessions.begin(); It != FSessions.end();) {
    if (It->second->Stream.Open()) {
      ++It;
      continue;
    }
    for (std::size_t P = 0; P < FPorts.size(); ++P) {
      // Requests still queued for this client are taken from both tables together, because
      // Dispatch expects every queued id to have an entry. Those already on a line stay until
      // Completed, where Answer finds no session.
      for (TRequestId Id : FPorts[P].Queue.Drop(It->first)) FRequests.erase(Id);
    }
    It = FSessions.erase(It);
  }
}

// Enough descriptors for the connections asked for.
void RaiseDescriptorLimit(unsigned Connections) {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return;
  // The 64 on top leave room for the ports, the listener and the rest: 1000 connections ask for
  // 1064, or for the hard limit if that is lower. The limit is never lowered, and if it cannot be
  // raised, Accept pauses when descriptors run out.
  const rlim_t Wanted = std::min<rlim_t>(Limit.rlim_max, Connections + 64);
  if (Limit.rlim_cur < Wanted) {
    Limit.rlim_cur = Wanted;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

}  // namespace

int RunGateway(const std::string& FirstPort, const TGatewaySettings& Settings, const TConfigureLine& Configure,
               const std::function<bool()>& Stopped) {
  TRouteTable Table(FirstPort, Settings.FirstUnits, Settings.Routes);
  signal(SIGPIPE, SIG_IGN);  // TLS writes go through write(), which has no MSG_NOSIGNAL
  RaiseDescriptorLimit(Settings.MaxConnections);
  // Its destructor closes the lines and the sockets on every way out of here, exceptions caught
  // further up included.
  TGateway Gateway(Settings, std::move(Table));
  // The lines are opened before the listener, so no client is let in while a line may still fail
  // to open.
  if (!Gateway.OpenPorts(Configure) || !Gateway.Listen()) return VantrelCli::ExitPort;
  Gateway.Run(Stopped);
  return VantrelCli::ExitOk;
}

}  // namespace VantrelGateway
