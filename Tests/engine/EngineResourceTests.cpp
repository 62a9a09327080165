// What the worker thread costs: no allocation per transaction once warm, no CPU while idle.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "internal/ConnectionAccess.h"
#include "support/Pump.h"
#include "support/VirtualNullModem.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

std::atomic<std::thread::id> WatchedThread{};
std::atomic<long> WatchedAllocations{0};

}  // namespace

// Counts the allocations made by one watched thread.
void* operator new(std::size_t Size) {
  if (WatchedThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    WatchedAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* P = std::malloc(Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
// The replacement new above takes its memory from malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
#pragma GCC diagnostic pop

namespace {

struct Counting : TModbusClient {
  using TModbusClient::TModbusClient;
  int Done = 0;
  int Normal = 0;
  void DoneTransaction(TModbusTransaction& T) override {
    ++Done;
    if (T.Info.Reply == TServerReply::srNormalReply) ++Normal;
  }
};

double ProcessCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

void Enqueue(TModbusConnection& Connection, Counting& Client) {
  auto T = std::make_unique<TModbusTransaction>(256);
  const Byte Query[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  T->QueryBuffer().PutBlock(Query, 8);
  T->Info.Address = 1;
  TConnectionAccess::EnqueueTransaction(Connection, std::move(T), &Client);
}

}  // namespace

TEST(EngineResources, ClientWorkerAllocatesNothingPerTransactionOnceWarm) {
  for (bool ByLength : {false, true}) {
    TVirtualNullModem Line;
    Line.SetResponder([](const TVirtualNullModem::TBytes&) {
      return TVirtualNullModem::TBytes{0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
    });
    TModbusConnection Connection;
    Connection.SetPort(Line.NearPath());
    Connection.SetFrameEndByLength(ByLength);
    Connection.SetOnBeforeFrameSendAsync([](TComponent*) { WatchedThread.store(std::this_thread::get_id()); });
    Counting Client;
    Client.SetConnection(&Connection);
    Connection.Open();
    // Warm up with a backlog larger than any later one: 40 finished transactions wait for a
    // main thread that does not pump, so every queue and ring has grown to its size.
    for (int I = 0; I < 40; ++I) Enqueue(Connection, Client);
    const auto Limit = std::chrono::steady_clock::now() + 10s;
    while (Connection.CountPendingTransactions(nullptr) > 0 && std::chrono::steady_clock::now() < Limit) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // the last one's reply
    ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Client.Done == 40; }, 10s));
    WatchedAllocations.store(0);
    for (int I = 0; I < 30; ++I) Enqueue(Connection, Client);
    ASSERT_TRUE(VantrelTest::PumpUntil([&] { return Client.Done == 70; }, 10s));
    const long Allocations = WatchedAllocations.load();
    WatchedThread.store(std::thread::id{});
    Connection.Close();
    EXPECT_EQ(Client.Normal, 70) << "by length: " << ByLength;
    EXPECT_EQ(Allocations, 0) << "by length: " << ByLength;
  }
}

TEST(EngineResources, AnIdleConnectionUsesNoCpu) {
  for (auto Mode : {TConnectionMode::cmClient, TConnectionMode::cmServer, TConnectionMode::cmMonitor}) {
    TVirtualNullModem Line;
    TModbusConnection Connection;
    Connection.SetPort(Line.NearPath());
    Connection.SetConnectionMode(Mode);
    Connection.Open();
    std::this_thread::sleep_for(50ms);
    const double Before = ProcessCpuSeconds();
    std::this_thread::sleep_for(500ms);
    const double Used = ProcessCpuSeconds() - Before;
    Connection.Close();
    EXPECT_LT(Used, 0.1) << "mode " << static_cast<int>(Mode);  // a busy loop would burn ~0.5 s
  }
}
