// `--version` of the tools: "NAME 1.0.0", the version of the library they
// come with.
#pragma once

#include <cstdio>
#include <cstring>

#include "driver/qx5120.h"

namespace qxtools {

// True, having printed the version, when the only argument is --version.
inline bool printedVersion(int argc, char** argv, const char* name) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
  std::printf("%s %s\n", name, QX5120_VERSION_STRING);
  return true;
}

}  // namespace qxtools
