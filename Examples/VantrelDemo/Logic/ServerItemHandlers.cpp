/*
 * Answers a Modbus server's events from the item map: which function codes are taken, which
 * addresses may be read or written, what they hold and what a remote write changes. Items are
 * looked up by address and kind at every call, so edits to the map take effect at once and nothing
 * is cached here. The Can handlers decide and log refusals, the Get handlers copy a value out, and
 * the Set handlers store through SetValue, which then tells the row listener.
 */
#include "Logic/ServerItemHandlers.h"

namespace VantrelDemo {

using Vantrel::TItemWriteStatus;
using Vantrel::TModbusServer;

// LogLine must hold a callable: the log methods call it untested, and an empty std::function
// throws std::bad_function_call. FOnRowChanged, in contrast, may stay empty.
TServerItemHandlers::TServerItemHandlers(TItemMap& Map, TLogLine LogLine) : FMap(Map), FLogLine(std::move(LogLine)) {}

// Each std::bind stores a plain this pointer, which does not keep the object alive; a server still
// attached after this object is gone would call into freed memory.
void TServerItemHandlers::Attach(TModbusServer& Server) {
  using namespace std::placeholders;
  Server.SetOnAcceptCommand(std::bind(&TServerItemHandlers::ModbusServer1AcceptCommand, this, _1, _2, _3));
  Server.SetOnCanReadCoil(std::bind(&TServerItemHandlers::ModbusServer1CanReadCoil, this, _1, _2, _3));
  Server.SetOnCanReadDiscreteInput(
      std::bind(&TServerItemHandlers::ModbusServer1CanReadDiscreteInput, this, _1, _2, _3));
  Server.SetOnCanReadHoldingRegister(
      std::bind(&TServerItemHandlers::ModbusServer1CanReadHoldingRegister, this, _1, _2, _3));
  Server.SetOnCanReadInputRegister(
      std::bind(&TServerItemHandlers::ModbusServer1CanReadInputRegister, this, _1, _2, _3));
  Server.SetOnCanWriteCoil(std::bind(&TServerItemHandlers::ModbusServer1CanWriteCoil, this, _1, _2, _3, _4));
  Server.SetOnCanWriteHoldingRegister(
      std::bind(&TServerItemHandlers::ModbusServer1CanWriteHoldingRegister, this, _1, _2, _3, _4));
  Server.SetOnGetCoilValue(std::bind(&TServerItemHandlers::ModbusServer1GetCoilValue, this, _1, _2, _3));
  Server.SetOnGetDiscreteInputValue(
      std::bind(&TServerItemHandlers::ModbusServer1GetDiscreteInputValue, this, _1, _2, _3));
  Server.SetOnGetHoldingRegisterValue(
      std::bind(&TServerItemHandlers::ModbusServer1GetHoldingRegisterValue, this, _1, _2, _3));
  Server.SetOnGetInputRegisterValue(
      std::bind(&TServerItemHandlers::ModbusServer1GetInputRegisterValue, this, _1, _2, _3));
  Server.SetOnSetCoilValue(std::bind(&TServerItemHandlers::ModbusServer1SetCoilValue, this, _1, _2, _3));
  Server.SetOnSetHoldingRegisterValue(
      std::bind(&TServerItemHandlers::ModbusServer1SetHoldingRegisterValue, this, _1, _2, _3));
}

// Assigns an empty function to each event that Attach sets. The two lists must stay in step: an
// event added to Attach but not here would keep its pointer to this object.
void TServerItemHandlers::Detach(TModbusServer& Server) {
  Server.SetOnAcceptCommand({});
  Server.SetOnCanReadCoil({});
  Server.SetOnCanReadDiscreteInput({});
  Server.SetOnCanReadHoldingRegister({});
  Server.SetOnCanReadInputRegister({});
  Server.SetOnCanWriteCoil({});
  Server.SetOnCanWriteHoldingRegister({});
  Server.SetOnGetCoilValue({});
  Server.SetOnGetDiscreteInputValue({});
  Server.SetOnGetHoldingRegisterValue({});
  Server.SetOnGetInputRegisterValue({});
  Server.SetOnSetCoilValue({});
  Server.SetOnSetHoldingRegisterValue({});
}

void TServerItemHandlers::ModbusServer1AcceptCommand(TModbusServer*, Byte Command, bool& Accept) {
  // Takes function codes 1 to 6, 15 and 16, the standard Modbus reads and writes of coils,
  // discrete inputs and registers. 0, 7 to 14 and anything from 17 up are refused, so 23 gives
  // false.
  Accept = (Command >= 1 && Command <= 6) || Command == 15 || Command == 16;
}

// Shared by the four CanRead handlers. An address is readable when the map has an item of that
// very kind there: a coil at 5 does not make holding register 5 readable. A miss is logged here,
// once per refused address asked for.
bool TServerItemHandlers::CanRead(TItemKind Kind, Word Addr) {
  if (FMap.FindServerItem(Addr, Kind)) return true;
  LogReadRequestError(Kind, Addr);
  return false;
}

void TServerItemHandlers::ModbusServer1CanReadCoil(TModbusServer*, Word BitAddr, bool& Allow) {
  Allow = CanRead(TItemKind::ikCoil, BitAddr);
}

void TServerItemHandlers::ModbusServer1CanReadDiscreteInput(TModbusServer*, Word BitAddr, bool& Allow) {
  Allow = CanRead(TItemKind::ikDiscreteInput, BitAddr);
}

void TServerItemHandlers::ModbusServer1CanReadHoldingRegister(TModbusServer*, Word RegAddr, bool& Allow) {
  Allow = CanRead(TItemKind::ikHoldingRegister, RegAddr);
}

void TServerItemHandlers::ModbusServer1CanReadInputRegister(TModbusServer*, Word RegAddr, bool& Allow) {
  Allow = CanRead(TItemKind::ikInputRegister, RegAddr);
}

void TServerItemHandlers::ModbusServer1CanWriteCoil(TModbusServer*, Word BitAddr, bool BitValue,
                                                    TItemWriteStatus& Status) {
  const TServerItem* Item = FMap.FindServerItem(BitAddr, TItemKind::ikCoil);
  // A missing coil and one that is not writeable get the same status, so the client cannot tell
  // them apart; the log line words it as "No writeable". Both bit values are legal, so
  // iwsIllegalValue does not occur for coils.
  Status = Item && IsWriteable(*Item) ? TItemWriteStatus::iwsAllowWrite : TItemWriteStatus::iwsIllegalAddress;
  LogWriteRequestStatus(TItemKind::ikCoil, BitAddr, BitValue ? 1 : 0, Status);
}

void TServerItemHandlers::ModbusServer1CanWriteHoldingRegister(TModbusServer*, Word RegAddr, Word RegValue,
                                                               TItemWriteStatus& Status) {
  const TServerItem* Item = FMap.FindServerItem(RegAddr, TItemKind::ikHoldingRegister);
  // The item test must come first, because the next branch reads the bounds through Item. Both
  // bounds are inclusive: with 10 to 20, the values 10 and 20 pass and 21 gives iwsIllegalValue.
  // Equal bounds admit just that one value.
  if (!Item || !IsWriteable(*Item))
    Status = TItemWriteStatus::iwsIllegalAddress;
  else if (RegValue < Item->MinValue || RegValue > Item->MaxValue)
    Status = TItemWriteStatus::iwsIllegalValue;
  else
    Status = TItemWriteStatus::iwsAllowWrite;
  LogWriteRequestStatus(TItemKind::ikHoldingRegister, RegAddr, RegValue, Status);
}

void TServerItemHandlers::ModbusServer1GetCoilValue(TModbusServer*, Word BitAddr, bool& BitValue) {
  // Without a matching item BitValue stays as the caller set it; the other Get handlers do the
  // same. For a bit, any nonzero stored Value reads as true.
  if (const TServerItem* Item = FMap.FindServerItem(BitAddr, TItemKind::ikCoil)) BitValue = Item->Value != 0;
}

void TServerItemHandlers::ModbusServer1GetDiscreteInputValue(TModbusServer*, Word BitAddr, bool& BitValue) {
  if (const TServerItem* Item = FMap.FindServerItem(BitAddr, TItemKind::ikDiscreteInput)) BitValue = Item->Value != 0;
}

void TServerItemHandlers::ModbusServer1GetHoldingRegisterValue(TModbusServer*, Word RegAddr, Word& RegValue) {
  if (const TServerItem* Item = FMap.FindServerItem(RegAddr, TItemKind::ikHoldingRegister)) RegValue = Item->Value;
}

void TServerItemHandlers::ModbusServer1GetInputRegisterValue(TModbusServer*, Word RegAddr, Word& RegValue) {
  if (const TServerItem* Item = FMap.FindServerItem(RegAddr, TItemKind::ikInputRegister)) RegValue = Item->Value;
}

// Stores without testing the writeable flag or the bounds again; those rules live in the CanWrite
// handlers. An address without a row is dropped silently.
void TServerItemHandlers::SetValue(TItemKind Kind, Word Addr, Word Value) {
  const int Row = FMap.FindRow(Addr, Kind);
  if (Row < 0) return;
  FMap.SetValue(Row, Value);
  // Called after the map holds the new value, so a listener that reads the row back sees it.
  if (FOnRowChanged) FOnRowChanged(Row);
}

void TServerItemHandlers::ModbusServer1SetCoilValue(TModbusServer*, Word BitAddr, bool BitValue) {
  SetValue(TItemKind::ikCoil, BitAddr, BitValue ? 1 : 0);
}

void TServerItemHandlers::ModbusServer1SetHoldingRegisterValue(TModbusServer*, Word RegAddr, Word RegValue) {
  SetValue(TItemKind::ikHoldingRegister, RegAddr, RegValue);
}

void TServerItemHandlers::LogReadRequestError(TItemKind Kind, Word Addr) {
  FLogLine("[Read Request Error] No " + ItemKindLogName(Kind) + " found at local server address " +
           std::to_string(Addr) + ".");
}

void TServerItemHandlers::LogWriteRequestStatus(TItemKind Kind, Word Addr, Word Value, TItemWriteStatus Status) {
  // Discrete inputs and input registers cannot be written over Modbus, so a status for them
  // produces no line.
  if (Kind != TItemKind::ikCoil && Kind != TItemKind::ikHoldingRegister) return;
  const std::string Where = ItemKindLogName(Kind) + " found at local server address " + std::to_string(Addr) + ".";
  switch (Status) {
    case TItemWriteStatus::iwsIllegalAddress:
      FLogLine("[Write Request Error] No writeable " + Where);
      break;
    case TItemWriteStatus::iwsIllegalValue:
      FLogLine("[Write Request Error] Illegal value (" + std::to_string(Value) + ") for " + ItemKindLogName(Kind) +
               " at local server address " + std::to_string(Addr) + ".");
      break;
    // An allowed write is not logged here; the case is listed so that the switch covers each
    // status it knows.
    case TItemWriteStatus::iwsAllowWrite:
      break;
  }
}

}  // namespace VantrelDemo
