// ParameterFile::Load on arbitrary files, plain or (by their bytes) encrypted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/qxos.h"
#include "params/paramfile.h"

namespace {
// Writes the input to a temporary file, loads it and looks up one integer; results are ignored, so
// only a crash or sanitizer report fails.
void quiet(const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzzers off each other's file.
  static const std::string path = "/tmp/qxfuzz-params-" + std::to_string(getpid()) + ".ini";
  qx::setDebugSink(quiet);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ParameterFile p;
  p.Load(path.c_str());
  int32_t v;
  p.GetInt("AO.x", &v);
  return 0;
}
