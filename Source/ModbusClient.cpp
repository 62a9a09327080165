#include "ModbusClient.h"

#include "ModbusConnection.h"

namespace Vantrel {

TModbusClient::TModbusClient(TComponent* AOwner) : TComponent(AOwner) {}

TModbusClient::~TModbusClient() {
  Destroying();
  SetConnection(nullptr);
}

void TModbusClient::SetConnection(TModbusConnection* Value) {
  if (Value == FConnection) {
    return;
  }
  if (FConnection != nullptr) {
    FConnection->UnregisterClient(this);
    RemoveFreeNotification(FConnection);
  }
  FConnection = Value;
  if (FConnection != nullptr) {
    FConnection->RegisterClient(this);
    FreeNotification(FConnection);
  }
}

void TModbusClient::SetServerAddress(Byte Value) {
  if (Value == FServerAddress) {
    return;
  }
  if (FConnection != nullptr) {
    FConnection->DiscardPendingTransactions(this);
  }
  FServerAddress = Value;
}

void TModbusClient::DoneTransaction(TModbusTransaction& /*Transaction*/) {}

void TModbusClient::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FConnection) {
    FConnection = nullptr;
  }
}

}  // namespace Vantrel
