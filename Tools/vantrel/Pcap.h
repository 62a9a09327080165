// Captured frames as a pcap stream for Wireshark. The link type is the first user type
// (DLT_USER0, 147); Wireshark decodes it as Modbus RTU once the user type is mapped to its
// "mbrtu" dissector:
//   tshark -o 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""' -r FILE
// (in Wireshark: Preferences, Protocols, DLT_USER, the same row).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "Capture.h"

namespace VantrelCli {

inline constexpr std::uint32_t PcapLinkType = 147;

// A frame in the form the RTU dissector reads. A frame that passed its check is written as
// address, function, data and CRC: for RTU the bytes that crossed the line, for ASCII the same
// frame converted (there is no dissector for ASCII characters; its LRC was checked, the CRC is
// computed). A frame that failed its check is written as it came (Raw), so that Wireshark shows
// an RTU frame's bad CRC, and ASCII characters as they are.
std::vector<Byte> PcapFrame(const TCapturedFrame& Frame, std::span<const Byte> Raw);

class TPcapWriter {
 public:
  // Writes the file header; Stream stays the caller's.
  explicit TPcapWriter(std::FILE* Stream);
  // One packet, flushed at once so that a pipe into Wireshark shows it live.
  void Write(std::int64_t UnixUs, std::span<const Byte> Frame);
  // False once a write failed (a closed pipe, a full disk).
  bool Good() const { return FGood; }

 private:
  std::FILE* FStream;
  bool FGood = true;
};

}  // namespace VantrelCli
