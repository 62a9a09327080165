#include "ModbusServer.h"

#include <array>
#include <span>

#include "ModbusCommands.h"
#include "ModbusConnection.h"
#include "VantrelMessages.h"

namespace Vantrel {

namespace {

// Offset of the first field after address and command code.
constexpr int FieldsOffset = 2;
// Start and count (or address and value): two words.
constexpr int TwoWordsSize = 4;
// Start, count and the byte count of the multiple writes.
constexpr int WriteHeaderSize = 5;

bool IsSupported(Byte Command) {
  switch (Command) {
    case cmdReadCoils:
    case cmdReadDiscreteInputs:
    case cmdReadHoldingRegisters:
    case cmdReadInputRegisters:
    case cmdWriteSingleCoil:
    case cmdWriteSingleRegister:
    case cmdWriteMultipleCoils:
    case cmdWriteMultipleRegisters:
      return true;
    default:
      return false;
  }
}

bool RangePassesEnd(Word Start, int Count) { return static_cast<long>(Start) + Count - 1 > 0xFFFF; }

Word ItemAddress(Word Start, int Index) { return static_cast<Word>(Start + Index); }

// Reads two consecutive high-byte-first words at Offset.
void ReadTwoWords(TModbusBuffer& Query, int Offset, Word& First, Word& Second) {
  Query.SetPosition(Offset);
  First = Query.GetWordHiLo();
  Query.Seek(TSeekMode::smNextWord);
  Second = Query.GetWordHiLo();
}

TServerException RefusedWrite(TItemWriteStatus Status) {
  return Status == TItemWriteStatus::iwsIllegalValue ? TServerException::seIllegalDataValue
                                                     : TServerException::seIllegalDataAddress;
}

}  // namespace

TModbusServer::TModbusServer(TComponent* AOwner) : TComponent(AOwner) {}

TModbusServer::~TModbusServer() {
  Destroying();
  SetConnection(nullptr);
}

void TModbusServer::SetAddress(long long Value) {
  if (Value == FAddress) {
    return;
  }
  if (Value < 1 || Value > 247) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 247});
  }
  FAddress = static_cast<Byte>(Value);
}

void TModbusServer::SetConnection(TModbusConnection* Value) {
  if (Value == FConnection) {
    return;
  }
  if (FConnection != nullptr) {
    FConnection->UnregisterServer(this);
    RemoveFreeNotification(FConnection);
  }
  FConnection = Value;
  if (FConnection != nullptr) {
    FConnection->RegisterServer(this);
    FreeNotification(FConnection);
  }
}

void TModbusServer::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FConnection) {
    FConnection = nullptr;
  }
}

void TModbusServer::CheckConnected() const {
  if (FConnection == nullptr || !FConnection->Active() || FConnection->IsLoading() || FConnection->IsDesigning()) {
    RaiseVantrelError(Messages::SNoActiveConnection);
  }
}

void TModbusServer::CheckActiveTransaction() const {
  if (FActiveTransaction == nullptr) {
    RaiseVantrelError(Messages::SNoActiveTransaction);
  }
}

TModbusConnection& TModbusServer::AttachedConnection() const {
  // A handler that detaches the server mid-query leaves nothing to frame the reply with.
  if (FConnection == nullptr) {
    RaiseVantrelError(Messages::SNoActiveConnection);
  }
  return *FConnection;
}

int TModbusServer::QueryDataSize(TModbusTransaction& Transaction) const {
  // The transaction is reused for every query: bytes past this frame belong to older ones.
  return Transaction.QueryBuffer().Size() - AttachedConnection().ErrorCheckSize();
}

// ---- Dispatch --------------------------------------------------------------------------------

void TModbusServer::ProcessTransaction(TModbusTransaction& Transaction) {
  CheckConnected();
  struct ActiveScope {
    TModbusTransaction*& Slot;
    ~ActiveScope() { Slot = nullptr; }
  } Scope{FActiveTransaction};
  FActiveTransaction = &Transaction;
  // A handler may change Address; that takes effect with the next query, not this reply.
  FReplyAddress = FAddress;
  try {
    const TModbusConnection& Conn = AttachedConnection();
    // Without a command byte there is nothing to answer to.
    if (QueryDataSize(Transaction) < Conn.HeaderSize() + 1) {
      return;
    }
    const Byte Command = Conn.GetFrameCommand(Transaction.QueryBuffer());
    const bool Broadcast = Transaction.Info.Address == 0;
    if (!IsSupported(Command) || !DoAcceptCommand(Command)) {
      if (!Broadcast) {
        BuildExceptionReply(Transaction.ReplyBuffer(), Command, TServerException::seIllegalCommand);
      }
      return;
    }
    switch (Command) {
      case cmdReadCoils:
        ProcessReadBits(Transaction, true);
        break;
      case cmdReadDiscreteInputs:
        ProcessReadBits(Transaction, false);
        break;
      case cmdReadHoldingRegisters:
        ProcessReadRegisters(Transaction, true);
        break;
      case cmdReadInputRegisters:
        ProcessReadRegisters(Transaction, false);
        break;
      case cmdWriteSingleCoil:
        ProcessWriteSingleCoil(Transaction);
        break;
      case cmdWriteSingleRegister:
        ProcessWriteSingleRegister(Transaction);
        break;
      case cmdWriteMultipleCoils:
        ProcessWriteMultipleCoils(Transaction);
        break;
      case cmdWriteMultipleRegisters:
        ProcessWriteMultipleRegisters(Transaction);
        break;
      default:
        break;
    }
  } catch (...) {
    // Nothing is sent for a query whose handler raised; keep no half-built frame either.
    Transaction.ReplyBuffer().SetSize(0);
    throw;
  }
}

void TModbusServer::EmitExceptionReply(TServerException Exception) {
  CheckActiveTransaction();
  TModbusTransaction& Transaction = *FActiveTransaction;
  const TModbusConnection& Conn = AttachedConnection();
  if (QueryDataSize(Transaction) < Conn.HeaderSize() + 1) {
    return;
  }
  BuildExceptionReply(Transaction.ReplyBuffer(), Conn.GetFrameCommand(Transaction.QueryBuffer()), Exception);
}

void TModbusServer::BuildExceptionReply(TModbusBuffer& Buffer, Byte Command, TServerException Exception) {
  const TModbusConnection& Conn = AttachedConnection();
  const Byte Code = static_cast<Byte>(Exception);
  const Byte PlainCommand = static_cast<Byte>(Command & ~ExceptionFlag);
  Buffer.SetSize(0);
  Buffer.Seek(TSeekMode::smBufStart);
  Buffer.PutByte(FReplyAddress);
  Buffer.PutByte(static_cast<Byte>(PlainCommand | ExceptionFlag));
  Buffer.PutByte(Code);
  Conn.EmitErrorCheck(Buffer);
  DoCommandHandlerException(PlainCommand, Exception, Code);
}

void TModbusServer::BeginReply(TModbusBuffer& Buffer, Byte Command) const {
  Buffer.SetSize(0);
  Buffer.Seek(TSeekMode::smBufStart);
  (void)AttachedConnection();
  Buffer.PutByte(FReplyAddress);
  Buffer.PutByte(Command);
}

// ---- Reads -----------------------------------------------------------------------------------

template <class TValue, class TCanRead, class TGetValue>
bool TModbusServer::ReadItems(TModbusTransaction& Transaction, Byte Command, int Limit, TCanRead CanRead,
                              TGetValue GetValue, TValue* Values, int& Count) {
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  if (QueryDataSize(Transaction) < FieldsOffset + TwoWordsSize) {
    BuildExceptionReply(Reply, Command, TServerException::seIllegalDataValue);
    return false;
  }
  Word Start = 0;
  Word CountField = 0;
  ReadTwoWords(Transaction.QueryBuffer(), FieldsOffset, Start, CountField);
  Count = CountField;
  if (Count == 0 || Count > Limit) {
    BuildExceptionReply(Reply, Command, TServerException::seIllegalDataValue);
    return false;
  }
  if (RangePassesEnd(Start, Count)) {
    BuildExceptionReply(Reply, Command, TServerException::seIllegalDataAddress);
    return false;
  }
  for (int I = 0; I < Count; ++I) {
    if (!CanRead(ItemAddress(Start, I))) {
      BuildExceptionReply(Reply, Command, TServerException::seIllegalDataAddress);
      return false;
    }
  }
  try {
    for (int I = 0; I < Count; ++I) {
      Values[I] = GetValue(ItemAddress(Start, I));
    }
  } catch (...) {
    if (Transaction.Info.Address != 0) {
      BuildExceptionReply(Reply, Command, TServerException::seServerFailure);
    }
    return false;
  }
  // A handler may have answered with an exception itself.
  return Reply.Size() == 0;
}

void TModbusServer::ProcessReadBits(TModbusTransaction& Transaction, bool Coils) {
  const Byte Command = Coils ? cmdReadCoils : cmdReadDiscreteInputs;
  std::array<bool, MaxReadBits> Values{};
  int Count = 0;
  if (!ReadItems(
          Transaction, Command, MaxReadBits,
          [&](Word Item) { return Coils ? DoCanReadCoil(Item) : DoCanReadDiscreteInput(Item); },
          [&](Word Item) { return Coils ? DoGetCoilValue(Item) : DoGetDiscreteInputValue(Item); }, Values.data(),
          Count)) {
    return;
  }
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  BeginReply(Reply, Command);
  Reply.PutByte(static_cast<Byte>(BitCountToByteCount(Count)));
  PackBits(std::span<const bool>(Values.data(), static_cast<std::size_t>(Count)), Reply);
  AttachedConnection().EmitErrorCheck(Reply);
}

void TModbusServer::ProcessReadRegisters(TModbusTransaction& Transaction, bool Holding) {
  const Byte Command = Holding ? cmdReadHoldingRegisters : cmdReadInputRegisters;
  std::array<Word, MaxReadRegisters> Values{};
  int Count = 0;
  if (!ReadItems(
          Transaction, Command, MaxReadRegisters,
          [&](Word Item) { return Holding ? DoCanReadHoldingRegister(Item) : DoCanReadInputRegister(Item); },
          [&](Word Item) { return Holding ? DoGetHoldingRegisterValue(Item) : DoGetInputRegisterValue(Item); },
          Values.data(), Count)) {
    return;
  }
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  BeginReply(Reply, Command);
  Reply.PutByte(static_cast<Byte>(2 * Count));
  for (int I = 0; I < Count; ++I) {
    Reply.PutWordHiLo(Values[static_cast<std::size_t>(I)]);
  }
  AttachedConnection().EmitErrorCheck(Reply);
}

// ---- Single writes ---------------------------------------------------------------------------

void TModbusServer::ProcessWriteSingleCoil(TModbusTransaction& Transaction) {
  const bool Answer = Transaction.Info.Address != 0;
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  if (QueryDataSize(Transaction) < FieldsOffset + TwoWordsSize) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleCoil, TServerException::seIllegalDataValue);
    return;
  }
  Word BitAddr = 0;
  Word ValueWord = 0;
  ReadTwoWords(Transaction.QueryBuffer(), FieldsOffset, BitAddr, ValueWord);
  if (ValueWord != CoilOn && ValueWord != CoilOff) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleCoil, TServerException::seIllegalDataValue);
    return;
  }
  const bool BitValue = ValueWord == CoilOn;
  const TItemWriteStatus Status = DoCanWriteCoil(BitAddr, BitValue);
  if (Status != TItemWriteStatus::iwsAllowWrite) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleCoil, RefusedWrite(Status));
    return;
  }
  try {
    DoSetCoilValue(BitAddr, BitValue);
  } catch (...) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleCoil, TServerException::seServerFailure);
    return;
  }
  if (Answer && Reply.Size() == 0) {
    BeginReply(Reply, cmdWriteSingleCoil);
    Reply.PutWordHiLo(BitAddr);
    Reply.PutWordHiLo(ValueWord);
    AttachedConnection().EmitErrorCheck(Reply);
  }
}

void TModbusServer::ProcessWriteSingleRegister(TModbusTransaction& Transaction) {
  const bool Answer = Transaction.Info.Address != 0;
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  if (QueryDataSize(Transaction) < FieldsOffset + TwoWordsSize) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleRegister, TServerException::seIllegalDataValue);
    return;
  }
  Word RegAddr = 0;
  Word RegValue = 0;
  ReadTwoWords(Transaction.QueryBuffer(), FieldsOffset, RegAddr, RegValue);
  const TItemWriteStatus Status = DoCanWriteHoldingRegister(RegAddr, RegValue);
  if (Status != TItemWriteStatus::iwsAllowWrite) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleRegister, RefusedWrite(Status));
    return;
  }
  try {
    DoSetHoldingRegisterValue(RegAddr, RegValue);
  } catch (...) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteSingleRegister, TServerException::seServerFailure);
    return;
  }
  if (Answer && Reply.Size() == 0) {
    BeginReply(Reply, cmdWriteSingleRegister);
    Reply.PutWordHiLo(RegAddr);
    Reply.PutWordHiLo(RegValue);
    AttachedConnection().EmitErrorCheck(Reply);
  }
}

// ---- Multiple writes -------------------------------------------------------------------------

void TModbusServer::ProcessWriteMultipleCoils(TModbusTransaction& Transaction) {
  const bool Answer = Transaction.Info.Address != 0;
  TModbusBuffer& Query = Transaction.QueryBuffer();
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  const int DataSize = QueryDataSize(Transaction);
  if (DataSize < FieldsOffset + TwoWordsSize) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleCoils, TServerException::seIllegalDataValue);
    return;
  }
  Word Start = 0;
  Word CountField = 0;
  ReadTwoWords(Query, FieldsOffset, Start, CountField);
  const int Count = CountField;
  if (Count == 0 || Count > MaxWriteCoils) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleCoils, TServerException::seIllegalDataValue);
    return;
  }
  if (RangePassesEnd(Start, Count)) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleCoils, TServerException::seIllegalDataAddress);
    return;
  }
  // The byte count field is skipped, not compared: only the frame's length counts.
  if (DataSize < FieldsOffset + WriteHeaderSize + BitCountToByteCount(Count)) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleCoils, TServerException::seIllegalDataValue);
    return;
  }
  std::array<bool, MaxWriteCoils> Values{};
  Query.SetPosition(FieldsOffset + WriteHeaderSize);
  UnpackBits(Query, std::span<bool>(Values.data(), static_cast<std::size_t>(Count)));
  for (int I = 0; I < Count; ++I) {
    const TItemWriteStatus Status = DoCanWriteCoil(ItemAddress(Start, I), Values[static_cast<std::size_t>(I)]);
    if (Status != TItemWriteStatus::iwsAllowWrite) {
      if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleCoils, RefusedWrite(Status));
      return;
    }
  }
  try {
    for (int I = 0; I < Count; ++I) {
      DoSetCoilValue(ItemAddress(Start, I), Values[static_cast<std::size_t>(I)]);
    }
  } catch (...) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleCoils, TServerException::seServerFailure);
    return;
  }
  if (Answer && Reply.Size() == 0) {
    BeginReply(Reply, cmdWriteMultipleCoils);
    Reply.PutWordHiLo(Start);
    Reply.PutWordHiLo(CountField);
    AttachedConnection().EmitErrorCheck(Reply);
  }
}

void TModbusServer::ProcessWriteMultipleRegisters(TModbusTransaction& Transaction) {
  const bool Answer = Transaction.Info.Address != 0;
  TModbusBuffer& Query = Transaction.QueryBuffer();
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  const int DataSize = QueryDataSize(Transaction);
  if (DataSize < FieldsOffset + TwoWordsSize) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleRegisters, TServerException::seIllegalDataValue);
    return;
  }
  Word Start = 0;
  Word CountField = 0;
  ReadTwoWords(Query, FieldsOffset, Start, CountField);
  const int Count = CountField;
  if (Count == 0 || Count > MaxWriteRegisters) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleRegisters, TServerException::seIllegalDataValue);
    return;
  }
  if (RangePassesEnd(Start, Count)) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleRegisters, TServerException::seIllegalDataAddress);
    return;
  }
  if (DataSize < FieldsOffset + WriteHeaderSize + 2 * Count) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleRegisters, TServerException::seIllegalDataValue);
    return;
  }
  std::array<Word, MaxWriteRegisters> Values{};
  Query.SetPosition(FieldsOffset + WriteHeaderSize);
  for (int I = 0; I < Count; ++I) {
    Values[static_cast<std::size_t>(I)] = Query.GetWordHiLo();
    Query.Seek(TSeekMode::smNextWord);
  }
  for (int I = 0; I < Count; ++I) {
    const TItemWriteStatus Status =
        DoCanWriteHoldingRegister(ItemAddress(Start, I), Values[static_cast<std::size_t>(I)]);
    if (Status != TItemWriteStatus::iwsAllowWrite) {
      if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleRegisters, RefusedWrite(Status));
      return;
    }
  }
  try {
    for (int I = 0; I < Count; ++I) {
      DoSetHoldingRegisterValue(ItemAddress(Start, I), Values[static_cast<std::size_t>(I)]);
    }
  } catch (...) {
    if (Answer) BuildExceptionReply(Reply, cmdWriteMultipleRegisters, TServerException::seServerFailure);
    return;
  }
  if (Answer && Reply.Size() == 0) {
    BeginReply(Reply, cmdWriteMultipleRegisters);
    Reply.PutWordHiLo(Start);
    Reply.PutWordHiLo(CountField);
    AttachedConnection().EmitErrorCheck(Reply);
  }
}

// ---- Events ----------------------------------------------------------------------------------

bool TModbusServer::DoAcceptCommand(Byte Command) {
  bool Accept = false;
  if (FOnAcceptCommand) FOnAcceptCommand(this, Command, Accept);
  return Accept;
}

bool TModbusServer::DoCanReadCoil(Word BitAddr) {
  bool Allow = false;
  if (FOnCanReadCoil) FOnCanReadCoil(this, BitAddr, Allow);
  return Allow;
}

bool TModbusServer::DoCanReadDiscreteInput(Word BitAddr) {
  bool Allow = false;
  if (FOnCanReadDiscreteInput) FOnCanReadDiscreteInput(this, BitAddr, Allow);
  return Allow;
}

bool TModbusServer::DoCanReadHoldingRegister(Word RegAddr) {
  bool Allow = false;
  if (FOnCanReadHoldingRegister) FOnCanReadHoldingRegister(this, RegAddr, Allow);
  return Allow;
}

bool TModbusServer::DoCanReadInputRegister(Word RegAddr) {
  bool Allow = false;
  if (FOnCanReadInputRegister) FOnCanReadInputRegister(this, RegAddr, Allow);
  return Allow;
}

TItemWriteStatus TModbusServer::DoCanWriteCoil(Word BitAddr, bool BitValue) {
  TItemWriteStatus Status = TItemWriteStatus::iwsIllegalAddress;
  if (FOnCanWriteCoil) FOnCanWriteCoil(this, BitAddr, BitValue, Status);
  return Status;
}

TItemWriteStatus TModbusServer::DoCanWriteHoldingRegister(Word RegAddr, Word RegValue) {
  TItemWriteStatus Status = TItemWriteStatus::iwsIllegalAddress;
  if (FOnCanWriteHoldingRegister) FOnCanWriteHoldingRegister(this, RegAddr, RegValue, Status);
  return Status;
}

void TModbusServer::DoCommandHandlerException(Byte Command, TServerException Exception, Byte ExceptionCode) {
  if (FOnCommandHandlerException) FOnCommandHandlerException(this, Command, Exception, ExceptionCode);
}

bool TModbusServer::DoGetCoilValue(Word BitAddr) {
  bool BitValue = false;
  if (FOnGetCoilValue) FOnGetCoilValue(this, BitAddr, BitValue);
  return BitValue;
}

bool TModbusServer::DoGetDiscreteInputValue(Word BitAddr) {
  bool BitValue = false;
  if (FOnGetDiscreteInputValue) FOnGetDiscreteInputValue(this, BitAddr, BitValue);
  return BitValue;
}

Word TModbusServer::DoGetHoldingRegisterValue(Word RegAddr) {
  Word RegValue = 0;
  if (FOnGetHoldingRegisterValue) FOnGetHoldingRegisterValue(this, RegAddr, RegValue);
  return RegValue;
}

Word TModbusServer::DoGetInputRegisterValue(Word RegAddr) {
  Word RegValue = 0;
  if (FOnGetInputRegisterValue) FOnGetInputRegisterValue(this, RegAddr, RegValue);
  return RegValue;
}

void TModbusServer::DoSetCoilValue(Word BitAddr, bool BitValue) {
  if (FOnSetCoilValue) FOnSetCoilValue(this, BitAddr, BitValue);
}

void TModbusServer::DoSetHoldingRegisterValue(Word RegAddr, Word RegValue) {
  if (FOnSetHoldingRegisterValue) FOnSetHoldingRegisterValue(this, RegAddr, RegValue);
}

}  // namespace Vantrel
