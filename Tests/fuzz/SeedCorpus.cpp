// Writes the seed corpora: valid queries and replies of every function code, in each fuzz
// target's input format. Usage: vantrel_fuzz_seeds DIR (one folder per target under DIR).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"

using namespace VantrelFuzz;
namespace fs = std::filesystem;

namespace {

// Expands one fixed table of exchanges into seed files, once for each transmission mode. main
// gives each query and reply address 1, an error check and its line form for the targets that read
// raw line bytes, and passes the bare bytes to those that build the frame themselves. In front go
// the selector bytes a target reads first, so a change to a target's input format must be matched
// here.
struct TExchange {
  Bytes Query;  // function code onward
  Bytes Reply;
};

// One exchange per function code, plus exception replies.
const std::vector<TExchange> Exchanges = {
    {{0x01, 0x00, 0x13, 0x00, 0x13}, {0x01, 0x03, 0xCD, 0x6B, 0x05}},
    {{0x02, 0x00, 0xC4, 0x00, 0x16}, {0x02, 0x03, 0xAC, 0xDB, 0x35}},
    {{0x03, 0x00, 0x6B, 0x00, 0x03}, {0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}},
    {{0x04, 0x00, 0x08, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x0A}},
    {{0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x05, 0x00, 0xAC, 0xFF, 0x00}},
    {{0x06, 0x00, 0x01, 0x00, 0x03}, {0x06, 0x00, 0x01, 0x00, 0x03}},
    {{0x07}, {0x07, 0x6D}},
    {{0x08, 0x00, 0x00, 0xA5, 0x37}, {0x08, 0x00, 0x00, 0xA5, 0x37}},
    {{0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, {0x0F, 0x00, 0x13, 0x00, 0x0A}},
    {{0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}, {0x10, 0x00, 0x01, 0x00, 0x02}},
    {{0x11}, {0x11, 0x03, 0x0A, 0xFF, 0x42}},
    {{0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}, {0x14, 0x06, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20}},
    {{0x15, 0x0B, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x06, 0xAF, 0x04, 0xBE},
     {0x15, 0x0B, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x06, 0xAF, 0x04, 0xBE}},
    {{0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
    {{0x17, 0x00, 0x03, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF}, {0x17, 0x04, 0x12, 0x34, 0x56, 0x78}},
    {{0x03, 0x00, 0x00, 0x00, 0x01}, {0x83, 0x02}},
    {{0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x0A}, {0x90, 0x04}},
    {{0x41, 0x01}, {0x41, 0x99}},
};

// Never reset and shared by all folders, so names are unique across the whole run, and reordering
// the table or the Write calls renames the seeds.
int Written = 0;

void Write(const fs::path& Dir, const Bytes& Data) {
  fs::create_directories(Dir);
  char Name[32];
  std::snprintf(Name, sizeof Name, "seed-%04d", Written++);
  std::ofstream(Dir / Name, std::ios::binary)
      .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// A is a copy, so the arguments stay unchanged and Cat(Mbap, Mbap) does not insert a vector into
// itself.
Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The address is joined before the check is computed, so the check covers it.
Bytes Framed(bool Rtu, std::uint8_t Address, const Bytes& Pdu) { return WithCheck(Rtu, Cat({Address}, Pdu)); }

// A stream in the receive target's chunk format: pieces of Piece bytes with the given gap code.
Bytes Chunked(const Bytes& Stream, std::size_t Piece, std::uint8_t Gap) {
  Bytes Out;
  for (std::size_t At = 0; At < Stream.size(); At += Piece) {
    const std::size_t Size = std::min(Piece, Stream.size() - At);
    // The receive target reads the low five bits as length minus one and the top three as the gap,
    // so Piece must be 1 to 32 and Gap at most 7. Piece 4 with gap 2 gives 0x43: four bytes, 100
    // us after the previous chunk.
    Out.push_back(static_cast<std::uint8_t>((Gap << 5) | (Size - 1)));
    Out.insert(Out.end(), Stream.begin() + static_cast<std::ptrdiff_t>(At),
               Stream.begin() + static_cast<std::ptrdiff_t>(At + Size));
  }
  return Out;
}

// The client target's request arguments for the query of an exchange (op, then arguments).
Bytes ClientRequest(const Bytes& Q) {
  // Offsets are read unchecked: a table query must be as long as its function's layout.
  switch (Q[0]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
      return Cat({static_cast<std::uint8_t>(Q[0] - 1)}, Bytes(Q.begin() + 1, Q.begin() + 5));
    case 0x05:
      return {4, Q[1], Q[2], Q[3] == 0xFF ? std::uint8_t{1} : std::uint8_t{0}};
    case 0x06:
      return Cat({5}, Bytes(Q.begin() + 1, Q.begin() + 5));
    case 0x07:
      return {6};
    case 0x08:
      return {7, 0};
    case 0x0F:
      return Cat({8, Q[1], Q[2], Q[3], Q[4]}, Bytes(Q.begin() + 6, Q.end()));
    case 0x10:
      // Only the count's low byte is kept and the byte count is dropped: 10 00 01 00 02 04 00 0A
      // 01 02 becomes 9, 00 01, 02, 00 0A 01 02.
      return Cat({9, Q[1], Q[2], Q[4]}, Bytes(Q.begin() + 6, Q.end()));
    case 0x11:
      return {10};
    case 0x14:
      // Byte count and reference type are skipped, and only the first sub-request is converted: 14
      // 07 06 00 04 00 01 00 02 becomes 11, 0, 00 04 00 01, 02.
      return Cat({11, 0}, Cat(Bytes(Q.begin() + 3, Q.begin() + 7), {Q[8]}));
    case 0x15:
      return Cat({12, 0}, Cat(Cat(Bytes(Q.begin() + 3, Q.begin() + 7), {Q[8]}), Bytes(Q.begin() + 9, Q.end())));
    case 0x16:
      return Cat({13}, Bytes(Q.begin() + 1, Q.end()));
    case 0x17:
      return Cat({14, Q[1], Q[2], Q[4], Q[5], Q[6], Q[8]}, Bytes(Q.begin() + 10, Q.end()));
    default:
      return Cat({15, Q[0], static_cast<std::uint8_t>(Q.size() - 1)}, Cat(Bytes(Q.begin() + 1, Q.end()), {0}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path Root = argv[1];
  for (int Mode = 0; Mode < 2; ++Mode) {
    const bool Rtu = Mode == 0;
    for (const TExchange& E : Exchanges) {
      const Bytes Query = LineForm(Rtu, Framed(Rtu, 1, E.Query));
      const Bytes Reply = LineForm(Rtu, Framed(Rtu, 1, E.Reply));
      // Steps of two keep the mode in bit 0: 0, 2, 4 for RTU and 1, 3, 5 for ASCII.
      for (std::uint8_t Selector = static_cast<std::uint8_t>(Mode); Selector < 6; Selector += 2) {
        Write(Root / "fuzz_frame_coding", Cat({Selector}, Query));
        Write(Root / "fuzz_frame_coding", Cat({Selector}, Reply));
      }
      // Receive: flags are mode, FrameEndByLength, sizer (1 reply, 2 query, 3 echo then reply),
      // all at once, timeout index.
      const std::uint8_t Base = static_cast<std::uint8_t>(Mode | 2 | (2 << 5));
      // Base selects the 6 ms timeout; in RTU the flags come to 0x46.
      Write(Root / "fuzz_receive",
            Cat({static_cast<std::uint8_t>(Base | 1 << 2), E.Query[0], 0}, Chunked(Reply, 4, 2)));
      Write(Root / "fuzz_receive", Cat({static_cast<std::uint8_t>(Base | 2 << 2 | 0x10), 0, 0}, Chunked(Query, 32, 0)));
      // The echo length is that of the query's line form, because the target takes the echo from
      // the start of the stream.
      Write(Root / "fuzz_receive",
            Cat({static_cast<std::uint8_t>(Base | 3 << 2), E.Query[0], static_cast<std::uint8_t>(Query.size())},
                Chunked(Cat(Query, Reply), 3, 3)));
      Write(Root / "fuzz_server_query", Cat({static_cast<std::uint8_t>(Mode), 3}, Cat({5}, E.Query)));
      // Behaviour 2 makes the handlers raise at item 3, here on a broadcast; the seed above
      // addresses the server's own 5 with plain handlers.
      Write(Root / "fuzz_server_query", Cat({static_cast<std::uint8_t>(Mode | 1 << 3), 3}, Cat({0}, E.Query)));
      Write(Root / "fuzz_client_reply",
            Cat(Cat({static_cast<std::uint8_t>(Mode | 2), 1}, ClientRequest(E.Query)), Cat({1}, E.Reply)));
      Write(Root / "fuzz_monitor_capture", Cat({static_cast<std::uint8_t>(Mode)}, Query));
      Write(Root / "fuzz_monitor_capture", Cat({static_cast<std::uint8_t>(Mode)}, Reply));
      // MBAP: the query as a Modbus TCP request, twice in a row.
      if (Rtu) {
        // The length field counts the unit byte too: a five-byte query gives 6.
        const Bytes Mbap = Cat({0x12, 0x34, 0, 0, 0, static_cast<std::uint8_t>(E.Query.size() + 1), 1}, E.Query);
        Write(Root / "fuzz_mbap", Cat(Mbap, Mbap));
      }
      // Reply resync: address, function, any-address flag, one stray 0x00, the reply's data.
      if (Rtu) {
        // The exception bit is stripped, 0x83 to 0x03, and the reply's first byte left out,
        // because the target puts address and function in front itself and appends the CRC.
        Write(Root / "fuzz_reply_resync", Cat({1, static_cast<std::uint8_t>(E.Reply[0] & 0x7F), 0, 1, 0x00},
                                              Bytes(E.Reply.begin() + 1, E.Reply.end())));
      }
    }
  }
  std::printf("%d seeds written under %s\n", Written, Root.c_str());
  return 0;
}
