// A control connection to the simulated board's loopback TCP port
// (QX_SIM_CONTROL): one text command a line, one answer a line.
#pragma once

#include <cstdint>
#include <string>

namespace qxtest {

class SimControl {
 public:
  SimControl();
  bool connected() const { return sock_ != -1; }
  // The answer's whole line ("ok ..." or "err ...").
  std::string roundTrip(const std::string& line);

 private:
  intptr_t sock_ = -1;
};

}  // namespace qxtest
