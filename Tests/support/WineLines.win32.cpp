/*
 * Hands out the pairs named in VANTREL_WINE_LINES, one to each TWineLine object. The variable is
 * parsed once, on first use, into a process-wide pool that keeps a taken flag per pair.
 * Constructor and destructor change the flags under the pool's mutex, so objects may come and go
 * on several threads.
 */
#include "support/WineLines.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace VantrelTest {

namespace {

struct TPool {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Lines;
  std::vector<bool> Taken;

  TPool() {
    const char* Names = std::getenv("VANTREL_WINE_LINES");
    std::stringstream List(Names != nullptr ? Names : "");
    std::string Entry;
    while (std::getline(List, Entry, ',')) {
      const auto Colon = Entry.find(':');
      if (Colon != std::string::npos) Lines.emplace_back(Entry.substr(0, Colon), Entry.substr(Colon + 1));
    }
    Taken.assign(Lines.size(), false);
  }
};

TPool& Pool() {
  static TPool Instance;
  return Instance;
}

}  // namespace

TWineLine::TWineLine() {
  TPool& Lines = Pool();
  std::lock_guard Guard(Lines.Lock);
  // The loop runs on the member itself, so FIndex keeps the claimed slot for the destructor to
  // free.
  for (FIndex = 0; FIndex < Lines.Lines.size(); ++FIndex) {
    if (Lines.Taken[FIndex]) continue;
    Lines.Taken[FIndex] = true;
    FNear = Lines.Lines[FIndex].first;
    FFar = Lines.Lines[FIndex].second;
    return;
  }
  throw std::runtime_error("no free line in VANTREL_WINE_LINES (" + std::to_string(Lines.Lines.size()) +
                           " named); Scripts/wine-interop.sh sets it");
}

TWineLine::~TWineLine() {
  TPool& Lines = Pool();
  std::lock_guard Guard(Lines.Lock);
  Lines.Taken[FIndex] = false;
}

}  // namespace VantrelTest
