// Enumerated settings from stored ordinals: a file may hold any integer, an enum may not.
#pragma once

#include "ModbusConnection.h"
#include "VantrelError.h"
#include "VantrelMessages.h"

namespace Vantrel {

template <class E>
inline constexpr int SettingMemberCount = 0;
template <>
inline constexpr int SettingMemberCount<TBaudRate> = 16;
template <>
inline constexpr int SettingMemberCount<TConnectionMode> = 3;
template <>
inline constexpr int SettingMemberCount<TDataBits> = 2;
template <>
inline constexpr int SettingMemberCount<TFlowControl> = 4;
template <>
inline constexpr int SettingMemberCount<TParityScheme> = 3;
template <>
inline constexpr int SettingMemberCount<TStopBits> = 2;
template <>
inline constexpr int SettingMemberCount<TTransmissionMode> = 2;
template <>
inline constexpr int SettingMemberCount<TThreadPriority> = 7;

// The member with that ordinal; any other ordinal raises "Value must be between 0 and n-1".
template <class E>
E SettingFromOrdinal(long long Ordinal) {
  static_assert(SettingMemberCount<E> > 0, "not an enumerated setting");
  if (Ordinal < 0 || Ordinal >= SettingMemberCount<E>) {
    RaiseVantrelErrorFmt(Messages::SValueOutOfRange, {0, SettingMemberCount<E> - 1});
  }
  return static_cast<E>(Ordinal);
}

// The ordinal a settings file stores for a member.
template <class E>
int SettingOrdinal(E Value) {
  static_assert(SettingMemberCount<E> > 0, "not an enumerated setting");
  return static_cast<int>(Value);
}

}  // namespace Vantrel
