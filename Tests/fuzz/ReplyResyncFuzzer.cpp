// A reply behind stray bytes: whatever the bytes, a reply found at an offset is one the client
// may take (its server and function, sized by its first bytes, the CRC right, ending where the
// bytes end), and a real reply behind a few stray bytes that hide no frame is always found.
//
// Input: address, command, any-address flag, the count of stray bytes (0..7), then the bytes;
// the first stray bytes and the rest are tried as they come and, again, with a reply built from
// the rest (its CRC appended) behind them.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "internal/FrameLength.h"

using namespace Vantrel;
using namespace VantrelFuzz;

namespace {

void CheckFound(const Bytes& Data, Byte Address, Byte Command, bool AnyAddress, int Offset) {
  const int Count = static_cast<int>(Data.size());
  if (Offset < 0) return;
  FUZZ_CHECK(Offset > 0 && Offset < Count);
  const std::uint8_t* Frame = Data.data() + Offset;
  const int Length = Count - Offset;
  FUZZ_CHECK(AnyAddress || Frame[0] == Address);
  FUZZ_CHECK((Frame[1] & 0x7F) == Command);
  FUZZ_CHECK(Length >= 5);
  FUZZ_CHECK(ReferenceCrc(Frame, static_cast<std::size_t>(Length - 2)) == (Frame[Length - 2] | Frame[Length - 1] << 8));
  FUZZ_CHECK(ExpectedReplyLength(Frame, Length, Command) == Length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Input, std::size_t Size) {
  TInput In(Input, Size);
  const Byte Address = In.Byte();
  const Byte Command = static_cast<Byte>(In.Byte() & 0x7F);
  const bool AnyAddress = (In.Byte() & 1) != 0;
  const std::size_t StrayCount = In.Byte() % 8;
  const Bytes Stray = In.Take(StrayCount);
  const Bytes Rest = In.Rest();

  Bytes Plain = Stray;
  Plain.insert(Plain.end(), Rest.begin(), Rest.end());
  const int Count = static_cast<int>(Plain.size());
  CheckFound(Plain, Address, Command, AnyAddress,
             FindReplyAfterStrayBytes(Plain.data(), Count, Address, Command, AnyAddress));

  // A reply of that server and function, its length as its first bytes tell.
  Bytes Reply{Address, Command};
  Reply.insert(Reply.end(), Rest.begin(), Rest.end());
  if (Reply.size() > 250) Reply.resize(250);
  if (Reply.size() < 3) return 0;  // too few bytes to size any reply
  const int Expected = ExpectedReplyLength(Reply.data(), static_cast<int>(Reply.size()) + 2, Command);
  if (Stray.empty() || Expected <= 0 || Expected - 2 > static_cast<int>(Reply.size())) return 0;
  Reply.resize(static_cast<std::size_t>(Expected - 2));
  const std::uint16_t Crc = ReferenceCrc(Reply.data(), Reply.size());
  Reply.push_back(static_cast<std::uint8_t>(Crc & 0xFF));
  Reply.push_back(static_cast<std::uint8_t>(Crc >> 8));
  Bytes Behind = Stray;
  Behind.insert(Behind.end(), Reply.begin(), Reply.end());
  const int Found =
      FindReplyAfterStrayBytes(Behind.data(), static_cast<int>(Behind.size()), Address, Command, AnyAddress);
  CheckFound(Behind, Address, Command, AnyAddress, Found);
  // Found no later than the real reply: an earlier start is a valid reply of its own.
  FUZZ_CHECK(Found > 0 && Found <= static_cast<int>(Stray.size()));
  return 0;
}
