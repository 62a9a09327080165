// A handler that the worker waits for (a served query, a discarded frame, the exception
// report) closes, frees, reopens or switches its own connection: nothing may hang, the
// connection reads the new state at once, and the old worker ends by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "Framework/ExceptionReport.h"
#include "Framework/Thread.h"
#include "ModbusConnection.h"
#include "ModbusServer.h"
#include "support/Pump.h"
#include "support/ScriptedSerialDevice.h"
#include "support/TestFrames.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using VantrelTest::PumpUntil;
using VantrelTest::WithCrc;

namespace {

// The place from which the worker calls out and waits. It decides the connection's mode, the
// handler installed and the input that provokes the call.
enum class TCall { ServedQuery, DiscardInServer, DiscardInMonitor, ExceptionReport };
// What the handler does to its own connection during that call.
enum class TAction { Close, Free, ReopenElsewhere, SwitchMode };

struct TCase {
  TCall Call;
  TAction Action;
};

// The tables are indexed by the enum values, so their order must match TCall and TAction, and a
// new value needs an entry. For example, DiscardInServer with Free gives "DiscardInServer_Free".
std::string CaseName(const ::testing::TestParamInfo<TCase>& Info) {
  static const char* const Calls[] = {"ServedQuery", "DiscardInServer", "DiscardInMonitor", "ExceptionReport"};
  static const char* const Actions[] = {"Close", "Free", "ReopenElsewhere", "SwitchMode"};
  return std::string(Calls[static_cast<int>(Info.param.Call)]) + "_" + Actions[static_cast<int>(Info.param.Action)];
}

// Installs a report handler for the test's life.
struct TReportHandlerScope {
  // Setting a handler returns the one before it, which the destructor puts back even when an
  // assertion leaves the test early.
  explicit TReportHandlerScope(TExceptionReportHandler Handler)
      : Previous(SetExceptionReportHandler(std::move(Handler))) {}
  ~TReportHandlerScope() { SetExceptionReportHandler(Previous); }
  TExceptionReportHandler Previous;
};

// Reached from handlers that may free the connection, so never through a lambda capture.
TModbusConnection* GConnection = nullptr;

// The connection lives on the heap behind GConnection because the Free action deletes it in the
// middle of a call. Server outlives it and must cope with losing it.
struct CloseFromSynchronousCall : ::testing::TestWithParam<TCase> {
  TScriptedSerialDevice* Device = nullptr;
  TModbusServer Server;
  // Counts the calls of Act, those that do nothing included; the test waits for it to leave zero.
  std::atomic<int> Acted{0};

  void SetUp() override {
    GConnection = new TModbusConnection;
    Device = VantrelTest::UseScriptedDevice(*GConnection);
    Server.SetConnection(GConnection);
    // Only the monitor case starts as a monitor; the exception report is provoked on a server.
    GConnection->SetConnectionMode(GetParam().Call == TCall::DiscardInMonitor ? TConnectionMode::cmMonitor
                                                                              : TConnectionMode::cmServer);
  }

  void TearDown() override {
    // After the Free action the pointer is null and the delete does nothing.
    delete GConnection;  // a plain close of whatever is left, which must not hang either
    GConnection = nullptr;
    // The count of abandoned threads is not tied to one connection, so a worker still running
    // would disturb the next test.
    EXPECT_TRUE(PumpUntil([] { return TThread::AbandonedRunning() == 0; }, 5s));
  }

  // Only the first call acts: a reopened connection answers the next query normally.
  void Act() {
    // fetch_add returns the count before the call, so only the first caller sees 0 and goes on.
    if (Acted.fetch_add(1) != 0) return;
    switch (GetParam().Action) {
      case TAction::Close:
        GConnection->Close();
        break;
      case TAction::Free: {
        TModbusConnection* Doomed = GConnection;
        // Cleared before the delete, so nothing that runs during the destruction finds the dying
        // connection through the global, and TearDown does not delete it again.
        GConnection = nullptr;
        delete Doomed;
        break;
      }
      case TAction::ReopenElsewhere:
        GConnection->Close();
        // The new name lets the test tell the second opening from the first in the device's log.
        GConnection->SetPort("scripted-2");
        GConnection->Open();
        break;
      case TAction::SwitchMode:
        GConnection->Close();
        // Switches to the other of the two modes, server to monitor or monitor to server, while
        // the connection is closed.
        GConnection->SetConnectionMode(GConnection->ConnectionMode() == TConnectionMode::cmServer
                                           ? TConnectionMode::cmMonitor
                                           : TConnectionMode::cmServer);
        GConnection->Open();
        break;
    }
  }
};

}  // namespace

TEST_P(CloseFromSynchronousCall, CompletesAndTheOldWorkerEndsByItself) {
  const TCase Case = GetParam();
  std::vector<std::string> Reported;
  // Installed for every case, so that an unexpected error elsewhere is recorded and fails the
  // count at the end. For ExceptionReport this handler is itself the call that acts.
  TReportHandlerScope Reports([this, &Reported](std::exception_ptr Error) {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& E) {
      Reported.push_back(E.what());
    }
    Act();
  });
  // Read before anything can act, for comparison after a switch.
  const TConnectionMode ModeBefore = GConnection->ConnectionMode();
  Server.SetOnCanReadHoldingRegister([](TModbusServer*, Word, bool& Allow) { Allow = true; });
  switch (Case.Call) {
    case TCall::ServedQuery:
      Server.SetOnAcceptCommand([this](TModbusServer*, Byte, bool& Accept) {
        // The answer is given before Act, so the query stands as accepted when its connection is
        // closed or freed beneath it.
        Accept = true;
        Act();
      });
      break;
    case TCall::DiscardInServer:
    case TCall::DiscardInMonitor:
      GConnection->SetOnInvalidFrameDiscard([this](TComponent*) { Act(); });
      break;
    case TCall::ExceptionReport:
      break;
  }
  GConnection->Open();
  // Input is scheduled only once the worker is waiting in its loop.
  ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Wait, 1, 2s));
  const std::vector<Byte> Query = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  switch (Case.Call) {
    case TCall::ServedQuery:
      Device->ScheduleInput(Query);
      break;
    case TCall::DiscardInServer:
    case TCall::DiscardInMonitor:
      // The same query with zeros where its CRC belongs, so the frame is discarded instead of
      // served.
      Device->ScheduleInput({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
      break;
    case TCall::ExceptionReport:
      // The failure is armed before the input arrives, so the read that fetches the query is the
      // one that fails.
      Device->FailNext(TScriptedOperation::Read, EBADF);
      Device->ScheduleInput(Query);
      break;
  }
  ASSERT_TRUE(PumpUntil([this] { return Acted.load() > 0; }, 5s));

  switch (Case.Action) {
    case TAction::Close:
      EXPECT_FALSE(GConnection->Active());
      break;
    case TAction::Free:
      EXPECT_EQ(GConnection, nullptr);
      // The freed connection has detached itself from the server, which keeps no dangling pointer.
      EXPECT_EQ(Server.Connection(), nullptr);
      break;
    case TAction::ReopenElsewhere:
      EXPECT_TRUE(GConnection->Active());
      // The latest opening in the log must be the one made by the handler, with the new port name.
      EXPECT_EQ(Device->Log(TScriptedOperation::Open).back().PortName, "scripted-2");
      break;
    case TAction::SwitchMode:
      EXPECT_TRUE(GConnection->Active());
      EXPECT_NE(GConnection->ConnectionMode(), ModeBefore);
      break;
  }
  // The old worker cannot be joined by a handler it is itself waiting for, so it is left to finish
  // alone; this waits until it has.
  EXPECT_TRUE(PumpUntil([] { return TThread::AbandonedRunning() == 0; }, 5s));
  // Asked only after a plain close, since a reopened connection rightly has its port open.
  if (Case.Action == TAction::Close) {
    EXPECT_FALSE(Device->IsOpen());
  }
  // A server reopened in server mode still answers: the old worker left the port alone.
  if (Case.Action == TAction::ReopenElsewhere && GConnection->ConnectionMode() == TConnectionMode::cmServer) {
    // Replaces the handler that called Act with one that simply accepts.
    Server.SetOnAcceptCommand([](TModbusServer*, Byte, bool& Accept) { Accept = true; });
    Server.SetOnGetHoldingRegisterValue([](TModbusServer*, Word, Word& Value) { Value = 0x1234; });
    // The log has not been cleared since the first opening, so a second Purge belongs to the
    // reopened connection's loop. Input scheduled earlier might be lost to that purge.
    ASSERT_TRUE(Device->WaitForLog(TScriptedOperation::Purge, 2, 2s));  // the new loop has begun
    Device->ClearLog();
    Device->ScheduleInput(Query);
    ASSERT_TRUE(PumpUntil([&] { return !Device->Log(TScriptedOperation::Write).empty(); }, 5s));
    // The reply carries two data bytes, 12 34, the value set by the handler above.
    EXPECT_EQ(Device->WrittenBytes(), WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}));
  }
  // Exactly one report is expected where a read was made to fail and none elsewhere; on a mismatch
  // the last message is printed.
  EXPECT_EQ(Reported.size(), Case.Call == TCall::ExceptionReport ? 1u : 0u)
      << (Reported.empty() ? "" : Reported.back());
}

// Only the pairs listed here are run, so a new call or action has to be added by hand.
INSTANTIATE_TEST_SUITE_P(
    EveryCallAndAction, CloseFromSynchronousCall,
    ::testing::Values(TCase{TCall::ServedQuery, TAction::Close}, TCase{TCall::ServedQuery, TAction::Free},
                      TCase{TCall::ServedQuery, TAction::ReopenElsewhere},
                      TCase{TCall::ServedQuery, TAction::SwitchMode}, TCase{TCall::DiscardInServer, TAction::Close},
                      TCase{TCall::DiscardInServer, TAction::Free},
                      TCase{TCall::DiscardInServer, TAction::ReopenElsewhere},
                      TCase{TCall::DiscardInMonitor, TAction::Close}, TCase{TCall::DiscardInMonitor, TAction::Free},
                      TCase{TCall::DiscardInMonitor, TAction::SwitchMode},
                      TCase{TCall::ExceptionReport, TAction::Close}, TCase{TCall::ExceptionReport, TAction::Free},
                      TCase{TCall::ExceptionReport, TAction::ReopenElsewhere}),
    CaseName);
