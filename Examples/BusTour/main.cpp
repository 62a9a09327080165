// A client and a server talking over a pseudo-terminal line, in RTU and then in ASCII.
// The near end is a client connection on the terminal's slave side; the far end is a server
// connection hooked onto the master side, answering from a small in-memory item map.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "Vantrel.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

// Gives a frame as printable text: RTU bytes become two hex digits and a space, so 0x03 turns into
// "03 ", while ASCII frames are already characters and pass through unchanged except for the line
// ending, which is spelled out so that it doesn't break the output line.
std::string Hex(const TFrameData& Data, bool Ascii) {
  std::string Out;
  for (Byte B : Data) {
    if (!Ascii) {
      // Two digits, the space and the terminating zero fill the four characters exactly.
      char Text[4];
      std::snprintf(Text, sizeof Text, "%02X ", B);
      Out += Text;
    } else if (B == '\r') {
      Out += "<CR>";
    } else if (B == '\n') {
      Out += "<LF>";
    } else {
      Out += static_cast<char>(B);
    }
  }
  return Out;
}

// Runs the main-thread queue until Done holds (bounded).
bool Pump(const std::function<bool()>& Done) { return MainThread::PumpUntil(Done, 5s); }

// The far end's data: holding registers and coils, addresses 0 to 99.
struct ItemMap {
  std::map<Word, Word> Registers;
  std::map<Word, bool> Coils;

  // The value handlers keep a pointer to this map, so it must stay in place for as long as the
  // server can call them; Tour closes Far before its map goes out of scope.
  void Serve(TModbusServer& Server) {
    // The command itself is not looked at; what limits a request is the address check in the
    // handlers below.
    Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
    auto InRange = [](Word Addr, bool& Allow) { Allow = Addr < 100; };
    // Captures by value because InRange is a local of Serve and is gone by the time the handler
    // runs.
    Server.SetOnCanReadHoldingRegister([=](TModbusServer*, Word A, bool& Allow) { InRange(A, Allow); });
    Server.SetOnCanReadCoil([=](TModbusServer*, Word A, bool& Allow) { InRange(A, Allow); });
    // The lookup inserts a zero for an address not yet written, so reading a fresh register gives
    // 0 rather than an error; coils read as off in the same way.
    Server.SetOnGetHoldingRegisterValue([this](TModbusServer*, Word A, Word& V) { V = Registers[A]; });
    Server.SetOnGetCoilValue([this](TModbusServer*, Word A, bool& V) { V = Coils[A]; });
    // A write check answers with a status instead of a yes or no: address 99 is allowed, 100 gets
    // iwsIllegalAddress. The value plays no part.
    Server.SetOnCanWriteHoldingRegister([](TModbusServer*, Word A, Word, TItemWriteStatus& S) {
      S = A < 100 ? TItemWriteStatus::iwsAllowWrite : TItemWriteStatus::iwsIllegalAddress;
    });
    Server.SetOnCanWriteCoil([](TModbusServer*, Word A, bool, TItemWriteStatus& S) {
      S = A < 100 ? TItemWriteStatus::iwsAllowWrite : TItemWriteStatus::iwsIllegalAddress;
    });
    Server.SetOnSetHoldingRegisterValue([this](TModbusServer*, Word A, Word V) { Registers[A] = V; });
    Server.SetOnSetCoilValue([this](TModbusServer*, Word A, bool V) { Coils[A] = V; });
  }
};

bool Tour(TTransmissionMode Mode) {
  const bool Ascii = Mode == TTransmissionMode::tmASCII;
  std::printf("== %s ==\n", Ascii ? "ASCII" : "RTU");
  const int Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The slave side can be opened by its path once grantpt and unlockpt have succeeded, so both
  // come before Near gets that path.
  if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return false;
  char SlavePath[128];
  ptsname_r(Master, SlavePath, sizeof SlavePath);

  TModbusConnection Far;
  Far.SetTransmissionMode(Mode);
  Far.SetConnectionMode(TConnectionMode::cmServer);
  // Far opens no port by name: it asks the handler below for its handle and gets the master
  // descriptor, which Tour itself closes at the end.
  Far.SetHookExistingPort(true);
  Far.SetOnGetHookedPortHandle(
      [=](TModbusConnection*, TPortHandle& Handle) { Handle = static_cast<TPortHandle>(Master); });
  TModbusServer Server;
  Server.SetAddress(17);
  Server.SetConnection(&Far);
  ItemMap Items;
  Items.Serve(Server);

  TModbusConnection Near;
  Near.SetTransmissionMode(Mode);
  Near.SetPort(SlavePath);
  Near.SetOnFrameSend(
      [&](TModbusConnection*, const TFrameData& D) { std::printf("  TX: %s\n", Hex(D, Ascii).c_str()); });
  Near.SetOnFrameReceive(
      [&](TModbusConnection*, const TFrameData& D) { std::printf("  RX: %s\n", Hex(D, Ascii).c_str()); });
  TModbusClient Client;
  // Must equal the address given to Server above, or the queries are meant for another station.
  Client.SetServerAddress(17);
  Client.SetConnection(&Near);

  // Counts finished transactions whatever their reply: a write that prints "failed" counts too, so
  // Tour's result tells that all four came to an end.
  int Done = 0;
  Client.SetOnMultipleRegistersWrite(
      [&](TModbusClient*, const TTransactionInfo& Info, Word Start, Word Count, const TRegValues&) {
        std::printf("DONE [ID: %u] wrote %u registers from %u: %s\n", Info.ID, Count, Start,
                    Info.Reply == TServerReply::srNormalReply ? "ok" : "failed");
        ++Done;
      });
  Client.SetOnHoldingRegistersRead(
      [&](TModbusClient*, const TTransactionInfo& Info, Word Start, Word, const TRegValues& Values) {
        std::printf("DONE [ID: %u] registers from %u:", Info.ID, Start);
        for (Word V : Values) std::printf(" %u", V);
        std::printf("\n");
        ++Done;
      });
  Client.SetOnSingleCoilWrite([&](TModbusClient*, const TTransactionInfo& Info, Word Addr, bool Value) {
    std::printf("DONE [ID: %u] coil %u set %s: %s\n", Info.ID, Addr, Value ? "on" : "off",
                Info.Reply == TServerReply::srNormalReply ? "ok" : "failed");
    ++Done;
  });
  Client.SetOnCoilsRead([&](TModbusClient*, const TTransactionInfo& Info, Word Start, Word, const TBitValues& Values) {
    std::printf("DONE [ID: %u] coils from %u:", Info.ID, Start);
    for (bool V : Values) std::printf(" %d", V ? 1 : 0);
    std::printf("\n");
    ++Done;
  });

  Far.Open();
  Near.Open();
  const Word Values[] = {1000, 2000, 3000};
  std::printf("INIT: write registers [ID: %u]\n", Client.WriteMultipleRegisters(10, Values));
  // Reads back the three registers just written, so a good run prints 1000 2000 3000; the coil
  // read below covers addresses 0 to 4 and prints 0 0 0 1 0, coil 3 being the one set.
  std::printf("INIT: read registers [ID: %u]\n", Client.ReadHoldingRegisters(10, 3));
  std::printf("INIT: write coil [ID: %u]\n", Client.WriteSingleCoil(3, true));
  std::printf("INIT: read coils [ID: %u]\n", Client.ReadCoils(0, 5));
  // Four is the number of requests started above; adding or dropping one means changing it here as
  // well.
  const bool Ok = Pump([&] { return Done == 4; });
  Near.Close();
  Far.Close();
  // Comes after Far.Close(), since Far works on this descriptor until then.
  close(Master);
  std::printf("\n");
  return Ok;
}

}  // namespace

int main() {
  StartupSuite();
  // A failed RTU tour skips the ASCII one. Each tour's connections are destroyed when it returns,
  // so none is left when the suite shuts down.
  const bool Ok = Tour(TTransmissionMode::tmRTU) && Tour(TTransmissionMode::tmASCII);
  ShutdownSuite();
  if (!Ok) std::fprintf(stderr, "the bus tour did not complete\n");
  return Ok ? 0 : 1;
}
