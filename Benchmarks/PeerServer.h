// A libmodbus RTU server (address 1, 8E1) answering on a line until destroyed: the peer the
// round-trip and tool benchmarks measure against.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace VantrelBench {

class TPeerServer {
 public:
  // Value gives holding register I its value (0 without it).
  TPeerServer(const std::string& Path, int Baud, const std::function<std::uint16_t(int I)>& Value = {}) {
    FContext = modbus_new_rtu(Path.c_str(), Baud, 'E', 8, 1);
    FMapping = modbus_mapping_new(0, 0, 256, 0);
    if (Value) {
      for (int I = 0; I < 256; ++I) FMapping->tab_registers[I] = Value(I);
    }
    modbus_set_slave(FContext, 1);
    if (modbus_connect(FContext) != 0) {
      std::fprintf(stderr, "peer server: %s\n", modbus_strerror(errno));
      std::exit(2);
    }
    modbus_set_indication_timeout(FContext, 0, 100000);
    FThread = std::thread([this] {
      std::uint8_t Query[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!FStop) {
        const int N = modbus_receive(FContext, Query);
        if (N > 0) modbus_reply(FContext, Query, N, FMapping);
      }
    });
  }
  ~TPeerServer() {
    FStop = true;
    FThread.join();
    modbus_close(FContext);
    modbus_free(FContext);
    modbus_mapping_free(FMapping);
  }
  TPeerServer(const TPeerServer&) = delete;
  TPeerServer& operator=(const TPeerServer&) = delete;

 private:
  modbus_t* FContext = nullptr;
  modbus_mapping_t* FMapping = nullptr;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace VantrelBench
