// The gateway at run time: a Modbus TCP listener on the main thread's poll loop, and per serial
// port one connection (its own worker) with one queued client per unit. Requests go on as the
// client's own requests where it has them (their replies are sized by their bytes), the rest as
// custom transactions: every function code passes as it came.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Routes.h"

namespace Vantrel {
class TModbusConnection;
}

namespace VantrelGateway {

struct TGatewaySettings {
  std::string ListenHost = "127.0.0.1";
  std::string ListenPort = "502";
  std::vector<int> FirstUnits;  // of the first port
  std::vector<TRoute> Routes;
  std::vector<TPortLine> PortLines;  // of routed ports
  unsigned TimeoutMs = 1000;         // of a port with no timeout of its own
  unsigned Retries = 0;
  unsigned QueueLimit = 8;  // requests of one TCP client waiting or on a line
  unsigned MaxConnections = 100;
  std::chrono::milliseconds IdleTimeout{60000};    // 0: never
  std::chrono::milliseconds RequestTimeout{5000};  // a request (or a TLS handshake) must be whole by then
  unsigned BackOffAfter = 3;                       // consecutive timeouts; 0: never
  std::chrono::milliseconds BackOff{10000};
  bool BroadcastReply = false;
  unsigned ReopenMs = 1000;
  bool Log = false;
  std::string TlsCert, TlsKey, TlsCa;
};

// Sets a port's line on a connection: the tool's line options, under Own's items for a port with
// a line of its own (Own is nullptr for the others).
using TConfigureLine =
    std::function<void(Vantrel::TModbusConnection& Connection, const std::string& Port, const TPortLine* Own)>;

// Serves until Stopped() holds; returns the tool's exit code (ports or listener that cannot be
// opened: 5). Settings that cannot be used raise VantrelCli::TUsageError, before any port opens.
int RunGateway(const std::string& FirstPort, const TGatewaySettings& Settings, const TConfigureLine& Configure,
               const std::function<bool()>& Stopped);

}  // namespace VantrelGateway
