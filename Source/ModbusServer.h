// The server: answers queries from a remote client, asking the application through its events
// what exists, what may be read or written and what each value is.
#pragma once

#include <functional>
#include <span>

#include "ConnectionLinks.h"
#include "Framework/Component.h"
#include "ModbusCommands.h"
#include "ModbusTransaction.h"
#include "ServerCore.h"

namespace Vantrel {

class TModbusConnection;
class TModbusServer;

using TAcceptCommandEvent = std::function<void(TModbusServer* Sender, Byte Command, bool& Accept)>;
using TCanReadDiscreteBitEvent = std::function<void(TModbusServer* Sender, Word BitAddr, bool& Allow)>;
using TCanReadRegisterEvent = std::function<void(TModbusServer* Sender, Word RegAddr, bool& Allow)>;
using TCanWriteCoilEvent =
    std::function<void(TModbusServer* Sender, Word BitAddr, bool BitValue, TItemWriteStatus& Status)>;
using TCanWriteRegisterEvent =
    std::function<void(TModbusServer* Sender, Word RegAddr, Word RegValue, TItemWriteStatus& Status)>;
using TGetDiscreteBitValueEvent = std::function<void(TModbusServer* Sender, Word BitAddr, bool& BitValue)>;
using TGetRegisterValueEvent = std::function<void(TModbusServer* Sender, Word RegAddr, Word& RegValue)>;
using TSetCoilValueEvent = std::function<void(TModbusServer* Sender, Word BitAddr, bool BitValue)>;
using TSetRegisterValueEvent = std::function<void(TModbusServer* Sender, Word RegAddr, Word RegValue)>;
using TCommandHandlerExceptionEvent =
    std::function<void(TModbusServer* Sender, Byte Command, TServerException Exception, Byte ExceptionCode)>;

class TModbusServer : public TComponent, private TServerLink {
 public:
  // Count limits of the supported commands.
  static constexpr int MaxReadBits = FunctionInfo(cmdReadCoils).MaxCount;
  static constexpr int MaxReadRegisters = FunctionInfo(cmdReadHoldingRegisters).MaxCount;
  static constexpr int MaxWriteCoils = FunctionInfo(cmdWriteMultipleCoils).MaxCount;
  static constexpr int MaxWriteRegisters = FunctionInfo(cmdWriteMultipleRegisters).MaxCount;

  explicit TModbusServer(TComponent* AOwner = nullptr);
  ~TModbusServer() override;

  Byte Address() const { return FAddress; }
  // Takes the full integer so that an out-of-range stored value is refused, not wrapped.
  void SetAddress(long long Value);
  TModbusConnection* Connection() const { return FConnection; }
  void SetConnection(TModbusConnection* Value);

  // Raises "There is no active connection" unless the connection is active and usable.
  void CheckConnected() const;
  // Raises "There is no active transaction" outside ProcessTransaction.
  void CheckActiveTransaction() const;

  // Answers the query of Transaction into its reply buffer (main thread). On return the reply
  // buffer holds a complete frame or is empty.
  virtual void ProcessTransaction(TModbusTransaction& Transaction);

  // From an event handler: answers the query being processed with Exception instead.
  void EmitExceptionReply(TServerException Exception);

  // ---- Events ----------------------------------------------------------------------------
  const TAcceptCommandEvent& OnAcceptCommand() const { return FOnAcceptCommand; }
  void SetOnAcceptCommand(TAcceptCommandEvent Handler) { FOnAcceptCommand = std::move(Handler); }
  const TCanReadDiscreteBitEvent& OnCanReadCoil() const { return FOnCanReadCoil; }
  void SetOnCanReadCoil(TCanReadDiscreteBitEvent Handler) { FOnCanReadCoil = std::move(Handler); }
  const TCanReadDiscreteBitEvent& OnCanReadDiscreteInput() const { return FOnCanReadDiscreteInput; }
  void SetOnCanReadDiscreteInput(TCanReadDiscreteBitEvent Handler) { FOnCanReadDiscreteInput = std::move(Handler); }
  const TCanReadRegisterEvent& OnCanReadHoldingRegister() const { return FOnCanReadHoldingRegister; }
  void SetOnCanReadHoldingRegister(TCanReadRegisterEvent Handler) { FOnCanReadHoldingRegister = std::move(Handler); }
  const TCanReadRegisterEvent& OnCanReadInputRegister() const { return FOnCanReadInputRegister; }
  void SetOnCanReadInputRegister(TCanReadRegisterEvent Handler) { FOnCanReadInputRegister = std::move(Handler); }
  const TCanWriteCoilEvent& OnCanWriteCoil() const { return FOnCanWriteCoil; }
  void SetOnCanWriteCoil(TCanWriteCoilEvent Handler) { FOnCanWriteCoil = std::move(Handler); }
  const TCanWriteRegisterEvent& OnCanWriteHoldingRegister() const { return FOnCanWriteHoldingRegister; }
  void SetOnCanWriteHoldingRegister(TCanWriteRegisterEvent Handler) { FOnCanWriteHoldingRegister = std::move(Handler); }
  const TCommandHandlerExceptionEvent& OnCommandHandlerException() const { return FOnCommandHandlerException; }
  void SetOnCommandHandlerException(TCommandHandlerExceptionEvent Handler) {
    FOnCommandHandlerException = std::move(Handler);
  }
  const TGetDiscreteBitValueEvent& OnGetCoilValue() const { return FOnGetCoilValue; }
  void SetOnGetCoilValue(TGetDiscreteBitValueEvent Handler) { FOnGetCoilValue = std::move(Handler); }
  const TGetDiscreteBitValueEvent& OnGetDiscreteInputValue() const { return FOnGetDiscreteInputValue; }
  void SetOnGetDiscreteInputValue(TGetDiscreteBitValueEvent Handler) { FOnGetDiscreteInputValue = std::move(Handler); }
  const TGetRegisterValueEvent& OnGetHoldingRegisterValue() const { return FOnGetHoldingRegisterValue; }
  void SetOnGetHoldingRegisterValue(TGetRegisterValueEvent Handler) { FOnGetHoldingRegisterValue = std::move(Handler); }
  const TGetRegisterValueEvent& OnGetInputRegisterValue() const { return FOnGetInputRegisterValue; }
  void SetOnGetInputRegisterValue(TGetRegisterValueEvent Handler) { FOnGetInputRegisterValue = std::move(Handler); }
  const TSetCoilValueEvent& OnSetCoilValue() const { return FOnSetCoilValue; }
  void SetOnSetCoilValue(TSetCoilValueEvent Handler) { FOnSetCoilValue = std::move(Handler); }
  const TSetRegisterValueEvent& OnSetHoldingRegisterValue() const { return FOnSetHoldingRegisterValue; }
  void SetOnSetHoldingRegisterValue(TSetRegisterValueEvent Handler) { FOnSetHoldingRegisterValue = std::move(Handler); }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Each sets its result to the refusing default, then asks the handler if there is one.
  virtual bool DoAcceptCommand(Byte Command);
  virtual bool DoCanReadCoil(Word BitAddr);
  virtual bool DoCanReadDiscreteInput(Word BitAddr);
  virtual bool DoCanReadHoldingRegister(Word RegAddr);
  virtual bool DoCanReadInputRegister(Word RegAddr);
  virtual TItemWriteStatus DoCanWriteCoil(Word BitAddr, bool BitValue);
  virtual TItemWriteStatus DoCanWriteHoldingRegister(Word RegAddr, Word RegValue);
  virtual void DoCommandHandlerException(Byte Command, TServerException Exception, Byte ExceptionCode);
  virtual bool DoGetCoilValue(Word BitAddr);
  virtual bool DoGetDiscreteInputValue(Word BitAddr);
  virtual Word DoGetHoldingRegisterValue(Word RegAddr);
  virtual Word DoGetInputRegisterValue(Word RegAddr);
  virtual void DoSetCoilValue(Word BitAddr, bool BitValue);
  virtual void DoSetHoldingRegisterValue(Word RegAddr, Word RegValue);

 private:
  friend class TServerEvents;
  friend class TModbusConnection;

  Byte LinkAddress() const override { return FAddress; }
  void LinkProcess(TModbusTransaction& Transaction) override { ProcessTransaction(Transaction); }

  TModbusConnection& AttachedConnection() const;
  // Frames the reply PDU so far into the active transaction's reply buffer (empty: none).
  void FrameReply();

  TModbusTransaction* FActiveTransaction = nullptr;
  Byte FAddress = 1;
  Byte FReplyAddress = 1;  // Address when the query being answered arrived
  TModbusConnection* FConnection = nullptr;
  // The PDU of the query being answered, and its reply before it is framed.
  std::span<const Byte> FActiveRequest;
  TModbusBuffer FReplyPdu{MaxPduSize};

  TAcceptCommandEvent FOnAcceptCommand;
  TCanReadDiscreteBitEvent FOnCanReadCoil;
  TCanReadDiscreteBitEvent FOnCanReadDiscreteInput;
  TCanReadRegisterEvent FOnCanReadHoldingRegister;
  TCanReadRegisterEvent FOnCanReadInputRegister;
  TCanWriteCoilEvent FOnCanWriteCoil;
  TCanWriteRegisterEvent FOnCanWriteHoldingRegister;
  TCommandHandlerExceptionEvent FOnCommandHandlerException;
  TGetDiscreteBitValueEvent FOnGetCoilValue;
  TGetDiscreteBitValueEvent FOnGetDiscreteInputValue;
  TGetRegisterValueEvent FOnGetHoldingRegisterValue;
  TGetRegisterValueEvent FOnGetInputRegisterValue;
  TSetCoilValueEvent FOnSetCoilValue;
  TSetRegisterValueEvent FOnSetHoldingRegisterValue;
};

}  // namespace Vantrel
