// Captures the library's debugger output in unit tests.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace qxtest {
inline std::vector<std::string> takeReports() {
  auto all = Reports::get().all();
  Reports::get().clear();
  return all;
}
}  // namespace qxtest
