#include "Widgets/QtMainThread.h"

#include <QCoreApplication>
#include <atomic>

#include "Framework/MainThreadQueue.h"

namespace VantrelDemo {

namespace {

std::atomic<bool> Scheduled{false};

void RunQueue() {
  // Cleared first: work queued while the messages run schedules the next call.
  Scheduled.store(false);
  Vantrel::MainThread::ProcessMessages();
}

}  // namespace

void ConnectMainThreadQueue() {
  Vantrel::MainThread::SetWakeUpHook([] {
    if (!Scheduled.exchange(true)) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), &RunQueue, Qt::QueuedConnection);
    }
  });
  // Work queued before the hook existed.
  if (!Scheduled.exchange(true)) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &RunQueue, Qt::QueuedConnection);
  }
}

void DisconnectMainThreadQueue() { Vantrel::MainThread::SetWakeUpHook({}); }

}  // namespace VantrelDemo
