// parseHex2 and the field reader on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/commands.h"

// Aborts when either parser accepts a value outside 0 to 255, or parseHex2 touches its output on
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  int32_t v = -1;
  if (qxcmd::parseHex2(s.c_str(), &v)) {
    if (v < 0 || v > 255) std::abort();
  } else if (v != -1) {
    std::abort();
  }
  // Positions reach size + 2, so starts past the end are tried too.
  for (size_t pos = 0; pos < size + 3; ++pos) {
    int32_t f = -1;
    if (qxcmd::parseField(s.c_str(), std::strlen(s.c_str()), pos, &f) && (f < 0 || f > 255)) std::abort();
  }
  return 0;
}
