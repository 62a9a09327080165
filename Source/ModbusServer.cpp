#include "ModbusServer.h"

#include "ModbusConnection.h"
#include "VantrelMessages.h"

namespace Vantrel {

TModbusServer::TModbusServer(TComponent* AOwner) : TComponent(AOwner) {}

TModbusServer::~TModbusServer() {
  Destroying();
  SetConnection(nullptr);
}

void TModbusServer::SetAddress(Byte Value) {
  if (Value == FAddress) {
    return;
  }
  if (Value < 1 || Value > 247) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {1, 247});
  }
  FAddress = Value;
}

void TModbusServer::SetConnection(TModbusConnection* Value) {
  if (Value == FConnection) {
    return;
  }
  if (FConnection != nullptr) {
    FConnection->UnregisterServer(this);
    RemoveFreeNotification(FConnection);
  }
  FConnection = Value;
  if (FConnection != nullptr) {
    FConnection->RegisterServer(this);
    FreeNotification(FConnection);
  }
}

void TModbusServer::ProcessTransaction(TModbusTransaction& /*Transaction*/) {}

void TModbusServer::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FConnection) {
    FConnection = nullptr;
  }
}

}  // namespace Vantrel
