// The gateway's MBAP parser on any stream: requests are read off as the gateway reads them
// until one is incomplete or refused. A request taken is exactly its header's length, encodes
// back to the same bytes and, for a function of known layout, has that layout's size; a refusal
// or a wait names what the header really says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "Gateway/Mbap.h"

using namespace VantrelGateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Input, std::size_t Size) {
  std::span<const std::uint8_t> Rest(Input, Size);
  for (;;) {
    const TMbapRequest Request = ParseMbap(Rest);
    const bool Header = Rest.size() >= MbapHeaderSize;
    const unsigned Protocol = Header ? (Rest[2] << 8 | Rest[3]) : 0;
    const unsigned Length = Header ? (Rest[4] << 8 | Rest[5]) : 0;
    switch (Request.Status) {
      case TMbapStatus::NeedMore:
        FUZZ_CHECK(!Header || (Protocol == 0 && Length >= 2 && Length <= 254 && Rest.size() < 6 + Length));
        return 0;
      case TMbapStatus::BadProtocol:
        FUZZ_CHECK(Header && Protocol != 0);
        return 0;
      case TMbapStatus::BadLength:
        FUZZ_CHECK(Header && Protocol == 0 && (Length < 2 || Length > 254));
        return 0;
      case TMbapStatus::LengthMismatch: {
        FUZZ_CHECK(Header && Protocol == 0 && Rest.size() >= 6 + Length);
        const auto Expected = RequestPduSize(Rest.subspan(7, Length - 1));
        FUZZ_CHECK(Expected.has_value() && *Expected != Length - 1);
        return 0;
      }
      case TMbapStatus::Frame: {
        FUZZ_CHECK(Header && Protocol == 0 && Length >= 2 && Length <= 254);
        FUZZ_CHECK(Request.Consumed == 6 + Length && Request.Consumed <= Rest.size());
        FUZZ_CHECK(Request.Pdu.size() == Length - 1);
        const auto Again = EncodeMbap(Request.Transaction, Request.Unit, Request.Pdu);
        FUZZ_CHECK(std::equal(Again.begin(), Again.end(), Rest.begin(), Rest.begin() + Request.Consumed) &&
                   Again.size() == Request.Consumed);
        const auto Expected = RequestPduSize(Request.Pdu);
        FUZZ_CHECK(!Expected || *Expected == Request.Pdu.size());
        Rest = Rest.subspan(Request.Consumed);
        break;
      }
    }
  }
}
