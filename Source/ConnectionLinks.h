// What the connection asks of the clients and servers attached to it. The connection lives a
// floor below them and knows them only through these two.
#pragma once

#include <cstdint>

#include "ModbusBuffer.h"

namespace Vantrel {

class TModbusTransaction;

class TClientLink {
 public:
  virtual Byte LinkServerAddress() const = 0;
  // Changes whenever the client is attached anew or addresses another server.
  virtual std::uint64_t LinkRegistration() const = 0;
  virtual bool LinkDestroying() const = 0;
  // Hands over a finished transaction of this client (main thread).
  virtual void LinkDone(TModbusTransaction& Transaction) = 0;

 protected:
  ~TClientLink() = default;
};

class TServerLink {
 public:
  virtual Byte LinkAddress() const = 0;
  // Answers a received query (main thread).
  virtual void LinkProcess(TModbusTransaction& Transaction) = 0;

 protected:
  ~TServerLink() = default;
};

}  // namespace Vantrel
