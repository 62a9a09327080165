// Frame coding of the connection: headers, error checks, RTU and ASCII line forms, reply checks.
#include <algorithm>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "VantrelMessages.h"

namespace Vantrel {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Uppercase digits only; anything else yields a wrong value that the LRC then rejects.
Byte HexValue(Byte Character) {
  return Character < 'A' ? static_cast<Byte>(Character - 48) : static_cast<Byte>(Character - 55);
}

}  // namespace

void TModbusConnection::EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) const {
  Buffer.PutByte(Client != nullptr ? Client->ServerAddress() : Byte{0});
}

void TModbusConnection::EmitHeader(const TModbusServer* Server, TModbusBuffer& Buffer) const {
  Buffer.PutByte(Server->Address());
}

void TModbusConnection::EmitErrorCheck(TModbusBuffer& Buffer) const {
  if (FTransmissionMode == TTransmissionMode::tmRTU) {
    Buffer.PutWordLoHi(Buffer.CRC16());
  } else {
    Buffer.PutByte(Buffer.LRC8());
  }
}

Byte TModbusConnection::GetFrameAddress(TModbusBuffer& Buffer) const {
  Buffer.Seek(TSeekMode::smBufStart);
  return Buffer.GetByte();
}

Byte TModbusConnection::GetFrameCommand(TModbusBuffer& Buffer) const {
  Buffer.SetPosition(HeaderSize());
  return Buffer.GetByte();
}

void TModbusConnection::GetFrameException(TModbusBuffer& Buffer, TServerException& Exception,
                                          Byte& ExceptionCode) const {
  Buffer.SetPosition(HeaderSize() + 1);
  ExceptionCode = Buffer.GetByte();
  Exception = ExceptionFromCode(ExceptionCode);
}

int TModbusConnection::EncodeFrame(TModbusBuffer& Buffer, Byte* Output, int OutputCapacity) const {
  const int Size = Buffer.Size();
  if (Size <= 0) {
    return 0;
  }
  const Byte* Data = Buffer.StartPtr();
  switch (FTransmissionMode) {
    case TTransmissionMode::tmRTU:
      if (OutputCapacity < Size) {
        RaiseVantrelError(Messages::SFailedToEncodeFrame);
      }
      std::copy(Data, Data + Size, Output);
      return Size;
    case TTransmissionMode::tmASCII: {
      const int Length = 2 * Size + 3;
      if (OutputCapacity < Length) {
        RaiseVantrelError(Messages::SFailedToEncodeFrame);
      }
      Byte* Out = Output;
      *Out++ = ':';
      for (int I = 0; I < Size; ++I) {
        *Out++ = static_cast<Byte>(HexDigits[Data[I] >> 4]);
        *Out++ = static_cast<Byte>(HexDigits[Data[I] & 0x0F]);
      }
      *Out++ = '\r';
      *Out++ = '\n';
      return Length;
    }
  }
  return 0;
}

int TModbusConnection::MinRawFrameSize() const {
  int Bytes = 0;
  switch (FConnectionMode) {
    case TConnectionMode::cmClient: Bytes = MinReplyFrameSize(); break;
    case TConnectionMode::cmServer: Bytes = MinQueryFrameSize(); break;
    case TConnectionMode::cmMonitor: Bytes = std::min(MinReplyFrameSize(), MinQueryFrameSize()); break;
    default: RaiseInternalError();
  }
  return FTransmissionMode == TTransmissionMode::tmRTU ? Bytes : 2 * Bytes + 3;
}

bool TModbusConnection::DecodeFrame(const Byte* Input, TModbusBuffer& Buffer, int Count) const {
  Buffer.SetSize(0);
  switch (FTransmissionMode) {
    case TTransmissionMode::tmRTU:
      if (Count < MinRawFrameSize()) {
        return false;
      }
      if (Count > Buffer.Capacity()) {
        RaiseVantrelError(Messages::SFailedToDecodeFrame);
      }
      std::copy(Input, Input + Count, Buffer.StartPtr());
      Buffer.SetSize(Count);
      return VerifyErrorCheck(Buffer);
    case TTransmissionMode::tmASCII: {
      if (Count < MinRawFrameSize() || Count % 2 == 0 || Input[0] != ':' || Input[Count - 2] != '\r' ||
          Input[Count - 1] != '\n') {
        return false;
      }
      const int N = (Count - 3) / 2;
      if (N > Buffer.Capacity()) {
        RaiseVantrelError(Messages::SFailedToDecodeFrame);
      }
      Byte* Out = Buffer.StartPtr();
      for (int I = 0; I < N; ++I) {
        const Byte High = HexValue(Input[1 + 2 * I]);
        const Byte Low = HexValue(Input[2 + 2 * I]);
        Out[I] = static_cast<Byte>(static_cast<Byte>(High * 16) | Low);
      }
      Buffer.SetSize(N);
      return VerifyErrorCheck(Buffer);
    }
  }
  return false;
}

bool TModbusConnection::VerifyErrorCheck(TModbusBuffer& Buffer) const {
  Buffer.Seek(TSeekMode::smBufEnd);
  if (FTransmissionMode == TTransmissionMode::tmASCII) {
    Buffer.Seek(TSeekMode::smPriorByte);
    return Buffer.LRC8() == Buffer.GetByte();
  }
  Buffer.Seek(TSeekMode::smPriorWord);
  return Buffer.CRC16() == Buffer.GetWordLoHi();
}

bool TModbusConnection::AddressesMatch(TModbusBuffer& Query, TModbusBuffer& Reply) const {
  return GetFrameAddress(Query) == GetFrameAddress(Reply);
}

bool TModbusConnection::CheckReplyAddress(TModbusBuffer& Query, TModbusBuffer& Reply, bool Promiscuous) const {
  return Promiscuous || AddressesMatch(Query, Reply);
}

bool TModbusConnection::CheckReplyCommand(TModbusBuffer& Query, TModbusBuffer& Reply) const {
  return (GetFrameCommand(Reply) & 0x7F) == GetFrameCommand(Query);
}

bool TModbusConnection::IsExceptionReply(TModbusBuffer& Reply) const {
  return Reply.Size() == MinReplyFrameSize() && GetFrameCommand(Reply) > 0x80;
}

TServerReply TModbusConnection::ClassifyReply(const Byte* Input, int Count, TModbusTransaction& Transaction) const {
  TTransactionInfo& Info = Transaction.Info;
  TModbusBuffer& Reply = Transaction.ReplyBuffer();
  if (Count <= 0) {
    Reply.SetSize(0);
    Info.Reply = TServerReply::srNone;
  } else if (!DecodeFrame(Input, Reply, Count)) {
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
