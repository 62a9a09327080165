// A tour of the frame layer: a Read Holding Registers query built, put on the line in RTU and
// ASCII form, and read back.
#include <cstdio>
#include <vector>

#include "Vantrel.h"

using namespace Vantrel;

namespace {

void PrintBytes(const char* Label, const Byte* Data, int Count, bool AsText) {
  std::printf("%-10s", Label);
  for (int I = 0; I < Count; ++I) {
    if (AsText) {
      std::printf("%s", Data[I] == '\r'   ? "<CR>"
                        : Data[I] == '\n' ? "<LF>"
                                          : std::string(1, static_cast<char>(Data[I])).c_str());
    } else {
      std::printf("%02X ", Data[I]);
    }
  }
  std::printf("\n");
}

void Tour(TTransmissionMode Mode, const char* Name) {
  const TFrameCodec& Codec = CodecFor(Mode);
  std::printf("== %s ==\n", Name);

  // Server 1, function 0x03, registers 0..9.
  TModbusTransaction Query(Codec.FrameCapacity);
  TModbusBuffer& Buffer = Query.QueryBuffer();
  Buffer.PutByte(1);
  Buffer.PutByte(0x03);
  Buffer.PutWordHiLo(0);
  Buffer.PutWordHiLo(10);
  Codec.EmitErrorCheck(Buffer);
  PrintBytes("frame:", Buffer.StartPtr(), Buffer.Size(), false);

  std::vector<Byte> Line(static_cast<std::size_t>(Codec.LineCapacity));
  const int Count = Codec.Encode(Buffer, Line.data(), static_cast<int>(Line.size()));
  PrintBytes("line:", Line.data(), Count, Mode == TTransmissionMode::tmASCII);

  // The least a query can be: address, function code and the error check.
  const int MinQuery = Codec.MinQueryFrameSize;
  TModbusBuffer Decoded(Codec.FrameCapacity);
  const bool Valid = Codec.Decode(Line.data(), Count, Decoded, MinQuery);
  const TFunctionInfo* Function = FindFunction(Decoded.StartPtr()[1]);
  std::printf("decoded:  %s, address %u, function 0x%02X (%s)\n", Valid ? "valid" : "INVALID", Decoded.StartPtr()[0],
              Decoded.StartPtr()[1], Function != nullptr ? Function->Label : "unknown");

  Line[3] ^= 0x01;  // one flipped bit on the line
  std::printf("corrupt:  %s\n\n", Codec.Decode(Line.data(), Count, Decoded, MinQuery) ? "valid" : "rejected");
}

}  // namespace

int main() {
  StartupSuite();
  Tour(TTransmissionMode::tmRTU, "RTU");
  Tour(TTransmissionMode::tmASCII, "ASCII");
  ShutdownSuite();
  return 0;
}
