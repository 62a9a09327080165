// Serial lines simulated in one process, to weigh a client that polls many of them: each line
// is one pseudo-terminal whose slave the client opens, and whose master is the wire and a
// server (SimulatedServer.h) on its far side. Bytes cross at the bit rate both ways; the server
// answers a frame once the line has been silent for the t3.5 after it. A few threads (one by
// default) each serve their share of the lines from one epoll loop, so that the simulator costs
// far less than the clients it serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VantrelBench {

using Clock = std::chrono::steady_clock;

struct TLineSettings {
  std::uint32_t BitRate = 115200;
  int BitsPerCharacter = 11;                        // 8E1
  std::chrono::microseconds InterFrameDelay{1750};  // the server's t3.5
  // A reply reaches the client in slices, on the ticks of one clock every Slice (as USB's
  // frames tick for every adapter on a bus), its last byte as soon as it is across. Zero: every
  // byte as soon as it is across.
  std::chrono::microseconds Slice{1000};
  std::uint8_t Address = 1;
  std::size_t Threads = 1;
};

// When a reply's next bytes go to the client: the first tick of Slice (counted from the clock's
// epoch) after LastHandover with a byte across, or the instant the last byte is across, if
// sooner. Start: the reply's first bit; Length bytes, Handed of them handed over already
// (LastHandover is Start before the first).
Clock::time_point NextHandover(Clock::time_point Start, std::size_t Length, std::size_t Handed,
                               Clock::time_point LastHandover, Clock::duration Character, Clock::duration Slice);
// Bytes of a transfer that began at Start wholly across at Now.
std::size_t BytesAcross(Clock::time_point Start, Clock::time_point Now, Clock::duration Character, std::size_t Length);

// Totals of the simulator's threads.
struct TSimulatorUsage {
  double CpuSeconds = 0;
  long Wakeups = 0;  // returns from the threads' waits
  long Replies = 0;
  double LateSeconds = 0;  // summed over the replies: their last byte handed over after it was due
};

struct TLineCounts {
  long Replies = 0;
  long Unanswered = 0;  // frames the server did not answer (bad CRC, another address, too short)
  long Dropped = 0;     // bytes the client's side had no room for
};

class TLineSimulator {
 public:
  // Throws std::system_error whose text names the limit when a line cannot be made (open files,
  // pseudo-terminals).
  TLineSimulator(std::size_t Lines, const TLineSettings& Settings);
  ~TLineSimulator();
  TLineSimulator(const TLineSimulator&) = delete;
  TLineSimulator& operator=(const TLineSimulator&) = delete;

  std::size_t Lines() const;
  // The slave's path, for the client.
  const std::string& Path(std::size_t Line) const;
  // Summed over the threads between two instants (sampled every few milliseconds, interpolated
  // between samples); From and To within the simulator's life.
  TSimulatorUsage UsageBetween(Clock::time_point From, Clock::time_point To) const;
  TLineCounts Counts(std::size_t Line) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace VantrelBench
