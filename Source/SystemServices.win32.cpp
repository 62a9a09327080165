/*
 * Windows side of the services: the timer period comes from the multimedia timer, the port names
 * from the registry. The constructor stores the period it obtained, and the destructor ends that
 * same period, since Windows wants each timeBeginPeriod matched by a timeEndPeriod of equal value.
 * The port listing reads wide strings and passes them through Narrow, so callers get UTF-8.
 */
#include "SystemServices.h"

#include <windows.h>
// Needs the types of <windows.h>.
#include <mmsystem.h>

#include <algorithm>

#include "VantrelMessages.h"

namespace Vantrel {

namespace {

// Converts in two passes: the first only measures, the second fills. With an explicit Length no
// terminating zero is counted; an empty or failed conversion gives an empty string.
std::string Narrow(const wchar_t* Text, int Length) {
  const int Size = ::WideCharToMultiByte(CP_UTF8, 0, Text, Length, nullptr, 0, nullptr, nullptr);
  std::string Result(static_cast<std::size_t>(std::max(Size, 0)), '\0');
  if (Size > 0) ::WideCharToMultiByte(CP_UTF8, 0, Text, Length, Result.data(), Size, nullptr, nullptr);
  return Result;
}

}  // namespace

TSystemClockResolutionEnhancer::TSystemClockResolutionEnhancer() {
  TIMECAPS Caps{};
  if (::timeGetDevCaps(&Caps, sizeof Caps) == MMSYSERR_NOERROR) {
    UINT Period = std::min(Caps.wPeriodMin, Caps.wPeriodMax);
    // A refused period is set to 0, which leads to the raise below and leaves nothing to end.
    if (Period != 0 && ::timeBeginPeriod(Period) != TIMERR_NOERROR) Period = 0;
    FTimerInterval = Period;
  }
  if (FTimerInterval == 0) {
    RaiseVantrelError(Messages::SFailedToEnhanceClockResolution);
  }
}

TSystemClockResolutionEnhancer::~TSystemClockResolutionEnhancer() {
  if (FTimerInterval != 0) {
    ::timeEndPeriod(FTimerInterval);
    FTimerInterval = 0;
  }
}

// The registry's serial port map: value names are driver devices, string data the COM names.
void GetSerialPortList(std::vector<TSerialPortInfo>& Ports) {
  Ports.clear();
  HKEY Key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &Key) != ERROR_SUCCESS) {
    return;
  }
  DWORD MaxNameLength = 0;
  DWORD MaxDataBytes = 0;
  if (::RegQueryInfoKeyW(Key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &MaxNameLength,
                         &MaxDataBytes, nullptr, nullptr) == ERROR_SUCCESS) {
    // The longest name is reported without its terminating zero, which RegEnumValueW also writes,
    // hence one more character.
    std::wstring Name(MaxNameLength + 1, L'\0');
    std::wstring Data(MaxDataBytes / sizeof(wchar_t) + 1, L'\0');
    for (DWORD Index = 0;; ++Index) {
      // Both sizes are overwritten with the actual lengths by each call, so they are set afresh
      // for every value.
      DWORD NameLength = static_cast<DWORD>(Name.size());
      DWORD DataBytes = static_cast<DWORD>(Data.size() * sizeof(wchar_t));
      DWORD Type = 0;
      const LONG Result = ::RegEnumValueW(Key, Index, Name.data(), &NameLength, nullptr, &Type,
                                          reinterpret_cast<BYTE*>(Data.data()), &DataBytes);
      if (Result == ERROR_NO_MORE_ITEMS) break;
      if (Result != ERROR_SUCCESS || Type != REG_SZ) continue;
      // Stored strings may or may not carry their terminating zero.
      int Length = static_cast<int>(DataBytes / sizeof(wchar_t));
      while (Length > 0 && Data[static_cast<std::size_t>(Length) - 1] == L'\0') --Length;
      // "COM3" stored with its zero takes 10 bytes, so Length starts at 5 and is trimmed to 4.
      Ports.push_back(TSerialPortInfo{Narrow(Data.data(), Length), {}});
    }
  }
  ::RegCloseKey(Key);
}

}  // namespace Vantrel
