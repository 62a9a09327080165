/*
 * Client side of a Modbus master: turns method calls into query frames and turns finished
 * transactions into events. A request method checks its arguments, ClientQueries::Build writes
 * header, fields and error check into a new transaction, and Submit hands it to the connection and
 * returns its ID. DoneTransaction later takes the finished transaction, rereads the request fields
 * from the query, checks the reply against them through TFrameReader and fires the matching event.
 * Handlers run even when no valid reply came, so they have to look at Info.Reply before using the
 * values. Changing the connection or the server address gives the client a new registration
 * number.
 */
#include "ModbusClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "ModbusCommands.h"
#include "ModbusConnection.h"
#include "VantrelMessages.h"

namespace Vantrel {

namespace {

// The limits come from the FunctionInfo table at compile time, so a change there moves the checks
// here with it. Both kinds of bit read share one limit, as do both kinds of register read.
constexpr int MaxReadBits = FunctionInfo(cmdReadCoils).MaxCount;
constexpr int MaxWriteBits = FunctionInfo(cmdWriteMultipleCoils).MaxCount;
constexpr int MaxReadRegisters = FunctionInfo(cmdReadHoldingRegisters).MaxCount;
constexpr int MaxWriteRegisters = FunctionInfo(cmdWriteMultipleRegisters).MaxCount;
// This function carries two counts. Only the write count has its own limit here; the read count is
// checked against MaxReadRegisters.
constexpr int MaxReadWriteRegisters = FunctionInfo(cmdReadWriteMultipleRegisters).MaxWriteCount;
// The function code takes one byte of the PDU.
constexpr int MaxCustomDataSize = MaxPduSize - 1;

// Address byte and function code.
constexpr int FieldsOffset = 2;

// The two words that follow the function code in a diagnostics query. The table must keep the
// order of TDiagnosticAction, because the enum value is used as an index one way and the row
// number is cast back to the enum the other way.
struct TDiagnosticEntry {
  Word SubFunction;
  Word Data;
};

// Indexed by TDiagnosticAction.
constexpr std::array<TDiagnosticEntry, 15> DiagnosticTable = {{
    {0x0000, 0xA537},
    {0x0001, 0x0000},
    {0x0001, 0xFF00},
    {0x0002, 0x0000},
    {0x0004, 0x0000},
    {0x000A, 0x0000},
    {0x000B, 0x0000},
    {0x000C, 0x0000},
    {0x000D, 0x0000},
    {0x000E, 0x0000},
    {0x000F, 0x0000},
    {0x0010, 0x0000},
    {0x0011, 0x0000},
    {0x0012, 0x0000},
    {0x0014, 0x0000},
}};

// Takes the count as size_t so that an oversized span is refused here, before callers narrow it to
// Word. Zero is refused too, which CheckStart relies on.
void CheckCount(std::size_t Count, int Max, const char* Message) {
  if (Count < 1 || Count > static_cast<std::size_t>(Max)) {
    RaiseVantrelErrorFmt(Message, {Max});
  }
}

// Computed wider than 16 bits: the range must not wrap past 65535.
void CheckStart(Word Start, std::size_t Count, const char* Message) {
  // Start is widened to size_t by the addition: 65535 with 2 items gives 65536 instead of wrapping
  // to 0. Count must already be known to be at least 1, since the subtraction of 1 assumes a last
  // item exists.
  if (Start + Count - 1 > MaxItemAddress) {
    RaiseVantrelErrorFmt(Message, {Start});
  }
}

// Words go out high byte first, the order ReadWord expects when the query is read back.
void PutWords(TModbusBuffer& Query, std::span<const Word> Values) {
  for (Word Value : Values) {
    Query.PutWordHiLo(Value);
  }
}

// Builds the common shape of a command byte and two words. Start 0x0013 with Count 0x0025 follows
// the command as 00 13 00 25. The second word need not be a count: single writes pass the value
// there, diagnostics the data word and a mask write the AND mask.
ClientQueries::TPut PutRange(Byte Command, Word Start, Word Count) {
  // Captured by value because the closure outlives this call's parameters.
  return [=](TModbusBuffer& Query) {
    Query.PutByte(Command);
    Query.PutWordHiLo(Start);
    Query.PutWordHiLo(Count);
  };
}

// The size of Values decides how many bits are read, so the caller sizes it first. Bits are taken
// from the lowest upwards: for 10 values, values 0 to 7 come from the first byte, and value 9 is
// bit 1 of the second. Spare high bits of the last byte are ignored, and an empty vector reads
// nothing.
void ReadBits(TFrameReader& Reader, std::vector<bool>& Values) {
  Byte Current = 0;
  for (std::size_t I = 0; I < Values.size(); ++I) {
    // A new byte is fetched only when its first bit is needed, so the reader never goes past the
    // last byte in use.
    if (I % 8 == 0) {
      Current = Reader.ReadByte();
    }
    Values[I] = (Current & (1u << (I % 8))) != 0;
  }
}

TRegValues ReadWords(TFrameReader& Reader, int Count) {
  TRegValues Values(static_cast<std::size_t>(Count));
  for (Word& Value : Values) {
    Value = Reader.ReadWord();
  }
  return Values;
}

// Reverse lookup from the words of a query to the action that produced it. Queries built by
// Diagnostics always match a row; other sub-functions raise.
TDiagnosticAction DiagnosticActionOf(Word SubFunction, Word Data) {
  for (std::size_t I = 0; I < DiagnosticTable.size(); ++I) {
    if (DiagnosticTable[I].SubFunction == SubFunction) {
      const auto Action = static_cast<TDiagnosticAction>(I);
      // Two actions share sub-function 0x0001, and the search stops at the first of them. The data
      // word tells them apart: 0x0000 keeps the first match, 0xFF00 selects the variant that also
      // clears the event log.
      if (Action == TDiagnosticAction::daRestartCommsOption && Data == 0xFF00) {
        return TDiagnosticAction::daRestartCommsOptionAndClearEventLog;
      }
      return Action;
    }
  }
  RaiseVantrelError(Messages::SUnknownDiagnosticAction);
}

// Actions whose reply echoes the query's data word instead of carrying a result.
bool EchoesDataWord(TDiagnosticAction Action) {
  switch (Action) {
    case TDiagnosticAction::daReturnQueryData:
    case TDiagnosticAction::daRestartCommsOption:
    case TDiagnosticAction::daRestartCommsOptionAndClearEventLog:
    case TDiagnosticAction::daClearCountersAndDiagnosticRegister:
    case TDiagnosticAction::daClearOverrunCounterAndFlag:
      return true;
    default:
      return false;
  }
}

// Depends on the declaration order of TServerReply: values from srUnmatchedReply upwards count as
// a sign of life from the server, except srPortLost. A reply that DecodeReply rejects therefore
// still counts as answered.
bool IsAnswered(TServerReply Reply) {
  return Reply >= TServerReply::srUnmatchedReply && Reply != TServerReply::srPortLost;
}

}  // namespace

// ---- Frame reader ------------------------------------------------------------------------

TFrameReader::TFrameReader(TModbusBuffer& Buffer, int ErrorCheckSize)
    : FBuffer(Buffer), FEnd(Buffer.Size() - ErrorCheckSize) {
  // Reading starts behind the address and function code and ends before the error check. In an
  // 8-byte frame with a 2-byte check FEnd is 6, so words can be read at 2 and 4 and a third
  // raises. The position belongs to the buffer, so two readers on one buffer would disturb each
  // other.
  FBuffer.SetPosition(FieldsOffset);
}

// Guards each read against running into the error check or past the frame. The position reported
// is the one the read would have ended at.
void TFrameReader::Need(int Count) const {
  if (FBuffer.Position() + Count > FEnd) {
    RaiseVantrelErrorFmt(Messages::SInvalidBufferPosition, {FBuffer.Position() + Count});
  }
}

Byte TFrameReader::ReadByte() {
  Need(1);
  const Byte Value = FBuffer.GetByte();
  FBuffer.Seek(TSeekMode::smNextByte);
  return Value;
}

// Needs both bytes before it touches the buffer, so a word cut in half raises and leaves the
// position unchanged.
Word TFrameReader::ReadWord() {
  Need(2);
  const Word Value = FBuffer.GetWordHiLo();
  FBuffer.Seek(TSeekMode::smNextWord);
  return Value;
}

// Used inside decoders to compare a reply with its query. A mismatch leaves the decoder by
// exception, so nothing after the failed check runs.
void TFrameReader::Expect(bool Condition) {
  if (!Condition) {
    RaiseInternalError();
  }
}

// ---- Query building ----------------------------------------------------------------------

namespace ClientQueries {

// std::vector<bool> packs its bits and cannot be viewed as a std::span<const bool>, which the coil
// writes take. The caller owns the array and must keep it alive while a span refers to it; the
// length has to be carried separately.
std::unique_ptr<bool[]> BitArray(const std::vector<bool>& Bits) {
  auto Array = std::make_unique<bool[]>(Bits.size());
  std::copy(Bits.begin(), Bits.end(), Array.get());
  return Array;
}

// Creates a complete transaction without queueing it, so callers can still set flags on it. Put
// runs before this returns, which is why the callers' lambdas may capture their arguments by
// reference.
std::unique_ptr<TModbusTransaction> Build(TModbusConnection& Connection, const TModbusClient* Client, void* UserData,
                                          const TPut& Put) {
  auto Transaction =
      std::make_unique<TModbusTransaction>(static_cast<Cardinal>(Connection.TransactionBufferCapacity()));
  TTransactionInfo& Info = Transaction->Info;
  Info = TTransactionInfo{};
  Info.ID = Connection.GetNextUniqueID();
  // Without a client the query goes to address 0. EmitHeader makes the same choice, so the
  // recorded address and the one in the frame agree.
  Info.Address = Client != nullptr ? Client->ServerAddress() : Byte{0};
  Info.UserData = UserData;
  // The order is fixed: the fields follow the header, and the error check comes last because it
  // has to cover the bytes already written.
  Connection.EmitHeader(Client, Transaction->QueryBuffer());
  Put(Transaction->QueryBuffer());
  Connection.EmitErrorCheck(Transaction->QueryBuffer());
  return Transaction;
}

std::unique_ptr<TModbusTransaction> WriteSingleCoil(TModbusConnection& Connection, const TModbusClient* Client,
                                                    Word BitAddr, bool BitValue, void* UserData) {
  // The state travels as a full word, CoilOn or CoilOff. ProcessSingleCoilWrite compares with
  // CoilOn to get the bool back.
  return Build(Connection, Client, UserData, PutRange(cmdWriteSingleCoil, BitAddr, BitValue ? CoilOn : CoilOff));
}

std::unique_ptr<TModbusTransaction> WriteSingleRegister(TModbusConnection& Connection, const TModbusClient* Client,
                                                        Word RegAddr, Word RegValue, void* UserData) {
  return Build(Connection, Client, UserData, PutRange(cmdWriteSingleRegister, RegAddr, RegValue));
}

std::unique_ptr<TModbusTransaction> WriteMultipleCoils(TModbusConnection& Connection, const TModbusClient* Client,
                                                       Word StartBit, std::span<const bool> BitValues, void* UserData) {
  // The count is checked first, because CheckStart needs it to be at least 1 and the cast to Word
  // below needs it to be in range.
  CheckCount(BitValues.size(), MaxWriteBits, Messages::SInvalidDiscreteCount);
  CheckStart(StartBit, BitValues.size(), Messages::SInvalidDiscreteStart);
  const auto Count = static_cast<Word>(BitValues.size());
  return Build(Connection, Client, UserData, [&](TModbusBuffer& Query) {
    PutRange(cmdWriteMultipleCoils, StartBit, Count)(Query);
    // The byte count is derived from the bit count, for example 2 bytes for 10 coils.
    // ProcessMultipleCoilsWrite skips it when it reads the query back.
    Query.PutByte(static_cast<Byte>(BitCountToByteCount(Count)));
    PackBits(BitValues, Query);
  });
}

std::unique_ptr<TModbusTransaction> WriteMultipleRegisters(TModbusConnection& Connection, const TModbusClient* Client,
                                                           Word StartReg, std::span<const Word> RegValues,
                                                           void* UserData) {
  CheckCount(RegValues.size(), MaxWriteRegisters, Messages::SInvalidRegisterCount);
  CheckStart(StartReg, RegValues.size(), Messages::SInvalidRegisterStart);
  const auto Count = static_cast<Word>(RegValues.size());
  return Build(Connection, Client, UserData, [&](TModbusBuffer& Query) {
    PutRange(cmdWriteMultipleRegisters, StartReg, Count)(Query);
    // Two bytes for each register: 3 registers give a byte count of 6.
    Query.PutByte(static_cast<Byte>(2 * Count));
    PutWords(Query, RegValues);
  });
}

}  // namespace ClientQueries

// ---- Component ---------------------------------------------------------------------------

TModbusClient::TModbusClient(TComponent* AOwner) : TComponent(AOwner) {}

// The counter is shared by all clients and atomic, so no two calls get the same number, even from
// different threads. Numbering starts at 1.
std::uint64_t TModbusClient::NewRegistration() {
  static std::atomic<std::uint64_t> Next{1};
  return Next.fetch_add(1);
}

// Detaching through SetConnection unregisters the client and cancels the free notification, so the
// connection is told before the object goes away.
TModbusClient::~TModbusClient() {
  Destroying();
  SetConnection(nullptr);
}

// The connection is referenced, not owned. The old one is released completely before the pointer
// changes, and the new number is in place before the client registers with the new connection.
// Null just detaches.
void TModbusClient::SetConnection(TModbusConnection* Value) {
  if (Value == FConnection) {
    return;
  }
  if (FConnection != nullptr) {
    FConnection->UnregisterClient(this);
    RemoveFreeNotification(FConnection);
  }
  FConnection = Value;
  FRegistration = NewRegistration();
  if (FConnection != nullptr) {
    FConnection->RegisterClient(this);
    FreeNotification(FConnection);
  }
}

// Takes a long long so that a bad value is seen before narrowing; 256 would otherwise turn into 0.
// The range check comes before anything is discarded, so a refused value leaves pending work and
// address as they were.
void TModbusClient::SetServerAddress(long long Value) {
  if (Value == FServerAddress) {
    return;
  }
  if (Value < 0 || Value > 255) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {0, 255});
  }
  if (FConnection != nullptr) {
    // Queued queries already contain the old address in their frames, so they are dropped while
    // FServerAddress still holds it.
    FConnection->DiscardPendingTransactions(this);
  }
  FServerAddress = static_cast<Byte>(Value);
  FRegistration = NewRegistration();
}

// Any negative value becomes -1, which switches the limit off. A real change restarts the count,
// so timeouts gathered under the old limit do not count towards the new one; setting the same
// value again keeps the count.
void TModbusClient::SetMaxConsecutiveTimeouts(int Value) {
  if (Value < -1) {
    Value = -1;
  }
  if (Value != FMaxConsecutiveTimeouts) {
    FMaxConsecutiveTimeouts = Value;
    FConsecutiveTimeoutCount = 0;
  }
}

void TModbusConnection::RegisterClient(TModbusClient* Client) { AddClient({Client, Client, Client}); }

int TModbusConnection::CountPendingTransactions(TModbusClient* Client) const {
  // Server addresses lie between 0 and 255, so -1 for a null client cannot be mistaken for one of
  // them.
  return CountPendingTo(Client != nullptr ? Client->ServerAddress() : -1);
}

void TModbusConnection::EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) const {
  FCodec->EmitHeader(Buffer, Client != nullptr ? Client->ServerAddress() : Byte{0});
}

void TModbusClient::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The connection is being destroyed, so the pointer is only cleared; going through SetConnection
  // would call back into the dying object.
  if (Operation == TOperation::opRemove && AComponent == FConnection) {
    FConnection = nullptr;
  }
}

// Must run before FConnection is dereferenced by a request. A connection that is loading or in
// design mode counts as not connected, even if it is marked active.
void TModbusClient::CheckConnected() const {
  if (FConnection == nullptr || !FConnection->Active() || FConnection->IsLoading() || FConnection->IsDesigning()) {
    RaiseVantrelError(Messages::SNoActiveConnection);
  }
}

// The exact opposite of CheckConnected: in any given state one of the two raises and the other
// returns.
void TModbusClient::CheckDisconnected() const {
  if (FConnection != nullptr && FConnection->Active() && !FConnection->IsLoading() && !FConnection->IsDesigning()) {
    RaiseVantrelError(Messages::SClientMustBeDisconnected);
  }
}

// ---- Requests ----------------------------------------------------------------------------

void TModbusClient::EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction) {
  FConnection->EnqueueTransaction(std::move(Transaction), this);
}

Cardinal TModbusClient::Submit(std::unique_ptr<TModbusTransaction> Transaction) {
  // The ID is read first because the move leaves Transaction empty.
  const Cardinal ID = Transaction->Info.ID;
  EnqueueTransaction(std::move(Transaction));
  return ID;
}

// Dereferences FConnection without a test, so callers have to call CheckConnected first.
Cardinal TModbusClient::Submit(void* UserData, const ClientQueries::TPut& Put) {
  return Submit(ClientQueries::Build(*FConnection, this, UserData, Put));
}

// Shared path of the four plain reads, which differ only in command, limit and messages. All
// checks run before a transaction is built, so a refused request uses up no ID.
Cardinal TModbusClient::RequestRange(Byte Command, Word Start, Word Count, int Limit, const char* CountMessage,
                                     const char* StartMessage, void* UserData) {
  CheckConnected();
  CheckCount(Count, Limit, CountMessage);
  CheckStart(Start, Count, StartMessage);
  return Submit(UserData, PutRange(Command, Start, Count));
}

Cardinal TModbusClient::ReadCoils(Word StartBit, Word BitCount, void* UserData) {
  return RequestRange(cmdReadCoils, StartBit, BitCount, MaxReadBits, Messages::SInvalidDiscreteCount,
                      Messages::SInvalidDiscreteStart, UserData);
}

Cardinal TModbusClient::ReadDiscreteInputs(Word StartBit, Word BitCount, void* UserData) {
  return RequestRange(cmdReadDiscreteInputs, StartBit, BitCount, MaxReadBits, Messages::SInvalidDiscreteCount,
                      Messages::SInvalidDiscreteStart, UserData);
}

Cardinal TModbusClient::ReadHoldingRegisters(Word StartReg, Word RegCount, void* UserData) {
  return RequestRange(cmdReadHoldingRegisters, StartReg, RegCount, MaxReadRegisters, Messages::SInvalidRegisterCount,
                      Messages::SInvalidRegisterStart, UserData);
}

Cardinal TModbusClient::ReadInputRegisters(Word StartReg, Word RegCount, void* UserData) {
  return RequestRange(cmdReadInputRegisters, StartReg, RegCount, MaxReadRegisters, Messages::SInvalidRegisterCount,
                      Messages::SInvalidRegisterStart, UserData);
}

Cardinal TModbusClient::WriteSingleCoil(Word BitAddr, bool BitValue, void* UserData) {
  CheckConnected();
  return Submit(ClientQueries::WriteSingleCoil(*FConnection, this, BitAddr, BitValue, UserData));
}

Cardinal TModbusClient::WriteSingleRegister(Word RegAddr, Word RegValue, void* UserData) {
  CheckConnected();
  return Submit(ClientQueries::WriteSingleRegister(*FConnection, this, RegAddr, RegValue, UserData));
}

Cardinal TModbusClient::ReadExceptionStatus(void* UserData) {
  CheckConnected();
  return Submit(UserData, [](TModbusBuffer& Query) { Query.PutByte(cmdReadExceptionStatus); });
}

Cardinal TModbusClient::Diagnostics(TDiagnosticAction Action, void* UserData) {
  CheckConnected();
  const auto Index = static_cast<std::size_t>(Action);
  // An enum value cast from an arbitrary number could lie outside the table. A negative one
  // becomes a huge size_t and is caught by the same test.
  if (Index >= DiagnosticTable.size()) {
    RaiseVantrelError(Messages::SUnknownDiagnosticAction);
  }
  const TDiagnosticEntry Entry = DiagnosticTable[Index];
  return Submit(UserData, PutRange(cmdDiagnostics, Entry.SubFunction, Entry.Data));
}

Cardinal TModbusClient::WriteMultipleCoils(Word StartBit, std::span<const bool> BitValues, void* UserData) {
  CheckConnected();
  return Submit(ClientQueries::WriteMultipleCoils(*FConnection, this, StartBit, BitValues, UserData));
}

Cardinal TModbusClient::WriteMultipleRegisters(Word StartReg, std::span<const Word> RegValues, void* UserData) {
  CheckConnected();
  return Submit(ClientQueries::WriteMultipleRegisters(*FConnection, this, StartReg, RegValues, UserData));
}

Cardinal TModbusClient::ReportServerID(void* UserData) {
  CheckConnected();
  return Submit(UserData, [](TModbusBuffer& Query) { Query.PutByte(cmdReportServerID); });
}

Cardinal TModbusClient::MaskWriteSingleRegister(Word RegAddr, Word AndMask, Word OrMask, void* UserData) {
  CheckConnected();
  return Submit(UserData, [=](TModbusBuffer& Query) {
    // Address and AND mask fill the two words of PutRange, and the OR mask follows as a third.
    // ProcessSingleRegisterMaskWrite reads them back in this order.
    PutRange(cmdMaskWriteSingleRegister, RegAddr, AndMask)(Query);
    Query.PutWordHiLo(OrMask);
  });
}

Cardinal TModbusClient::ReadWriteMultipleRegisters(Word StartRegToRead, Word RegCountToRead, Word StartRegToWrite,
                                                   std::span<const Word> RegValuesToWrite, void* UserData) {
  CheckConnected();
  // Each range is checked on its own, count before start. The ranges may overlap, as they are not
  // compared with each other.
  CheckCount(RegCountToRead, MaxReadRegisters, Messages::SInvalidRegisterCount);
  CheckStart(StartRegToRead, RegCountToRead, Messages::SInvalidRegisterStart);
  CheckCount(RegValuesToWrite.size(), MaxReadWriteRegisters, Messages::SInvalidRegisterCount);
  CheckStart(StartRegToWrite, RegValuesToWrite.size(), Messages::SInvalidRegisterStart);
  const auto WriteCount = static_cast<Word>(RegValuesToWrite.size());
  return Submit(UserData, [&](TModbusBuffer& Query) {
    // The read range comes first, then the write range, its byte count and the values. The reply
    // decoder depends on this layout when it rereads the query.
    PutRange(cmdReadWriteMultipleRegisters, StartRegToRead, RegCountToRead)(Query);
    Query.PutWordHiLo(StartRegToWrite);
    Query.PutWordHiLo(WriteCount);
    Query.PutByte(static_cast<Byte>(2 * WriteCount));
    PutWords(Query, RegValuesToWrite);
  });
}

// Sends any function code with raw data. Empty data is allowed and gives a query with just the
// function code. The reply is not decoded but handed whole to the custom event.
Cardinal TModbusClient::InitCustomTransaction(Byte Command, std::span<const Byte> RequestData, bool PromiscuousMode,
                                              void* UserData) {
  CheckConnected();
  if (RequestData.size() > static_cast<std::size_t>(MaxCustomDataSize)) {
    RaiseVantrelErrorFmt(Messages::SInvalidRequestDataSize, {static_cast<long long>(RequestData.size())});
  }
  auto Transaction = ClientQueries::Build(*FConnection, this, UserData, [&](TModbusBuffer& Query) {
    Query.PutByte(Command);
    Query.PutBlock(RequestData.data(), static_cast<int>(RequestData.size()));
  });
  // Both flags must be set before Submit, which gives the transaction away.
  Transaction->Custom = true;
  Transaction->Promiscuous = PromiscuousMode;
  return Submit(std::move(Transaction));
}

// ---- Replies -----------------------------------------------------------------------------

TFrameReader TModbusClient::QueryReader(TModbusTransaction& Transaction) const {
  return TFrameReader(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
}

// Runs Decode only for a normal reply; otherwise the caller's default values stand. An
// EVantrelError raised while decoding does not escape but changes Info.Reply to srUnmatchedReply,
// so the event that follows reports the failure. Decoders should check before they store, so that
// a rejected reply leaves no partial values.
void TModbusClient::DecodeReply(TModbusTransaction& Transaction, const TDecode& Decode) const {
  if (Transaction.Info.Reply != TServerReply::srNormalReply) {
    return;
  }
  try {
    TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
    Decode(Reply);
  } catch (const EVantrelError&) {
    Transaction.Info.Reply = TServerReply::srUnmatchedReply;
  }
}

// Runs the specific event first, then the general one, then the timeout count, which may fire a
// third. An error raised by CheckConnected stops all three.
void TModbusClient::DoneTransaction(TModbusTransaction& Transaction) {
  CheckConnected();
  // The command is taken from the query, since a reply may be absent.
  const Byte Command = FConnection->GetFrameCommand(Transaction.QueryBuffer());
  // Each event's handler may free this client: nothing of it is touched after that.
  const std::weak_ptr<const void> Life = LifeToken();
  if (Transaction.Custom) {
    ProcessCustomTransaction(Transaction, Command);
  } else {
    ProcessStandardTransaction(Transaction, Command);
  }
  if (Life.expired()) {
    return;
  }
  DoTransactionProcessed(Transaction.Info, Command, Transaction.Custom);
  if (Life.expired()) {
    return;
  }
  UpdateConsecutiveTimeoutCount(Transaction.Info);
}

void TModbusClient::ProcessCustomTransaction(TModbusTransaction& Transaction, Byte Command) {
  // In promiscuous mode another server may have answered, so the address in Info is replaced by
  // that of the reply. With no answer or an empty buffer there is nothing to read, and the address
  // queried stays.
  if (Transaction.Promiscuous && IsAnswered(Transaction.Info.Reply) && Transaction.ReplyBuffer().Size() > 0) {
    Transaction.Info.Address = FConnection->GetFrameAddress(Transaction.ReplyBuffer());
  }
  DoCustomTransactionComplete(Transaction, Command);
}

// Chooses the decoder by function code. A command not listed fires no specific event, but
// DoneTransaction still reports it as processed.
void TModbusClient::ProcessStandardTransaction(TModbusTransaction& Transaction, Byte Command) {
  switch (Command) {
    case cmdReadCoils:
    case cmdReadDiscreteInputs:
      ProcessBitsRead(Transaction, Command);
      break;
    case cmdReadHoldingRegisters:
    case cmdReadInputRegisters:
      ProcessRegistersRead(Transaction, Command);
      break;
    case cmdWriteSingleCoil:
      ProcessSingleCoilWrite(Transaction);
      break;
    case cmdWriteSingleRegister:
      ProcessSingleRegisterWrite(Transaction);
      break;
    case cmdReadExceptionStatus:
      ProcessExceptionStatusRead(Transaction);
      break;
    case cmdDiagnostics:
      ProcessDiagnostics(Transaction);
      break;
    case cmdWriteMultipleCoils:
      ProcessMultipleCoilsWrite(Transaction);
      break;
    case cmdWriteMultipleRegisters:
      ProcessMultipleRegistersWrite(Transaction);
      break;
    case cmdReportServerID:
      ProcessServerIdentificationReport(Transaction);
      break;
    case cmdReadFileRecord:
      ProcessFileRecordRead(Transaction);
      break;
    case cmdWriteFileRecord:
      ProcessFileRecordWrite(Transaction);
      break;
    case cmdMaskWriteSingleRegister:
      ProcessSingleRegisterMaskWrite(Transaction);
      break;
    case cmdReadWriteMultipleRegisters:
      ProcessMultipleRegistersReadWrite(Transaction);
      break;
    default:
      break;
  }
}

// Serves coils and discrete inputs, whose frames have the same layout; only the event differs.
// Start and count come from the query because the reply carries just a byte count and data.
void TModbusClient::ProcessBitsRead(TModbusTransaction& Transaction, Byte Command) {
  TFrameReader Query = QueryReader(Transaction);
  const Word StartBit = Query.ReadWord();
  const Word BitCount = Query.ReadWord();
  TBitValues Values(BitCount, false);
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    const int ByteCount = Reply.ReadByte();
    // The byte count must fit the request exactly: 10 bits need 2. Checking it against the rest of
    // the frame before ReadBits keeps Values all false when a reply is cut short.
    TFrameReader::Expect(ByteCount == BitCountToByteCount(BitCount) && ByteCount <= Reply.Remaining());
    ReadBits(Reply, Values);
  });
  if (Command == cmdReadCoils) {
    DoCoilsRead(Transaction.Info, StartBit, BitCount, Values);
  } else {
    DoDiscreteInputsRead(Transaction.Info, StartBit, BitCount, Values);
  }
}

void TModbusClient::ProcessRegistersRead(TModbusTransaction& Transaction, Byte Command) {
  TFrameReader Query = QueryReader(Transaction);
  const Word StartReg = Query.ReadWord();
  const Word RegCount = Query.ReadWord();
  // Sized from the query and zeroed, so the handler gets RegCount values whatever the reply was.
  TRegValues Values(RegCount, 0);
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    const int ByteCount = Reply.ReadByte();
    // 2n + 1 is accepted as well; the byte count must not promise more than the frame holds.
    TFrameReader::Expect(ByteCount / 2 == RegCount && ByteCount <= Reply.Remaining());
    for (Word& Value : Values) {
      Value = Reply.ReadWord();
    }
  });
  if (Command == cmdReadHoldingRegisters) {
    DoHoldingRegistersRead(Transaction.Info, StartReg, RegCount, Values);
  } else {
    DoInputRegistersRead(Transaction.Info, StartReg, RegCount, Values);
  }
}

void TModbusClient::ProcessSingleCoilWrite(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word BitAddr = Query.ReadWord();
  const Word ValueWord = Query.ReadWord();
  // A normal reply repeats address and value, so both are compared with the query. The event
  // reports the values that were requested.
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    TFrameReader::Expect(Reply.ReadWord() == BitAddr);
    TFrameReader::Expect(Reply.ReadWord() == ValueWord);
  });
  DoSingleCoilWrite(Transaction.Info, BitAddr, ValueWord == CoilOn);
}

void TModbusClient::ProcessSingleRegisterWrite(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word RegAddr = Query.ReadWord();
  const Word RegValue = Query.ReadWord();
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    TFrameReader::Expect(Reply.ReadWord() == RegAddr);
    TFrameReader::Expect(Reply.ReadWord() == RegValue);
  });
  DoSingleRegisterWrite(Transaction.Info, RegAddr, RegValue);
}

void TModbusClient::ProcessExceptionStatusRead(TModbusTransaction& Transaction) {
  // The reply is a single byte without a byte count, giving eight flags from bit 0 upwards. They
  // stay false if there is no valid reply.
  TExceptionStatusValues Status(8, false);
  DecodeReply(Transaction, [&](TFrameReader& Reply) { ReadBits(Reply, Status); });
  DoExceptionStatusRead(Transaction.Info, Status);
}

void TModbusClient::ProcessDiagnostics(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word SubFunction = Query.ReadWord();
  const Word Data = Query.ReadWord();
  // Runs outside DecodeReply, so an unknown sub-function would raise to the caller and not be
  // turned into an unmatched reply.
  const TDiagnosticAction Action = DiagnosticActionOf(SubFunction, Data);
  Word Result = 0;
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    TFrameReader::Expect(Reply.ReadWord() == SubFunction);
    const Word ReplyData = Reply.ReadWord();
    // For echoing actions the data word only confirms the query, and Result stays 0. For the
    // others it is the result itself.
    if (EchoesDataWord(Action)) {
      TFrameReader::Expect(ReplyData == Data);
    } else {
      Result = ReplyData;
    }
  });
  DoDiagnostics(Transaction.Info, Action, Result);
}

void TModbusClient::ProcessMultipleCoilsWrite(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word StartBit = Query.ReadWord();
  const Word BitCount = Query.ReadWord();
  (void)Query.ReadByte();
  TBitValues Values(BitCount, false);
  // The reply confirms only start and count, so the values for the event are unpacked from the
  // query.
  ReadBits(Query, Values);
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    TFrameReader::Expect(Reply.ReadWord() == StartBit);
    TFrameReader::Expect(Reply.ReadWord() == BitCount);
  });
  DoMultipleCoilsWrite(Transaction.Info, StartBit, BitCount, Values);
}

void TModbusClient::ProcessMultipleRegistersWrite(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word StartReg = Query.ReadWord();
  const Word RegCount = Query.ReadWord();
  (void)Query.ReadByte();
  // Must follow the skipped byte count, or the words would be read one byte off.
  const TRegValues Values = ReadWords(Query, RegCount);
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    TFrameReader::Expect(Reply.ReadWord() == StartReg);
    TFrameReader::Expect(Reply.ReadWord() == RegCount);
  });
  DoMultipleRegistersWrite(Transaction.Info, StartReg, RegCount, Values);
}

void TModbusClient::ProcessServerIdentificationReport(TModbusTransaction& Transaction) {
  int Count = 0;
  TServerIdentificationData Data;
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    const int ByteCount = Reply.ReadByte();
    // The query states no expected length, so the only test is that the frame holds the bytes
    // announced. Count and Data are set after it, and a rejected report arrives as 0 and empty.
    TFrameReader::Expect(ByteCount <= Reply.Remaining());
    Count = ByteCount;
    Data.resize(static_cast<std::size_t>(Count));
    for (Byte& Value : Data) {
      Value = Reply.ReadByte();
    }
  });
  DoServerIdentificationReport(Transaction.Info, Count, Data);
}

void TModbusClient::ProcessSingleRegisterMaskWrite(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word RegAddr = Query.ReadWord();
  const Word AndMask = Query.ReadWord();
  const Word OrMask = Query.ReadWord();
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    // The reply has to repeat all three words; a difference in any one makes it unmatched.
    TFrameReader::Expect(Reply.ReadWord() == RegAddr);
    TFrameReader::Expect(Reply.ReadWord() == AndMask);
    TFrameReader::Expect(Reply.ReadWord() == OrMask);
  });
  DoSingleRegisterMaskWrite(Transaction.Info, RegAddr, AndMask, OrMask);
}

void TModbusClient::ProcessMultipleRegistersReadWrite(TModbusTransaction& Transaction) {
  TFrameReader Query = QueryReader(Transaction);
  const Word StartRegToRead = Query.ReadWord();
  const Word RegCountToRead = Query.ReadWord();
  const Word StartRegToWrite = Query.ReadWord();
  const Word RegCountToWrite = Query.ReadWord();
  (void)Query.ReadByte();
  // The values written are recovered from the query, since the reply holds only the registers
  // read.
  const TRegValues ValuesToWrite = ReadWords(Query, RegCountToWrite);
  TRegValues ValuesToRead(RegCountToRead, 0);
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    const int ByteCount = Reply.ReadByte();
    // Integer division lets an odd count through: for 3 registers both 6 and 7 pass. The second
    // test ensures that the loop below finds all its words.
    TFrameReader::Expect(ByteCount / 2 == RegCountToRead && ByteCount <= Reply.Remaining());
    for (Word& Value : ValuesToRead) {
      Value = Reply.ReadWord();
    }
  });
  DoMultipleRegistersReadWrite(Transaction.Info, StartRegToRead, RegCountToRead, ValuesToRead, StartRegToWrite,
                               RegCountToWrite, ValuesToWrite);
}

// Adds up unanswered attempts across transactions, and any answer sets the total back to 0.
// Info.Retries is added rather than 1, so a single transaction can pass the limit by itself.
void TModbusClient::UpdateConsecutiveTimeoutCount(const TTransactionInfo& Info) {
  // A lost port is no timeout of the server's: it neither counts nor clears the count.
  if (FMaxConsecutiveTimeouts < 0 || Info.Reply == TServerReply::srPortLost) {
    return;
  }
  if (IsAnswered(Info.Reply)) {
    FConsecutiveTimeoutCount = 0;
    return;
  }
  // Saturates rather than wrapping below the limit.
  constexpr Cardinal Most = std::numeric_limits<Cardinal>::max();
  FConsecutiveTimeoutCount =
      Info.Retries > Most - FConsecutiveTimeoutCount ? Most : FConsecutiveTimeoutCount + Info.Retries;
  // The limit itself is still tolerated: with a limit of 3, a count of 2 plus 2 retries makes 4
  // and fires, while 2 plus 1 does not.
  if (FConsecutiveTimeoutCount > static_cast<Cardinal>(FMaxConsecutiveTimeouts)) {
    // Reset before the event because the handler may free the client. It also makes the next event
    // wait for a full new run of timeouts.
    FConsecutiveTimeoutCount = 0;
    DoConsecutiveTimeoutLimitExceed();
  }
}

std::string TModbusClient::ExceptionCodeToStr(Byte ExceptionCode) {
  static constexpr const char* Texts[] = {"Unknown exception code", "Illegal command",      "Illegal data address",
                                          "Illegal data value",     "Server failure",       "Acknowledge",
                                          "Server is busy",         "Negative acknowledge", "Memory parity error"};
  // Codes 1 to 8 have their own text; 0 and anything from 9 upwards fall back to the first entry,
  // so the index stays inside the array.
  std::string Description = Texts[ExceptionCode < std::size(Texts) ? ExceptionCode : 0];
  // The handler gets the default text by reference and may replace it, for example with a
  // translation or a text for a device's own code.
  DoTranslateExceptionCode(ExceptionCode, Description);
  return Description;
}

// ---- Events ------------------------------------------------------------------------------

void TModbusClient::DoCoilsRead(const TTransactionInfo& Info, Word StartBit, Word BitCount,
                                const TBitValues& BitValues) {
  // As in the other event methods, an unassigned handler is skipped, and no member is touched
  // after the call because the handler may have freed this client.
  if (FOnCoilsRead) FOnCoilsRead(this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoConsecutiveTimeoutLimitExceed() {
  if (FOnConsecutiveTimeoutLimitExceed) FOnConsecutiveTimeoutLimitExceed(this);
}

void TModbusClient::DoCustomTransactionComplete(TModbusTransaction& Transaction, Byte Command) {
  // Passes the whole transaction by non-const reference, not just its Info, because the handler
  // has to interpret the reply buffer itself.
  if (FOnCustomTransactionComplete) FOnCustomTransactionComplete(this, Transaction, Command);
}

void TModbusClient::DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action, Word Result) {
  if (FOnDiagnostics) FOnDiagnostics(this, Info, Action, Result);
}

void TModbusClient::DoDiscreteInputsRead(const TTransactionInfo& Info, Word StartBit, Word BitCount,
                                         const TBitValues& BitValues) {
  if (FOnDiscreteInputsRead) FOnDiscreteInputsRead(this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoExceptionStatusRead(const TTransactionInfo& Info, const TExceptionStatusValues& StatusValues) {
  if (FOnExceptionStatusRead) FOnExceptionStatusRead(this, Info, StatusValues);
}

void TModbusClient::DoFileRecordRead(const TTransactionInfo& Info, const TModbusFileRecordList& FileRecList) {
  if (FOnFileRecordRead) FOnFileRecordRead(this, Info, FileRecList);
}

void TModbusClient::DoFileRecordWrite(const TTransactionInfo& Info, const TModbusFileRecordList& FileRecList) {
  if (FOnFileRecordWrite) FOnFileRecordWrite(this, Info, FileRecList);
}

void TModbusClient::DoHoldingRegistersRead(const TTransactionInfo& Info, Word StartReg, Word RegCount,
                                           const TRegValues& RegValues) {
  if (FOnHoldingRegistersRead) FOnHoldingRegistersRead(this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoInputRegistersRead(const TTransactionInfo& Info, Word StartReg, Word RegCount,
                                         const TRegValues& RegValues) {
  if (FOnInputRegistersRead) FOnInputRegistersRead(this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoMultipleCoilsWrite(const TTransactionInfo& Info, Word StartBit, Word BitCount,
                                         const TBitValues& BitValues) {
  if (FOnMultipleCoilsWrite) FOnMultipleCoilsWrite(this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoMultipleRegistersReadWrite(const TTransactionInfo& Info, Word StartRegToRead, Word RegCountToRead,
                                                 const TRegValues& RegValuesToRead, Word StartRegToWrite,
                                                 Word RegCountToWrite, const TRegValues& RegValuesToWrite) {
  if (FOnMultipleRegistersReadWrite) {
    // Read range first, then write range, as in the query. The values read are zeros unless Info
    // reports a normal reply.
    FOnMultipleRegistersReadWrite(this, Info, StartRegToRead, RegCountToRead, RegValuesToRead, StartRegToWrite,
                                  RegCountToWrite, RegValuesToWrite);
  }
}

void TModbusClient::DoMultipleRegistersWrite(const TTransactionInfo& Info, Word StartReg, Word RegCount,
                                             const TRegValues& RegValues) {
  if (FOnMultipleRegistersWrite) FOnMultipleRegistersWrite(this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoServerIdentificationReport(const TTransactionInfo& Info, int Count,
                                                 const TServerIdentificationData& Data) {
  // Count always equals the size of Data, as both are set together by the decoder.
  if (FOnServerIdentificationReport) FOnServerIdentificationReport(this, Info, Count, Data);
}

void TModbusClient::DoSingleCoilWrite(const TTransactionInfo& Info, Word BitAddr, bool BitValue) {
  if (FOnSingleCoilWrite) FOnSingleCoilWrite(this, Info, BitAddr, BitValue);
}

void TModbusClient::DoSingleRegisterMaskWrite(const TTransactionInfo& Info, Word RegAddr, Word AndMask, Word OrMask) {
  if (FOnSingleRegisterMaskWrite) FOnSingleRegisterMaskWrite(this, Info, RegAddr, AndMask, OrMask);
}

void TModbusClient::DoSingleRegisterWrite(const TTransactionInfo& Info, Word RegAddr, Word RegValue) {
  if (FOnSingleRegisterWrite) FOnSingleRegisterWrite(this, Info, RegAddr, RegValue);
}

void TModbusClient::DoTransactionProcessed(const TTransactionInfo& Info, Byte Command, bool Custom) {
  // Fires for custom and standard transactions alike, after their specific event. Custom tells the
  // two apart, since a custom query may use a standard function code.
  if (FOnTransactionProcessed) FOnTransactionProcessed(this, Info, Command, Custom);
}

void TModbusClient::DoTranslateExceptionCode(Byte ExceptionCode, std::string& Description) {
  if (FOnTranslateExceptionCode) FOnTranslateExceptionCode(this, ExceptionCode, Description);
}

}  // namespace Vantrel
