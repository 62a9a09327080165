// Client reply processing: a query built through the real request operations, a fuzzed reply
// classified as the engine classifies it, then DoneTransaction. The events must carry the
// request's own fields, and a reply is taken or rejected as the reply rules say.
//
// Input: flags (transmission mode, error check appended to the reply, reply based on the
// query, attempts), the server address, the request and its arguments, then the reply.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzConnection.h"
#include "FuzzSupport.h"
#include "ModbusClient.h"
#include "internal/ConnectionAccess.h"

using namespace Vantrel;
using namespace VantrelFuzz;

namespace {

// Catches each transaction at the point where the client would hand it on, so the harness can take
// the finished query, supply a reply itself and call DoneTransaction without any device traffic.
class TFuzzClient : public TModbusClient {
 public:
  using TModbusClient::TModbusClient;
  std::unique_ptr<TModbusTransaction> Queued;

 protected:
  void EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction) override {
    // One operation may queue one transaction. The harness moves Queued out before the next input,
    // so a pointer still set here means a second enqueue or a leftover.
    FUZZ_CHECK(!Queued);
    Queued = std::move(Transaction);
  }
};

// One recorded event, flattened to plain integers so that events of every signature compare with
// the same code. Name is the function code as two hex digits, or "custom", "processed" or "limit".
struct TSeen {
  std::string Name;
  // Copied when the event fires, so it shows the status the handler saw, not what the transaction
  // holds later.
  TTransactionInfo Info;
  std::vector<int> Fields;  // the addresses, counts and masks the event carries
  std::vector<int> Values;  // values read (or written, for the write events)
  std::vector<int> More;    // the second value list (values written of 0x17)
};

// Events in firing order, shared by the handlers of both clients; it must be cleared before each
// DoneTransaction or events of the previous input would be counted.
std::vector<TSeen> Seen;

std::vector<int> Ints(const std::vector<bool>& V) { return std::vector<int>(V.begin(), V.end()); }
std::vector<int> Ints(const std::vector<Word>& V) { return std::vector<int>(V.begin(), V.end()); }

// Installs a recording handler for each event. The lambdas capture Add by value because the
// handlers outlive this call, and the captured names are string literals, which live as long as
// the program.
void Record(TModbusClient& Client) {
  auto Add = [](std::string Name, const TTransactionInfo& Info, std::vector<int> Fields, std::vector<int> Values,
                std::vector<int> More = {}) {
    Seen.push_back({std::move(Name), Info, std::move(Fields), std::move(Values), std::move(More)});
  };
  auto Bits = [Add](const char* Name) {
    return [Add, Name](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TBitValues& V) {
      Add(Name, I, {S, N}, Ints(V));
    };
  };
  auto Regs = [Add](const char* Name) {
    return [Add, Name](TModbusClient*, const TTransactionInfo& I, Word S, Word N, const TRegValues& V) {
      Add(Name, I, {S, N}, Ints(V));
    };
  };
  Client.SetOnCoilsRead(Bits("01"));
  Client.SetOnDiscreteInputsRead(Bits("02"));
  Client.SetOnMultipleCoilsWrite(Bits("0F"));
  Client.SetOnHoldingRegistersRead(Regs("03"));
  Client.SetOnInputRegistersRead(Regs("04"));
  Client.SetOnMultipleRegistersWrite(Regs("10"));
  Client.SetOnSingleCoilWrite(
      [Add](TModbusClient*, const TTransactionInfo& I, Word A, bool V) { Add("05", I, {A}, {V}); });
  Client.SetOnSingleRegisterWrite(
      [Add](TModbusClient*, const TTransactionInfo& I, Word A, Word V) { Add("06", I, {A}, {V}); });
  Client.SetOnExceptionStatusRead(
      [Add](TModbusClient*, const TTransactionInfo& I, const TExceptionStatusValues& V) { Add("07", I, {}, Ints(V)); });
  // The result word is stored as the only value, so the 0x08 check can read Values[0] whatever the
  // reply was.
  Client.SetOnDiagnostics([Add](TModbusClient*, const TTransactionInfo& I, TDiagnosticAction A, Word R) {
    Add("08", I, {static_cast<int>(A)}, {R});
  });
  Client.SetOnServerIdentificationReport(
      [Add](TModbusClient*, const TTransactionInfo& I, int Count, const TServerIdentificationData& D) {
        Add("11", I, {Count}, std::vector<int>(D.begin(), D.end()));
      });
  // Flattens the list record by record: file 4, start 10, two registers gives the fields 4, 10, 2,
  // and the registers of all records follow each other in Values. FillFileList must keep the same
  // order.
  auto Files = [Add](const char* Name) {
    return [Add, Name](TModbusClient*, const TTransactionInfo& I, const TModbusFileRecordList& L) {
      std::vector<int> Fields;
      std::vector<int> Values;
      for (int R = 0; R < L.Count(); ++R) {
        Fields.insert(Fields.end(), {L.Items(R).FileID(), L.Items(R).StartReg(), L.Items(R).RegCount()});
        for (int J = 0; J < L.Items(R).RegCount(); ++J) Values.push_back(L.Items(R).RegValues(J));
      }
      Add(Name, I, Fields, Values);
    };
  };
  Client.SetOnFileRecordRead(Files("14"));
  Client.SetOnFileRecordWrite(Files("15"));
  Client.SetOnSingleRegisterMaskWrite([Add](TModbusClient*, const TTransactionInfo& I, Word A, Word And, Word Or) {
    Add("16", I, {A, And, Or}, {});
  });
  // Values read go to Values and values written to More, since this is the one event that carries
  // both.
  Client.SetOnMultipleRegistersReadWrite([Add](TModbusClient*, const TTransactionInfo& I, Word RS, Word RN,
                                               const TRegValues& RV, Word WS, Word WN, const TRegValues& WV) {
    Add("17", I, {RS, RN, WS, WN}, Ints(RV), Ints(WV));
  });
  Client.SetOnCustomTransactionComplete(
      [Add](TModbusClient*, TModbusTransaction& T, Byte Command) { Add("custom", T.Info, {Command}, {}); });
  Client.SetOnTransactionProcessed([Add](TModbusClient*, const TTransactionInfo& I, Byte Command, bool Custom) {
    Add("processed", I, {Command, Custom}, {});
  });
  Client.SetOnConsecutiveTimeoutLimitExceed([Add](TModbusClient*) { Add("limit", {}, {}, {}); });
}

// A client bound to its own open connection. Line is declared before Client, so the client is
// destroyed first, while its connection still exists.
struct TClientLine {
  TFuzzLine Line;
  TFuzzClient Client;
  explicit TClientLine(TTransmissionMode Mode) : Line(TConnectionMode::cmClient, Mode) {
    Client.SetConnection(&Line.Connection);
    Record(Client);
    Line.Connection.Open();
  }
};

// Index 0 is RTU and index 1 is ASCII. Both last for the whole process, so settings carry over
// between inputs and each input must set the ones it depends on.
std::unique_ptr<TClientLine> Lines[2];

// What the request asked for, as the events must report it.
struct TRequest {
  Byte Command = 0;
  std::string Event;
  std::vector<int> Fields;
  std::vector<int> Written;  // values written, or the values of a written file record
  int Count = 0;             // values a read asks for
  bool Echoes = false;       // diagnostics: the reply echoes the data word
};

// The result has exactly Count words even when the input runs out, because the reader then
// supplies zeros.
std::vector<Word> TakeWords(TInput& In, std::size_t Count) {
  std::vector<Word> Out(Count);
  for (Word& W : Out) W = In.Word();
  return Out;
}

// Unpacks bits lowest first, taking a new byte for every eight. A Count of 10 uses two bytes, and
// only the two low bits of the second.
std::vector<bool> TakeBits(TInput& In, std::size_t Count) {
  std::vector<bool> Out(Count);
  Byte Current = 0;
  for (std::size_t I = 0; I < Count; ++I) {
    if (I % 8 == 0) Current = In.Byte();
    Out[I] = (Current >> (I % 8)) & 1;
  }
  return Out;
}

// Adds one to eight records of 0 to 63 registers and notes in R what the event must report.
// Without values the registers are zeros that only convey the count; R.Written then holds those
// zeros too, which the 0x14 check does not look at.
void FillFileList(TInput& In, TModbusFileRecordList& List, bool WithValues, TRequest& R) {
  const int Records = 1 + In.Byte() % 8;
  for (int I = 0; I < Records; ++I) {
    const Word File = In.Word();
    const Word Start = static_cast<Word>(In.Word() % 10000);
    const int Count = In.Byte() % 64;
    std::vector<Word> Values = WithValues ? TakeWords(In, static_cast<std::size_t>(Count))
                                          : std::vector<Word>(static_cast<std::size_t>(Count));
    List.Add(File, Start, Values);
    R.Fields.insert(R.Fields.end(), {File, Start, Count});
    R.Written.insert(R.Written.end(), Values.begin(), Values.end());
  }
}

// Builds one request through the client's own operation; nullopt when the client refused it.
std::optional<TRequest> MakeRequest(TFuzzClient& Client, TInput& In) {
  TRequest R;
  // 0 to 14 pick a standard operation, 15 the custom transaction.
  const int Op = In.Byte() % 16;
  try {
    switch (Op) {
      case 0:
      case 1:
      case 2:
      case 3: {
        static const Byte Commands[] = {0x01, 0x02, 0x03, 0x04};
        // The most items one read may ask for, indexed by Op like Commands; 2008 bits fill 251
        // data bytes.
        static const int Limits[] = {2008, 2008, 125, 125};
        R.Command = Commands[Op];
        const Word Start = In.Word();
        const Word Count = In.Word();
        R.Fields = {Start, Count};
        R.Count = Count;
        // The sum is computed as int and cannot wrap: start 65535 with count 1 gives 65536 and is
        // valid, with count 2 it is not.
        const bool Valid = Count >= 1 && Count <= Limits[Op] && Start + Count <= 65536;
        // For the four plain reads the refusal is checked both ways: an exception is right only
        // for an invalid range, and success only for a valid one. The other operations may refuse
        // freely.
        try {
          if (Op == 0) Client.ReadCoils(Start, Count);
          if (Op == 1) Client.ReadDiscreteInputs(Start, Count);
          if (Op == 2) Client.ReadHoldingRegisters(Start, Count);
          if (Op == 3) Client.ReadInputRegisters(Start, Count);
        } catch (const EVantrelError&) {
          FUZZ_CHECK(!Valid);
          return std::nullopt;
        }
        FUZZ_CHECK(Valid);
        break;
      }
      case 4: {
        R.Command = 0x05;
        const Word Addr = In.Word();
        const bool Value = In.Byte() & 1;
        R.Fields = {Addr};
        R.Written = {Value};
        Client.WriteSingleCoil(Addr, Value);
        break;
      }
      case 5: {
        R.Command = 0x06;
        const Word Addr = In.Word();
        const Word Value = In.Word();
        R.Fields = {Addr};
        R.Written = {Value};
        Client.WriteSingleRegister(Addr, Value);
        break;
      }
      case 6:
        R.Command = 0x07;
        // The status byte is reported as eight separate bits, so eight values are expected.
        R.Count = 8;
        Client.ReadExceptionStatus();
        break;
      case 7: {
        R.Command = 0x08;
        const int Action = In.Byte() % 15;
        R.Fields = {Action};
        // For these actions the reply must repeat the query's data word, and the event then
        // reports 0 as its result; for the others the word is the result.
        R.Echoes = Action <= 2 || Action == 5 || Action == 14;
        Client.Diagnostics(static_cast<TDiagnosticAction>(Action));
        break;
      }
      case 8: {
        R.Command = 0x0F;
        const Word Start = In.Word();
        const std::vector<bool> Bits = TakeBits(In, In.Word() % 1980);
        R.Fields = {Start, static_cast<int>(Bits.size())};
        R.Written = Ints(Bits);
        // std::vector<bool> packs its bits and offers no bool array for a span, so they are copied
        // out. The extra element keeps the array non-empty when there are no bits.
        std::unique_ptr<bool[]> Plain(new bool[Bits.size() + 1]);
        for (std::size_t I = 0; I < Bits.size(); ++I) Plain[I] = Bits[I];
        Client.WriteMultipleCoils(Start, std::span<const bool>(Plain.get(), Bits.size()));
        break;
      }
      case 9: {
        R.Command = 0x10;
        const Word Start = In.Word();
        const std::vector<Word> Values = TakeWords(In, In.Byte() % 128);
        R.Fields = {Start, static_cast<int>(Values.size())};
        R.Written = Ints(Values);
        Client.WriteMultipleRegisters(Start, Values);
        break;
      }
      case 10:
        R.Command = 0x11;
        Client.ReportServerID();
        break;
      case 11:
      case 12: {
        R.Command = Op == 11 ? 0x14 : 0x15;
        TModbusFileRecordList List;
        FillFileList(In, List, Op == 12, R);
        if (Op == 11) {
          Client.ReadFileRecord(List);
        } else {
          Client.WriteFileRecord(List);
        }
        break;
      }
      case 13: {
        R.Command = 0x16;
        const std::vector<Word> Words = TakeWords(In, 3);
        R.Fields = {Words[0], Words[1], Words[2]};
        Client.MaskWriteSingleRegister(Words[0], Words[1], Words[2]);
        break;
      }
      case 14: {
        R.Command = 0x17;
        const Word ReadStart = In.Word();
        const Word ReadCount = static_cast<Word>(In.Byte() % 128);
        const Word WriteStart = In.Word();
        const std::vector<Word> Values = TakeWords(In, In.Byte() % 124);
        // Same order as the 0x17 handler in Record: read start, read count, write start, write
        // count.
        R.Fields = {ReadStart, ReadCount, WriteStart, static_cast<int>(Values.size())};
        R.Written = Ints(Values);
        R.Count = ReadCount;
        Client.ReadWriteMultipleRegisters(ReadStart, ReadCount, WriteStart, Values);
        break;
      }
      default: {
        // Any function code may come up here, standard ones included. The event is still "custom",
        // so the checks by command are not applied to it.
        R.Command = In.Byte();
        const Bytes Data = In.Take(In.Byte());
        Client.InitCustomTransaction(R.Command, Data, In.Byte() & 1);
        break;
      }
    }
  } catch (const EVantrelError&) {
    // A refused request must leave nothing behind, or the next input's enqueue would fail its
    // check.
    FUZZ_CHECK(!Client.Queued);
    return std::nullopt;
  }
  // Spells the code as Record names the events: 0x0F becomes "0F", 0x17 becomes "17".
  R.Event =
      Op == 15 ? "custom" : std::string(1, "0123456789ABCDEF"[R.Command >> 4]) + "0123456789ABCDEF"[R.Command & 15];
  return R;
}

enum class TVerdict { Accept, Reject, Either };

// A count-prefixed reply: its byte count must be right, and its values must lie within the
// frame; values that reach only into the error check may go either way.
TVerdict Counted(bool CountRight, int Needed, int Remaining, int Check) {
  if (!CountRight || Needed > Remaining + Check) return TVerdict::Reject;
  return Needed <= Remaining ? TVerdict::Accept : TVerdict::Either;
}

// Whether the reply rules take a normal reply R (data bytes after the function code: D).
TVerdict Judge(const TRequest& Req, const Bytes& Q, const Bytes& R, int Check) {
  // Address and function code take the other two bytes: a 7-byte RTU reply has 7 - 2 - 2 = 3 data
  // bytes.
  const int D = static_cast<int>(R.size()) - Check - 2;
  // From counts from the start of the frame, so From - 2 data bytes come before it. The length
  // test must stay first, as it keeps the comparison inside R. Further bytes after the echoed ones
  // are allowed.
  auto Echo = [&](int From, int Count) {
    return D >= From - 2 + Count && std::equal(R.begin() + From, R.begin() + From + Count, Q.begin() + From);
  };
  switch (Req.Command) {
    case 0x01:
    case 0x02:
      if (D < 1) return TVerdict::Reject;
      // The byte count is rounded up to whole bytes: 10 bits need (10 + 7) / 8 = 2.
      return Counted(R[2] == (Req.Count + 7) / 8, R[2], D - 1, Check);
    case 0x03:
    case 0x04:
    case 0x17:
      if (D < 1) return TVerdict::Reject;
      // The division drops an odd byte, so for 2 registers a byte count of 5 passes as well as 4,
      // but then 5 bytes must be present.
      return Counted(R[2] / 2 == Req.Count, std::max<int>(R[2], 2 * Req.Count), D - 1, Check);
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
      // Only the two words after the function code are compared: address and value for single
      // writes, start and count for multiple ones.
      return Echo(2, 4) ? TVerdict::Accept : TVerdict::Reject;
    case 0x07:
      return D >= 1 ? TVerdict::Accept : TVerdict::Reject;
    case 0x08:
      // The sub-function must be echoed and a data word must follow it; that word is compared only
      // for the echoing actions.
      return Echo(2, 2) && D >= 4 && (!Req.Echoes || Echo(4, 2)) ? TVerdict::Accept : TVerdict::Reject;
    case 0x11:
      if (D < 1) return TVerdict::Reject;
      // The client asked for no particular length, so any byte count is right as long as its data
      // fits.
      return Counted(true, R[2], D - 1, Check);
    case 0x15:
      // The entire frame must match, including its length and error check.
      return R == Q ? TVerdict::Accept : TVerdict::Reject;
    case 0x16:
      return Echo(2, 6) ? TVerdict::Accept : TVerdict::Reject;
    default:
      return TVerdict::Either;  // 0x14: its sub-responses are checked by the unit tests
  }
}

// High byte first: 0x12, 0x34 gives 0x1234.
Word WordAt(const Bytes& Data, std::size_t At) { return static_cast<Word>(Data[At] << 8 | Data[At + 1]); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BecomeMainThread();
  Lines[0] = std::make_unique<TClientLine>(TTransmissionMode::tmRTU);
  Lines[1] = std::make_unique<TClientLine>(TTransmissionMode::tmASCII);
  return 0;
}

// Runs one input through request, classification and completion, then compares the recorded events
// with the request. In the flags, bit 0 selects ASCII, bit 1 adds the error check, bit 2 bases the
// reply on the query, bits 3 and 4 set the attempts and bits 5 to 7 the timeout limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput In(Data, Size);
  const std::uint8_t Flags = In.Byte();
  const bool Rtu = (Flags & 1) == 0;
  TClientLine& Line = *Lines[Rtu ? 0 : 1];
  TModbusConnection& Connection = Line.Line.Connection;
  TFuzzClient& Client = Line.Client;
  Client.SetServerAddress(In.Byte());
  // Gives -1 to 6; at -1 the limit event must not fire at all.
  Client.SetMaxConsecutiveTimeouts((Flags >> 5) - 1);
  const std::optional<TRequest> Request = MakeRequest(Client, In);
  if (!Request) return 0;
  FUZZ_CHECK(Client.Queued != nullptr);
  // Taking ownership also empties Queued for the next input.
  std::unique_ptr<TModbusTransaction> T = std::move(Client.Queued);
  const int Check = static_cast<int>(CheckSize(Rtu));
  // The query in binary form with its error check, in ASCII mode too; copied so that later
  // comparisons do not depend on the transaction's buffer.
  const Bytes Query(T->QueryBuffer().StartPtr(), T->QueryBuffer().StartPtr() + T->QueryBuffer().Size());
  FUZZ_CHECK(Query.size() >= 2 + static_cast<std::size_t>(Check) && CheckHolds(Rtu, Query.data(), Query.size()));
  FUZZ_CHECK(Query[0] == Client.ServerAddress() && Query[1] == Request->Command);
  FUZZ_CHECK(T->Info.Address == Client.ServerAddress());

  // The reply: fuzzed bytes, or the query with fuzzed bytes laid over it; as received, or
  // closed by a right error check and coded for the line.
  Bytes Body = In.Rest();
  // XOR leaves a byte unchanged where the fuzzed one is zero or absent, so empty input yields a
  // perfect echo and small changes yield near misses. The query's own check is dropped, and fuzzed
  // bytes beyond the query's length are ignored.
  if ((Flags & 4) != 0) {
    Bytes Over = Body;
    Body.assign(Query.begin(), Query.end() - Check);
    for (std::size_t I = 0; I < Over.size() && I < Body.size(); ++I) Body[I] ^= Over[I];
  }
  Bytes Raw = (Flags & 2) != 0 && !Body.empty() ? LineForm(Rtu, WithCheck(Rtu, Body)) : Body;
  // Keeps the reply within what the connection's interim buffer can hold.
  Raw.resize(std::min(Raw.size(), static_cast<std::size_t>(Connection.InterimBufferSize())));
  // Leaves the status in Info.Reply and the decoded frame in the reply buffer, both of which are
  // read below.
  TConnectionAccess::ClassifyReply(Connection, Raw.data(), static_cast<int>(Raw.size()), *T);
  T->Info.Retries = 1 + ((Flags >> 3) & 3);
  // Kept because DoneTransaction may still turn a normal reply into an unmatched one.
  const TServerReply Before = T->Info.Reply;
  const Bytes Reply(T->ReplyBuffer().StartPtr(), T->ReplyBuffer().StartPtr() + T->ReplyBuffer().Size());

  Seen.clear();
  try {
    Client.DoneTransaction(*T);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "raised: %s\n", Error.what());
    FUZZ_CHECK(!"DoneTransaction raised");
  }
  const TServerReply After = T->Info.Reply;

  // The command's event, then the processed event, then perhaps the limit.
  FUZZ_CHECK(Seen.size() == 2 || (Seen.size() == 3 && Seen[2].Name == "limit"));
  FUZZ_CHECK(Seen[0].Name == Request->Event && Seen[1].Name == "processed");
  FUZZ_CHECK(Seen[1].Fields == (std::vector<int>{Request->Command, Request->Event == "custom"}));
  // Both events must carry the final status, so a rejection has to be settled before the first of
  // them fires.
  FUZZ_CHECK(Seen[0].Info.Reply == After && Seen[1].Info.Reply == After);
  if (Before == TServerReply::srExceptionReply) {
    // Codes 1 to 8 name themselves; any other is unknown but kept as received.
    const Byte Code = Reply[2];
    FUZZ_CHECK(Seen[0].Info.ExceptionCode == Code && Reply.size() == 3 + static_cast<std::size_t>(Check));
    // Code 3 must give exception 3; code 9 gives 0, while ExceptionCode still holds 9.
    FUZZ_CHECK(static_cast<int>(Seen[0].Info.Exception) == (Code >= 1 && Code <= 8 ? Code : 0));
  }
  // Relies on the order of TServerReply: srUnmatchedReply and everything after it count as
  // answered. Reordering the enumerators would change this check.
  const bool Answered = After >= TServerReply::srUnmatchedReply;
  if (Seen.size() == 3) FUZZ_CHECK(!Answered && Client.MaxConsecutiveTimeouts() >= 0);

  if (Request->Event == "custom") {
    // The contents of a custom reply are not judged, so its status must stay as classified.
    FUZZ_CHECK(After == Before);
    FUZZ_CHECK(Seen[0].Fields == std::vector<int>{Request->Command});
    // The events name the replying station only if a reply came and the transaction is
    // promiscuous; otherwise they keep the address that was asked.
    const Byte Replier = Answered && T->Promiscuous ? Reply[0] : Query[0];
    FUZZ_CHECK(Seen[0].Info.Address == Replier && Seen[1].Info.Address == Replier);
    return 0;
  }
  // The one change permitted is from normal to unmatched; timeouts, exceptions and other failures
  // must pass through untouched.
  FUZZ_CHECK(After == Before || (Before == TServerReply::srNormalReply && After == TServerReply::srUnmatchedReply));
  if (Before == TServerReply::srNormalReply) {
    const TVerdict Verdict = Judge(*Request, Query, Reply, Check);
    if (Verdict != TVerdict::Either)
      FUZZ_CHECK((After == TServerReply::srNormalReply) == (Verdict == TVerdict::Accept));
  }
  // Values are decoded from a taken reply and zero for one that was never normal; a rejected
  // one may keep what was decoded before its check failed.
  const bool Normal = After == TServerReply::srNormalReply;
  // False only for a normal reply that was then rejected, whose values are left unchecked.
  const bool Known = Normal || Before != TServerReply::srNormalReply;
  const TSeen& Event = Seen[0];

  switch (Request->Command) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x07: {
      FUZZ_CHECK(Request->Command == 0x07 || Event.Fields == Request->Fields);
      // The event carries the full number of values even when no usable reply came.
      FUZZ_CHECK(static_cast<int>(Event.Values.size()) == Request->Count);
      for (int I = 0; I < Request->Count && Known; ++I) {
        int Expected = 0;
        // Data starts at index 3, after the byte count: bit 10 is bit 2 of Reply[4].
        if (Normal && Request->Command <= 0x02) Expected = (Reply[3 + static_cast<std::size_t>(I / 8)] >> (I % 8)) & 1;
        // This reply has no byte count, so the status is at index 2.
        if (Normal && Request->Command == 0x07) Expected = (Reply[2] >> I) & 1;
        if (Normal && (Request->Command == 0x03 || Request->Command == 0x04)) {
          Expected = WordAt(Reply, 3 + 2 * static_cast<std::size_t>(I));
        }
        FUZZ_CHECK(Event.Values[static_cast<std::size_t>(I)] == Expected);
      }
      break;
    }
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
    case 0x15:
      // Write events report what was asked, whatever came back.
      FUZZ_CHECK(Event.Fields == Request->Fields && Event.Values == Request->Written);
      break;
    case 0x08:
      FUZZ_CHECK(Event.Fields == Request->Fields);
      // The result word follows address, function code and the two sub-function bytes, hence index
      // 4.
      if (Known) FUZZ_CHECK(Event.Values[0] == (Normal && !Request->Echoes ? WordAt(Reply, 4) : 0));
      break;
    case 0x11:
      if (Normal) {
        FUZZ_CHECK(Event.Fields[0] == Reply[2]);
        // The range cannot pass the end of Reply: Judge rejects a count larger than the remaining
        // data plus the error check.
        FUZZ_CHECK(Event.Values == std::vector<int>(Reply.begin() + 3, Reply.begin() + 3 + Reply[2]));
      } else if (Known) {
        FUZZ_CHECK(Event.Fields[0] == 0 && Event.Values.empty());
      }
      break;
    case 0x14:
      FUZZ_CHECK(Event.Fields == Request->Fields);
      // Values of a normal 0x14 reply are not compared here; without one they must all be zero.
      if (!Normal && Known) {
        for (int V : Event.Values) FUZZ_CHECK(V == 0);
      }
      break;
    case 0x16:
      FUZZ_CHECK(Event.Fields == Request->Fields);
      break;
    case 0x17:
      // The written values are reported from the request whatever the reply was; only the values
      // read depend on it.
      FUZZ_CHECK(Event.Fields == Request->Fields && Event.More == Request->Written);
      FUZZ_CHECK(static_cast<int>(Event.Values.size()) == Request->Count);
      for (int I = 0; I < Request->Count && Known; ++I) {
        FUZZ_CHECK(Event.Values[static_cast<std::size_t>(I)] ==
                   (Normal ? WordAt(Reply, 3 + 2 * static_cast<std::size_t>(I)) : 0));
      }
      break;
    default:
      // Custom requests have returned above, so this is reached only if MakeRequest gains a
      // command that has no case here.
      FUZZ_CHECK(!"a request without a check");
  }
  return 0;
}
