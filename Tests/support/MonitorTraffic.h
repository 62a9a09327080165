// Traffic between an independent client and server, as a monitor on the line sees it: queries
// and their replies of mixed function codes, some answered by an exception, a few unanswered.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "ModbusBuffer.h"

namespace VantrelTest {

// One frame without its error check: address, function code, data.
using TTrafficFrame = std::vector<Vantrel::Byte>;

// Transactions of Seed's mix, in line order; every 25th has no reply (200 make 392 frames).
inline std::vector<TTrafficFrame> MonitorTraffic(int Transactions, std::uint32_t Seed) {
  using Vantrel::Byte;
  std::mt19937 Random(Seed);
  auto Next = [&](int Limit) { return static_cast<int>(Random() % static_cast<std::uint32_t>(Limit)); };
  auto B = [](int Value) { return static_cast<Byte>(Value & 0xFF); };
  std::vector<TTrafficFrame> Frames;
  for (int T = 0; T < Transactions; ++T) {
    const Byte Address = B(1 + Next(247));
    const int Start = Next(10000);
    const int Count = 1 + Next(40);
    static constexpr Byte Codes[] = {1, 2, 3, 4, 5, 6, 15, 16};
    const Byte Code = Codes[Next(8)];
    TTrafficFrame Query{Address, Code, B(Start >> 8), B(Start)};
    TTrafficFrame Reply{Address, Code};
    switch (Code) {
      case 1:
      case 2: {
        Query.insert(Query.end(), {B(Count >> 8), B(Count)});
        Reply.push_back(B((Count + 7) / 8));
        for (int I = 0; I < (Count + 7) / 8; ++I) Reply.push_back(B(Next(256)));
        break;
      }
      case 3:
      case 4: {
        Query.insert(Query.end(), {B(Count >> 8), B(Count)});
        Reply.push_back(B(2 * Count));
        for (int I = 0; I < 2 * Count; ++I) Reply.push_back(B(Next(256)));
        break;
      }
      case 5:
      case 6:
        Query.insert(Query.end(), {B(Code == 5 ? 0xFF : Next(256)), B(Code == 5 ? 0 : Next(256))});
        Reply = Query;  // the echo
        break;
      case 15:
      case 16: {
        const int Bytes = Code == 15 ? (Count + 7) / 8 : 2 * Count;
        Query.insert(Query.end(), {B(Count >> 8), B(Count), B(Bytes)});
        for (int I = 0; I < Bytes; ++I) Query.push_back(B(Next(256)));
        Reply.insert(Reply.end(), {B(Start >> 8), B(Start), B(Count >> 8), B(Count)});
        break;
      }
    }
    Frames.push_back(Query);
    if (T % 25 == 24) continue;  // no answer
    if (Next(20) == 0) Reply = {Address, B(Code | 0x80), B(1 + Next(4))};
    Frames.push_back(Reply);
  }
  return Frames;
}

}  // namespace VantrelTest
