// A connection on the scripted device, opened once per fuzzing process and reused by every
// input: opening one per input would spend the time on thread start-up.
#pragma once

#include <memory>

#include "Framework/MainThreadQueue.h"
#include "ModbusConnection.h"
#include "support/ScriptedSerialDevice.h"

namespace VantrelFuzz {

struct TFuzzLine {
  Vantrel::TModbusConnection Connection;
  Vantrel::TScriptedSerialDevice* Device = nullptr;

  TFuzzLine(Vantrel::TConnectionMode Mode, Vantrel::TTransmissionMode Transmission) {
    auto Owned = std::make_unique<Vantrel::TScriptedSerialDevice>();
    Device = Owned.get();
    Connection.SetDevice(std::move(Owned));
    Connection.SetPort("fuzz");
    Connection.SetConnectionMode(Mode);
    Connection.SetTransmissionMode(Transmission);
    // The shortest silences, so that frames ended by silence cost a millisecond.
    Connection.SetBaudRate(Vantrel::TBaudRate::br115200);
    Connection.SetSilentInterval(1);
    Connection.SetMinSilentInterval(1);
  }
};

// The fuzzing thread runs the main-thread queue; call first in LLVMFuzzerInitialize.
inline void BecomeMainThread() { (void)Vantrel::MainThread::IsMainThread(); }

}  // namespace VantrelFuzz
