/*
 * Carries out a request PDU against a TServerHandler and leaves the reply PDU, unframed, in a
 * buffer. ProcessRequest looks the function code up and passes it to ReadItems or WriteItems,
 * which validate the fields, ask permission for every item and only then touch values. Refusals go
 * through LeaveExceptionReply. The reply buffer must come in empty, because content found after
 * the value calls counts as the handler's own answer.
 */
#include "ServerCore.h"

#include <array>
#include <optional>

#include "ModbusCommands.h"

namespace Vantrel {

namespace {

// Offsets in the request PDU.
constexpr int FirstWordOffset = 1;   // start (or address) after the function code
constexpr int SecondWordOffset = 3;  // count (or value)
constexpr int WriteDataOffset = 6;   // after start, count and the byte count of the multiple writes
constexpr int TwoWordsPduSize = 5;   // function code and two words

constexpr int MaxReadBits = FunctionInfo(cmdReadCoils).MaxCount;
constexpr int MaxWriteCoils = FunctionInfo(cmdWriteMultipleCoils).MaxCount;
// One array size serves reads and writes, with a word for each item even when the items are bits.
constexpr int MaxItems = MaxReadBits > MaxWriteCoils ? MaxReadBits : MaxWriteCoils;

using TValues = std::array<Word, MaxItems>;

bool IsBitTable(TItemTable Table) { return Table == TItemTable::itCoils || Table == TItemTable::itDiscreteInputs; }

// What a start and a count of items break, if anything: the count its limit, or the range the
// last item address.
std::optional<TServerException> RangeFault(Word Start, int Count, int Limit) {
  // The count is judged before the range, so a request that breaks both gets seIllegalDataValue.
  if (Count == 0 || Count > Limit) {
    return TServerException::seIllegalDataValue;
  }
  // Summed wider than a Word: start 65530 with count 10 ends at 65539, where a Word would wrap to
  // 3 and pass.
  if (static_cast<long>(Start) + Count - 1 > MaxItemAddress) {
    return TServerException::seIllegalDataAddress;
  }
  return std::nullopt;
}

Word ItemAddress(Word Start, int Index) { return static_cast<Word>(Start + Index); }

// High byte first, as Modbus sends words: 0x01 0x02 gives 258. The caller must have checked that
// both bytes are there.
Word WordAt(std::span<const Byte> Pdu, int Offset) {
  return static_cast<Word>((Pdu[static_cast<std::size_t>(Offset)] << 8) | Pdu[static_cast<std::size_t>(Offset) + 1]);
}

TServerException RefusedWrite(TItemWriteStatus Status) {
  // Any status other than iwsIllegalValue is reported as a bad address.
  return Status == TItemWriteStatus::iwsIllegalValue ? TServerException::seIllegalDataValue
                                                     : TServerException::seIllegalDataAddress;
}

struct TRequest {
  std::span<const Byte> Pdu;
  bool Broadcast;
  TServerHandler& Handler;
  TModbusBuffer& Reply;
  Byte Command;

  int Size() const { return static_cast<int>(Pdu.size()); }
  void Refuse(TServerException Exception) const { LeaveExceptionReply(Command, Exception, Handler, Reply); }
  // Nothing to a broadcast, not even an exception.
  void RefuseUnlessBroadcast(TServerException Exception) const {
    if (!Broadcast) Refuse(Exception);
  }
  void BeginReply() const {
    // Drops whatever the buffer held, so the function code is the first byte.
    Reply.SetSize(0);
    Reply.Seek(TSeekMode::smBufStart);
    Reply.PutByte(Command);
  }
};

// Both reads: query size, count limit, range, a check of every item, then a value of every item.
void ReadItems(const TRequest& R, TItemTable Table, int Limit) {
  if (R.Size() < TwoWordsPduSize) {
    R.Refuse(TServerException::seIllegalDataValue);
    return;
  }
  const Word Start = WordAt(R.Pdu, FirstWordOffset);
  const int Count = WordAt(R.Pdu, SecondWordOffset);
  if (const auto Fault = RangeFault(Start, Count, Limit)) {
    R.Refuse(*Fault);
    return;
  }
  // All items are checked before the first value is fetched, so a refused read asks for no values.
  for (int I = 0; I < Count; ++I) {
    if (!R.Handler.CanRead(Table, ItemAddress(Start, I))) {
      R.Refuse(TServerException::seIllegalDataAddress);
      return;
    }
  }
  // Values are collected before the reply is begun, so a handler that raises halfway leaves no
  // partial reply.
  TValues Values{};
  try {
    for (int I = 0; I < Count; ++I) {
      Values[static_cast<std::size_t>(I)] = R.Handler.GetValue(Table, ItemAddress(Start, I));
    }
  } catch (const TRequestAbandoned&) {
    // Kept apart from the handler outcclause below: the server is gone, so there is nobody to
    // answer for.
    throw;
  } catch (...) {
    R.RefuseUnlessBroadcast(TServerException::seServerFailure);
    return;
  }
  // A handler may have answered with an exception itself.
  if (R.Reply.Size() != 0) {
    return;
  }
  R.BeginReply();
  if (IsBitTable(Table)) {
    // Ten coils take 2 data bytes.
    R.Reply.PutByte(static_cast<Byte>(BitCountToByteCount(Count)));
    std::array<bool, MaxItems> Bits{};
    for (int I = 0; I < Count; ++I) {
      Bits[static_cast<std::size_t>(I)] = Values[static_cast<std::size_t>(I)] != 0;
    }
    PackBits(std::span<const bool>(Bits.data(), static_cast<std::size_t>(Count)), R.Reply);
  } else {
    // Three registers take 6 data bytes.
    R.Reply.PutByte(static_cast<Byte>(2 * Count));
    for (int I = 0; I < Count; ++I) {
      R.Reply.PutWordHiLo(Values[static_cast<std::size_t>(I)]);
    }
  }
}

// Single and multiple writes: the fields, a check of every item, then a store of every item; the
// reply echoes the two words after the function code.
void WriteItems(const TRequest& R, TItemTable Table, bool Single, int Limit) {
  if (R.Size() < TwoWordsPduSize) {
    R.RefuseUnlessBroadcast(TServerException::seIllegalDataValue);
    return;
  }
  const Word First = WordAt(R.Pdu, FirstWordOffset);
  const Word Second = WordAt(R.Pdu, SecondWordOffset);
  const bool Bits = IsBitTable(Table);
  TValues Values{};
  int Count = 1;
  if (Single) {
    // A single coil write has just two legal values; anything else is refused before the handler
    // is asked.
    if (Bits && Second != CoilOn && Second != CoilOff) {
      R.RefuseUnlessBroadcast(TServerException::seIllegalDataValue);
      return;
    }
    Values[0] = Bits ? static_cast<Word>(Second == CoilOn) : Second;
  } else {
    Count = Second;
    if (const auto Fault = RangeFault(First, Count, Limit)) {
      R.RefuseUnlessBroadcast(*Fault);
      return;
    }
    // The byte count field is skipped, not compared: only the frame's length counts.
    if (R.Size() < WriteDataOffset + (Bits ? BitCountToByteCount(Count) : 2 * Count)) {
      R.RefuseUnlessBroadcast(TServerException::seIllegalDataValue);
      return;
    }
    for (int I = 0; I < Count; ++I) {
      // Coils are packed lowest bit first: item 9 is bit 1 of the second data byte, at offset 7.
      Values[static_cast<std::size_t>(I)] =
          Bits ? Word((R.Pdu[static_cast<std::size_t>(WriteDataOffset + I / 8)] >> (I % 8)) & 1)
               : WordAt(R.Pdu, WriteDataOffset + 2 * I);
    }
  }
  // The handler judges address and value together, and one refusal stops the write before anything
  // is stored.
  for (int I = 0; I < Count; ++I) {
    const TItemWriteStatus Status =
        R.Handler.CanWrite(Table, ItemAddress(First, I), Values[static_cast<std::size_t>(I)]);
    if (Status != TItemWriteStatus::iwsAllowWrite) {
      R.RefuseUnlessBroadcast(RefusedWrite(Status));
      return;
    }
  }
  try {
    // Items stored before a handler raises stay stored; the client only learns of seServerFailure.
    for (int I = 0; I < Count; ++I) {
      R.Handler.SetValue(Table, ItemAddress(First, I), Values[static_cast<std::size_t>(I)]);
    }
  } catch (const TRequestAbandoned&) {
    throw;
  } catch (...) {
    R.RefuseUnlessBroadcast(TServerException::seServerFailure);
    return;
  }
  // A broadcast write is carried out but not answered.
  if (!R.Broadcast && R.Reply.Size() == 0) {
    R.BeginReply();
    R.Reply.PutWordHiLo(First);
    // Echoes the word as received, not the 0 or 1 a single coil was reduced to.
    R.Reply.PutWordHiLo(Second);
  }
}

}  // namespace

void LeaveExceptionReply(Byte Command, TServerException Exception, TServerHandler& Handler, TModbusBuffer& Reply) {
  const Byte Code = static_cast<Byte>(Exception);
  // The flag is stripped for the event and set in the reply: command 3 is answered as 0x83 and
  // reported as 3.
  const Byte PlainCommand = static_cast<Byte>(Command & ~ExceptionFlag);
  Reply.SetSize(0);
  Reply.Seek(TSeekMode::smBufStart);
  Reply.PutByte(static_cast<Byte>(PlainCommand | ExceptionFlag));
  Reply.PutByte(Code);
  // Called last, with the reply complete, because the server's handler frames it before firing its
  // event.
  Handler.CommandHandlerException(PlainCommand, Exception, Code);
}

void ProcessRequest(std::span<const Byte> Request, bool Broadcast, TServerHandler& Handler, TModbusBuffer& Reply) {
  // Without a function code there is nothing to answer to.
  if (Request.empty()) {
    return;
  }
  const TRequest R{Request, Broadcast, Handler, Reply, Request[0]};
  const TFunctionInfo* Info = FindFunction(R.Command);
  // The order matters: the application is asked only about commands the table knows and marks as
  // served.
  if (Info == nullptr || !Info->Served || !Handler.AcceptCommand(R.Command)) {
    R.RefuseUnlessBroadcast(TServerException::seIllegalCommand);
    return;
  }
  switch (R.Command) {
    case cmdReadCoils:
      ReadItems(R, TItemTable::itCoils, Info->MaxCount);
      break;
    case cmdReadDiscreteInputs:
      ReadItems(R, TItemTable::itDiscreteInputs, Info->MaxCount);
      break;
    case cmdReadHoldingRegisters:
      ReadItems(R, TItemTable::itHoldingRegisters, Info->MaxCount);
      break;
    case cmdReadInputRegisters:
      ReadItems(R, TItemTable::itInputRegisters, Info->MaxCount);
      break;
    case cmdWriteSingleCoil:
      WriteItems(R, TItemTable::itCoils, true, Info->MaxCount);
      break;
    case cmdWriteSingleRegister:
      WriteItems(R, TItemTable::itHoldingRegisters, true, Info->MaxCount);
      break;
    case cmdWriteMultipleCoils:
      WriteItems(R, TItemTable::itCoils, false, Info->MaxCount);
      break;
    case cmdWriteMultipleRegisters:
      WriteItems(R, TItemTable::itHoldingRegisters, false, Info->MaxCount);
      break;
    default:
      break;
  }
}

}  // namespace Vantrel
