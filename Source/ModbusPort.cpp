// The connection's port operations under their own names: the line itself is the worker's
// (internal/LineIO), so while the connection is closed there is nothing to reach.
#include "ModbusConnection.h"
#include "internal/FrameReceive.h"
#include "internal/LineIO.h"
#include "internal/TransactionThread.h"

namespace Vantrel {

void TModbusConnection::PurgePort() {
  if (FThread) FThread->Line().Purge();
}

bool TModbusConnection::WaitForData(Cardinal Milliseconds) {
  return FThread && FThread->Line().WaitForData(Milliseconds);
}

int TModbusConnection::ReadAvailable(Byte* Buffer, int Count) {
  return FThread ? FThread->Line().ReadAvailable(Buffer, Count) : 0;
}

int TModbusConnection::ReceiveFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  return FThread ? FThread->Line().ReceiveFrame(Buffer, Capacity, Timeout, Sizer) : 0;
}

int TModbusConnection::ReceiveRTUFrame(Byte* Buffer, int Capacity, Cardinal Timeout, const TFrameSizer* Sizer) {
  return FThread ? FThread->Line().ReceiveByRule(ReceiveBySilence, Buffer, Capacity, Timeout, Sizer) : 0;
}

int TModbusConnection::ReceiveASCIIFrame(Byte* Buffer, int Capacity, Cardinal Timeout) {
  return FThread ? FThread->Line().ReceiveByRule(ReceiveByLineEnd, Buffer, Capacity, Timeout, nullptr) : 0;
}

bool TModbusConnection::WriteFrame(const Byte* Buffer, int Count, Cardinal Timeout) {
  return FThread && FThread->Line().WriteFrame(Buffer, Count, Timeout);
}

}  // namespace Vantrel
