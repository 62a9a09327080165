// Frame fields and reply checks of the connection; the line forms are its codec's.
#include <algorithm>

#include "ModbusCommands.h"
#include "ModbusConnection.h"
#include "VantrelMessages.h"

namespace Vantrel {

// Reading a field moves the buffer's position, so callers must not rely on where it stood before.
Byte TModbusConnection::GetFrameAddress(TModbusBuffer& Buffer) const {
  Buffer.Seek(TSeekMode::smBufStart);
  return Buffer.GetByte();
}

Byte TModbusConnection::GetFrameCommand(TModbusBuffer& Buffer) const {
  Buffer.SetPosition(HeaderSize());
  return Buffer.GetByte();
}

// Meaningful only once IsExceptionReply has accepted the frame: the byte after the command is then
// the exception code.
void TModbusConnection::GetFrameException(TModbusBuffer& Buffer, TServerException& Exception,
                                          Byte& ExceptionCode) const {
  Buffer.SetPosition(HeaderSize() + 1);
  ExceptionCode = Buffer.GetByte();
  Exception = ExceptionFromCode(ExceptionCode);
}

int TModbusConnection::MinFrameSize() const {
  switch (FConnectionMode) {
    case TConnectionMode::cmClient:
      return MinReplyFrameSize();
    case TConnectionMode::cmServer:
      return MinQueryFrameSize();
    case TConnectionMode::cmMonitor:
      // A monitor handles queries and replies alike, so its lower bound has to fit the shorter
      // kind.
      return std::min(MinReplyFrameSize(), MinQueryFrameSize());
  }
  RaiseInternalError();
}

bool TModbusConnection::AddressesMatch(TModbusBuffer& Query, TModbusBuffer& Reply) const {
  return GetFrameAddress(Query) == GetFrameAddress(Reply);
}

bool TModbusConnection::CheckReplyAddress(TModbusBuffer& Query, TModbusBuffer& Reply, bool Promiscuous) const {
  return Promiscuous || AddressesMatch(Query, Reply);
}

// An exception reply repeats the query's command with the top bit set, so the reply's is masked
// first: 0x83 answers a query of 0x03.
bool TModbusConnection::CheckReplyCommand(TModbusBuffer& Query, TModbusBuffer& Reply) const {
  return (GetFrameCommand(Reply) & FunctionCodeMask) == GetFrameCommand(Query);
}

// The flag alone is not enough; the frame must also have the minimum reply length. A command equal
// to the bare flag does not count, as it names no function.
bool TModbusConnection::IsExceptionReply(TModbusBuffer& Reply) const {
  return Reply.Size() == MinReplyFrameSize() && GetFrameCommand(Reply) > ExceptionFlag;
}

// The order of tests matters: decoding fills the reply buffer that the later ones read, and the
// first failure decides the outcome. For a query to server 5 with command 0x03, a reply from 6 is
// unexpected, one from 5 with 0x04 is unmatched, and a minimum-length one with 0x83 is an
// exception. Promiscuous skips the address test only.
TServerReply TModbusConnection::ClassifyReply(const Byte* Input, int Count, TModbusTransaction& Transaction,
                                              bool Intact) const {
  TTransactionInfo& Info = Transaction.Info;
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  if (Count <= 0) {
    // Emptied so that no earlier reply's bytes remain when nothing was received.
    Reply.SetSize(0);
    Info.Reply = TServerReply::srNone;
  } else if (!DecodeReceived(Input, Reply, Count, Intact)) {
    Info.Reply = TServerReply::srInvalidFrame;
  } else if (!CheckReplyAddress(Transaction.QueryBuffer(), Reply, Transaction.Promiscuous)) {
    Info.Reply = TServerReply::srUnexpectedReply;
  } else if (!CheckReplyCommand(Transaction.QueryBuffer(), Reply)) {
    Info.Reply = TServerReply::srUnmatchedReply;
  } else if (IsExceptionReply(Reply)) {
    Info.Reply = TServerReply::srExceptionReply;
    GetFrameException(Reply, Info.Exception, Info.ExceptionCode);
  } else {
    Info.Reply = TServerReply::srNormalReply;
  }
  return Info.Reply;
}

}  // namespace Vantrel
