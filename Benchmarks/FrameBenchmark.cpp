// Frame-layer throughput: CRC-16 and a 256-byte frame's encode + decode in both modes.
#include <benchmark/benchmark.h>

#include <vector>

#include "ModbusConnection.h"

using namespace Vantrel;

// Two timed loops, each with its input prepared before timing starts. The first checksums a
// patterned buffer whose size comes from the benchmark argument; the second builds one full frame,
// check included, then carries it to line form and back, with argument 0 choosing RTU and anything
// else ASCII.
static void BM_CRC16(benchmark::State& State) {
  std::vector<Byte> Data(static_cast<std::size_t>(State.range(0)));
  for (std::size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<Byte>(I * 7);
  for (auto _ : State) {
    benchmark::DoNotOptimize(CRC16(Data));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(BM_CRC16)->Arg(8)->Arg(256);

static void BM_EncodeDecode(benchmark::State& State) {
  TModbusConnection Connection;
  Connection.SetTransmissionMode(State.range(0) == 0 ? TTransmissionMode::tmRTU : TTransmissionMode::tmASCII);
  Connection.SetConnectionMode(TConnectionMode::cmServer);
  const int Capacity = Connection.TransactionBufferCapacity();
  TModbusBuffer Frame(Capacity);
  // The payload stops ErrorCheckSize bytes short of the capacity, leaving room for the check that
  // EmitErrorCheck adds in the chosen mode.
  for (int I = 0; I < Capacity - Connection.ErrorCheckSize(); ++I) Frame.PutByte(static_cast<Byte>(I));
  Connection.EmitErrorCheck(Frame);
  TModbusBuffer Decoded(Capacity);
  std::vector<Byte> Line(static_cast<std::size_t>(Connection.InterimBufferSize()));
  for (auto _ : State) {
    const int Count = Connection.EncodeFrame(Frame, Line.data(), static_cast<int>(Line.size()));
    benchmark::DoNotOptimize(Connection.DecodeFrame(Line.data(), Decoded, Count));
  }
  State.SetLabel(State.range(0) == 0 ? "RTU" : "ASCII");
}
BENCHMARK(BM_EncodeDecode)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
