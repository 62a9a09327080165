// A lookup in the connection's client and server lists, shared by its files.
#pragma once

#include <algorithm>
#include <vector>

namespace Vantrel {

// Entries of one client or server; Member picks its pointer.
template <class TEntry, class T>
bool HasEntry(const std::vector<TEntry>& List, T* TEntry::*Member, const T* Item) {
  return std::any_of(List.begin(), List.end(), [&](const TEntry& E) { return E.*Member == Item; });
}

}  // namespace Vantrel
