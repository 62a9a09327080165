// Frame coding in both transmission modes for the least frame of all three connection modes, judged by an
// independent decoder, plus the decode-encode-decode and encode-decode round trips.
//
// Input: one selector byte (transmission mode, connection mode), then the bytes received.
#include <array>
#include <memory>

#include "FrameCodec.h"
#include "FuzzSupport.h"
#include "ModbusConnection.h"
#include "internal/ConnectionAccess.h"

using namespace Vantrel;
using namespace VantrelFuzz;

namespace {

constexpr std::array<TConnectionMode, 3> Modes = {TConnectionMode::cmClient, TConnectionMode::cmServer,
                                                  TConnectionMode::cmMonitor};

struct TExpected {
  bool Raises = false;
  bool Valid = false;
  Bytes Decoded;
};

// The smallest frame: a reply for a client, a query for a server or a monitor.
int MinFrame(bool Rtu, TConnectionMode Mode) {
  return Mode == TConnectionMode::cmClient ? (Rtu ? 5 : 4) : (Rtu ? 4 : 3);
}

// The same on the line.
int MinRaw(bool Rtu, TConnectionMode Mode) {
  const int Binary = MinFrame(Rtu, Mode);
  return Rtu ? Binary : 2 * Binary + 3;
}

TExpected ReferenceDecode(bool Rtu, TConnectionMode Mode, const Bytes& Raw) {
  TExpected E;
  const int Count = static_cast<int>(Raw.size());
  const int Capacity = Rtu ? 256 : 255;
  if (Count < MinRaw(Rtu, Mode)) return E;
  if (Rtu) {
    if (Count > Capacity) {
      E.Raises = true;
      return E;
    }
    E.Decoded = Raw;
  } else {
    if (Count % 2 == 0 || Raw[0] != ':' || Raw[Raw.size() - 2] != '\r' || Raw.back() != '\n') return E;
    if ((Count - 3) / 2 > Capacity) {
      E.Raises = true;
      return E;
    }
    E.Decoded = AsciiPairs(Raw);
  }
  E.Valid = CheckHolds(Rtu, E.Decoded.data(), E.Decoded.size());
  return E;
}

Bytes Contents(const TModbusBuffer& Buffer) { return Bytes(Buffer.StartPtr(), Buffer.StartPtr() + Buffer.Size()); }

// Decodes from a copy of exactly Raw.size() bytes, so that a read past the input is reported.
bool Decode(const TFrameCodec& Codec, int MinFrameSize, const Bytes& Raw, TModbusBuffer& Buffer, bool& Raised) {
  auto Copy = std::make_unique<std::uint8_t[]>(Raw.size() + 1);
  std::copy(Raw.begin(), Raw.end(), Copy.get());
  Raised = false;
  try {
    return Codec.Decode(Copy.get(), static_cast<int>(Raw.size()), Buffer, MinFrameSize);
  } catch (const EVantrelError&) {
    Raised = true;
    return false;
  }
}

// Encodes into an output of exactly Capacity bytes; false when the encoder refused.
bool Encode(const TFrameCodec& Codec, TModbusBuffer& Buffer, int Capacity, Bytes& Out) {
  auto Output = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(Capacity) + 1);
  try {
    const int Count = Codec.Encode(Buffer, Output.get(), Capacity);
    Out.assign(Output.get(), Output.get() + Count);
    return true;
  } catch (const EVantrelError&) {
    return false;
  }
}

std::unique_ptr<TModbusConnection> Connections[6];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int I = 0; I < 6; ++I) {
    Connections[I] = std::make_unique<TModbusConnection>();
    Connections[I]->SetTransmissionMode(I % 2 == 0 ? TTransmissionMode::tmRTU : TTransmissionMode::tmASCII);
    Connections[I]->SetConnectionMode(Modes[static_cast<std::size_t>(I / 2)]);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput In(Data, Size);
  const int Selector = In.Byte() % 6;
  const bool Rtu = Selector % 2 == 0;
  const TConnectionMode Mode = Modes[static_cast<std::size_t>(Selector / 2)];
  const TFrameCodec& Codec = CodecFor(Rtu ? TTransmissionMode::tmRTU : TTransmissionMode::tmASCII);
  const int MinFrameSize = MinFrame(Rtu, Mode);
  // A little past the worker's raw buffer, so that the refusal of oversized frames is reached.
  Bytes Raw = In.Take(static_cast<std::size_t>(Codec.LineCapacity) + 4);

  FUZZ_CHECK(TConnectionAccess::MinRawFrameSize(*Connections[Selector]) == MinRaw(Rtu, Mode));
  FUZZ_CHECK(Codec.LineSize(MinFrameSize) == MinRaw(Rtu, Mode));
  TModbusBuffer Buffer(Codec.FrameCapacity);
  const TExpected Expected = ReferenceDecode(Rtu, Mode, Raw);
  bool Raised = false;
  const bool Valid = Decode(Codec, MinFrameSize, Raw, Buffer, Raised);
  FUZZ_CHECK(Raised == Expected.Raises);
  FUZZ_CHECK(Valid == Expected.Valid);
  // Within the worker's raw buffer, the connection's own buffers always suffice.
  FUZZ_CHECK(!Raised || static_cast<int>(Raw.size()) > Codec.LineCapacity);
  FUZZ_CHECK(Contents(Buffer) == Expected.Decoded);

  if (Valid) {
    // Decode, encode, decode: the same frame, now in the canonical line form.
    Bytes Encoded;
    FUZZ_CHECK(Encode(Codec, Buffer, Codec.LineCapacity, Encoded));
    FUZZ_CHECK(Encoded == LineForm(Rtu, Expected.Decoded));
    FUZZ_CHECK(!Rtu || Encoded == Raw);
    TModbusBuffer Again(Codec.FrameCapacity);
    FUZZ_CHECK(Decode(Codec, MinFrameSize, Encoded, Again, Raised));
    FUZZ_CHECK(Contents(Again) == Expected.Decoded);
  }

  // Encode, decode: any frame body closed by the library's error check comes back whole.
  Raw.resize(std::min(Raw.size(), static_cast<std::size_t>(Codec.FrameCapacity) - CheckSize(Rtu)));
  TModbusBuffer Built(Codec.FrameCapacity);
  Built.PutBlock(Raw.data(), static_cast<int>(Raw.size()));
  Codec.EmitErrorCheck(Built);
  const Bytes Frame = WithCheck(Rtu, Raw);
  FUZZ_CHECK(Contents(Built) == Frame);
  const Bytes Line = LineForm(Rtu, Frame);
  Bytes Encoded;
  FUZZ_CHECK(!Encode(Codec, Built, static_cast<int>(Line.size()) - 1, Encoded));
  FUZZ_CHECK(Encode(Codec, Built, static_cast<int>(Line.size()), Encoded));
  FUZZ_CHECK(Encoded == Line);
  TModbusBuffer Decoded(Codec.FrameCapacity);
  const bool Long = static_cast<int>(Line.size()) >= MinRaw(Rtu, Mode);
  FUZZ_CHECK(Decode(Codec, MinFrameSize, Line, Decoded, Raised) == Long);
  FUZZ_CHECK(!Long || Contents(Decoded) == Frame);
  return 0;
}
