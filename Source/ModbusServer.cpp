/*
 * Answers one Modbus query at a time by asking the application's event handlers.
 * ProcessTransaction cuts the PDU out of the query frame and hands it to ProcessRequest, which
 * calls back through TServerEvents into the Do methods; the PDU left in FReplyPdu is then framed
 * by FrameReply. FActiveTransaction, FActiveRequest and FReplyAddress describe the query in
 * progress, and the first two are cleared when it ends. A handler may detach or even free the
 * server midway, so the connection and the server's life are checked again after handlers have
 * run.
 */
#include "ModbusServer.h"

#include "ModbusConnection.h"
#include "VantrelMessages.h"

namespace Vantrel {

// The server's events as the core's handler.
// A handler may free the server: the core is stopped before it reaches a freed one again.
class TServerEvents final : public TServerHandler {
 public:
  // Life watches the server's token without keeping the server alive, so Freed can be asked after
  // S is gone.
  explicit TServerEvents(TModbusServer& AServer) : S(AServer), Life(AServer.LifeToken()) {}

  bool AcceptCommand(Byte Command) override {
    Alive();
    return S.DoAcceptCommand(Command);
  }

  bool CanRead(TItemTable Table, Word Addr) override {
    Alive();
    switch (Table) {
      case TItemTable::itCoils:
        return S.DoCanReadCoil(Addr);
      case TItemTable::itDiscreteInputs:
        return S.DoCanReadDiscreteInput(Addr);
      case TItemTable::itHoldingRegisters:
        return S.DoCanReadHoldingRegister(Addr);
      case TItemTable::itInputRegisters:
        return S.DoCanReadInputRegister(Addr);
    }
    return false;
  }

  // Bits travel through the core as words, 1 for on and 0 for off.
  Word GetValue(TItemTable Table, Word Addr) override {
    Alive();
    switch (Table) {
      case TItemTable::itCoils:
        return S.DoGetCoilValue(Addr) ? 1 : 0;
      case TItemTable::itDiscreteInputs:
        return S.DoGetDiscreteInputValue(Addr) ? 1 : 0;
      case TItemTable::itHoldingRegisters:
        return S.DoGetHoldingRegisterValue(Addr);
      case TItemTable::itInputRegisters:
        return S.DoGetInputRegisterValue(Addr);
    }
    return 0;
  }

  // Only coils and holding registers are written.
  TItemWriteStatus CanWrite(TItemTable Table, Word Addr, Word Value) override {
    Alive();
    return Table == TItemTable::itCoils ? S.DoCanWriteCoil(Addr, Value != 0) : S.DoCanWriteHoldingRegister(Addr, Value);
  }

  void SetValue(TItemTable Table, Word Addr, Word Value) override {
    Alive();
    if (Table == TItemTable::itCoils) {
      S.DoSetCoilValue(Addr, Value != 0);
    } else {
      S.DoSetHoldingRegisterValue(Addr, Value);
    }
  }

  void CommandHandlerException(Byte Command, TServerException Exception, Byte ExceptionCode) override {
    Alive();
    // The handler sees the exception reply as it will be sent.
    S.FrameReply();
    Alive();
    S.DoCommandHandlerException(Command, Exception, ExceptionCode);
  }

  bool Freed() const { return Life.expired(); }

 private:
  // Runs before each use of S, since an earlier event of the same query may have freed the server.
  // The exception unwinds the core, which passes it on instead of answering seServerFailure, up to
  // ProcessTransaction.
  void Alive() const {
    if (Freed()) throw TRequestAbandoned();
  }

  TModbusServer& S;
  std::weak_ptr<const void> Life;
};

TModbusServer::TModbusServer(TComponent* AOwner) : TComponent(AOwner) {}

// Detaching unregisters the server, so the connection keeps no pointer to it.
TModbusServer::~TModbusServer() {
  Destroying();
  SetConnection(nullptr);
}

void TModbusServer::SetAddress(long long Value) {
  if (Value == FAddress) {
    return;
  }
  // Checked before the narrowing to Byte, which would turn 257 into 1. Address 0 is refused
  // because it marks a broadcast.
  if (Value < 1 || Value > MaxServerAddress) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, MaxServerAddress});
  }
  FAddress = static_cast<Byte>(Value);
}

void TModbusServer::SetConnection(TModbusConnection* Value) {
  if (Value == FConnection) {
    return;
  }
  // The old connection is left completely, registration and free notification both, before the new
  // one is taken.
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

void TModbusConnection::RegisterServer(TModbusServer* Server) { AddServer({Server, Server, Server}); }

// Takes the server's present address, whereas a reply being framed uses FReplyAddress.
void TModbusConnection::EmitHeader(const TModbusServer* Server, TModbusBuffer& Buffer) const {
  FCodec->EmitHeader(Buffer, Server->Address());
}

void TModbusServer::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The connection is going away itself, so the pointer is just dropped, without unregistering
  // from it.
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

// ---- Dispatch --------------------------------------------------------------------------------

void TModbusServer::ProcessTransaction(TModbusTransaction& Transaction) {
  CheckConnected();
  // Declared before Scope and so destroyed after it: the scope's destructor still needs Events to
  // learn whether the server exists.
  TServerEvents Events(*this);
  struct ActiveScope {
    TModbusServer& Server;
    const TServerEvents& Events;
    ~ActiveScope() {
      if (Events.Freed()) return;
      Server.FActiveTransaction = nullptr;
      Server.FActiveRequest = {};
    }
  } Scope{*this, Events};
  FActiveTransaction = &Transaction;
  // A handler may change Address; that takes effect with the next query, not this reply.
  FReplyAddress = FAddress;
  try {
    const TFrameCodec& Codec = AttachedConnection().Codec();
    // The transaction is reused for every query: bytes past this frame belong to older ones.
    TModbusBuffer& Query = Transaction.QueryBuffer();
    // What remains between header and error check: with a one-byte header and a two-byte check, an
    // 8-byte query carries a PDU of 5 bytes.
    const int PduSize = Query.Size() - Codec.HeaderSize - Codec.ErrorCheckSize;
    if (PduSize < 1) {
      return;
    }
    FActiveRequest = {Query.StartPtr() + Codec.HeaderSize, static_cast<std::size_t>(PduSize)};
    // Must be empty before the core runs, which takes a non-empty reply after the value events as
    // an answer already given by a handler.
    FReplyPdu.SetSize(0);
    Transaction.ReplyBuffer().SetSize(0);
    // Address 0 is the Modbus broadcast.
    ProcessRequest(FActiveRequest, Transaction.Info.Address == 0, Events, FReplyPdu);
    if (Events.Freed()) {
      Transaction.ReplyBuffer().SetSize(0);
      return;
    }
    // An exception reply was framed once already, before its event fired; framing starts from an
    // empty buffer, so doing it again is harmless.
    FrameReply();
  } catch (const TRequestAbandoned&) {
    // Freed by its own handler: nothing is answered, and nothing of the server is touched.
    Transaction.ReplyBuffer().SetSize(0);
  } catch (...) {
    // Nothing is sent for a query whose handler raised; keep no half-built frame either.
    Transaction.ReplyBuffer().SetSize(0);
    // Exceptions from the accept, can-read and can-write handlers arrive here, for instance. Those
    // raised while a value is fetched or stored do not: the core turns them into seServerFailure.
    throw;
  }
}

void TModbusServer::FrameReply() {
  TModbusBuffer& Reply = FActiveTransaction->ReplyBuffer();
  // Cleared first, so that an empty PDU or a missing connection leaves no earlier frame behind.
  Reply.SetSize(0);
  if (FReplyPdu.Size() == 0) {
    return;
  }
  // A handler that detached the server mid-query leaves nothing to frame the reply with.
  const TFrameCodec& ReplyCodec = AttachedConnection().Codec();
  Reply.Seek(TSeekMode::smBufStart);
  ReplyCodec.EmitHeader(Reply, FReplyAddress);
  Reply.PutBlock(FReplyPdu.StartPtr(), FReplyPdu.Size());
  ReplyCodec.EmitErrorCheck(Reply);
}

// Leaves the exception in FReplyPdu, where the core finds it and adds no normal reply. The call
// also frames it and fires OnCommandHandlerException. From a value handler it does not stop the
// loop: the remaining items are still fetched or stored.
void TModbusServer::EmitExceptionReply(TServerException Exception) {
  CheckActiveTransaction();
  (void)AttachedConnection();
  if (FActiveRequest.empty()) {
    return;
  }
  TServerEvents Events(*this);
  LeaveExceptionReply(FActiveRequest[0], Exception, Events, FReplyPdu);
}

// ---- Events ----------------------------------------------------------------------------------

bool TModbusServer::DoAcceptCommand(Byte Command) {
  // Without a handler every command is refused, and the client gets seIllegalCommand.
  bool Accept = false;
  if (FOnAcceptCommand) FOnAcceptCommand(this, Command, Accept);
  return Accept;
}

bool TModbusServer::DoCanReadCoil(Word BitAddr) {
  // Refusing one item refuses the whole read with seIllegalDataAddress; the other three read
  // checks work alike.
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
  // Items are read-only until a handler sets iwsAllowWrite.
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
  // Only asked once the coil's read was allowed. Without a handler it reads as off, not as an
  // error.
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
  // Without a handler an allowed write changes nothing, yet the client still gets the normal
  // reply.
  if (FOnSetCoilValue) FOnSetCoilValue(this, BitAddr, BitValue);
}

void TModbusServer::DoSetHoldingRegisterValue(Word RegAddr, Word RegValue) {
  if (FOnSetHoldingRegisterValue) FOnSetHoldingRegisterValue(this, RegAddr, RegValue);
}

}  // namespace Vantrel
