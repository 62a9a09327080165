// The connection's plumbing as the library's own tests reach it: what the client, the server
// and the worker call, and nothing an application needs.
#pragma once

#include <memory>

#include "ModbusConnection.h"

namespace Vantrel {

class TConnectionAccess {
 public:
  static void EnqueueTransaction(TModbusConnection& Connection, std::unique_ptr<TModbusTransaction> Transaction,
                                 TModbusClient* Originator) {
    Connection.EnqueueTransaction(std::move(Transaction), Originator);
  }
  static TServerReply ClassifyReply(const TModbusConnection& Connection, const Byte* Input, int Count,
                                    TModbusTransaction& Transaction) {
    return Connection.ClassifyReply(Input, Count, Transaction);
  }
  static void ProcessRemoteTransaction(TModbusConnection& Connection, TModbusTransaction& Transaction) {
    Connection.ProcessRemoteTransaction(Transaction);
  }
  static int MinRawFrameSize(const TModbusConnection& Connection) { return Connection.MinRawFrameSize(); }
  static const TFrameCodec& Codec(const TModbusConnection& Connection) { return Connection.Codec(); }
  static void CheckActive(const TModbusConnection& Connection) { Connection.CheckActive(); }
  static void CheckInactive(const TModbusConnection& Connection) { Connection.CheckInactive(); }
};

}  // namespace Vantrel
