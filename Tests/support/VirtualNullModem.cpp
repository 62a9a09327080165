/*
 * Moves bytes between the two ends of the line on one bridge thread, while test threads queue
 * transfers, change settings and read what arrived; FLock guards the state they share. Toward the
 * near side a transfer passes EnqueueFarTransfer, the queue FToNear and ToNear into FNearOutput,
 * by way of FBurst when the latency timer is on. From the near side a chunk passes Arrived and the
 * queue FToFar into the capture and the far output, then goes to the responder. Advance runs one
 * such round and reports when the next is due; Wake cuts short a sleep planned on older state.
 */
#include "support/VirtualNullModem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Vantrel {

namespace {

using Clock = TVirtualNullModem::Clock;
using TBytes = TVirtualNullModem::TBytes;

// Beyond these a line without a listener loses bytes, as a real one does.
constexpr std::size_t FAR_OUTPUT_LIMIT = 64 * 1024;
constexpr std::size_t CAPTURE_LIMIT = 1024 * 1024;
// The payload of a full-speed USB packet of an FTDI adapter: handed over without waiting.
constexpr std::size_t USB_PACKET = 62;

// Copies the half-open range From to To: From may not exceed To, nor To the size of Source. Target
// must be another vector than Source, since insert cannot take a range of its own vector.
void Append(TBytes& Target, const TBytes& Source, std::size_t From, std::size_t To) {
  Target.insert(Target.end(), Source.begin() + static_cast<std::ptrdiff_t>(From),
                Source.begin() + static_cast<std::ptrdiff_t>(To));
}

}  // namespace

void TVirtualNullModem::FarWrite(const TBytes& Bytes) {
  {
    std::lock_guard Lock(FLock);
    EnqueueFarTransfer(Bytes, Clock::now());
  }
  Wake();
}

// Fills FToNear directly, past EnqueueFarTransfer, so the far settings do not garble these chunks
// either. Empty chunks are skipped along with their gap: A, empty, B with a gap of 10 ms puts B 10
// ms after A, not 20.
void TVirtualNullModem::FarWriteWithGaps(const std::vector<TBytes>& Chunks, Clock::duration Gap) {
  {
    std::lock_guard Lock(FLock);
    if (FUnplugged) return;
    const auto Now = Clock::now();
    bool First = true;
    for (const TBytes& Chunk : Chunks) {
      if (Chunk.empty()) continue;
      FToNear.Items.push_back(TItem{Chunk, Now, First ? Clock::duration{} : Gap});
      First = false;
    }
  }
  Wake();
}

bool TVirtualNullModem::WaitNearDelivered(Clock::duration Timeout) {
  const auto Until = Clock::now() + Timeout;
  for (;;) {
    {
      std::lock_guard Lock(FLock);
      // These are the three places where bytes for the near side wait. Checked under one lock,
      // they cannot miss bytes on their way from one to the next.
      if (FToNear.Items.empty() && FNearOutput.empty() && FBurst.empty()) return true;
    }
    if (Clock::now() >= Until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TBytes TVirtualNullModem::FarRead(Clock::duration Timeout) {
  TLock Lock(FLock);
  FChanged.wait_for(Lock, Timeout, [this] { return !FCaptured.empty(); });
  return std::exchange(FCaptured, {});
}

TBytes TVirtualNullModem::FarReadFrame(Clock::duration Timeout, Clock::duration Silence) {
  TLock Lock(FLock);
  if (!FChanged.wait_for(Lock, Timeout, [this] { return !FCaptured.empty(); })) return {};
  // A second limit, counted from the first byte. With a Timeout of 1 s and a Silence of 20 ms,
  // bytes at 0, 15 and 30 ms are returned at 50 ms; a stream that never pauses is cut off after 1
  // s.
  const auto Limit = Clock::now() + Timeout;
  TBytes Frame;
  for (;;) {
    Append(Frame, FCaptured, 0, FCaptured.size());
    FCaptured.clear();
    const auto Until = std::min(Clock::now() + Silence, Limit);
    if (Clock::now() >= Limit || !FChanged.wait_until(Lock, Until, [this] { return !FCaptured.empty(); })) return Frame;
  }
}

TBytes TVirtualNullModem::FarReadCount(std::size_t Count, Clock::duration Timeout) {
  TLock Lock(FLock);
  FChanged.wait_for(Lock, Timeout, [&] { return FCaptured.size() >= Count; });
  // On a timeout this is less than Count. A surplus stays captured for the next read: with 11
  // bytes there and a Count of 8, 3 remain.
  const std::size_t Taken = std::min(Count, FCaptured.size());
  TBytes Result(FCaptured.begin(), FCaptured.begin() + static_cast<std::ptrdiff_t>(Taken));
  FCaptured.erase(FCaptured.begin(), FCaptured.begin() + static_cast<std::ptrdiff_t>(Taken));
  return Result;
}

void TVirtualNullModem::SetResponder(TResponder Responder, Clock::duration Delay) {
  std::lock_guard Lock(FLock);
  FResponder = std::move(Responder);
  FResponderDelay = Delay;
}

void TVirtualNullModem::SetFaults(const TFaults& Faults) {
  std::lock_guard Lock(FLock);
  FFaults = Faults;
}

void TVirtualNullModem::SetEcho(std::size_t BytesPerChunk) {
  std::lock_guard Lock(FLock);
  FEchoBytes = BytesPerChunk;
}

void TVirtualNullModem::SetPacing(std::uint32_t BitRate, int BitsPerCharacter) {
  {
    std::lock_guard Lock(FLock);
    // At 19200 bit/s and 10 bits a byte takes about 521 microseconds. Zero means unpaced, which
    // also keeps Release from dividing by it.
    FCharacterTime = BitRate == 0 ? Clock::duration{}
                                  : std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(1.0 * BitsPerCharacter / BitRate));
  }
  Wake();
}

void TVirtualNullModem::SetLatencyTimer(Clock::duration Period) {
  {
    std::lock_guard Lock(FLock);
    FLatencyTimer = Period;
  }
  Wake();
}

// Not symmetric: one stop bit sent to a receiver set to two fails, the reverse passes, so a line
// may garble in one direction only.
bool TVirtualNullModem::ReadsCleanly(const TLineSettings& Sender, const TLineSettings& Receiver) {
  return Sender.BitRate == Receiver.BitRate && Sender.Parity == Receiver.Parity &&
         Sender.DataBits == Receiver.DataBits && Receiver.StopBits <= Sender.StopBits;
}

void TVirtualNullModem::SetFarSettings(std::optional<TLineSettings> Settings) {
  std::lock_guard Lock(FLock);
  FFarSettings = Settings;
}

std::optional<TVirtualNullModem::TLineSettings> TVirtualNullModem::NearSettings() {
  std::lock_guard Lock(FLock);
  return ReadNearSettings();
}

// Runs when bytes are queued, so a later change of settings leaves them as they are. The position
// enters the sum modulo 256, which makes equal bytes differ: 00 00 becomes A5 C4.
void TVirtualNullModem::ApplySettings(TBytes& Data, bool FromNear) const {
  if (!FFarSettings) return;
  const std::optional<TLineSettings> Near = ReadNearSettings();
  if (!Near) return;
  const bool Clean = FromNear ? ReadsCleanly(*Near, *FFarSettings) : ReadsCleanly(*FFarSettings, *Near);
  if (Clean) return;
  // Not a plain XOR of a constant: the garbled bytes must not keep a frame's shape.
  for (std::size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<std::uint8_t>((Data[I] ^ 0xA5) + 31 * I);
}

void TVirtualNullModem::HangUp() {
  TLock Lock(FLock);
  FRemoveLink = false;
  RequestDisconnect(Lock);
}

void TVirtualNullModem::Unplug() {
  TLock Lock(FLock);
  FRemoveLink = true;
  RequestDisconnect(Lock);
}

// The bridge does the closing, because it may be polling that very master. Waiting releases the
// lock, without which the bridge could not get to it. Not for use in a responder: that runs on the
// bridge thread and would wait for itself until the exception.
void TVirtualNullModem::RequestDisconnect(TLock& Lock) {
  if (FUnplugged) return;
  FUnplugRequested = true;
  Wake();
  if (!FChanged.wait_for(Lock, std::chrono::seconds(5), [this] { return FUnplugged; }))
    throw std::runtime_error("the null-modem bridge did not unplug");
}

void TVirtualNullModem::Arrived(bool Near, TBytes Data, Clock::time_point Now) {
  if (Near) {
    // Garbled before queuing, so the capture and the responder both get the bytes as the far end
    // would read them.
    ApplySettings(Data, true);
    FToFar.Items.push_back(TItem{std::move(Data), Now, {}});
  } else {
    EnqueueFarTransfer(std::move(Data), Now);
  }
}

// Call with the lock held. Turns one transfer into items of FToNear, after applying the settings
// and then the faults; while the near side is unplugged the transfer is dropped.
void TVirtualNullModem::EnqueueFarTransfer(TBytes Data, Clock::time_point NotBefore) {
  if (FUnplugged) return;
  ApplySettings(Data, false);
  std::size_t ChunkSize = 0;
  Clock::duration Gap{};
  // The held bytes had their faults applied when they came in. Merging does not count against
  // Transfers, and the joint item takes the start time of the later transfer.
  if (!FHeld.empty()) {
    // Merged: the held transfer and this one cross as one, unaffected by later faults.
    Data.insert(Data.begin(), FHeld.begin(), FHeld.end());
    FHeld.clear();
  } else if (FFaults.Transfers != 0) {
    const TFaults& Faults = FFaults;
    if (Faults.Rewrite) Data = Faults.Rewrite(std::move(Data));
    // Corrupted before the drop, so that both positions refer to the bytes as sent.
    if (Faults.CorruptIndex >= 0 && static_cast<std::size_t>(Faults.CorruptIndex) < Data.size())
      Data[static_cast<std::size_t>(Faults.CorruptIndex)] ^= Faults.CorruptMask;
    if (Faults.DropCount > 0 && Faults.DropIndex < Data.size()) {
      // Clipped to the end: dropping 10 bytes from index 2 of a 5-byte transfer removes the last
      // 3.
      const std::size_t End = std::min(Data.size(), Faults.DropIndex + Faults.DropCount);
      Data.erase(Data.begin() + static_cast<std::ptrdiff_t>(Faults.DropIndex),
                 Data.begin() + static_cast<std::ptrdiff_t>(End));
    }
    Data.insert(Data.begin(), Faults.Prefix.begin(), Faults.Prefix.end());
    Data.insert(Data.end(), Faults.Suffix.begin(), Faults.Suffix.end());
    NotBefore += Faults.Delay;
    ChunkSize = Faults.ChunkSize;
    // Overrides ChunkSize and rounds up, so that no extra piece is left over: 10 bytes in 3 pieces
    // go as 4, 4 and 2. Short transfers may give fewer pieces: 5 bytes in 4 go as 2, 2 and 1.
    if (Faults.Pieces > 1) ChunkSize = (Data.size() + Faults.Pieces - 1) / Faults.Pieces;
    Gap = Faults.ChunkGap;
    const bool Hold = Faults.HoldForNext;
    if (FFaults.Transfers > 0) --FFaults.Transfers;
    if (Hold) {
      FHeld = std::move(Data);
      return;
    }
  }
  // At least 1, as a step of 0 would never end the loop below. Empty data queues nothing.
  if (ChunkSize == 0) ChunkSize = std::max<std::size_t>(Data.size(), 1);
  for (std::size_t From = 0; From < Data.size(); From += ChunkSize) {
    TItem Item;
    Item.Data.assign(Data.begin() + static_cast<std::ptrdiff_t>(From),
                     Data.begin() + static_cast<std::ptrdiff_t>(std::min(Data.size(), From + ChunkSize)));
    Item.NotBefore = NotBefore;
    Item.Gap = From == 0 ? Clock::duration{} : Gap;
    FToNear.Items.push_back(std::move(Item));
  }
}

void TVirtualNullModem::ToNear(const TBytes& Data, std::size_t From, std::size_t To, Clock::time_point Now) {
  if (!IsAlive(FNearMaster)) return;
  if (FLatencyTimer <= Clock::duration::zero()) {
    Append(FNearOutput, Data, From, To);
    return;
  }
  // Set by the first byte of a burst only; bytes that join later do not put the handover off.
  if (FBurst.empty()) FBurstDue = Now + FLatencyTimer;
  Append(FBurst, Data, From, To);
}

Clock::time_point TVirtualNullModem::ReleaseBurst(Clock::time_point Now) {
  if (FBurst.empty()) return Clock::time_point::max();
  if (FLatencyTimer > Clock::duration::zero() && Now < FBurstDue && FBurst.size() < USB_PACKET) return FBurstDue;
  // One packet at most per call: of 150 held bytes 62 go now and 88 stay.
  const std::size_t Count = std::min(FBurst.size(), USB_PACKET);
  Append(FNearOutput, FBurst, 0, Count);
  FBurst.erase(FBurst.begin(), FBurst.begin() + static_cast<std::ptrdiff_t>(Count));
  // What is left past a full packet waits for the next period.
  FBurstDue = Now + FLatencyTimer;
  return FBurst.empty() ? Clock::time_point::max() : FBurstDue;
}

// Works through the queue in order: the front item waits for its start, crosses byte by byte, and
// is removed once complete. Returns when the line needs attention again, or the maximum time point
// when it is empty. With 1 ms per byte, a 3-byte item started at 0 and seen at 2.5 ms delivers 2
// bytes and returns 3 ms. Completed collects whole items, however many steps they took.
template <typename TDeliver>
Clock::time_point TVirtualNullModem::Release(TLine& Line, Clock::time_point Now, TDeliver Deliver,
                                             std::vector<TBytes>* Completed) {
  const bool Paced = FCharacterTime > Clock::duration::zero();
  while (!Line.Items.empty()) {
    TItem& Item = Line.Items.front();
    if (!Line.Started) {
      const auto Start = std::max(Item.NotBefore, Line.FreeAt + Item.Gap);
      if (Start > Now) return Start;
      Line.Started = true;
      // The planned start, not Now: if the bridge wakes late, the bytes already due catch up at
      // once.
      Line.ItemStart = Start;
      Line.Sent = 0;
    }
    // A byte is across once its last bit is.
    std::size_t Due = Item.Data.size();
    if (Paced) Due = std::min<std::size_t>(Due, static_cast<std::size_t>((Now - Line.ItemStart) / FCharacterTime));
    // Due can fall below Sent when the pace is slowed in the middle of an item; nothing is then
    // sent twice.
    if (Due > Line.Sent) {
      Deliver(Item.Data, Line.Sent, Due);
      Line.Sent = Due;
    }
    if (Line.Sent < Item.Data.size()) return Line.ItemStart + FCharacterTime * static_cast<Clock::rep>(Line.Sent + 1);
    // The real time of the last byte, so that a gap is never shorter than asked for.
    Line.FreeAt = Now;
    Line.Started = false;
    if (Completed != nullptr) Completed->push_back(std::move(Item.Data));
    Line.Items.pop_front();
  }
  return Clock::time_point::max();
}

bool TVirtualNullModem::Advance(TLock& Lock, Clock::time_point& Next) {
  const auto Now = Clock::now();
  const auto DeliverToFar = [this, &Now](const TBytes& Data, std::size_t From, std::size_t To) {
    Append(FCaptured, Data, From, To);
    // The capture drops its oldest bytes when full, whereas the far output below keeps those and
    // refuses the new ones.
    if (FCaptured.size() > CAPTURE_LIMIT)
      FCaptured.erase(FCaptured.begin(), FCaptured.end() - static_cast<std::ptrdiff_t>(CAPTURE_LIMIT));
    const std::size_t Room = FAR_OUTPUT_LIMIT - std::min(FAR_OUTPUT_LIMIT, FFarOutput.size());
    Append(FFarOutput, Data, From, std::min(To, From + Room));
    // From and To are positions in the item, so the echo limit holds across paced steps: with a
    // limit of 3, steps 0-2 and 2-4 echo 2 bytes and 1. Echo skips FToNear and thereby the faults.
    if (FEchoBytes > From) ToNear(Data, From, std::min(To, FEchoBytes), Now);
  };
  const auto DeliverToNear = [this, &Now](const TBytes& Data, std::size_t From, std::size_t To) {
    ToNear(Data, From, To, Now);
  };

  // Before anything is released, so that this round sends nothing more to the old near side.
  // FToFar is left alone: what was already read from the near side still crosses.
  if (FUnplugRequested && !FUnplugged) {
    FBurst.clear();
    FBurstDue = Clock::time_point::max();
    FHeld.clear();
    DisconnectNear();
  }
  std::vector<TBytes> Arrived;
  Next = std::min(Release(FToFar, Now, DeliverToFar, &Arrived), Release(FToNear, Now, DeliverToNear, nullptr));
  // After the lines, so that bytes which have just crossed can leave in the same round.
  Next = std::min(Next, ReleaseBurst(Now));
  FlushOutput(FNearMaster, FNearOutput);
  FlushOutput(FFarMaster, FFarOutput);
  FChanged.notify_all();
  if (Arrived.empty() || !FResponder) return false;

  // Copied, as SetResponder may replace the member once the lock is open. It is opened so that a
  // responder can itself call FarWrite or SetFaults, which would otherwise deadlock.
  const TResponder Responder = FResponder;
  const auto AnswerAt = Now + FResponderDelay;
  Lock.unlock();
  std::vector<TBytes> Answers;
  for (const TBytes& Sent : Arrived) {
    // An exception leaving the bridge thread would end the whole test program; here it costs one
    // answer and fails the test.
    try {
      Answers.push_back(Responder(Sent));
    } catch (const std::exception& Error) {
      ADD_FAILURE() << "null-modem responder threw: " << Error.what();
    }
  }
  Lock.lock();
  for (TBytes& Answer : Answers) EnqueueFarTransfer(std::move(Answer), AnswerAt);
  return true;  // an answer may be due at once
}

}  // namespace Vantrel
