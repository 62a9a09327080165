/*
 * Writes captured frames as a pcap stream: the TPcapWriter constructor puts out the file header,
 * and each Write adds a record header and the frame. PcapFrame prepares the bytes beforehand.
 * FGood links the steps: after one failure nothing more is written.
 */
#include "Pcap.h"

#include <array>
#include <cstring>

#include "ModbusBuffer.h"

namespace VantrelCli {

namespace {

// The pcap format is read in the writer's byte order, told by the magic number.
template <typename T>
void Put(Byte* At, T Value) {
  // Copying bytes keeps the host's byte order and puts no alignment demand on At.
  std::memcpy(At, &Value, sizeof Value);
}

}  // namespace

std::vector<Byte> PcapFrame(const TCapturedFrame& Frame, std::span<const Byte> Raw) {
  if (!Frame.Valid || Frame.Frame.empty()) return {Raw.begin(), Raw.end()};
  std::vector<Byte> Out = Frame.Frame;
  const Word Crc = Vantrel::CRC16(Out);
  // Modbus RTU sends the CRC low byte first: 0x0A84 is appended as 84 0A.
  Out.push_back(static_cast<Byte>(Crc & 0xFF));
  Out.push_back(static_cast<Byte>(Crc >> 8));
  return Out;
}

TPcapWriter::TPcapWriter(std::FILE* Stream) : FStream(Stream) {
  std::array<Byte, 24> Header{};
  Put<std::uint32_t>(&Header[0], 0xA1B2C3D4);  // microsecond time stamps
  Put<std::uint16_t>(&Header[4], 2);
  Put<std::uint16_t>(&Header[6], 4);
  Put<std::int32_t>(&Header[8], 0);        // time zone: UTC
  Put<std::uint32_t>(&Header[12], 0);      // accuracy
  Put<std::uint32_t>(&Header[16], 65535);  // snapshot length
  Put<std::uint32_t>(&Header[20], PcapLinkType);
  FGood = std::fwrite(Header.data(), 1, Header.size(), FStream) == Header.size() && std::fflush(FStream) == 0;
}

void TPcapWriter::Write(std::int64_t UnixUs, std::span<const Byte> Frame) {
  // A failed write may have left half a record, and a reader would take whatever followed for the
  // rest of it.
  if (!FGood) return;
  std::array<Byte, 16> Header{};
  // 1700000000250000 microseconds become 1700000000 seconds and 250000 microseconds.
  Put<std::uint32_t>(&Header[0], static_cast<std::uint32_t>(UnixUs / 1000000));
  Put<std::uint32_t>(&Header[4], static_cast<std::uint32_t>(UnixUs % 1000000));
  Put<std::uint32_t>(&Header[8], static_cast<std::uint32_t>(Frame.size()));
  // Captured length and original length are equal, as frames are never cut.
  Put<std::uint32_t>(&Header[12], static_cast<std::uint32_t>(Frame.size()));
  FGood = std::fwrite(Header.data(), 1, Header.size(), FStream) == Header.size() &&
          std::fwrite(Frame.data(), 1, Frame.size(), FStream) == Frame.size() && std::fflush(FStream) == 0;
}

}  // namespace VantrelCli
