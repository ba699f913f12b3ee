// qxfng::expand on arbitrary patterns.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qxos.h"
#include "params/fng.h"

namespace {
// Expands the input as a file name pattern and aborts when a successful result exceeds 259
// characters or the guard bytes behind it change.
void quiet(const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::setDebugSink(quiet);
  // A NUL byte in the input ends the pattern early.
  std::string pattern(reinterpret_cast<const char*>(data), size);
  char out[qxfng::kMaxPath + 16];
  std::memset(out, 0x5A, sizeof out);
  if (qxfng::expand(pattern.c_str(), out)) {
    if (std::strlen(out) > 259) std::abort();
  }
  for (size_t i = qxfng::kMaxPath; i < sizeof out; ++i)
    if (out[i] != 0x5A) std::abort();  // nothing written past the 260 bytes
  return 0;
}
