// Reads holding register 7 from a server on the far end of a pseudo-terminal, a virtual
// null-modem: the README's sample, built in CI against the installed library and its sources.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <vantrel/Vantrel.h>

#include <chrono>
#include <cstdio>

using namespace Vantrel;

int main() {
  const int Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char SlavePath[128];
  if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0 ||
      ptsname_r(Master, SlavePath, sizeof SlavePath) != 0)
    return 1;
  StartupSuite();
  int Value = -1;
  {
    // The far end: a server at address 1 that holds register 7 only.
    TModbusConnection Far;
    Far.SetConnectionMode(TConnectionMode::cmServer);
    Far.SetHookExistingPort(true);
    Far.SetOnGetHookedPortHandle([=](TModbusConnection*, TPortHandle& Handle) { Handle = TPortHandle(Master); });
    TModbusServer Server;
    Server.SetAddress(1);
    Server.SetConnection(&Far);
    Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
    Server.SetOnCanReadHoldingRegister([](TModbusServer*, Word Addr, bool& Allow) { Allow = Addr == 7; });
    Server.SetOnGetHoldingRegisterValue([](TModbusServer*, Word, Word& Value) { Value = 1234; });

    // The near end: a client on the terminal's slave side, like any serial port.
    TModbusConnection Near;
    Near.SetPort(SlavePath);
    TModbusClient Client;
    Client.SetServerAddress(1);
    Client.SetConnection(&Near);
    Client.SetOnHoldingRegistersRead(
        [&](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TRegValues& Values) {
          Value = Info.Reply == TServerReply::srNormalReply && Values.size() == 1 ? Values[0] : -2;
        });

    Far.Open();
    Near.Open();
    Client.ReadHoldingRegisters(7, 1);
    // Outcomes arrive as events through the main thread's queue.
    MainThread::PumpUntil([&] { return Value != -1; }, std::chrono::seconds(5));
    Near.Close();
    Far.Close();
  }
  ShutdownSuite();
  close(Master);
  std::printf("register 7: %d\n", Value);
  return Value == 1234 ? 0 : 1;
}
