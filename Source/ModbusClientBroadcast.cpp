// The connection's broadcast writes: the client's queries of the same names, sent to address 0
// with no originator, so that no reply is awaited and no event follows. They are built by the
// client, so they live on its floor.
#include "ModbusClient.h"
#include "ModbusConnection.h"

namespace Vantrel {

Cardinal TModbusConnection::EnqueueBroadcast(std::unique_ptr<TModbusTransaction> Transaction) {
  const Cardinal ID = Transaction->Info.ID;
  EnqueueTransaction(std::move(Transaction), nullptr);
  return ID;
}

Cardinal TModbusConnection::WriteSingleCoil(Word BitAddr, bool BitValue, void* UserData) {
  CheckActive();
  return EnqueueBroadcast(ClientQueries::WriteSingleCoil(*this, nullptr, BitAddr, BitValue, UserData));
}

Cardinal TModbusConnection::WriteSingleRegister(Word RegAddr, Word RegValue, void* UserData) {
  CheckActive();
  return EnqueueBroadcast(ClientQueries::WriteSingleRegister(*this, nullptr, RegAddr, RegValue, UserData));
}

Cardinal TModbusConnection::WriteMultipleCoils(Word StartBit, std::span<const bool> BitValues, void* UserData) {
  CheckActive();
  return EnqueueBroadcast(ClientQueries::WriteMultipleCoils(*this, nullptr, StartBit, BitValues, UserData));
}

Cardinal TModbusConnection::WriteMultipleCoilList(Word StartBit, const std::vector<bool>& BitValues, void* UserData) {
  const auto Bits = ClientQueries::BitArray(BitValues);
  return WriteMultipleCoils(StartBit, std::span<const bool>(Bits.get(), BitValues.size()), UserData);
}

Cardinal TModbusConnection::WriteMultipleRegisters(Word StartReg, std::span<const Word> RegValues, void* UserData) {
  CheckActive();
  return EnqueueBroadcast(ClientQueries::WriteMultipleRegisters(*this, nullptr, StartReg, RegValues, UserData));
}

}  // namespace Vantrel
