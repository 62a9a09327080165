// Lines for the Windows test programs under Wine, which cannot make pseudo-terminals:
// Scripts/wine-interop.sh starts socat pty pairs, links both ends of each into the Wine prefix
// as COM ports and names them in VANTREL_WINE_LINES ("COM10:COM11,COM12:COM13,...").
#pragma once

#include <string>

namespace VantrelTest {

// One socat pair, taken from the list while it lives.
class TWineLine {
 public:
  // Throws std::runtime_error when every pair is taken or none is named.
  TWineLine();
  ~TWineLine();
  TWineLine(const TWineLine&) = delete;
  TWineLine& operator=(const TWineLine&) = delete;

  // The end the code under test opens.
  const std::string& Near() const { return FNear; }
  // The end the test's side opens.
  const std::string& Far() const { return FFar; }

 private:
  std::size_t FIndex;
  std::string FNear;
  std::string FFar;
};

}  // namespace VantrelTest
