// A Modbus exchange: query and reply buffers plus the record the client finally receives.
#pragma once

#include <cstdint>
#include <vector>

#include "ModbusBuffer.h"

namespace Vantrel {

class TModbusClient;

enum class TServerReply {
  srNone,
  srInvalidFrame,
  srUnexpectedReply,
  srUnmatchedReply,
  srExceptionReply,
  srNormalReply,
  // The port went away while the request was pending: neither answered nor timed out.
  srPortLost
};

enum class TServerException {
  seUnknown,
  seIllegalCommand,
  seIllegalDataAddress,
  seIllegalDataValue,
  seServerFailure,
  seAcknowledge,
  seServerBusy,
  seNegativeAcknowledge,
  seMemoryParityError
};

// Codes 1..8 name themselves; anything else is unknown.
TServerException ExceptionFromCode(Byte Code);

struct TTransactionInfo {
  Cardinal ID = 0;
  Byte Address = 0;
  void* UserData = nullptr;
  Cardinal Retries = 0;
  TServerReply Reply = TServerReply::srNone;
  TServerException Exception = TServerException::seUnknown;
  Byte ExceptionCode = 0;
};

using TFrameData = std::vector<Byte>;

class TModbusTransaction {
 public:
  explicit TModbusTransaction(Cardinal BufCapacity);
  virtual ~TModbusTransaction() = default;
  TModbusTransaction(const TModbusTransaction&) = delete;
  TModbusTransaction& operator=(const TModbusTransaction&) = delete;

  TModbusBuffer& QueryBuffer() { return FQueryBuffer; }
  const TModbusBuffer& QueryBuffer() const { return FQueryBuffer; }
  TModbusBuffer& ReplyBuffer() { return FReplyBuffer; }
  const TModbusBuffer& ReplyBuffer() const { return FReplyBuffer; }

  bool Custom = false;
  TTransactionInfo Info;
  TModbusClient* Originator = nullptr;
  // The originator's registration when the request was made: a pointer may be reused by a new
  // client, a registration never is.
  std::uint64_t OriginatorRegistration = 0;
  bool Promiscuous = false;

 private:
  TModbusBuffer FQueryBuffer;
  TModbusBuffer FReplyBuffer;
};

}  // namespace Vantrel
