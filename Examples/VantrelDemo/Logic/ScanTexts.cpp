/*
 * Supplies the texts and choices for a server scan: a fixed table links list positions to command
 * codes and captions, and two functions word an address's result and the overall progress. The
 * lookups share Clamped, so they agree on the entry for any index.
 */
#include "Logic/ScanTexts.h"

#include "ModbusClient.h"

namespace VantrelDemo {

using namespace Vantrel;

namespace {

struct TScanChoice {
  Byte Command;
  const char* Caption;
};
// The order matters: ScanCommandTakesRange counts on the reads with a start and a count filling
// the first four places.
constexpr TScanChoice Choices[ScanCommandCount] = {
    {cmdReadHoldingRegisters, "Read Holding Registers"},
    {cmdReadInputRegisters, "Read Input Registers"},
    {cmdReadCoils, "Read Coils"},
    {cmdReadDiscreteInputs, "Read Discrete Inputs"},
    {cmdReadExceptionStatus, "Read Exception Status"},
    {cmdReportServerID, "Report Server ID"},
};

// An index outside the table, such as -1, selects entry 0, so the lookups cannot read out of
// bounds.
int Clamped(int Index) { return Index < 0 || Index >= ScanCommandCount ? 0 : Index; }

}  // namespace

Byte ScanCommand(int Index) { return Choices[Clamped(Index)].Command; }
const char* ScanCommandCaption(int Index) { return Choices[Clamped(Index)].Caption; }
bool ScanCommandTakesRange(int Index) { return Clamped(Index) < 4; }

std::string ScanResultText(const TScanResult& Result) {
  std::string Text = std::to_string(Result.Address) + ": ";
  switch (Result.Reply) {
    case TServerReply::srNormalReply:
      return Text + "Normal reply";
    case TServerReply::srExceptionReply: {
      // The client's own texts of the codes, without a client's translation event.
      TModbusClient Texts;
      return Text + "Exception " + std::to_string(Result.ExceptionCode) + " (" +
             Texts.ExceptionCodeToStr(Result.ExceptionCode) + ")";
    }
    case TServerReply::srNone:
      return Text + "No reply";
    case TServerReply::srInvalidFrame:
      return Text + "Corrupted reply";
    case TServerReply::srUnexpectedReply:
      return Text + "Mistargeted reply";
    case TServerReply::srUnmatchedReply:
      return Text + "Unmatched reply";
    case TServerReply::srPortLost:
      return Text + "Port lost";
  }
  return Text;
}

std::string ScanProgressText(int Tried, int Total, int Found, bool Running, TScanEnd End) {
  std::string Text = "Tried " + std::to_string(Tried) + " of " + std::to_string(Total) + " addresses, " +
                     std::to_string(Found) + (Found == 1 ? " server" : " servers") + " found";
  // End is not looked at while the scan is running.
  if (Running) return Text + "...";
  switch (End) {
    case TScanEnd::Completed:
      return Text + ".";
    case TScanEnd::Cancelled:
      return Text + "; cancelled.";
    case TScanEnd::LineClosed:
      return Text + "; the connection closed.";
  }
  return Text + ".";
}

}  // namespace VantrelDemo
