// Server query processing on a small item map: whatever the query, the answer is nothing or a
// well-formed normal or exception frame that fits the reply buffer, and it agrees with the map.
//
// Input: flags (transmission mode, routed through the connection or handed to the server
// directly, item handler behaviour), the item address that behaviour hits, then the query
// frame from its address byte on; the error check is appended as a decoded query has one.
#include <array>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "FuzzConnection.h"
#include "FuzzSupport.h"
#include "ModbusServer.h"
#include "internal/ConnectionAccess.h"

using namespace Vantrel;
using namespace VantrelFuzz;

namespace {

constexpr Byte Own = 5;
constexpr int Items = 64;
constexpr Word LargestValue = 60000;

enum class TBehaviour { Plain, Refuse, Raise, Busy };

struct TStore {
  bool Coil;
  Word Addr;
  Word Value;
  bool operator==(const TStore&) const = default;
};

struct TState {
  std::array<bool, Items> Coils{};
  std::array<Word, Items> Holding{};
  TBehaviour Behaviour = TBehaviour::Plain;
  Word Target = 0;
  int Events = 0;
  int Hits = 0;  // value or store handlers that raised or emitted an exception
  std::vector<TStore> Stores;
};

TState State;

bool DiscreteAt(Word Addr) { return Addr % 3 == 1; }
Word InputAt(Word Addr) { return static_cast<Word>(Addr * 257u); }

// The behaviour of this input at Addr, for the value and store handlers.
void Hit(TModbusServer* Sender, Word Addr) {
  if (Addr != State.Target || State.Behaviour == TBehaviour::Plain || State.Behaviour == TBehaviour::Refuse) return;
  ++State.Hits;
  if (State.Behaviour == TBehaviour::Raise) throw std::runtime_error("item failure");
  if (State.Behaviour == TBehaviour::Busy) Sender->EmitExceptionReply(TServerException::seServerBusy);
}

void Serve(TModbusServer& Server) {
  Server.SetAddress(Own);
  Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) {
    ++State.Events;
    Accept = true;
  });
  auto CanRead = [](TModbusServer*, Word Addr, bool& Allow) {
    ++State.Events;
    Allow = Addr < Items && !(State.Behaviour == TBehaviour::Refuse && Addr == State.Target);
  };
  Server.SetOnCanReadCoil(CanRead);
  Server.SetOnCanReadDiscreteInput(CanRead);
  Server.SetOnCanReadHoldingRegister(CanRead);
  Server.SetOnCanReadInputRegister(CanRead);
  auto WriteStatus = [](Word Addr, bool BadValue) {
    ++State.Events;
    if (Addr >= Items) return TItemWriteStatus::iwsIllegalAddress;
    if (State.Behaviour == TBehaviour::Refuse && Addr == State.Target) {
      return Addr % 2 == 0 ? TItemWriteStatus::iwsIllegalAddress : TItemWriteStatus::iwsIllegalValue;
    }
    return BadValue ? TItemWriteStatus::iwsIllegalValue : TItemWriteStatus::iwsAllowWrite;
  };
  Server.SetOnCanWriteCoil(
      [WriteStatus](TModbusServer*, Word Addr, bool, TItemWriteStatus& Status) { Status = WriteStatus(Addr, false); });
  Server.SetOnCanWriteHoldingRegister([WriteStatus](TModbusServer*, Word Addr, Word Value, TItemWriteStatus& Status) {
    Status = WriteStatus(Addr, Value > LargestValue);
  });
  Server.SetOnGetCoilValue([](TModbusServer* S, Word Addr, bool& Value) {
    Hit(S, Addr);
    Value = State.Coils.at(Addr);
  });
  Server.SetOnGetDiscreteInputValue([](TModbusServer* S, Word Addr, bool& Value) {
    Hit(S, Addr);
    Value = DiscreteAt(Addr);
  });
  Server.SetOnGetHoldingRegisterValue([](TModbusServer* S, Word Addr, Word& Value) {
    Hit(S, Addr);
    Value = State.Holding.at(Addr);
  });
  Server.SetOnGetInputRegisterValue([](TModbusServer* S, Word Addr, Word& Value) {
    Hit(S, Addr);
    Value = InputAt(Addr);
  });
  Server.SetOnSetCoilValue([](TModbusServer* S, Word Addr, bool Value) {
    Hit(S, Addr);
    State.Coils.at(Addr) = Value;
    State.Stores.push_back({true, Addr, Value});
  });
  Server.SetOnSetHoldingRegisterValue([](TModbusServer* S, Word Addr, Word Value) {
    Hit(S, Addr);
    State.Holding.at(Addr) = Value;
    State.Stores.push_back({false, Addr, Value});
  });
}

struct TServedLine {
  TFuzzLine Line;
  TModbusServer Server;
  // Reused for every query, as the worker does: bytes of older queries lie behind each one.
  TModbusTransaction Transaction;

  explicit TServedLine(TTransmissionMode Mode)
      : Line(TConnectionMode::cmServer, Mode),
        Transaction(static_cast<Cardinal>(Line.Connection.TransactionBufferCapacity())) {
    Serve(Server);
    Server.SetConnection(&Line.Connection);
    Line.Connection.Open();
  }
};

std::unique_ptr<TServedLine> Lines[2];

bool IsSupported(Byte Command) { return (Command >= 1 && Command <= 6) || Command == 0x0F || Command == 0x10; }

Word WordAt(const Bytes& Data, std::size_t At) { return static_cast<Word>(Data[At] << 8 | Data[At + 1]); }

// A normal reply: the values read or the echo of a write, and the stores a write made.
void CheckNormal(const Bytes& Query, const Bytes& Reply, std::size_t Check, const TState& Before) {
  const Byte Command = Query[1];
  FUZZ_CHECK(Query.size() >= 6);
  const Word Start = WordAt(Query, 2);
  const Word Count = WordAt(Query, 4);
  const std::size_t Data = Reply.size() - Check;
  switch (Command) {
    case 0x01:
    case 0x02: {
      FUZZ_CHECK(Count >= 1 && Count <= 2008 && Start + Count <= 65536);
      FUZZ_CHECK(Reply[2] == (Count + 7) / 8 && Data == 3u + Reply[2]);
      for (int I = 0; I < Count; ++I) {
        const Word Addr = static_cast<Word>(Start + I);
        const bool Bit = (Reply[3 + static_cast<std::size_t>(I / 8)] >> (I % 8)) & 1;
        FUZZ_CHECK(Bit == (Command == 0x01 ? Before.Coils.at(Addr) : DiscreteAt(Addr)));
      }
      for (int I = Count; I < Reply[2] * 8; ++I)
        FUZZ_CHECK(((Reply[3 + static_cast<std::size_t>(I / 8)] >> (I % 8)) & 1) == 0);
      break;
    }
    case 0x03:
    case 0x04:
      FUZZ_CHECK(Count >= 1 && Count <= 125 && Start + Count <= 65536);
      FUZZ_CHECK(Reply[2] == 2 * Count && Data == 3u + Reply[2]);
      for (int I = 0; I < Count; ++I) {
        const Word Addr = static_cast<Word>(Start + I);
        FUZZ_CHECK(WordAt(Reply, 3 + 2 * static_cast<std::size_t>(I)) ==
                   (Command == 0x03 ? Before.Holding.at(Addr) : InputAt(Addr)));
      }
      break;
    default: {
      // Writes echo address and value (single) or start and count (multiple).
      FUZZ_CHECK(Data == 6 && std::equal(Reply.begin() + 2, Reply.begin() + 6, Query.begin() + 2));
      std::vector<TStore> Expected;
      if (Command == 0x05) {
        FUZZ_CHECK(Count == 0xFF00 || Count == 0);
        Expected.push_back({true, Start, Count == 0xFF00});
      } else if (Command == 0x06) {
        Expected.push_back({false, Start, Count});
      } else {
        FUZZ_CHECK(Count >= 1 && Count <= (Command == 0x0F ? 1976 : 123) && Start + Count <= 65536);
        for (int I = 0; I < Count; ++I) {
          const Word Addr = static_cast<Word>(Start + I);
          const std::size_t At =
              Command == 0x0F ? 7 + static_cast<std::size_t>(I / 8) : 7 + 2 * static_cast<std::size_t>(I);
          FUZZ_CHECK(At + (Command == 0x0F ? 1 : 2) <= Query.size() - Check);
          Expected.push_back(Command == 0x0F ? TStore{true, Addr, static_cast<Word>((Query[At] >> (I % 8)) & 1)}
                                             : TStore{false, Addr, WordAt(Query, At)});
        }
      }
      FUZZ_CHECK(State.Stores == Expected);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BecomeMainThread();
  Lines[0] = std::make_unique<TServedLine>(TTransmissionMode::tmRTU);
  Lines[1] = std::make_unique<TServedLine>(TTransmissionMode::tmASCII);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput In(Data, Size);
  const std::uint8_t Flags = In.Byte();
  const bool Rtu = (Flags & 1) == 0;
  const bool Routed = (Flags & 2) == 0;
  State.Behaviour = static_cast<TBehaviour>((Flags >> 2) & 3);
  State.Target = In.Byte() % Items;
  State.Events = 0;
  State.Hits = 0;
  State.Stores.clear();
  TServedLine& Served = *Lines[Rtu ? 0 : 1];
  TModbusTransaction& T = Served.Transaction;
  const std::size_t Check = CheckSize(Rtu);
  const std::size_t Capacity = static_cast<std::size_t>(T.QueryBuffer().Capacity());

  const Bytes Body = In.Take(Capacity - Check);
  // Routed queries are what the worker hands over: decoded, so at least address and command.
  if (Routed && Body.size() < 2) return 0;
  const Bytes Query = Body.empty() ? Body : WithCheck(Rtu, Body);
  T.QueryBuffer().SetSize(0);
  T.QueryBuffer().PutBlock(Query.data(), static_cast<int>(Query.size()));
  T.Info.Address = Body.empty() ? Own : Body[0];
  T.ReplyBuffer().SetSize(0);
  const TState Before = State;

  try {
    if (Routed) {
      TConnectionAccess::ProcessRemoteTransaction(Served.Line.Connection, T);
    } else {
      Served.Server.ProcessTransaction(T);
    }
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "raised: %s\n", Error.what());
    FUZZ_CHECK(!"the server raised");
  }

  const Bytes Reply(T.ReplyBuffer().StartPtr(), T.ReplyBuffer().StartPtr() + T.ReplyBuffer().Size());
  const bool Broadcast = T.Info.Address == 0;
  FUZZ_CHECK(Reply.size() <= static_cast<std::size_t>(T.ReplyBuffer().Capacity()));
  if ((Routed && T.Info.Address != Own && !Broadcast) || Body.size() < 2) {
    FUZZ_CHECK(Reply.empty() && State.Events == 0);
    return 0;
  }
  const Byte Command = Body[1];
  if (!IsSupported(Command)) FUZZ_CHECK(State.Events == 0);
  const bool Write = Command >= 0x05 && IsSupported(Command);
  if (!Write) FUZZ_CHECK(State.Stores.empty());
  if (!Broadcast) {
    FUZZ_CHECK(!Reply.empty());
  } else if (State.Hits == 0) {
    // Broadcast writes and refusals are never answered; reads leave a reply that is not sent.
    FUZZ_CHECK((Write || !IsSupported(Command)) == Reply.empty());
  }
  if (Reply.empty()) return 0;

  FUZZ_CHECK(Reply.size() >= 3 + Check && CheckHolds(Rtu, Reply.data(), Reply.size()));
  FUZZ_CHECK(Reply[0] == Own);
  if ((Reply[1] & 0x80) != 0) {
    FUZZ_CHECK(Reply[1] == (Command | 0x80) && Reply.size() == 3 + Check);
    const Byte Code = Reply[2];
    FUZZ_CHECK((Code >= 1 && Code <= 4) || Code == 6);
    // Every command is accepted here: Illegal Command means exactly "not served".
    FUZZ_CHECK(IsSupported(Command) == (Code != 1));
    FUZZ_CHECK((Code == 4 || Code == 6) == (State.Hits > 0));
    FUZZ_CHECK(Code != 4 || State.Behaviour == TBehaviour::Raise);
    FUZZ_CHECK(Code != 6 || State.Behaviour == TBehaviour::Busy);
    // A refused multiple write stores nothing.
    if (Code == 2 || Code == 3) FUZZ_CHECK(State.Stores.empty());
    return 0;
  }
  FUZZ_CHECK(Reply[1] == Command && IsSupported(Command) && State.Hits == 0);
  CheckNormal(Query, Reply, Check, Before);
  return 0;
}
