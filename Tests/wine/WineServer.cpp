// The Windows server of the Wine check: serves the interop item map (support/ItemMap.h) in
// Modbus ASCII (19200 bit/s, 8N1) on a COM port, for the pymodbus client of the interop tests
// (scripts/pymodbus_ascii_client.py), which runs natively on the other end of the line.
//
// Usage: vantrel_wine_server COMn ADDRESS. Prints READY once serving; ends when a line "stop"
// (or end of input) arrives on standard input, or after 120 s. Then prints what the client
// left in the map and exits 0 when its write arrived and every query was answered.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "SystemServices.h"
#include "support/ItemMap.h"

using namespace Vantrel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COMn ADDRESS\n", argv[0]);
    return 2;
  }
  try {
    StartupSuite();
    VantrelTest::TItemMap Map;
    // What the client expects to read before it writes.
    Map.Holding[10] = 5;
    Map.Holding[11] = 600;
    Map.Holding[12] = 60000;
    TModbusConnection Connection;
    Connection.SetPort(argv[1]);
    Connection.SetConnectionMode(TConnectionMode::cmServer);
    Connection.SetTransmissionMode(TTransmissionMode::tmASCII);
    Connection.SetBaudRate(TBaudRate::br19200);
    Connection.SetParity(TParityScheme::psNone);
    Connection.SetStopBits(TStopBits::sb1);
    TModbusServer Server;
    Server.SetAddress(std::atoi(argv[2]));
    Map.Serve(Server);
    int Accepted = 0;
    Server.SetOnAcceptCommand([&](TModbusServer*, Byte, bool& Accept) {
      Accept = true;
      ++Accepted;
    });
    Server.SetConnection(&Connection);
    Connection.Open();
    std::printf("READY\n");
    std::fflush(stdout);

    std::atomic<bool> Stop = false;
    std::thread Input([&] {
      std::string Line;
      while (std::getline(std::cin, Line) && Line != "stop") {
      }
      Stop = true;
    });
    const auto Deadline = std::chrono::steady_clock::now() + 120s;
    while (!Stop && std::chrono::steady_clock::now() < Deadline) {
      MainThread::WaitForWork(20ms);
      MainThread::ProcessMessages();
    }
    Connection.Close();
    // The reader ends with its input; past the deadline the process ends without it.
    if (Stop)
      Input.join();
    else
      Input.detach();

    // Five queries: three reads, the write, one read the map refuses.
    const bool Ok = Stop && Map.Holding[30] == 777 && Accepted >= 5;
    std::printf("%s: holding 30 is %u after %d queries\n", Ok ? "ok" : "FAIL", Map.Holding[30], Accepted);
    ShutdownSuite();
    std::fflush(stdout);
    if (!Stop) std::_Exit(1);
    return Ok ? 0 : 1;
  } catch (const std::exception& Error) {
    std::printf("FAIL: %s\n", Error.what());
    return 1;
  }
}
