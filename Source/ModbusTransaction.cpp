/*
 * Maps a reply's exception code to its enumerator, and gives a transaction's two buffers the same
 * capacity.
 */
#include "ModbusTransaction.h"

namespace Vantrel {

TServerException ExceptionFromCode(Byte Code) {
  if (Code >= 1 && Code <= 8) {
    return static_cast<TServerException>(Code);
  }
  return TServerException::seUnknown;
}

TModbusTransaction::TModbusTransaction(Cardinal BufCapacity)
    : FQueryBuffer(static_cast<int>(BufCapacity)), FReplyBuffer(static_cast<int>(BufCapacity)) {}

}  // namespace Vantrel
