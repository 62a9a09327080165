// A virtual null-modem for tests: two pseudo-terminal pairs bridged by a thread. The code under
// test opens NearPath(); a peer program opens FarPath(), or the test drives the far end itself.
// On Windows (under Wine) each pair is a socat pair whose ends are COM ports (WineLines.h).
// Traffic toward the near side can be split, merged, delayed, corrupted, cut short, framed by
// stray bytes or handed over in bursts, and both directions can be paced at a bit rate, as on a
// real line. The near side can hang up, be unplugged and plugged in again, and its line settings
// can be made to matter (POSIX only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <atomic>
#include <memory>

#include "port/SerialDevice.h"
#else
#include "port/FileDescriptor.h"
#endif

namespace VantrelTest {
class TWineLine;
}

namespace Vantrel {

class TVirtualNullModem {
 public:
  using Clock = std::chrono::steady_clock;
  using TBytes = std::vector<std::uint8_t>;
  // Called on the bridge thread with each chunk the near side sent (once it has crossed the
  // line); the bytes it returns go back to the near side.
  using TResponder = std::function<TBytes(const TBytes& Sent)>;

  // Faults of the traffic toward the near side, applied per transfer: one FarWrite, one
  // responder answer, or one read from the far peer.
  struct TFaults {
    std::size_t ChunkSize = 0;        // delivered in chunks of this size (0: whole)
    Clock::duration ChunkGap{};       // silence between those chunks
    int CorruptIndex = -1;            // position of the byte to corrupt (-1: none)
    std::uint8_t CorruptMask = 0xFF;  // XORed into that byte
    std::size_t DropIndex = 0;        // first byte to drop
    std::size_t DropCount = 0;        // bytes dropped from there (0: none)
    Clock::duration Delay{};          // extra delay before the transfer
    int Transfers = -1;               // transfers affected from now on (-1: all)
    // Applied first, to the transfer as sent (for example to answer from another address); runs
    // on the caller's or the bridge's thread with the line locked, so it must not use the line.
    std::function<TBytes(TBytes)> Rewrite{};
    TBytes Prefix{};           // stray bytes in front, as a transceiver switching on puts there
    TBytes Suffix{};           // bytes right after, in the same read: another frame merged in
    std::size_t Pieces = 0;    // delivered in this many pieces of about equal size, ChunkGap apart
    bool HoldForNext = false;  // held back, then crosses as one read with the next transfer
  };

  static constexpr std::size_t ECHO_ALL = std::numeric_limits<std::size_t>::max();

  // The settings of one end's UART.
  struct TLineSettings {
    std::uint32_t BitRate = 19200;
    char Parity = 'E';  // 'N', 'E' or 'O'
    int StopBits = 1;
    int DataBits = 8;
    bool operator==(const TLineSettings&) const = default;
  };
  // Whether a receiver at Receiver reads what a sender at Sender sends: the rate, parity and
  // data bits must agree, and the receiver may not want more stop bits than come (back-to-back
  // bytes would give framing errors); fewer are idle line to it.
  static bool ReadsCleanly(const TLineSettings& Sender, const TLineSettings& Receiver);

  // Throws std::system_error when the pseudo-terminals cannot be made.
  TVirtualNullModem();
  ~TVirtualNullModem();
  TVirtualNullModem(const TVirtualNullModem&) = delete;
  TVirtualNullModem& operator=(const TVirtualNullModem&) = delete;

  const std::string& NearPath() const { return FNearPath; }
  const std::string& FarPath() const { return FFarPath; }
  // A path that stays the same across Replug: a link to the near side's current device, as a
  // USB adapter's /dev/serial/by-id/ link (on Windows the near path itself).
  const std::string& NearLinkPath() const { return FNearLinkPath; }

  // Sends Bytes to the near side as one transfer.
  void FarWrite(const TBytes& Bytes);
  // Sends each chunk Gap after the previous one has fully arrived; no faults applied.
  void FarWriteWithGaps(const std::vector<TBytes>& Chunks, Clock::duration Gap);
  // Waits up to Timeout until everything sent toward the near side has crossed. True if so.
  bool WaitNearDelivered(Clock::duration Timeout);
  // Waits up to Timeout for the near side's first byte, then returns all that has arrived.
  TBytes FarRead(Clock::duration Timeout);
  // Waits up to Timeout for a first byte, then gathers until the line is silent for Silence
  // (at most Timeout longer).
  TBytes FarReadFrame(Clock::duration Timeout, Clock::duration Silence = std::chrono::milliseconds(20));
  // Waits up to Timeout until Count bytes have arrived; returns at most Count.
  TBytes FarReadCount(std::size_t Count, Clock::duration Timeout);

  // Answers each chunk the near side sends, Delay after it has arrived. Empty: no responder.
  void SetResponder(TResponder Responder, Clock::duration Delay = {});
  void SetFaults(const TFaults& Faults);
  // How many bytes of each chunk the near side sends it hears back (0: none, ECHO_ALL: all),
  // like a two-wire bus. Echo is paced with the sent bytes.
  void SetEcho(std::size_t BytesPerChunk);
  // Paces every byte in both directions at BitRate with BitsPerCharacter per byte (start, data,
  // parity and stop bits). BitRate 0: bytes cross at once.
  void SetPacing(std::uint32_t BitRate, int BitsPerCharacter = 10);
  // Holds the bytes toward the near side back and hands them over every Period, or at once when
  // a USB packet's worth has gathered, as a USB adapter's latency timer does. Zero: off.
  void SetLatencyTimer(Clock::duration Period);
  // Gives the far end these settings; bytes between the ends are then garbled (each byte
  // changed) in a direction where ReadsCleanly fails, as a UART at other settings reads framing
  // and parity errors. The near end's settings are those the code under test gave its port,
  // read when the bytes cross (a pseudo-terminal keeps no data bits: 8). Nullopt (the default): settings do not matter,
  // as on a plain pseudo-terminal. POSIX only: elsewhere bytes are never garbled.
  void SetFarSettings(std::optional<TLineSettings> Settings);
  // The near end's settings as its port has them now; nullopt where they cannot be read.
  std::optional<TLineSettings> NearSettings();

  // Closes the near side's master: the near side sees a hang-up, its link stays.
  void HangUp();
  // As HangUp, and the link goes, as a device node does when the adapter is pulled out.
  void Unplug();
  // After HangUp or Unplug: a new line for the near side, NearLinkPath pointing at it. Throws
  // std::system_error when it cannot be made, std::logic_error where there is no way back.
  void Replug();

 private:
  struct TItem {
    TBytes Data;
    Clock::time_point NotBefore;
    Clock::duration Gap{};  // silence after the previous item
  };
  struct TLine {
    std::deque<TItem> Items;
    bool Started = false;
    Clock::time_point ItemStart;
    std::size_t Sent = 0;  // bytes of the front item already across
    Clock::time_point FreeAt;
  };
  using TLock = std::unique_lock<std::mutex>;
  // The bridge's end of each pair.
#ifdef _WIN32
  using TMaster = std::unique_ptr<ISerialDevice>;
  static bool IsAlive(const TMaster& Master) { return Master != nullptr; }
#else
  using TMaster = TFileDescriptor;
  static bool IsAlive(const TMaster& Master) { return Master.IsValid(); }
#endif

  void Run();
  // One round of the bridge, the lock held: moves what is due and answers what arrived. True
  // when the round must be repeated at once; Next is when something is due again.
  bool Advance(TLock& Lock, Clock::time_point& Next);
  void Wake();
  void EnqueueFarTransfer(TBytes Data, Clock::time_point NotBefore);
  template <typename TDeliver>
  Clock::time_point Release(TLine& Line, Clock::time_point Now, TDeliver Deliver, std::vector<TBytes>* Completed);
  void FlushOutput(TMaster& Master, TBytes& Pending);
  // False when the master is dead.
  bool ReadMaster(TMaster& Master, bool Near, Clock::time_point Now);
  // What a master read: from the near side it crosses toward the far side, from the far side
  // it is a transfer toward the near side.
  void Arrived(bool Near, TBytes Data, Clock::time_point Now);
  // Closes the near side's master (and its link when FRemoveLink); the lock held.
  void DisconnectNear();
  // Asks the bridge for DisconnectNear and waits until it is done.
  void RequestDisconnect(TLock& Lock);
  // Hands the held burst over when it is due; returns when the next one is.
  Clock::time_point ReleaseBurst(Clock::time_point Now);
  void ToNear(const TBytes& Data, std::size_t From, std::size_t To, Clock::time_point Now);
  // Garbles Data when the receiving end cannot read the sending end's bytes; the lock held.
  void ApplySettings(TBytes& Data, bool FromNear) const;
  std::optional<TLineSettings> ReadNearSettings() const;  // the lock held

  std::string FNearPath;
  std::string FFarPath;
  std::string FNearLinkPath;
  TMaster FNearMaster;
  TMaster FFarMaster;
#ifdef _WIN32
  std::unique_ptr<VantrelTest::TWineLine> FNearLine;
  std::unique_ptr<VantrelTest::TWineLine> FFarLine;
  std::atomic<bool> FWoken = false;  // Wake() was called; the bridge polls the ports between wakes
  std::condition_variable FWake;
#else
  TFileDescriptor FNearSlave;  // keeps the line up while the code under test reopens it
  TFileDescriptor FFarSlave;
  TFileDescriptor FWakeEvent;
  std::string FLinkFolder;
#endif

  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStopping = false;
  bool FUnplugRequested = false;
  bool FUnplugged = false;
  bool FRemoveLink = false;  // the disconnect asked for is an unplug
  TLine FToFar;
  TLine FToNear;
  TBytes FNearOutput;  // waiting for room in the near master
  TBytes FFarOutput;   // waiting for room in the far master
  TBytes FCaptured;    // what reached the far end, for FarRead
  TResponder FResponder;
  Clock::duration FResponderDelay{};
  TFaults FFaults;
  std::size_t FEchoBytes = 0;
  Clock::duration FCharacterTime{};
  Clock::duration FLatencyTimer{};
  TBytes FBurst;  // held by the latency timer
  Clock::time_point FBurstDue = Clock::time_point::max();
  TBytes FHeld;  // waiting for the next transfer to merge with
  std::optional<TLineSettings> FFarSettings;
  std::thread FBridge;  // last: starts when everything above exists
};

}  // namespace Vantrel
