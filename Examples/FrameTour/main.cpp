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
      std::printf("%s", Data[I] == '\r' ? "<CR>" : Data[I] == '\n' ? "<LF>" : std::string(1, static_cast<char>(Data[I])).c_str());
    } else {
      std::printf("%02X ", Data[I]);
    }
  }
  std::printf("\n");
}

void Tour(TTransmissionMode Mode, const char* Name) {
  TModbusConnection Connection;
  Connection.SetTransmissionMode(Mode);
  std::printf("== %s ==\n", Name);

  // Server 1, function 0x03, registers 0..9.
  TModbusTransaction Query(Connection.TransactionBufferCapacity());
  TModbusBuffer& Buffer = Query.QueryBuffer();
  Buffer.PutByte(1);
  Buffer.PutByte(0x03);
  Buffer.PutWordHiLo(0);
  Buffer.PutWordHiLo(10);
  Connection.EmitErrorCheck(Buffer);
  PrintBytes("frame:", Buffer.StartPtr(), Buffer.Size(), false);

  std::vector<Byte> Line(static_cast<std::size_t>(Connection.InterimBufferSize()));
  const int Count = Connection.EncodeFrame(Buffer, Line.data(), static_cast<int>(Line.size()));
  PrintBytes("line:", Line.data(), Count, Mode == TTransmissionMode::tmASCII);

  Connection.SetConnectionMode(TConnectionMode::cmServer);
  TModbusBuffer Decoded(Connection.TransactionBufferCapacity());
  const bool Valid = Connection.DecodeFrame(Line.data(), Decoded, Count);
  std::printf("decoded:  %s, address %u, function 0x%02X\n", Valid ? "valid" : "INVALID",
              Connection.GetFrameAddress(Decoded), Connection.GetFrameCommand(Decoded));

  Line[3] ^= 0x01;  // one flipped bit on the line
  std::printf("corrupt:  %s\n\n", Connection.DecodeFrame(Line.data(), Decoded, Count) ? "valid" : "rejected");
}

}  // namespace

int main() {
  StartupSuite();
  Tour(TTransmissionMode::tmRTU, "RTU");
  Tour(TTransmissionMode::tmASCII, "ASCII");
  ShutdownSuite();
  return 0;
}
