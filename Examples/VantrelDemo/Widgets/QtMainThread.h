// Runs the suite's main-thread queue from Qt's event loop.
#pragma once

namespace VantrelDemo {

// Installs the queue's wake-up hook: one queued call of ProcessMessages at a time, posted to
// the application object. Call once, after the QApplication exists.
void ConnectMainThreadQueue();
// Removes the hook (before the QApplication goes).
void DisconnectMainThreadQueue();

}  // namespace VantrelDemo
