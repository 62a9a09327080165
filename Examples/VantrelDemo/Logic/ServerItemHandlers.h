// The window's answers to its server's events, taken from the item map, with their log lines.
#pragma once

#include <functional>
#include <string>

#include "Logic/ItemMap.h"
#include "ModbusServer.h"

namespace VantrelDemo {

class TServerItemHandlers {
 public:
  using TLogLine = std::function<void(const std::string& Text)>;
  using TRowChanged = std::function<void(int Row)>;

  // Map and the log writer are used for the life of this object.
  TServerItemHandlers(TItemMap& Map, TLogLine LogLine);
  TServerItemHandlers(const TServerItemHandlers&) = delete;
  TServerItemHandlers& operator=(const TServerItemHandlers&) = delete;

  // Assigns this object's handlers to Server's events (all but OnCommandHandlerException).
  // Detach before this object goes.
  void Attach(Vantrel::TModbusServer& Server);
  static void Detach(Vantrel::TModbusServer& Server);

  // Told after a remote write changed a row's value (the map's listener is told as well).
  void SetOnRowChanged(TRowChanged Handler) { FOnRowChanged = std::move(Handler); }

  void ModbusServer1AcceptCommand(Vantrel::TModbusServer* Sender, Byte Command, bool& Accept);
  void ModbusServer1CanReadCoil(Vantrel::TModbusServer* Sender, Word BitAddr, bool& Allow);
  void ModbusServer1CanReadDiscreteInput(Vantrel::TModbusServer* Sender, Word BitAddr, bool& Allow);
  void ModbusServer1CanReadHoldingRegister(Vantrel::TModbusServer* Sender, Word RegAddr, bool& Allow);
  void ModbusServer1CanReadInputRegister(Vantrel::TModbusServer* Sender, Word RegAddr, bool& Allow);
  void ModbusServer1CanWriteCoil(Vantrel::TModbusServer* Sender, Word BitAddr, bool BitValue,
                                 Vantrel::TItemWriteStatus& Status);
  void ModbusServer1CanWriteHoldingRegister(Vantrel::TModbusServer* Sender, Word RegAddr, Word RegValue,
                                            Vantrel::TItemWriteStatus& Status);
  void ModbusServer1GetCoilValue(Vantrel::TModbusServer* Sender, Word BitAddr, bool& BitValue);
  void ModbusServer1GetDiscreteInputValue(Vantrel::TModbusServer* Sender, Word BitAddr, bool& BitValue);
  void ModbusServer1GetHoldingRegisterValue(Vantrel::TModbusServer* Sender, Word RegAddr, Word& RegValue);
  void ModbusServer1GetInputRegisterValue(Vantrel::TModbusServer* Sender, Word RegAddr, Word& RegValue);
  void ModbusServer1SetCoilValue(Vantrel::TModbusServer* Sender, Word BitAddr, bool BitValue);
  void ModbusServer1SetHoldingRegisterValue(Vantrel::TModbusServer* Sender, Word RegAddr, Word RegValue);

  void LogReadRequestError(TItemKind Kind, Word Addr);
  void LogWriteRequestStatus(TItemKind Kind, Word Addr, Word Value, Vantrel::TItemWriteStatus Status);

 private:
  bool CanRead(TItemKind Kind, Word Addr);
  void SetValue(TItemKind Kind, Word Addr, Word Value);

  TItemMap& FMap;
  TLogLine FLogLine;
  TRowChanged FOnRowChanged;
};

}  // namespace VantrelDemo
