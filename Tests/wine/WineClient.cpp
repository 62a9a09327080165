// The Windows client of the Wine check: reads and writes registers of a libmodbus RTU server
// (19200 bit/s, 8N1) through a COM port, then opens the port in server mode and closes it
// again, which must end the worker's unbounded character wait.
//
// Usage: vantrel_wine_client COMn SERVER_ADDRESS [PORTS]. With PORTS (comma-separated), the
// serial port list must be exactly that. Exit code 0 when every check holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Vantrel.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

// What the callbacks gathered for one transaction. The defaults read as a timeout with no values,
// which is what a transaction that never finished is reported as.
struct TOutcome {
  TServerReply Reply = TServerReply::srNone;
  Byte ExceptionCode = 0;
  std::vector<Word> Values;
  bool Done = false;
};

// Runs the main thread's queued work until Done holds, and returns false once Limit has passed.
// Done is tested before the deadline, so a result that arrives in the last round still counts. The
// wait can overrun Limit by one round: up to 20 ms of waiting plus the work processed.
bool Pump(const std::function<bool()>& Done, std::chrono::seconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    MainThread::WaitForWork(20ms);
    MainThread::ProcessMessages();
  }
  return true;
}

// There is no default label, so a compiler can warn when a reply kind is added; the return after
// the switch covers values outside the enumeration.
const char* ReplyName(TServerReply Reply) {
  switch (Reply) {
    case TServerReply::srNone:
      return "none (timeout)";
    case TServerReply::srInvalidFrame:
      return "invalid frame";
    case TServerReply::srUnexpectedReply:
      return "unexpected reply";
    case TServerReply::srUnmatchedReply:
      return "unmatched reply";
    case TServerReply::srExceptionReply:
      return "exception reply";
    case TServerReply::srNormalReply:
      return "normal reply";
    case TServerReply::srPortLost:
      return "port lost";
  }
  return "?";
}

// Queues four transactions, pumps until each has reported, then compares the outcomes with the
// expected ones. Returns true when all four match.
bool Exchange(const std::string& Port, Byte Address) {
  TModbusConnection Connection;
  Connection.SetPort(Port);
  Connection.SetBaudRate(TBaudRate::br19200);
  Connection.SetParity(TParityScheme::psNone);
  Connection.SetStopBits(TStopBits::sb1);
  Connection.SetReceiveTimeout(1000);
  TModbusClient Client;
  Client.SetServerAddress(Address);
  Client.SetConnection(&Connection);

  // Keyed by the transaction ID that the client's request methods return, so the callbacks and the
  // table of cases below meet here.
  std::map<Cardinal, TOutcome> Outcomes;
  const auto KeepValues = [&](TModbusClient*, const TTransactionInfo& Info, Word, Word, const TRegValues& Values) {
    Outcomes[Info.ID].Values.assign(Values.begin(), Values.end());
  };
  Client.SetOnHoldingRegistersRead(KeepValues);
  Client.SetOnInputRegistersRead(KeepValues);
  // Sets the fields one by one and leaves Values alone, so the registers stored by KeepValues are
  // kept whichever callback runs first.
  Client.SetOnTransactionProcessed([&](TModbusClient*, const TTransactionInfo& Info, Byte, bool) {
    TOutcome& Outcome = Outcomes[Info.ID];
    Outcome.Reply = Info.Reply;
    Outcome.ExceptionCode = Info.ExceptionCode;
    Outcome.Done = true;
  });

  Connection.Open();
  struct TCase {
    const char* Name;
    Cardinal ID;
    TServerReply Reply;
    Byte ExceptionCode;
    std::vector<Word> Values;
  };
  // 65535 covers the top of the word range. The braced list below is evaluated in order, so the
  // requests are queued in the order written.
  const Word Written[] = {1000, 2000, 65535};
  // The queue keeps its order, so the read-back follows the write.
  const TCase Cases[] = {
      {"write holding registers 10..12",
       Client.WriteMultipleRegisters(10, Written),
       TServerReply::srNormalReply,
       0,
       {}},
      {"read them back", Client.ReadHoldingRegisters(10, 3), TServerReply::srNormalReply, 0, {1000, 2000, 65535}},
      {"read input registers 5..8",
       Client.ReadInputRegisters(5, 4),
       TServerReply::srNormalReply,
       0,
       {2005, 2006, 2007, 2008}},
      {"read past the server's map", Client.ReadHoldingRegisters(98, 5), TServerReply::srExceptionReply, 2, {}},
  };
  // The callbacks fill Outcomes while Pump runs, so the connection has to stay open until it
  // returns.
  const bool AllDone = Pump(
      [&] {
        // Indexing creates an empty outcome for an ID not yet reported; its Done is false, so the
        // wait goes on.
        for (const TCase& Case : Cases)
          if (!Outcomes[Case.ID].Done) return false;
        return true;
      },
      30s);
  Connection.Close();

  bool Ok = AllDone;
  if (!AllDone) std::printf("FAIL: not every transaction finished within 30 s\n");
  for (const TCase& Case : Cases) {
    const TOutcome& Got = Outcomes[Case.ID];
    // Values are compared for normal replies alone. The write expects an empty list, which holds
    // because no read callback runs for it. The last case asks for registers 98 to 102 and passes
    // on exception code 2.
    const bool Match = Got.Done && Got.Reply == Case.Reply && Got.ExceptionCode == Case.ExceptionCode &&
                       (Case.Reply != TServerReply::srNormalReply || Got.Values == Case.Values);
    std::printf("%s: %s: %s", Match ? "ok" : "FAIL", Case.Name, ReplyName(Got.Reply));
    if (Got.ExceptionCode != 0) std::printf(" (exception %u)", Got.ExceptionCode);
    if (Got.Reply == TServerReply::srNormalReply)
      for (Word Value : Got.Values) std::printf(" %u", Value);
    std::printf("\n");
    Ok = Ok && Match;
  }
  return Ok;
}

// In server mode the worker waits for characters without a limit; closing must break it.
bool CloseWhileWaiting(const std::string& Port) {
  TModbusConnection Connection;
  Connection.SetPort(Port);
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  Connection.Open();
  // Gives the worker time to enter its wait; closing at once could miss the state under test.
  std::this_thread::sleep_for(300ms);
  const auto Start = std::chrono::steady_clock::now();
  Connection.Close();
  const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
  const bool Ok = !Connection.Active() && Took < 5s;
  std::printf("%s: close in server mode took %lld ms\n", Ok ? "ok" : "FAIL", static_cast<long long>(Took.count()));
  return Ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s COMn SERVER_ADDRESS [PORTS]\n", argv[0]);
    return 2;
  }
  const std::string Port = argv[1];
  const auto Address = static_cast<Byte>(std::atoi(argv[2]));
  try {
    // Has to come before ClockResolutionEnhancer is used, as startup creates that object.
    StartupSuite();
    std::printf("timer period: %u ms\n", ClockResolutionEnhancer->TimerInterval());
    std::vector<std::string> Ports;
    GetSerialPortList(Ports);
    std::string Listed;
    for (const std::string& Name : Ports) Listed += (Listed.empty() ? "" : ",") + Name;
    const bool ListOk = argc != 4 || Listed == argv[3];
    std::printf("%s: serial ports: %s\n", ListOk ? "ok" : "FAIL", Listed.c_str());
    // Stops at the first failure, so a wrong port list leaves the port unopened. Exchange closes
    // the port before CloseWhileWaiting opens it again.
    const bool Ok = ListOk && Exchange(Port, Address) && CloseWhileWaiting(Port);
    ShutdownSuite();
    return Ok ? 0 : 1;
  } catch (const std::exception& Error) {
    std::printf("FAIL: %s\n", Error.what());
    return 1;
  }
}
