#include "Pcap.h"

#include <cstring>

#include "ModbusBuffer.h"

namespace VantrelCli {

namespace {

// The pcap format is read in the writer's byte order, told by the magic number.
template <typename T>
void Put(std::vector<Byte>& Out, T Value) {
  Byte Bytes[sizeof Value];
  std::memcpy(Bytes, &Value, sizeof Value);
  Out.insert(Out.end(), Bytes, Bytes + sizeof Value);
}

}  // namespace

std::vector<Byte> PcapFrame(const TCapturedFrame& Frame, std::span<const Byte> Raw) {
  if (!Frame.Valid || Frame.Frame.empty()) return {Raw.begin(), Raw.end()};
  std::vector<Byte> Out = Frame.Frame;
  const Word Crc = Vantrel::CRC16(Out);
  Out.push_back(static_cast<Byte>(Crc & 0xFF));
  Out.push_back(static_cast<Byte>(Crc >> 8));
  return Out;
}

TPcapWriter::TPcapWriter(std::FILE* Stream) : FStream(Stream) {
  std::vector<Byte> Header;
  Put<std::uint32_t>(Header, 0xA1B2C3D4);  // microsecond time stamps
  Put<std::uint16_t>(Header, 2);
  Put<std::uint16_t>(Header, 4);
  Put<std::int32_t>(Header, 0);       // time zone: UTC
  Put<std::uint32_t>(Header, 0);      // accuracy
  Put<std::uint32_t>(Header, 65535);  // snapshot length
  Put<std::uint32_t>(Header, PcapLinkType);
  FGood = std::fwrite(Header.data(), 1, Header.size(), FStream) == Header.size() && std::fflush(FStream) == 0;
}

void TPcapWriter::Write(std::int64_t UnixUs, std::span<const Byte> Frame) {
  if (!FGood) return;
  std::vector<Byte> Packet;
  Put<std::uint32_t>(Packet, static_cast<std::uint32_t>(UnixUs / 1000000));
  Put<std::uint32_t>(Packet, static_cast<std::uint32_t>(UnixUs % 1000000));
  Put<std::uint32_t>(Packet, static_cast<std::uint32_t>(Frame.size()));
  Put<std::uint32_t>(Packet, static_cast<std::uint32_t>(Frame.size()));
  Packet.insert(Packet.end(), Frame.begin(), Frame.end());
  FGood = std::fwrite(Packet.data(), 1, Packet.size(), FStream) == Packet.size() && std::fflush(FStream) == 0;
}

}  // namespace VantrelCli
