// The "Raw Request" window's logic: a request of any function code with its data typed in hex,
// and Read/Write File Record, each through the window's client and logged as the client pages
// log theirs (an INIT line, then a DONE block with the outcome and, on a normal reply, the data).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Logic/ReplyLog.h"
#include "ModbusClient.h"

namespace VantrelDemo {

// "01 03 00 0A", "0103000a" or "01,03": pairs of hex digits with blanks or commas between them.
std::optional<std::vector<Vantrel::Byte>> ParseHexBytes(const std::string& Text);
// Register values typed as integer text, apart by blanks or commas, each 0..65535.
std::optional<std::vector<Vantrel::Word>> ParseRegisterValues(const std::string& Text);

class TRawRequests {
 public:
  using TLogLine = std::function<void(const std::string& Text)>;

  TRawRequests(Vantrel::TModbusClient& Client, TLogLine LogLine);
  TRawRequests(const TRawRequests&) = delete;
  TRawRequests& operator=(const TRawRequests&) = delete;
  // Assigns the client's custom and file record events; Detach before this object goes.
  void Attach();
  void Detach();

  // Each raises EVantrelError on text that is not what it needs (nothing is sent, nothing
  // logged) and lets the client's refusals through; otherwise logs INIT and returns the ID.
  Vantrel::Cardinal SendCustom(const std::string& CodeText, const std::string& DataText);
  Vantrel::Cardinal ReadFileRecord(const std::string& FileText, const std::string& RecordText,
                                   const std::string& CountText);
  Vantrel::Cardinal WriteFileRecord(const std::string& FileText, const std::string& RecordText,
                                    const std::string& ValuesText);

  // The last outcome in short, for the window ("Normal reply: 03 02 00 2A").
  std::function<void(const std::string& Text)> OnReply;

  static std::string CustomLabel(Vantrel::Byte Code);

 private:
  void CustomComplete(Vantrel::TModbusTransaction& Transaction, Vantrel::Byte Command);
  void FileRecords(const Vantrel::TTransactionInfo& Info, const Vantrel::TModbusFileRecordList& List, bool Read);
  void Told(const Vantrel::TTransactionInfo& Info, const std::string& Data);

  Vantrel::TModbusClient& FClient;
  TLogLine FLogLine;
  TReplyLog FReplyLog;
};

}  // namespace VantrelDemo
