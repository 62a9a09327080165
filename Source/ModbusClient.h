// The client: builds the query of every Modbus command, queues it, and reports the outcome.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ConnectionLinks.h"
#include "Framework/Component.h"
#include "ModbusFileRecords.h"
#include "ModbusTransaction.h"

namespace Vantrel {

// Turns requests to one Modbus server into query frames and reports each outcome through an event.
// A request method checks its arguments, has ClientQueries build a transaction around the function
// code and data, hands it to the connection's queue and returns its ID without waiting for the
// reply. Later the connection passes the finished transaction back through the private TClientLink
// base to DoneTransaction. The Process methods then recover what was asked from the query kept in
// the transaction, decode the reply with a TFrameReader and call the matching virtual Do method.
// The client itself therefore stores no list of pending requests.
class TModbusConnection;
class TModbusClient;

// The values are plain ordinals and not the sub-function codes of the wire:
// daReturnDiagnosticRegister is 3 here, while Modbus gives that sub-function the code 2. Map an
// action to its code, do not cast it, and keep the mapping in step when an entry is added.
enum class TDiagnosticAction {
  daReturnQueryData,
  daRestartCommsOption,
  // Shares Modbus sub-function 1 with daRestartCommsOption. Only the data word tells them apart:
  // 0xFF00 also clears the event log, 0x0000 leaves it.
  daRestartCommsOptionAndClearEventLog,
  daReturnDiagnosticRegister,
  // A server that obeys this sends no reply, so the lack of an answer does not show that the
  // request failed.
  daForceListenOnlyMode,
  daClearCountersAndDiagnosticRegister,
  daReturnBusMessageCount,
  daReturnBusCommErrorCount,
  daReturnBusExceptionErrorCount,
  daReturnServerMessageCount,
  daReturnServerNoReplyCount,
  daReturnServerNegativeAcknowledgeCount,
  daReturnServerBusyCount,
  daReturnBusCharacterOverrunCount,
  daClearOverrunCounterAndFlag
};

using TBitValues = std::vector<bool>;
using TRegValues = std::vector<Word>;
using TExceptionStatusValues = std::vector<bool>;
using TServerIdentificationData = std::vector<Byte>;

using TMultipleBitsAccessEvent = std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, Word StartBit,
                                                    Word BitCount, const TBitValues& BitValues)>;
using TMultipleRegistersAccessEvent = std::function<void(TModbusClient* Sender, const TTransactionInfo& Info,
                                                         Word StartReg, Word RegCount, const TRegValues& RegValues)>;
using TSingleCoilWriteEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, Word BitAddr, bool BitValue)>;
using TSingleRegisterWriteEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, Word RegAddr, Word RegValue)>;
using TSingleRegisterMaskWriteEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, Word RegAddr, Word AndMask, Word OrMask)>;
using TMultipleRegistersReadWriteEvent = std::function<void(
    TModbusClient* Sender, const TTransactionInfo& Info, Word StartRegToRead, Word RegCountToRead,
    const TRegValues& RegValuesToRead, Word StartRegToWrite, Word RegCountToWrite, const TRegValues& RegValuesToWrite)>;
using TExceptionStatusReadEvent = std::function<void(TModbusClient* Sender, const TTransactionInfo& Info,
                                                     const TExceptionStatusValues& StatusValues)>;
using TDiagnosticsEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, TDiagnosticAction Action, Word Result)>;
using TServerIdentificationReportEvent = std::function<void(TModbusClient* Sender, const TTransactionInfo& Info,
                                                            int Count, const TServerIdentificationData& Data)>;
using TFileRecordAccessEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, const TModbusFileRecordList& FileRecList)>;
using TCustomTransactionCompleteEvent =
    std::function<void(TModbusClient* Sender, TModbusTransaction& Transaction, Byte Command)>;
using TTransactionProcessedEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, Byte Command, bool Custom)>;
using TModbusClientNotifyEvent = std::function<void(TModbusClient* Sender)>;
using TTranslateExceptionCodeEvent =
    std::function<void(TModbusClient* Sender, Byte ExceptionCode, std::string& Description)>;

// Reads a frame from the byte after its function code, never into its error check nor past
// its size; a read beyond that raises EVantrelError ("Buffer position is invalid (%d)").
class TFrameReader {
 public:
  // Keeps a reference to Buffer, which must outlive the reader. ErrorCheckSize is the number of
  // bytes at the tail that no read may touch; it depends on the transmission mode.
  TFrameReader(TModbusBuffer& Buffer, int ErrorCheckSize);

  Byte ReadByte();
  // High byte first.
  Word ReadWord();
  // Counted from the start of the frame, with the address byte at 0 and the function code at 1, so
  // a fresh reader stands at 2. ProcessFileRecordWrite relies on this to find the end of its
  // sub-requests.
  int Position() const { return FBuffer.Position(); }
  // Data bytes left before the error check.
  int Remaining() const { return FEnd - FBuffer.Position(); }
  // A failed check of a reply raises "Internal error".
  static void Expect(bool Condition);

 private:
  // The bounds check of the reads. It raises instead of returning a status, so decoding code can
  // read field after field and leave a short frame to DecodeReply.
  void Need(int Count) const;

  // The cursor belongs to the buffer and not to the reader, so two readers on the same buffer
  // would disturb each other. Query and reply are separate buffers and can be read side by side.
  TModbusBuffer& FBuffer;
  // Offset just past the last data byte. In an 8-byte frame with a 2-byte error check it is 6, so
  // a fresh reader at 2 has 4 bytes remaining.
  int FEnd;
};

// Query building shared by the client's requests and the connection's broadcast writes. A
// null Client stands for a broadcast: address 0.
namespace ClientQueries {

using TPut = std::function<void(TModbusBuffer& Query)>;

// A new transaction numbered by the connection, with its Info filled, its address byte, what
// Put appends (function code and data) and the error check of the transmission mode.
std::unique_ptr<TModbusTransaction> Build(TModbusConnection& Connection, const TModbusClient* Client, void* UserData,
                                          const TPut& Put);

// std::vector<bool> has no contiguous bools to view.
std::unique_ptr<bool[]> BitArray(const std::vector<bool>& Bits);

// The four writes the connection also broadcasts: argument checks first, then Build.
std::unique_ptr<TModbusTransaction> WriteSingleCoil(TModbusConnection& Connection, const TModbusClient* Client,
                                                    Word BitAddr, bool BitValue, void* UserData);
std::unique_ptr<TModbusTransaction> WriteSingleRegister(TModbusConnection& Connection, const TModbusClient* Client,
                                                        Word RegAddr, Word RegValue, void* UserData);
// FunctionTable allows 1976 coils: 247 packed bytes plus 6 for function code, start, count and
// byte count make 253, exactly MaxPduSize.
std::unique_ptr<TModbusTransaction> WriteMultipleCoils(TModbusConnection& Connection, const TModbusClient* Client,
                                                       Word StartBit, std::span<const bool> BitValues, void* UserData);
// FunctionTable allows 123 registers: 246 bytes plus the same 6 make 252, and one more register
// would need 254, above MaxPduSize.
std::unique_ptr<TModbusTransaction> WriteMultipleRegisters(TModbusConnection& Connection, const TModbusClient* Client,
                                                           Word StartReg, std::span<const Word> RegValues,
                                                           void* UserData);

}  // namespace ClientQueries

// One client speaks to one server address. The TClientLink base is private, so users of the class
// do not see the Link methods that the connection calls.
class TModbusClient : public TComponent, private TClientLink {
 public:
  explicit TModbusClient(TComponent* AOwner = nullptr);
  ~TModbusClient() override;

  // ---- Settings --------------------------------------------------------------------------
  TModbusConnection* Connection() const { return FConnection; }
  void SetConnection(TModbusConnection* Value);
  Byte ServerAddress() const { return FServerAddress; }
  // Takes the full integer so that an out-of-range stored value is refused, not wrapped.
  void SetServerAddress(long long Value);
  int MaxConsecutiveTimeouts() const { return FMaxConsecutiveTimeouts; }
  void SetMaxConsecutiveTimeouts(int Value);
  Cardinal ConsecutiveTimeoutCount() const { return FConsecutiveTimeoutCount; }

  // Changes whenever the client is attached, detached or addresses another server, and is
  // never shared by two clients: outcomes of requests made under another one are dropped.
  std::uint64_t Registration() const { return FRegistration; }

  // FConnection starts out null and ClientQueries::Build takes the connection by reference, so
  // this has to run before a query is built. The file record requests call it first, ahead of
  // their list checks.
  void CheckConnected() const;
  void CheckDisconnected() const;
  // Resets the count alone: the limit stays as it is and no event is raised.
  void ClearConsecutiveTimeoutCounter() { FConsecutiveTimeoutCount = 0; }

  // ---- Requests: each returns the transaction ID ------------------------------------------
  Cardinal ReadCoils(Word StartBit, Word BitCount, void* UserData = nullptr);
  // FunctionTable allows 2008 bits here, as for coils. The reply sets the limit: 251 packed bytes
  // plus function code and byte count make 253, which fills the PDU.
  Cardinal ReadDiscreteInputs(Word StartBit, Word BitCount, void* UserData = nullptr);
  // At the limit of 125 registers the reply holds 250 data bytes plus function code and byte
  // count, 252 in all. A 126th register would make it 254, more than MaxPduSize.
  Cardinal ReadHoldingRegisters(Word StartReg, Word RegCount, void* UserData = nullptr);
  Cardinal ReadInputRegisters(Word StartReg, Word RegCount, void* UserData = nullptr);
  // The coil state travels as a whole word, CoilOn (0xFF00) or CoilOff (0x0000), which gives the
  // query the same length as a single register write.
  Cardinal WriteSingleCoil(Word BitAddr, bool BitValue, void* UserData = nullptr);
  Cardinal WriteSingleRegister(Word RegAddr, Word RegValue, void* UserData = nullptr);
  Cardinal ReadExceptionStatus(void* UserData = nullptr);
  Cardinal Diagnostics(TDiagnosticAction Action, void* UserData = nullptr);
  Cardinal WriteMultipleCoils(Word StartBit, std::span<const bool> BitValues, void* UserData = nullptr);
  // The client's own bit list; a template so that a braced list still means the span form.
  template <std::same_as<TBitValues> Bits>
  Cardinal WriteMultipleCoils(Word StartBit, const Bits& BitValues, void* UserData = nullptr) {
    // The copy is needed because the bits of the list are packed. Array frees it when this method
    // returns, which is late enough because the query is filled during the call and does not refer
    // to the caller's values afterwards.
    const auto Array = ClientQueries::BitArray(BitValues);
    // Passing a std::span explicitly selects the overload above; the template accepts TBitValues
    // only, so it cannot call itself.
    return WriteMultipleCoils(StartBit, std::span<const bool>(Array.get(), BitValues.size()), UserData);
  }
  Cardinal WriteMultipleRegisters(Word StartReg, std::span<const Word> RegValues, void* UserData = nullptr);
  Cardinal ReportServerID(void* UserData = nullptr);
  // The caller's list only describes what to read and is not filled in. The values arrive in a new
  // list, handed to OnFileRecordRead.
  Cardinal ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData = nullptr);
  Cardinal WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData = nullptr);
  // The server computes (current AND AndMask) OR (OrMask AND NOT AndMask). With a current value of
  // 0x1234, AndMask 0xFF00 and OrMask 0x0056 the register becomes 0x1256: bits set in AndMask are
  // kept, the others come from OrMask.
  Cardinal MaskWriteSingleRegister(Word RegAddr, Word AndMask, Word OrMask, void* UserData = nullptr);
  // The server writes before it reads, so where the ranges overlap the reply shows the new values.
  // FunctionTable allows 125 registers to read but only 121 to write, because the query carries 10
  // bytes besides the values: 10 + 242 = 252.
  Cardinal ReadWriteMultipleRegisters(Word StartRegToRead, Word RegCountToRead, Word StartRegToWrite,
                                      std::span<const Word> RegValuesToWrite, void* UserData = nullptr);
  // RequestData is what follows the function code. The reply has no layout known to the client, so
  // the outcome is reported with the whole transaction for the handler to interpret.
  Cardinal InitCustomTransaction(Byte Command, std::span<const Byte> RequestData, bool PromiscuousMode,
                                 void* UserData = nullptr);

  // ---- Replies ---------------------------------------------------------------------------
  // Called by the connection on the main thread with a finished transaction of this client.
  virtual void DoneTransaction(TModbusTransaction& Transaction);
  // The text of a Modbus exception code, as OnTranslateExceptionCode leaves it.
  std::string ExceptionCodeToStr(Byte ExceptionCode);

  // ---- Events ----------------------------------------------------------------------------
  const TMultipleBitsAccessEvent& OnCoilsRead() const { return FOnCoilsRead; }
  // Like the other setters, this takes the handler by value and moves it in. Each event holds one
  // handler: a new one replaces the old, and an empty function removes it.
  void SetOnCoilsRead(TMultipleBitsAccessEvent Handler) { FOnCoilsRead = std::move(Handler); }
  const TModbusClientNotifyEvent& OnConsecutiveTimeoutLimitExceed() const { return FOnConsecutiveTimeoutLimitExceed; }
  void SetOnConsecutiveTimeoutLimitExceed(TModbusClientNotifyEvent Handler) {
    FOnConsecutiveTimeoutLimitExceed = std::move(Handler);
  }
  const TCustomTransactionCompleteEvent& OnCustomTransactionComplete() const { return FOnCustomTransactionComplete; }
  void SetOnCustomTransactionComplete(TCustomTransactionCompleteEvent Handler) {
    FOnCustomTransactionComplete = std::move(Handler);
  }
  const TDiagnosticsEvent& OnDiagnostics() const { return FOnDiagnostics; }
  void SetOnDiagnostics(TDiagnosticsEvent Handler) { FOnDiagnostics = std::move(Handler); }
  const TMultipleBitsAccessEvent& OnDiscreteInputsRead() const { return FOnDiscreteInputsRead; }
  void SetOnDiscreteInputsRead(TMultipleBitsAccessEvent Handler) { FOnDiscreteInputsRead = std::move(Handler); }
  const TExceptionStatusReadEvent& OnExceptionStatusRead() const { return FOnExceptionStatusRead; }
  void SetOnExceptionStatusRead(TExceptionStatusReadEvent Handler) { FOnExceptionStatusRead = std::move(Handler); }
  const TFileRecordAccessEvent& OnFileRecordRead() const { return FOnFileRecordRead; }
  void SetOnFileRecordRead(TFileRecordAccessEvent Handler) { FOnFileRecordRead = std::move(Handler); }
  const TFileRecordAccessEvent& OnFileRecordWrite() const { return FOnFileRecordWrite; }
  void SetOnFileRecordWrite(TFileRecordAccessEvent Handler) { FOnFileRecordWrite = std::move(Handler); }
  const TMultipleRegistersAccessEvent& OnHoldingRegistersRead() const { return FOnHoldingRegistersRead; }
  void SetOnHoldingRegistersRead(TMultipleRegistersAccessEvent Handler) {
    FOnHoldingRegistersRead = std::move(Handler);
  }
  const TMultipleRegistersAccessEvent& OnInputRegistersRead() const { return FOnInputRegistersRead; }
  void SetOnInputRegistersRead(TMultipleRegistersAccessEvent Handler) { FOnInputRegistersRead = std::move(Handler); }
  const TMultipleBitsAccessEvent& OnMultipleCoilsWrite() const { return FOnMultipleCoilsWrite; }
  void SetOnMultipleCoilsWrite(TMultipleBitsAccessEvent Handler) { FOnMultipleCoilsWrite = std::move(Handler); }
  const TMultipleRegistersReadWriteEvent& OnMultipleRegistersReadWrite() const { return FOnMultipleRegistersReadWrite; }
  void SetOnMultipleRegistersReadWrite(TMultipleRegistersReadWriteEvent Handler) {
    FOnMultipleRegistersReadWrite = std::move(Handler);
  }
  const TMultipleRegistersAccessEvent& OnMultipleRegistersWrite() const { return FOnMultipleRegistersWrite; }
  void SetOnMultipleRegistersWrite(TMultipleRegistersAccessEvent Handler) {
    FOnMultipleRegistersWrite = std::move(Handler);
  }
  const TServerIdentificationReportEvent& OnServerIdentificationReport() const { return FOnServerIdentificationReport; }
  void SetOnServerIdentificationReport(TServerIdentificationReportEvent Handler) {
    FOnServerIdentificationReport = std::move(Handler);
  }
  const TSingleCoilWriteEvent& OnSingleCoilWrite() const { return FOnSingleCoilWrite; }
  void SetOnSingleCoilWrite(TSingleCoilWriteEvent Handler) { FOnSingleCoilWrite = std::move(Handler); }
  const TSingleRegisterMaskWriteEvent& OnSingleRegisterMaskWrite() const { return FOnSingleRegisterMaskWrite; }
  void SetOnSingleRegisterMaskWrite(TSingleRegisterMaskWriteEvent Handler) {
    FOnSingleRegisterMaskWrite = std::move(Handler);
  }
  const TSingleRegisterWriteEvent& OnSingleRegisterWrite() const { return FOnSingleRegisterWrite; }
  void SetOnSingleRegisterWrite(TSingleRegisterWriteEvent Handler) { FOnSingleRegisterWrite = std::move(Handler); }
  const TTransactionProcessedEvent& OnTransactionProcessed() const { return FOnTransactionProcessed; }
  void SetOnTransactionProcessed(TTransactionProcessedEvent Handler) { FOnTransactionProcessed = std::move(Handler); }
  const TTranslateExceptionCodeEvent& OnTranslateExceptionCode() const { return FOnTranslateExceptionCode; }
  void SetOnTranslateExceptionCode(TTranslateExceptionCodeEvent Handler) {
    FOnTranslateExceptionCode = std::move(Handler);
  }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Hands a built request to the connection's queue; the last step of every request.
  virtual void EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction);

  // The Do methods stand between decoding and the handlers, so a derived class can override one to
  // see an outcome first. Look at Info.Reply before using the values: the file record methods, for
  // instance, call theirs after a failed request too.
  virtual void DoCoilsRead(const TTransactionInfo& Info, Word StartBit, Word BitCount, const TBitValues& BitValues);
  virtual void DoConsecutiveTimeoutLimitExceed();
  // Gets the transaction itself where the other hooks get only its Info, since the raw reply is
  // the only result of a custom request.
  virtual void DoCustomTransactionComplete(TModbusTransaction& Transaction, Byte Command);
  virtual void DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action, Word Result);
  virtual void DoDiscreteInputsRead(const TTransactionInfo& Info, Word StartBit, Word BitCount,
                                    const TBitValues& BitValues);
  // The reply is 3 bytes long before its error check: address, function code and one status byte,
  // whose 8 bits are the status values.
  virtual void DoExceptionStatusRead(const TTransactionInfo& Info, const TExceptionStatusValues& StatusValues);
  // FileRecList is a local of ProcessFileRecordRead and is gone after the call, so a handler that
  // needs the records later has to copy them.
  virtual void DoFileRecordRead(const TTransactionInfo& Info, const TModbusFileRecordList& FileRecList);
  // The records hold the values that were sent, read back from the query. They are filled in even
  // if the server refused the write.
  virtual void DoFileRecordWrite(const TTransactionInfo& Info, const TModbusFileRecordList& FileRecList);
  virtual void DoHoldingRegistersRead(const TTransactionInfo& Info, Word StartReg, Word RegCount,
                                      const TRegValues& RegValues);
  virtual void DoInputRegistersRead(const TTransactionInfo& Info, Word StartReg, Word RegCount,
                                    const TRegValues& RegValues);
  virtual void DoMultipleCoilsWrite(const TTransactionInfo& Info, Word StartBit, Word BitCount,
                                    const TBitValues& BitValues);
  // Joins two sources: the registers read come from the reply, while the written ones exist only
  // in the query, as the reply does not repeat them.
  virtual void DoMultipleRegistersReadWrite(const TTransactionInfo& Info, Word StartRegToRead, Word RegCountToRead,
                                            const TRegValues& RegValuesToRead, Word StartRegToWrite,
                                            Word RegCountToWrite, const TRegValues& RegValuesToWrite);
  virtual void DoMultipleRegistersWrite(const TTransactionInfo& Info, Word StartReg, Word RegCount,
                                        const TRegValues& RegValues);
  // What a server puts behind the byte count is specific to the device, so the bytes are passed on
  // without interpretation.
  virtual void DoServerIdentificationReport(const TTransactionInfo& Info, int Count,
                                            const TServerIdentificationData& Data);
  virtual void DoSingleCoilWrite(const TTransactionInfo& Info, Word BitAddr, bool BitValue);
  virtual void DoSingleRegisterMaskWrite(const TTransactionInfo& Info, Word RegAddr, Word AndMask, Word OrMask);
  virtual void DoSingleRegisterWrite(const TTransactionInfo& Info, Word RegAddr, Word RegValue);
  virtual void DoTransactionProcessed(const TTransactionInfo& Info, Byte Command, bool Custom);
  // Description goes in and out: the handler changes the text in place, and ExceptionCodeToStr
  // returns what is left in it.
  virtual void DoTranslateExceptionCode(Byte ExceptionCode, std::string& Description);

 private:
  // Lets the connection convert a client to its private base TClientLink. Without the friendship
  // that conversion would not compile there.
  friend class TModbusConnection;

  Byte LinkServerAddress() const override { return FServerAddress; }
  std::uint64_t LinkRegistration() const override { return FRegistration; }
  // Once destruction has reached this class, the derived part is gone and LinkDone would no longer
  // reach an overriding DoneTransaction. The holder of the link can ask here first.
  bool LinkDestroying() const override { return IsDestroying(); }
  // Goes through the virtual method, so a derived client that overrides DoneTransaction also
  // receives the transactions finished by the connection.
  void LinkDone(TModbusTransaction& Transaction) override { DoneTransaction(Transaction); }

  using TDecode = std::function<void(TFrameReader& Reply)>;

  // Builds after the checks passed, queues, and returns the ID.
  Cardinal Submit(void* UserData, const ClientQueries::TPut& Put);
  // The four reads of a start and a count: the checks in order, then the query.
  Cardinal RequestRange(Byte Command, Word Start, Word Count, int Limit, const char* CountMessage,
                        const char* StartMessage, void* UserData);
  // The ID has to be taken from Info before the transaction is moved into the queue, because the
  // move leaves the pointer null. EnqueueBroadcast follows the same order.
  Cardinal Submit(std::unique_ptr<TModbusTransaction> Transaction);
  // Gives a reader on the query as it was sent, standing at the first byte after the function
  // code. Replies to reads do not repeat the addresses asked for, so this is where they come from.
  TFrameReader QueryReader(TModbusTransaction& Transaction) const;
  // Runs Decode on a normal reply; a failed check or a read past the frame's data lowers the
  // reply to srUnmatchedReply.
  void DecodeReply(TModbusTransaction& Transaction, const TDecode& Decode) const;

  static void CheckReadFileRecordList(const TModbusFileRecordList& FileRecList);
  static void CheckWriteFileRecordList(const TModbusFileRecordList& FileRecList);

  void ProcessCustomTransaction(TModbusTransaction& Transaction, Byte Command);
  void ProcessStandardTransaction(TModbusTransaction& Transaction, Byte Command);
  // Coils and discrete inputs share one reply layout, so Command decides which event follows. Bits
  // are packed lowest first: with StartBit 10, a data byte of 0x05 means that bits 10 and 12 are
  // on. Ten bits take two bytes.
  void ProcessBitsRead(TModbusTransaction& Transaction, Byte Command);
  // Serves holding and input registers alike. Each register takes two bytes, so a request for 3 of
  // them calls for a byte count of 6.
  void ProcessRegistersRead(TModbusTransaction& Transaction, Byte Command);
  void ProcessSingleCoilWrite(TModbusTransaction& Transaction);
  void ProcessSingleRegisterWrite(TModbusTransaction& Transaction);
  void ProcessExceptionStatusRead(TModbusTransaction& Transaction);
  void ProcessDiagnostics(TModbusTransaction& Transaction);
  // The reply confirms only the start and the count, so the values given to the event have to be
  // unpacked from the query.
  void ProcessMultipleCoilsWrite(TModbusTransaction& Transaction);
  void ProcessMultipleRegistersWrite(TModbusTransaction& Transaction);
  void ProcessServerIdentificationReport(TModbusTransaction& Transaction);
  void ProcessFileRecordRead(TModbusTransaction& Transaction);
  void ProcessFileRecordWrite(TModbusTransaction& Transaction);
  void ProcessSingleRegisterMaskWrite(TModbusTransaction& Transaction);
  void ProcessMultipleRegistersReadWrite(TModbusTransaction& Transaction);
  void UpdateConsecutiveTimeoutCount(const TTransactionInfo& Info);

  // Null while the client is detached, as it is after construction.
  TModbusConnection* FConnection = nullptr;
  Cardinal FConsecutiveTimeoutCount = 0;
  // Starts at -1, below any real number of timeouts. Take care when comparing it with the counter:
  // converted to an unsigned type, -1 becomes the largest value.
  int FMaxConsecutiveTimeouts = -1;
  TMultipleBitsAccessEvent FOnCoilsRead;
  TModbusClientNotifyEvent FOnConsecutiveTimeoutLimitExceed;
  TCustomTransactionCompleteEvent FOnCustomTransactionComplete;
  TDiagnosticsEvent FOnDiagnostics;
  TMultipleBitsAccessEvent FOnDiscreteInputsRead;
  TExceptionStatusReadEvent FOnExceptionStatusRead;
  TFileRecordAccessEvent FOnFileRecordRead;
  TFileRecordAccessEvent FOnFileRecordWrite;
  TMultipleRegistersAccessEvent FOnHoldingRegistersRead;
  TMultipleRegistersAccessEvent FOnInputRegistersRead;
  TMultipleBitsAccessEvent FOnMultipleCoilsWrite;
  TMultipleRegistersReadWriteEvent FOnMultipleRegistersReadWrite;
  TMultipleRegistersAccessEvent FOnMultipleRegistersWrite;
  TServerIdentificationReportEvent FOnServerIdentificationReport;
  TSingleCoilWriteEvent FOnSingleCoilWrite;
  TSingleRegisterMaskWriteEvent FOnSingleRegisterMaskWrite;
  TSingleRegisterWriteEvent FOnSingleRegisterWrite;
  TTransactionProcessedEvent FOnTransactionProcessed;
  TTranslateExceptionCodeEvent FOnTranslateExceptionCode;
  // Starts at 1, the lowest address of a single server. Address 0 is the broadcast, which is
  // requested by passing a null Client and not through this field.
  Byte FServerAddress = 1;
  // The initializer draws a number for every new client, even before it is attached. A client
  // created at the memory address of a deleted one is therefore still told apart from it.
  std::uint64_t FRegistration = NewRegistration();
  // Static because the numbers must differ between all clients and not just within one.
  static std::uint64_t NewRegistration();
};

}  // namespace Vantrel
