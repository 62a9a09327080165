// The client's file record requests: Read File Record (0x14) and Write File Record (0x15).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ModbusClient.h"
#include "ModbusCommands.h"
#include "ModbusConnection.h"
#include "VantrelMessages.h"

namespace Vantrel {

namespace {

// Sends and evaluates the two file record commands, whose queries hold a series of sub-requests
// with the same 7-byte header. Each request method checks the connection, then the size of the
// list, and only then writes the query. When the transaction is finished, the matching Process
// method rebuilds the record list from that query, checks the reply against it and raises the
// event, whatever the outcome. The layout written by a request and the one parsed by its Process
// method must therefore change together.
constexpr Byte FileReferenceType = 6;
// Reference type, file number, record number, record length.
constexpr int SubRequestHeaderSize = 7;

void PutSubRequestHeader(TModbusBuffer& Query, const TModbusFileRecord& Record) {
  Query.PutByte(FileReferenceType);
  Query.PutWordHiLo(Record.FileID());
  Query.PutWordHiLo(Record.StartReg());
  Query.PutWordHiLo(static_cast<Word>(Record.RegCount()));
}

}  // namespace

// Both directions must fit MaxPduSize. The query allows 35 records (2 + 7 * 35 = 247; 36 give
// 254). The reply allows a single record of 124 registers (2 + 250 = 252; 125 give 254).
void TModbusClient::CheckReadFileRecordList(const TModbusFileRecordList& FileRecList) {
  const long long Count = FileRecList.Count();
  // Starts with the function code and the byte count; each record then adds its data, a length
  // byte and a reference type byte.
  long long ReplySize = 2;
  for (int I = 0; I < FileRecList.Count(); ++I) {
    ReplySize += 2LL * FileRecList.Items(I).RegCount() + 2;
  }
  if (Count < 1 || 2 + SubRequestHeaderSize * Count > MaxPduSize || ReplySize > MaxPduSize) {
    RaiseVantrelError(Messages::SInvalidFileRecordList);
  }
}

// One size is enough here because the reply echoes the query. A single record may have 122
// registers: 2 + 7 + 244 = 253.
void TModbusClient::CheckWriteFileRecordList(const TModbusFileRecordList& FileRecList) {
  long long ByteCount = 0;
  for (int I = 0; I < FileRecList.Count(); ++I) {
    ByteCount += SubRequestHeaderSize + 2LL * FileRecList.Items(I).RegCount();
  }
  if (FileRecList.Count() < 1 || 2 + ByteCount > MaxPduSize) {
    RaiseVantrelError(Messages::SInvalidFileRecordList);
  }
}

Cardinal TModbusClient::ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
  CheckConnected();
  CheckReadFileRecordList(FileRecList);
  return Submit(UserData, [&](TModbusBuffer& Query) {
    Query.PutByte(cmdReadFileRecord);
    // Fits the byte: the check admits at most 35 records, so the product is at most 245.
    Query.PutByte(static_cast<Byte>(SubRequestHeaderSize * FileRecList.Count()));
    for (int I = 0; I < FileRecList.Count(); ++I) {
      const TModbusFileRecord& Record = FileRecList.Items(I);
      PutSubRequestHeader(Query, Record);
    }
  });
}

Cardinal TModbusClient::WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
  CheckConnected();
  CheckWriteFileRecordList(FileRecList);
  return Submit(UserData, [&](TModbusBuffer& Query) {
    int ByteCount = 0;
    for (int I = 0; I < FileRecList.Count(); ++I) {
      ByteCount += SubRequestHeaderSize + 2 * FileRecList.Items(I).RegCount();
    }
    Query.PutByte(cmdWriteFileRecord);
    // The byte count precedes the records, so it is summed up beforehand. The check keeps it at
    // 251 or less.
    Query.PutByte(static_cast<Byte>(ByteCount));
    for (int I = 0; I < FileRecList.Count(); ++I) {
      const TModbusFileRecord& Record = FileRecList.Items(I);
      PutSubRequestHeader(Query, Record);
      for (int J = 0; J < Record.RegCount(); ++J) {
        Query.PutWordHiLo(Record.RegValues(J));
      }
    }
  });
}

void TModbusClient::ProcessFileRecordRead(TModbusTransaction& Transaction) {
  TModbusFileRecordList List;
  TFrameReader Query = QueryReader(Transaction);
  const int RecordCount = Query.ReadByte() / SubRequestHeaderSize;
  int Expected = 0;
  for (int I = 0; I < RecordCount; ++I) {
    (void)Query.ReadByte();
    const Word FileID = Query.ReadWord();
    const Word StartReg = Query.ReadWord();
    const Word RegCount = Query.ReadWord();
    List.Add(FileID, StartReg, RegCount);
    // Records of 2 and 3 registers make 6 + 8 = 14, the byte count the reply has to announce.
    Expected += 2 * RegCount + 2;
  }
  DecodeReply(Transaction, [&](TFrameReader& Reply) {
    const int ByteCount = Reply.ReadByte();
    TFrameReader::Expect(ByteCount == Expected && ByteCount <= Reply.Remaining());
    for (int I = 0; I < List.Count(); ++I) {
      TModbusFileRecord& Record = List.Items(I);
      // The length byte covers the reference type and the data but not itself: 5 for 2 registers.
      // If a later record fails, the earlier ones keep their values in List, so only Info.Reply
      // tells whether the list is complete.
      TFrameReader::Expect(Reply.ReadByte() == 2 * Record.RegCount() + 1);
      TFrameReader::Expect(Reply.ReadByte() == FileReferenceType);
      for (int J = 0; J < Record.RegCount(); ++J) {
        Record.SetRegValues(J, Reply.ReadWord());
      }
    }
  });
  DoFileRecordRead(Transaction.Info, List);
}

void TModbusClient::ProcessFileRecordWrite(TModbusTransaction& Transaction) {
  TModbusFileRecordList List;
  TFrameReader Query = QueryReader(Transaction);
  // The sub-requests end byte count + 3 bytes from the start of the frame.
  const int End = Query.ReadByte() + 3;
  // With one record of 2 registers the byte count is 11 and End is 14. The loop starts at position
  // 3 and stops after 7 header and 4 data bytes.
  while (Query.Position() < End) {
    (void)Query.ReadByte();
    const Word FileID = Query.ReadWord();
    const Word StartReg = Query.ReadWord();
    const Word RegCount = Query.ReadWord();
    TModbusFileRecord& Record = List.Add(FileID, StartReg, RegCount);
    for (int J = 0; J < RegCount; ++J) {
      Record.SetRegValues(J, Query.ReadWord());
    }
  }
  if (Transaction.Info.Reply == TServerReply::srNormalReply) {
    const TModbusBuffer& Sent = Transaction.QueryBuffer();
    const TModbusBuffer& Received = Transaction.ReplyBuffer();
    // A normal reply repeats the query byte for byte. The sizes are compared first so that memcmp
    // cannot read past a shorter reply.
    if (Sent.Size() != Received.Size() ||
        std::memcmp(Sent.StartPtr(), Received.StartPtr(), static_cast<std::size_t>(Sent.Size())) != 0) {
      Transaction.Info.Reply = TServerReply::srUnmatchedReply;
    }
  }
  DoFileRecordWrite(Transaction.Info, List);
}

}  // namespace Vantrel
