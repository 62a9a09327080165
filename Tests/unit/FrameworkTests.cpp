/*
 * Checks the small framework under the library: component ownership and removal notices, the
 * exception reporter, the main-thread queue and the thread class. The test program's main thread
 * plays the host: workers post messages or make blocking Synchronize calls, and these run when a
 * test pumps the queue or, for the blocking calls, waits for a thread. The queue tests therefore
 * free a blocked worker before joining it, and join before an assertion that may return early.
 * Fixtures install a report handler and a wake-up hook and take them out again afterwards.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Framework/Component.h"
#include "Framework/ExceptionReport.h"
#include "Framework/MainThreadQueue.h"
#include "Framework/Thread.h"

namespace Vantrel {
namespace {

using namespace std::chrono_literals;

// Limit of a single wait. It lies below the watchdog's 20 seconds, so a condition that stays false
// can show as a failed check before the program is aborted.
constexpr auto CPatience = 5s;

// Aborts the program when a call without a time limit of its own (WaitFor, a joining
// destructor, a call back into the queue) hangs, so that a deadlock fails fast.
class TWatchdog {
 public:
  explicit TWatchdog(std::chrono::seconds Limit = 20s)
      : FThread([this, Limit] {
          std::unique_lock Guard(FLock);
          // The predicate copes with spurious wake-ups and with FDone set before the wait begins;
          // false means the limit passed with the test still running.
          if (!FChanged.wait_for(Guard, Limit, [this] { return FDone; })) {
            std::fputs("Watchdog: the test hung\n", stderr);
            std::abort();
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard Guard(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // lock, the condition and FDone as soon as it starts.
  std::thread FThread;
};

// Polls without serving the queue, so it suits conditions that other threads bring about on their
// own; one that needs a main-thread message would run into the limit.
template <typename TPredicate>
bool WaitUntil(TPredicate Done, std::chrono::milliseconds Limit = CPatience) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Pumps the queue the way a console host does until Done holds or the limit runs out.
template <typename TPredicate>
bool PumpUntil(TPredicate Done, std::chrono::milliseconds Limit = CPatience) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    MainThread::ProcessMessages();
    // The short wait bounds the delay when Done turns true without a message, as when a worker
    // sets a flag after its last call.
    MainThread::WaitForWork(10ms);
  }
  return true;
}

// ----- Components -----

struct TEvent {
  std::string Receiver;
  std::string Sender;  // a name: the sender is gone by the time the test compares
  TOperation Operation;
  bool operator==(const TEvent&) const = default;
};

class TProbe : public TComponent {
 public:
  TProbe(const std::string& AName, std::vector<TEvent>* AEvents, TComponent* AOwner = nullptr)
      : TComponent(AOwner), FEvents(AEvents) {
    SetName(AName);
  }
  ~TProbe() override {
    Destroying();
    // Recorded in the derived destructor, the name comes before those of the components still
    // owned, which go later. The suffix would show in the compared list if Destroying had not set
    // its state.
    if (FDestroyed) FDestroyed->push_back(Name() + (IsDestroying() ? "" : " (not destroying)"));
  }
  void Loaded() override {
    TComponent::Loaded();
    LoadingDuringLoaded = IsLoading();
    ++LoadedCalls;
  }

  std::vector<std::string>* FDestroyed = nullptr;
  std::function<void(TComponent*)> OnRemove;
  // Starts as true so that the check for false can pass only if Loaded has run.
  bool LoadingDuringLoaded = true;
  int LoadedCalls = 0;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    // Logged before OnRemove runs, since a handler may delete or unlink components; the sender's
    // name is copied while it can still be read.
    if (FEvents) FEvents->push_back({Name(), AComponent->Name(), Operation});
    if (OnRemove && Operation == TOperation::opRemove) OnRemove(AComponent);
  }

 private:
  std::vector<TEvent>* FEvents;
};

TEST(FrameworkComponentTest, OwnerDestroysWhatItStillOwns) {
  std::vector<std::string> Destroyed;
  // Raw pointers, because the owner does the deleting: first is deleted by hand, then owner takes
  // second with it, and second takes grandchild.
  auto* Owner = new TProbe("owner", nullptr);
  auto* First = new TProbe("first", nullptr, Owner);
  auto* Second = new TProbe("second", nullptr, Owner);
  auto* Grandchild = new TProbe("grandchild", nullptr, Second);
  for (TProbe* Probe : {Owner, First, Second, Grandchild}) Probe->FDestroyed = &Destroyed;
  EXPECT_EQ(First->Owner(), Owner);
  EXPECT_EQ(Grandchild->Owner(), Second);

  // Deleted early, it leaves the owner's list, so the owner must not delete it again.
  delete First;
  EXPECT_EQ(Destroyed, std::vector<std::string>{"first"});

  delete Owner;
  EXPECT_EQ(Destroyed, (std::vector<std::string>{"first", "owner", "second", "grandchild"}));
}

TEST(FrameworkComponentTest, FreeNotificationReachesTheSurvivorWhicheverSideDies) {
  for (const bool SubscriberDies : {false, true}) {
    SCOPED_TRACE(SubscriberDies ? "subscriber dies" : "target dies");
    std::vector<TEvent> Events;
    auto Subscriber = std::make_unique<TProbe>("subscriber", &Events);
    auto Target = std::make_unique<TProbe>("target", &Events);
    Subscriber->FreeNotification(Target.get());
    Subscriber->FreeNotification(Target.get());  // a repeat must not notify twice

    std::unique_ptr<TProbe>& Dying = SubscriberDies ? Subscriber : Target;
    std::unique_ptr<TProbe>& Survivor = SubscriberDies ? Target : Subscriber;
    const std::string DyingName = Dying->Name();
    Dying.reset();
    EXPECT_EQ(Events, (std::vector<TEvent>{{Survivor->Name(), DyingName, TOperation::opRemove}}));

    // The link is gone: the survivor's own death must not reach the dead one (ASan would tell).
    Survivor.reset();
    EXPECT_EQ(Events.size(), 1u);
  }
}

TEST(FrameworkComponentTest, RemovedFreeNotificationIsSilent) {
  std::vector<TEvent> Events;
  auto A = std::make_unique<TProbe>("a", &Events);
  auto B = std::make_unique<TProbe>("b", &Events);
  A->FreeNotification(B.get());
  B->RemoveFreeNotification(A.get());  // either side can undo the mutual link
  A.reset();
  B.reset();
  EXPECT_TRUE(Events.empty());
}

TEST(FrameworkComponentTest, HandlersMayUnlinkAndDestroyOthersDuringNotification) {
  std::vector<TEvent> Events;
  auto* Target = new TProbe("target", &Events);
  auto* Doomed = new TProbe("doomed", &Events);
  auto* Unlinker = new TProbe("unlinker", &Events);
  auto* Killer = new TProbe("killer", &Events);
  // The subscriptions go in as doomed, unlinker, killer and the notices come out in reverse, which
  // puts killer ahead of doomed. In the other order doomed would have had its notice before its
  // deletion, and the case would test nothing.
  for (TProbe* Probe : {Doomed, Unlinker, Killer}) Probe->FreeNotification(Target);
  Unlinker->FreeNotification(Killer);
  // The killer is notified first and deletes a subscriber still waiting for its notification;
  // the unlinker undoes the link that is being reported.
  Killer->OnRemove = [&](TComponent*) {
    // Deletes a component that the running notification has yet to reach. The walk must not touch
    // it afterwards, and neither doomed nor target shows up as a receiver in the expected events.
    delete Doomed;
    Doomed = nullptr;
  };
  Unlinker->OnRemove = [&](TComponent* Sender) { Unlinker->RemoveFreeNotification(Sender); };

  delete Target;
  EXPECT_EQ(Doomed, nullptr);
  EXPECT_EQ(Events, (std::vector<TEvent>{{"killer", "target", TOperation::opRemove},
                                         {"unlinker", "target", TOperation::opRemove}}));
  Events.clear();
  Killer->OnRemove = nullptr;
  // The link between unlinker and killer does not depend on target, so it outlasts target and
  // still brings a notice.
  delete Killer;
  EXPECT_EQ(Events, (std::vector<TEvent>{{"unlinker", "killer", TOperation::opRemove}}));
  delete Unlinker;
}

TEST(FrameworkComponentTest, LoadingScopeEndsWithLoaded) {
  TProbe Probe("probe", nullptr);
  EXPECT_FALSE(Probe.IsLoading());
  EXPECT_FALSE(Probe.IsDesigning());
  EXPECT_FALSE(Probe.IsDestroying());
  Probe.BeginLoading();
  EXPECT_TRUE(Probe.IsLoading());
  Probe.Loaded();
  EXPECT_EQ(Probe.LoadedCalls, 1);
  EXPECT_FALSE(Probe.LoadingDuringLoaded);  // the base clears the flag before the derived part runs
  EXPECT_FALSE(Probe.IsLoading());
}

// ----- Exception report -----

class FrameworkExceptionReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this and must not outlive the fixture, so the previous one is kept for
    // TearDown to put back.
    Previous = SetExceptionReportHandler([this](std::exception_ptr Error) {
      try {
        std::rethrow_exception(Error);
      } catch (const std::exception& E) {
        Reported.push_back(E.what());
      } catch (...) {
        Reported.push_back("?");
      }
    });
  }
  void TearDown() override { SetExceptionReportHandler(Previous); }

  std::vector<std::string> Reported;
  TExceptionReportHandler Previous;
};

TEST_F(FrameworkExceptionReportTest, ReportsAllButAborts) {
  struct EQuietAbort : EAbort {};
  ReportException(std::make_exception_ptr(std::runtime_error("first")));
  ReportException(std::make_exception_ptr(EAbort()));
  // A class derived from EAbort is as silent as EAbort itself, and so is the null pointer at the
  // end. Of the six calls three are reported, the int as a question mark.
  ReportException(std::make_exception_ptr(EQuietAbort()));
  ReportException(std::make_exception_ptr(42));
  ReportException(std::make_exception_ptr(std::logic_error("last")));
  ReportException(nullptr);
  EXPECT_EQ(Reported, (std::vector<std::string>{"first", "?", "last"}));
}

TEST_F(FrameworkExceptionReportTest, ThrowingHandlerIsSwallowed) {
  auto Installed = SetExceptionReportHandler([](std::exception_ptr) { throw std::runtime_error("handler"); });
  EXPECT_NO_THROW(ReportException(std::make_exception_ptr(std::runtime_error("x"))));
  // Installed is the handler of SetUp: putting it back makes reports reach it again.
  SetExceptionReportHandler(Installed);
  ReportException(std::make_exception_ptr(std::runtime_error("back")));
  EXPECT_EQ(Reported, std::vector<std::string>{"back"});
}

TEST_F(FrameworkExceptionReportTest, EmptyHandlerRestoresStandardErrorDefault) {
  // A null handler brings back the default, which writes the message and a line feed to stderr;
  // EAbort stays silent there too.
  SetExceptionReportHandler(nullptr);
  ::testing::internal::CaptureStderr();
  ReportException(std::make_exception_ptr(std::runtime_error("to stderr")));
  ReportException(std::make_exception_ptr(EAbort()));
  const std::string Output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Output, "to stderr\n");
  EXPECT_TRUE(Reported.empty());
}

// ----- Main-thread queue -----

class FrameworkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MainThread::IsMainThread());
    // Leftovers of an earlier test are run before the handler and the hook are set, so they cannot
    // change the lists and counts of this one.
    Drain();
    PreviousReport = SetExceptionReportHandler([this](std::exception_ptr Error) {
      try {
        std::rethrow_exception(Error);
      } catch (const std::exception& E) {
        // Reports and hook calls can come from worker threads, several at once.
        std::lock_guard Guard(ReportLock);
        Reported.push_back(E.what());
      }
    });
    MainThread::SetWakeUpHook([this] {
      {
        std::lock_guard Guard(ReportLock);
        HookThreads.push_back(std::this_thread::get_id());
      }
      // Counted after the thread id is stored, so a test that sees a count of 2 can read the first
      // two entries of HookThreads.
      HookCalls.fetch_add(1);
    });
  }
  void TearDown() override {
    // The hook captures this, so it has to go before the fixture does; a later post would call
    // into a dead object.
    MainThread::SetWakeUpHook(nullptr);
    SetExceptionReportHandler(PreviousReport);
    Drain();
  }
  static void Drain() {
    // A message may post another, which waits for the next round, so rounds go on until one runs
    // nothing.
    while (MainThread::ProcessMessages() > 0) {
    }
  }

  std::mutex ReportLock;
  std::vector<std::string> Reported;
  std::vector<std::thread::id> HookThreads;
  std::atomic<int> HookCalls{0};
  TExceptionReportHandler PreviousReport;
};

TEST_F(FrameworkQueueTest, MessagesRunOnMainThreadInPostingOrderOfEachSender) {
  constexpr int CSenders = 4;
  constexpr int CPerSender = 200;
  TMailbox Mailbox;
  std::vector<std::pair<int, int>> Received;  // touched on the main thread only
  bool AllOnMain = true;
  std::vector<std::thread> Senders;
  for (int Sender = 0; Sender < CSenders; ++Sender)
    Senders.emplace_back([&, Sender] {
      for (int I = 0; I < CPerSender; ++I)
        MainThread::Post(Mailbox, [&, Sender, I] {
          AllOnMain = AllOnMain && MainThread::IsMainThread();
          Received.emplace_back(Sender, I);
        });
    });
  const bool AllArrived = PumpUntil([&] { return Received.size() == CSenders * CPerSender; });
  // Joined before the assertion, which returns from the test on failure: destroying a joinable
  // std::thread would end the program. The join also lets the last hook calls finish, as a message
  // can run before its sender's hook has counted it.
  for (std::thread& Sender : Senders) Sender.join();
  ASSERT_TRUE(AllArrived) << Received.size();

  EXPECT_TRUE(AllOnMain);
  std::vector<int> Next(CSenders, 0);
  // Order is kept per sender, not between senders: each one's numbers must come as 0, 1, 2 up to
  // 199, however the four are interleaved.
  for (auto [Sender, I] : Received) EXPECT_EQ(I, Next[Sender]++) << "sender " << Sender;
  EXPECT_EQ(HookCalls.load(), CSenders * CPerSender);
}

TEST_F(FrameworkQueueTest, DestroyedMailboxDropsAndFreesOnlyItsOwnMessages) {
  auto Payload = std::make_shared<int>(0);
  std::vector<std::string> Ran;
  TMailbox Kept;
  {
    TMailbox Doomed;
    MainThread::Post(Kept, [&] { Ran.push_back("kept 1"); });
    MainThread::Post(Doomed, [&, Payload] { Ran.push_back("doomed"); });
    MainThread::Post(Kept, [&] { Ran.push_back("kept 2"); });
    // One count for the test and one for the copy inside the queued message; the later drop to 1
    // shows that destroying the mailbox destroyed the message.
    EXPECT_EQ(Payload.use_count(), 2);
  }
  EXPECT_EQ(Payload.use_count(), 1);  // freed at once, not when the queue gets processed
  EXPECT_EQ(MainThread::ProcessMessages(), 2);
  EXPECT_EQ(Ran, (std::vector<std::string>{"kept 1", "kept 2"}));
}

TEST_F(FrameworkQueueTest, MessageMayDestroyAnotherMailboxWhoseMessagesAreQueued) {
  TWatchdog Watchdog;  // a call back into the queue under its lock would hang
  std::vector<std::string> Ran;
  auto Other = std::make_unique<TMailbox>();
  TMailbox Mine;
  // Whatever the dropped message owns may call back into the queue from its destructor.
  struct TPostsOnDestruction {
    TMailbox* Target;
    std::vector<std::string>* Ran;
    ~TPostsOnDestruction() {
      // Takes the vector's pointer by value, as this object is gone by the time the message runs.
      MainThread::Post(*Target, [Ran = Ran] { Ran->push_back("posted by a destructor"); });
    }
  };
  auto Owned = std::make_shared<TPostsOnDestruction>(&Mine, &Ran);
  MainThread::Post(Mine, [&] {
    Ran.push_back("destroyer");
    // Drops the victim in the middle of a round. Freeing its message destroys the object held by
    // Owned, which posts to Mine, so the queue must not hold its lock while it runs or frees a
    // message.
    Other.reset();
  });
  MainThread::Post(*Other, [&, Owned] { Ran.push_back("victim"); });
  // Leaves the queued message as the last owner, so the destructor runs when that message is
  // dropped.
  Owned.reset();
  MainThread::Post(Mine, [&] { Ran.push_back("after"); });

  // The destroyer and the message after it count; the dropped victim does not.
  EXPECT_EQ(MainThread::ProcessMessages(), 2);
  EXPECT_EQ(MainThread::ProcessMessages(), 1);  // posted during the first round, runs in the next
  EXPECT_EQ(Ran, (std::vector<std::string>{"destroyer", "after", "posted by a destructor"}));
}

TEST_F(FrameworkQueueTest, SynchronizeRunsOnMainThreadAndCarriesExceptionsBack) {
  std::atomic<bool> RanOnMain{false};
  std::string Caught;
  std::atomic<bool> WorkerDone{false};
  std::thread Worker([&] {
    // Blocks the worker until the main thread serves the call, so the test has to pump before it
    // can join.
    MainThread::Synchronize([&] { RanOnMain = MainThread::IsMainThread(); });
    try {
      MainThread::Synchronize([] { throw std::runtime_error("from main"); });
    } catch (const std::runtime_error& E) {
      Caught = E.what();
    }
    WorkerDone = true;
  });
  const bool Finished = PumpUntil([&] { return WorkerDone.load(); });
  Worker.join();
  ASSERT_TRUE(Finished);
  EXPECT_TRUE(RanOnMain);
  EXPECT_EQ(Caught, "from main");
  EXPECT_TRUE(Reported.empty());  // carried back, not reported

  // On the main thread it runs at once, without queueing.
  bool Ran = false;
  MainThread::Synchronize([&] { Ran = true; });
  EXPECT_TRUE(Ran);
  EXPECT_THROW(MainThread::Synchronize([] { throw std::logic_error("here"); }), std::logic_error);
  // The worker's two calls went through the queue; the two made on the main thread ran directly
  // and woke nobody.
  EXPECT_EQ(HookCalls.load(), 2);
}

TEST_F(FrameworkQueueTest, PostedMessagesAndSynchronousCallsShareOneOrder) {
  TMailbox Mailbox;
  std::vector<std::string> Ran;
  MainThread::Post(Mailbox, [&] { Ran.push_back("posted before"); });
  std::thread Worker([&] { MainThread::Synchronize([&] { Ran.push_back("synchronous"); }); });
  // Read before the join, after which get_id names no thread.
  const std::thread::id WorkerId = Worker.get_id();
  // Two hook calls mean that the first post and the worker's call are both queued, so the second
  // post is certain to come behind them.
  const bool Queued = WaitUntil([&] { return HookCalls.load() == 2; });
  MainThread::Post(Mailbox, [&] { Ran.push_back("posted after"); });
  if (Queued) {
    EXPECT_EQ(MainThread::ProcessMessages(), 3);
  }
  PumpUntil([&] { return Ran.size() == 3; });  // frees the worker even when the check failed
  Worker.join();
  ASSERT_TRUE(Queued);
  EXPECT_EQ(Ran, (std::vector<std::string>{"posted before", "synchronous", "posted after"}));
  {
    std::lock_guard Guard(ReportLock);
    EXPECT_EQ(HookThreads.at(1), WorkerId) << "the hook runs on the enqueuing thread";
  }
}

TEST_F(FrameworkQueueTest, ProcessSynchronizeCallsLeavesPostedMessagesQueued) {
  TMailbox Mailbox;
  std::vector<std::string> Ran;
  MainThread::Post(Mailbox, [&] { Ran.push_back("first posted"); });
  std::thread Worker([&] { MainThread::Synchronize([&] { Ran.push_back("synchronous"); }); });
  const bool Queued = WaitUntil([&] { return HookCalls.load() == 2; });
  MainThread::Post(Mailbox, [&] { Ran.push_back("second posted"); });

  // Serves the blocked worker and passes over the message queued ahead of it, so the final order
  // differs from the order of queueing.
  const int Synchronous = MainThread::ProcessSynchronizeCalls();
  const std::vector<std::string> AfterSynchronous = Ran;
  PumpUntil([&] { return Ran.size() == 3; });  // frees the worker even when the check failed
  Worker.join();
  ASSERT_TRUE(Queued);
  EXPECT_EQ(Synchronous, 1);
  EXPECT_EQ(AfterSynchronous, std::vector<std::string>{"synchronous"});
  EXPECT_EQ(Ran, (std::vector<std::string>{"synchronous", "first posted", "second posted"}));
}

TEST_F(FrameworkQueueTest, ExceptionInMessageIsReportedAndProcessingGoesOn) {
  TMailbox Mailbox;
  std::vector<std::string> Ran;
  MainThread::Post(Mailbox, [] { throw std::runtime_error("broken message"); });
  MainThread::Post(Mailbox, [] { throw EAbort(); });
  MainThread::Post(Mailbox, [&] { Ran.push_back("next"); });
  // Messages that throw still count as run: three, though just one left an entry in Ran and one a
  // report.
  EXPECT_EQ(MainThread::ProcessMessages(), 3);
  EXPECT_EQ(Ran, std::vector<std::string>{"next"});
  EXPECT_EQ(Reported, std::vector<std::string>{"broken message"});
}

TEST_F(FrameworkQueueTest, WakeUpHookFindsTheWorkAlreadyQueuedAndTheLockFree) {
  TWatchdog Watchdog;  // a call back into the queue under its lock would hang
  TMailbox Mailbox;
  std::vector<bool> PendingInHook;
  // WaitForWork takes the queue lock: called with it held, this would hang.
  MainThread::SetWakeUpHook([&] { PendingInHook.push_back(MainThread::WaitForWork(0ms)); });
  MainThread::Post(Mailbox, [] {});
  MainThread::Post(Mailbox, [] {});
  EXPECT_EQ(PendingInHook, (std::vector<bool>{true, true}));
  EXPECT_EQ(MainThread::ProcessMessages(), 2);
  EXPECT_FALSE(MainThread::WaitForWork(0ms));
}

TEST_F(FrameworkQueueTest, WaitForWorkWakesForWorkFromAnotherThread) {
  TMailbox Mailbox;
  EXPECT_FALSE(MainThread::WaitForWork(1ms));
  std::thread Poster([&] {
    std::this_thread::sleep_for(20ms);
    MainThread::Post(Mailbox, [] {});
  });
  const auto Start = std::chrono::steady_clock::now();
  const bool Woken = MainThread::WaitForWork(10s);
  const auto Waited = std::chrono::steady_clock::now() - Start;
  Poster.join();
  EXPECT_TRUE(Woken);
  EXPECT_LT(Waited, 5s);  // woken by the post, not by the time limit
  EXPECT_EQ(MainThread::ProcessMessages(), 1);
}

TEST_F(FrameworkQueueTest, PumpUntilRunsMessagesUntilTheConditionHoldsOrTheTimeIsUp) {
  using Clock = std::chrono::steady_clock;
  TMailbox Mailbox;
  // Made true by a message a worker posts: the pump returns once it has run.
  bool Ran = false;
  std::thread Poster([&] {
    std::this_thread::sleep_for(20ms);
    MainThread::Post(Mailbox, [&Ran] { Ran = true; });
  });
  auto Start = Clock::now();
  EXPECT_TRUE(MainThread::PumpUntil([&] { return Ran; }, 10s));
  EXPECT_LT(Clock::now() - Start, 5s);
  Poster.join();
  // Made true by another thread without a message, as a signal handler does: seen all the same.
  std::atomic<bool> Flag{false};
  std::thread Setter([&] {
    std::this_thread::sleep_for(30ms);
    Flag = true;
  });
  Start = Clock::now();
  // No message arrives here, so the pump has to test the condition again on its own while it
  // waits.
  EXPECT_TRUE(MainThread::PumpUntil([&] { return Flag.load(); }, 10s));
  EXPECT_LT(Clock::now() - Start, 5s);
  Setter.join();
  // Never true: false once the time is up, not before.
  Start = Clock::now();
  EXPECT_FALSE(MainThread::PumpUntil([] { return false; }, 50ms));
  EXPECT_GE(Clock::now() - Start, 50ms);
  // A deadline already past: what is pending runs once all the same.
  int Count = 0;
  MainThread::Post(Mailbox, [&Count] { ++Count; });
  // Takes a point in time instead of a span. Even a second late, it does one round before it gives
  // up.
  EXPECT_FALSE(MainThread::PumpUntil([] { return false; }, Clock::now() - 1s));
  EXPECT_EQ(Count, 1);
}

TEST_F(FrameworkQueueTest, MainThreadOnlyCallsRefuseOtherThreads) {
  std::atomic<int> Refused{0};
  std::thread Other([&] {
    EXPECT_FALSE(MainThread::IsMainThread());
    for (auto Call : {&MainThread::ProcessMessages, &MainThread::ProcessSynchronizeCalls}) {
      try {
        Call();
      } catch (const std::logic_error&) {
        ++Refused;
      }
    }
    try {
      // The condition already holds, yet the call must refuse: a wrong thread is an error even
      // when there is nothing to wait for.
      MainThread::PumpUntil([] { return true; }, 0ms);
    } catch (const std::logic_error&) {
      ++Refused;
    }
  });
  Other.join();
  EXPECT_EQ(Refused.load(), 3);
}

// ----- Threads -----

class TFunctionThread : public TThread {
 public:
  explicit TFunctionThread(std::function<void(TFunctionThread&)> ABody) : FBody(std::move(ABody)) {}
  // Ends the thread and waits for it here, because FBody is destroyed before the base class's
  // destructor runs and a body still running would use it.
  ~TFunctionThread() override {
    Terminate();
    WaitFor();
  }
  using TThread::Synchronize;

 protected:
  // The body gets the thread itself, so that a lambda can ask Terminated or call Synchronize,
  // which this class makes public.
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFunctionThread&)> FBody;
};

// Shares the queue fixture because WaitFor serves calls from the queue and what escapes Execute
// goes to the report handler.
class FrameworkThreadTest : public FrameworkQueueTest {};

TEST_F(FrameworkThreadTest, WaitForServesSynchronousCallsButLeavesPostedMessages) {
  TWatchdog Watchdog;
  TMailbox Mailbox;
  std::vector<std::string> Ran;  // main thread only
  TFunctionThread Thread([&](TFunctionThread& Self) {
    MainThread::Post(Mailbox, [&] { Ran.push_back("posted"); });
    for (int I = 0; I < 3; ++I)
      Self.Synchronize(
          [&, I] { Ran.push_back(MainThread::IsMainThread() ? "call " + std::to_string(I) : "off main"); });
  });
  Thread.Start();
  // Blocked in its first call, the worker can only end if WaitFor serves it.
  ASSERT_TRUE(WaitUntil([&] { return HookCalls.load() == 2; }));
  // Serves three calls one after another, as the worker queues the next one only when the last has
  // returned. The message posted ahead of them stays until ProcessMessages.
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
  EXPECT_EQ(Ran, (std::vector<std::string>{"call 0", "call 1", "call 2"}));
  EXPECT_EQ(MainThread::ProcessMessages(), 1);
  EXPECT_EQ(Ran.back(), "posted");
}

TEST_F(FrameworkThreadTest, TerminateEndsCooperativeLoop) {
  TWatchdog Watchdog;
  std::atomic<int> Rounds{0};
  TFunctionThread Thread([&](TFunctionThread& Self) {
    while (!Self.Terminated()) {
      ++Rounds;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(Thread.Finished());
  Thread.Start();
  EXPECT_THROW(Thread.Start(), std::logic_error);
  ASSERT_TRUE(WaitUntil([&] { return Rounds.load() > 0; }));
  EXPECT_FALSE(Thread.Finished());
  // The loop ends through its own test of Terminated; a body that did not ask would keep WaitFor
  // waiting.
  Thread.Terminate();
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Terminated());
  EXPECT_TRUE(Thread.Finished());
}

TEST_F(FrameworkThreadTest, EscapingExceptionIsReportedAndThreadFinishes) {
  TWatchdog Watchdog;
  {
    TFunctionThread Thread([](TFunctionThread&) { throw std::runtime_error("worker failed"); });
    Thread.Start();
    Thread.WaitFor();
    EXPECT_TRUE(Thread.Finished());
  }
  {
    TFunctionThread Silent([](TFunctionThread&) { throw EAbort(); });
    Silent.Start();
  }  // destroyed without a WaitFor of its own
  std::lock_guard Guard(ReportLock);
  EXPECT_EQ(Reported, std::vector<std::string>{"worker failed"});
}

// Priorities as Linux nice values.
#ifndef _WIN32
int CurrentNice() {
  errno = 0;
  // gettid names the calling thread, and Linux keeps a nice value for each thread, so this must be
  // called on the thread under test.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST_F(FrameworkThreadTest, PriorityIsAppliedAtStartAndWhileRunning) {
  // Without privileges a thread can usually raise its nice value but not lower it, so a run that
  // starts above 5 could not reach the 5 of tpLower.
  if (geteuid() != 0 && CurrentNice() > 5) GTEST_SKIP() << "already below the priority under test";
  TWatchdog Watchdog;
  // Nice values lie between -20 and 19, so -100 can only mean not measured yet.
  std::atomic<int> NiceAtStart{-100};
  std::atomic<int> Nice{-100};
  TFunctionThread Thread([&](TFunctionThread& Self) {
    // Read once before the loop: a 5 here shows that the priority set before Start was in force
    // when the body began.
    NiceAtStart = CurrentNice();
    while (!Self.Terminated()) {
      Nice = CurrentNice();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Lowering priority needs no privilege.
  Thread.SetPriority(TThreadPriority::tpLower);
  EXPECT_EQ(Thread.Priority(), TThreadPriority::tpLower);
  Thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return NiceAtStart.load() != -100; }));
  EXPECT_EQ(NiceAtStart.load(), 5);
  Thread.SetPriority(TThreadPriority::tpIdle);
  EXPECT_TRUE(WaitUntil([&] { return Nice.load() == 19; })) << Nice.load();

  // A raise may be refused without privileges; either way it is no error.
  EXPECT_NO_THROW(Thread.SetPriority(TThreadPriority::tpTimeCritical));
  // Priority returns what was asked for even where the system refused it; the real value of -15 is
  // compared for root alone.
  EXPECT_EQ(Thread.Priority(), TThreadPriority::tpTimeCritical);
  if (geteuid() == 0) {
    EXPECT_TRUE(WaitUntil([&] { return Nice.load() == -15; })) << Nice.load();
  }
  Thread.Terminate();
  Thread.WaitFor();
  std::lock_guard Guard(ReportLock);
  EXPECT_TRUE(Reported.empty());
}
#endif

}  // namespace
}  // namespace Vantrel
