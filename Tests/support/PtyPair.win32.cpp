/*
 * Plays the test's end of the line through a serial device opened on the far port of a linked
 * pair, while the near port's name goes to the code under test. Reads alternate a bounded wait
 * with fetching what has arrived, and any wait result other than data ends them with the bytes so
 * far.
 */
#include "PtyPair.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace VantrelTest {

PtyPair::PtyPair() : FMaster(Vantrel::CreateSerialDevice()) {
  FSlavePath = FLine.Near();
  Vantrel::TDeviceSettings Settings;
  Settings.Parity = Vantrel::TDeviceParity::None;
  if (!FMaster->Open(FLine.Far()) || !FMaster->Configure(Settings))
    throw std::system_error(errno, std::generic_category(), "cannot open " + FLine.Far());
  FMaster->Purge();
}

// Members are destroyed in reverse order of declaration, so the device goes before the line it was
// opened on.
PtyPair::~PtyPair() = default;

void PtyPair::Write(const std::vector<unsigned char>& Bytes) {
  const int Count = static_cast<int>(Bytes.size());
  if (FMaster->Write(Bytes.data(), Count, 5000) != Count) throw std::runtime_error("write to " + FLine.Far());
}

std::vector<unsigned char> PtyPair::Read(std::size_t Count, std::chrono::milliseconds Timeout) {
  std::vector<unsigned char> Out;
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (Out.size() < Count) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    // The wait gets only the time left, so chunks share one Timeout: after 60 of 100 ms, at most
    // 40 remain.
    if (Left <= 0 || FMaster->WaitForCharacter(static_cast<std::uint32_t>(Left)) != Vantrel::TWaitResult::Data) break;
    unsigned char Buf[512];
    const int N = FMaster->ReadAvailable(Buf, static_cast<int>(std::min(sizeof Buf, Count - Out.size())));
    Out.insert(Out.end(), Buf, Buf + N);
  }
  return Out;
}

std::vector<unsigned char> PtyPair::ReadQuiet(std::chrono::milliseconds Quiet, std::chrono::milliseconds Timeout) {
  std::vector<unsigned char> Out;
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    if (FMaster->WaitForCharacter(static_cast<std::uint32_t>(Quiet.count())) != Vantrel::TWaitResult::Data) break;
    unsigned char Buf[512];
    const int N = FMaster->ReadAvailable(Buf, static_cast<int>(sizeof Buf));
    Out.insert(Out.end(), Buf, Buf + N);
  }
  return Out;
}

}  // namespace VantrelTest
