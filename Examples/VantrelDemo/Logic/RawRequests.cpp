/*
 * Turns typed text into Modbus requests and their outcomes into log lines. The send methods check
 * all their text first, pass the request to the client and log an INIT line with the ID it
 * returns. The outcome comes back through the handlers that Attach sets on the client, which log a
 * DONE block and end in Told, the short text for the window. So Attach has to come before a
 * request whose outcome is wanted, and Detach before the object goes, since the handlers hold its
 * address.
 */
#include "Logic/RawRequests.h"

#include <cctype>

#include "Logic/FrameText.h"
#include "Logic/IntegerText.h"
#include "ModbusConnection.h"
#include "VantrelError.h"
#include "VantrelMessages.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

// Being noreturn, it lets callers dereference an optional right after the check that calls it.
[[noreturn]] void Refuse(const std::string& Message) { RaiseVantrelError(Message.c_str()); }

bool Separator(char C) { return C == ' ' || C == ',' || C == '\t'; }

// The blank added at the end closes the last word, so the loop needs no flush after it. Runs of
// separators give no empty words, and empty text gives an empty list.
std::vector<std::string> Words(const std::string& Text) {
  std::vector<std::string> Result;
  std::string Word;
  for (const char C : Text + " ") {
    if (Separator(C)) {
      if (!Word.empty()) Result.push_back(Word);
      Word.clear();
    } else {
      Word += C;
    }
  }
  return Result;
}

// The range is checked on the wide value, before callers cast it to a Word: with a limit of 65535,
// 65537 is refused here instead of becoming 1.
long long Number(const std::string& Text, const char* What, long long Lowest, long long Highest) {
  const auto Value = ParseInt64(Text);
  if (!Value) Refuse("'" + Text + "' is not a valid " + What);
  if (*Value < Lowest || *Value > Highest) RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {Lowest, Highest});
  return *Value;
}

const char* ReadFileRecordLabel = "Read File Record (code $14)";
const char* WriteFileRecordLabel = "Write File Record (code $15)";

}  // namespace

// Each word is cut into pairs, so "0103 00" gives 01 03 00, while "1 2" fails for its odd lengths.
// Text with no words yields an empty vector, not nullopt, which lets a custom request go without
// data.
std::optional<std::vector<Byte>> ParseHexBytes(const std::string& Text) {
  std::vector<Byte> Bytes;
  for (const std::string& Word : Words(Text)) {
    if (Word.size() % 2 != 0) return std::nullopt;
    for (std::size_t I = 0; I < Word.size(); I += 2) {
      // Both digits are tested before stoi, which would otherwise accept a sign, as in "+1", or
      // throw on text that is no number.
      if (!std::isxdigit(static_cast<unsigned char>(Word[I])) ||
          !std::isxdigit(static_cast<unsigned char>(Word[I + 1])))
        return std::nullopt;
      Bytes.push_back(static_cast<Byte>(std::stoi(Word.substr(I, 2), nullptr, 16)));
    }
  }
  return Bytes;
}

std::optional<std::vector<Word>> ParseRegisterValues(const std::string& Text) {
  std::vector<Word> Values;
  for (const std::string& Item : Words(Text)) {
    const auto Value = ParseInt64(Item);
    if (!Value || *Value < 0 || *Value > 65535) return std::nullopt;
    Values.push_back(static_cast<Word>(*Value));
  }
  // Unlike in ParseHexBytes, an empty list is a failure here, as a write needs at least one value.
  if (Values.empty()) return std::nullopt;
  return Values;
}

// LogLine is copied into FLogLine before it is moved into FReplyLog; this order holds because the
// class declares FLogLine first.
TRawRequests::TRawRequests(TModbusClient& Client, TLogLine LogLine)
    : FClient(Client), FLogLine(LogLine), FReplyLog(std::move(LogLine)) {}

void TRawRequests::Attach() {
  FClient.SetOnCustomTransactionComplete(
      [this](TModbusClient*, TModbusTransaction& Transaction, Byte Command) { CustomComplete(Transaction, Command); });
  FClient.SetOnFileRecordRead([this](TModbusClient*, const TTransactionInfo& Info, const TModbusFileRecordList& List) {
    FileRecords(Info, List, true);
  });
  FClient.SetOnFileRecordWrite([this](TModbusClient*, const TTransactionInfo& Info, const TModbusFileRecordList& List) {
    FileRecords(Info, List, false);
  });
}

void TRawRequests::Detach() {
  FClient.SetOnCustomTransactionComplete({});
  FClient.SetOnFileRecordRead({});
  FClient.SetOnFileRecordWrite({});
}

std::string TRawRequests::CustomLabel(Byte Code) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  return std::string("Custom Request (code $") + Hex[Code >> 4] + Hex[Code & 0xF] + ")";
}

Cardinal TRawRequests::SendCustom(const std::string& CodeText, const std::string& DataText) {
  const auto Code = ParseHexBytes(CodeText);
  // Exactly one byte is taken. Codes above 0x7F are out because Modbus sets the top bit of the
  // code to mark an exception reply.
  if (!Code || Code->size() != 1 || (*Code)[0] == 0 || (*Code)[0] > 0x7F)
    Refuse("'" + CodeText + "' is not a function code (01 to 7F in hex)");
  const auto Data = ParseHexBytes(DataText);
  if (!Data) Refuse("'" + DataText + "' is not bytes in hex (pairs of digits)");
  const Cardinal ID = FClient.InitCustomTransaction((*Code)[0], *Data, false);
  // Logged only once the client has accepted the request; if it raises, no INIT line appears.
  FLogLine("INIT: " + CustomLabel((*Code)[0]) + " [ID: " + std::to_string(ID) + "]");
  return ID;
}

Cardinal TRawRequests::ReadFileRecord(const std::string& FileText, const std::string& RecordText,
                                      const std::string& CountText) {
  const auto File = static_cast<Word>(Number(FileText, "file number", 1, 65535));
  const auto Record = static_cast<Word>(Number(RecordText, "record number", 0, MaxFileRecordNumber));
  const auto Count = static_cast<int>(Number(CountText, "register count", 1, 124));
  TModbusFileRecordList List;
  List.Add(File, Record, Count);
  const Cardinal ID = FClient.ReadFileRecord(List);
  FLogLine("INIT: " + std::string(ReadFileRecordLabel) + " [ID: " + std::to_string(ID) + "]");
  return ID;
}

Cardinal TRawRequests::WriteFileRecord(const std::string& FileText, const std::string& RecordText,
                                       const std::string& ValuesText) {
  const auto File = static_cast<Word>(Number(FileText, "file number", 1, 65535));
  const auto Record = static_cast<Word>(Number(RecordText, "record number", 0, MaxFileRecordNumber));
  const auto Values = ParseRegisterValues(ValuesText);
  if (!Values) Refuse("'" + ValuesText + "' is not a list of register values (0 to 65535)");
  TModbusFileRecordList List;
  List.Add(File, Record, *Values);
  const Cardinal ID = FClient.WriteFileRecord(List);
  FLogLine("INIT: " + std::string(WriteFileRecordLabel) + " [ID: " + std::to_string(ID) + "]");
  return ID;
}

void TRawRequests::Told(const TTransactionInfo& Info, const std::string& Data) {
  if (!OnReply) return;
  std::string Text;
  switch (Info.Reply) {
    case TServerReply::srNormalReply:
      Text = "Normal reply: " + Data;
      break;
    case TServerReply::srExceptionReply:
      Text = "Exception " + std::to_string(Info.ExceptionCode) + ": " + FClient.ExceptionCodeToStr(Info.ExceptionCode);
      break;
    case TServerReply::srNone:
      Text = "No reply (timeout)";
      break;
    default:
      Text = "Faulty reply";
      break;
  }
  OnReply(Text);
}

void TRawRequests::CustomComplete(TModbusTransaction& Transaction, Byte Command) {
  const TTransactionInfo& Info = Transaction.Info;
  FReplyLog.LogDone(Info.ID, CustomLabel(Command));
  FReplyLog.LogReply(&FClient, Info);
  std::string Data;
  if (Info.Reply == TServerReply::srNormalReply) {
    // The reply's PDU data: after the address and the function code, before the error check.
    const TModbusBuffer& Reply = Transaction.ReplyBuffer();
    // The size without the error check. For 01 03 02 00 2A plus two check bytes, Size is 7 and End
    // is 5, which leaves 02 00 2A from index 2 on.
    const int End = Reply.Size() - (FClient.Connection() != nullptr ? FClient.Connection()->ErrorCheckSize() : 0);
    const TFrameData Bytes(Reply.StartPtr() + std::min(2, End), Reply.StartPtr() + std::max(End, 2));
    // With End at 2 or less the reply carries no data, and an empty range is shown instead.
    Data = BytesToHex(End > 2 ? Bytes : TFrameData{});
    FLogLine("Reply data = " + Data);
  }
  FLogLine("");
  Told(Info, Data);
}

// Serves both file record events, as they differ only in label and verb. The values of all records
// are joined by blanks into one text for Told, without marking where a record ends.
void TRawRequests::FileRecords(const TTransactionInfo& Info, const TModbusFileRecordList& List, bool Read) {
  FReplyLog.LogDone(Info.ID, Read ? ReadFileRecordLabel : WriteFileRecordLabel);
  FReplyLog.LogReply(&FClient, Info);
  std::string Data;
  if (Info.Reply == TServerReply::srNormalReply) {
    for (int R = 0; R < List.Count(); ++R) {
      const TModbusFileRecord& Record = List.Items(R);
      FLogLine("File " + std::to_string(Record.FileID()) + ", record " + std::to_string(Record.StartReg()) + ": " +
               std::to_string(Record.RegCount()) + (Record.RegCount() == 1 ? " register" : " registers") + " " +
               (Read ? "read." : "written."));
      for (int I = 0; I < Record.RegCount(); ++I) {
        FLogLine("Value of file record register " + std::to_string(Record.StartReg() + I) + " is " +
                 std::to_string(Record.RegValues(I)));
        if (!Data.empty()) Data += ' ';
        Data += std::to_string(Record.RegValues(I));
      }
    }
  }
  FLogLine("");
  Told(Info, Data);
}

}  // namespace VantrelDemo
