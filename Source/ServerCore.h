// The server's logic as a plain function of the request: a PDU in, a PDU out, the application
// asked through a handler. Nothing here knows of a port, a frame or a connection.
#pragma once

#include <span>

#include "ModbusBuffer.h"
#include "ModbusCommands.h"
#include "ModbusTransaction.h"

namespace Vantrel {

enum class TItemWriteStatus { iwsIllegalAddress, iwsIllegalValue, iwsAllowWrite };

// The four item tables of a server.
enum class TItemTable { itCoils, itDiscreteInputs, itHoldingRegisters, itInputRegisters };

// Thrown by a handler whose server is gone (freed by an earlier handler): the request is
// abandoned where it stands, no reply is left and nothing else is asked.
struct TRequestAbandoned {};

// What the core asks the application. Bits travel as 0 and 1.
class TServerHandler {
 public:
  virtual bool AcceptCommand(Byte Command) = 0;
  virtual bool CanRead(TItemTable Table, Word Addr) = 0;
  virtual Word GetValue(TItemTable Table, Word Addr) = 0;
  virtual TItemWriteStatus CanWrite(TItemTable Table, Word Addr, Word Value) = 0;
  virtual void SetValue(TItemTable Table, Word Addr, Word Value) = 0;
  // Told of every exception reply left, after it was left.
  virtual void CommandHandlerException(Byte Command, TServerException Exception, Byte ExceptionCode) = 0;

 protected:
  ~TServerHandler() = default;
};

// Answers Request (function code first, neither address nor error check) into Reply, which must
// be empty and hold MaxPduSize bytes. Reply stays empty when nothing is to be answered. A
// broadcast answers no write, but a read still leaves the reply that is never sent. What a
// handler raises while the items are checked passes through.
void ProcessRequest(std::span<const Byte> Request, bool Broadcast, TServerHandler& Handler, TModbusBuffer& Reply);

// Leaves the exception reply to Command in Reply and tells the handler.
void LeaveExceptionReply(Byte Command, TServerException Exception, TServerHandler& Handler, TModbusBuffer& Reply);

}  // namespace Vantrel
