// The server: answers queries from a remote client through its events.
#pragma once

#include "Framework/Component.h"
#include "ModbusTransaction.h"

namespace Vantrel {

class TModbusConnection;

class TModbusServer : public TComponent {
 public:
  explicit TModbusServer(TComponent* AOwner = nullptr);
  ~TModbusServer() override;

  Byte Address() const { return FAddress; }
  void SetAddress(Byte Value);
  TModbusConnection* Connection() const { return FConnection; }
  void SetConnection(TModbusConnection* Value);

  // Answers the query of Transaction into its reply buffer (main thread).
  virtual void ProcessTransaction(TModbusTransaction& Transaction);

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  Byte FAddress = 1;
  TModbusConnection* FConnection = nullptr;
};

}  // namespace Vantrel
