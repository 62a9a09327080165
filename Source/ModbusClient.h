// The client: builds the query of every Modbus command, queues it, and reports the outcome.
#pragma once

#include "Framework/Component.h"
#include "ModbusTransaction.h"

namespace Vantrel {

class TModbusConnection;

class TModbusClient : public TComponent {
 public:
  explicit TModbusClient(TComponent* AOwner = nullptr);
  ~TModbusClient() override;

  TModbusConnection* Connection() const { return FConnection; }
  void SetConnection(TModbusConnection* Value);
  Byte ServerAddress() const { return FServerAddress; }
  void SetServerAddress(Byte Value);

  // Called by the connection on the main thread with a finished transaction of this client.
  virtual void DoneTransaction(TModbusTransaction& Transaction);

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TModbusConnection* FConnection = nullptr;
  Byte FServerAddress = 1;
};

}  // namespace Vantrel
