// Shared by the fuzz targets and the seed writer: a front-to-back input reader, error checks
// and line forms written independently of the library's, and a failed check that libFuzzer
// reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace VantrelFuzz {

using Bytes = std::vector<std::uint8_t>;

// Fields are taken from the front, so that seeds are easy to write; past the end they read 0.
class TInput {
 public:
  TInput(const std::uint8_t* Data, std::size_t Size) : FData(Data), FSize(Size) {}

  std::size_t Left() const { return FSize - FAt; }
  std::uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
  std::uint16_t Word() {
    const std::uint16_t High = Byte();
    return static_cast<std::uint16_t>(High << 8 | Byte());
  }
  Bytes Take(std::size_t Count) {
    if (Count > Left()) Count = Left();
    Bytes Out(FData + FAt, FData + FAt + Count);
    FAt += Count;
    return Out;
  }
  Bytes Rest() { return Take(Left()); }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FAt = 0;
};

[[noreturn]] inline void Fail(const char* File, int Line, const char* What) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", File, Line, What);
  std::abort();
}

#define FUZZ_CHECK(Condition) ((Condition) ? (void)0 : ::VantrelFuzz::Fail(__FILE__, __LINE__, #Condition))

// Bit by bit, as the protocol describes it: the library uses a table.
inline std::uint16_t ReferenceCrc(const std::uint8_t* Data, std::size_t Size) {
  std::uint16_t Crc = 0xFFFF;
  for (std::size_t I = 0; I < Size; ++I) {
    Crc ^= Data[I];
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc & 1) != 0 ? static_cast<std::uint16_t>((Crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(Crc >> 1);
    }
  }
  return Crc;
}

inline std::uint8_t ReferenceLrc(const std::uint8_t* Data, std::size_t Size) {
  std::uint8_t Sum = 0;
  for (std::size_t I = 0; I < Size; ++I) Sum = static_cast<std::uint8_t>(Sum + Data[I]);
  return static_cast<std::uint8_t>(-Sum);
}

inline std::size_t CheckSize(bool Rtu) { return Rtu ? 2 : 1; }

inline Bytes WithCheck(bool Rtu, Bytes Data) {
  if (Rtu) {
    const std::uint16_t Crc = ReferenceCrc(Data.data(), Data.size());
    Data.push_back(static_cast<std::uint8_t>(Crc & 0xFF));
    Data.push_back(static_cast<std::uint8_t>(Crc >> 8));
  } else {
    Data.push_back(ReferenceLrc(Data.data(), Data.size()));
  }
  return Data;
}

// True when the last bytes of Frame are the right error check of the bytes before them.
inline bool CheckHolds(bool Rtu, const std::uint8_t* Frame, std::size_t Size) {
  if (Size < CheckSize(Rtu)) return false;
  if (Rtu) return ReferenceCrc(Frame, Size - 2) == (Frame[Size - 2] | Frame[Size - 1] << 8);
  return ReferenceLrc(Frame, Size - 1) == Frame[Size - 1];
}

inline Bytes LineForm(bool Rtu, const Bytes& Frame) {
  if (Rtu || Frame.empty()) return Frame;
  static const char Digits[] = "0123456789ABCDEF";
  Bytes Line{':'};
  for (std::uint8_t B : Frame) {
    Line.push_back(static_cast<std::uint8_t>(Digits[B >> 4]));
    Line.push_back(static_cast<std::uint8_t>(Digits[B & 0x0F]));
  }
  Line.push_back('\r');
  Line.push_back('\n');
  return Line;
}

// The first complete ASCII frame in Stream: a ':' up to the first CR LF, with no ':' or CR
// between them. Empty when there is none; End, if given, is set past the frame.
inline Bytes FirstAsciiFrame(const Bytes& Stream, std::size_t* End = nullptr) {
  for (std::size_t Start = 0; Start < Stream.size(); ++Start) {
    if (Stream[Start] != ':') continue;
    std::size_t I = Start + 1;
    while (I < Stream.size() && Stream[I] != ':' && Stream[I] != '\r') ++I;
    if (I + 1 < Stream.size() && Stream[I] == '\r' && Stream[I + 1] == '\n') {
      if (End != nullptr) *End = I + 2;
      return Bytes(Stream.begin() + static_cast<std::ptrdiff_t>(Start),
                   Stream.begin() + static_cast<std::ptrdiff_t>(I + 2));
    }
  }
  return {};
}

// The bytes of the digit pairs between ':' and CR LF; empty when a character is no uppercase
// hexadecimal digit.
inline Bytes AsciiPairs(const Bytes& Line) {
  static const std::string Digits = "0123456789ABCDEF";
  Bytes Out;
  for (std::size_t I = 1; I + 3 < Line.size(); I += 2) {
    const auto High = Digits.find(static_cast<char>(Line[I]));
    const auto Low = Digits.find(static_cast<char>(Line[I + 1]));
    if (High == std::string::npos || Low == std::string::npos) return {};
    Out.push_back(static_cast<std::uint8_t>(High * 16 + Low));
  }
  return Out;
}

}  // namespace VantrelFuzz
