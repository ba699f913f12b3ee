// Windows: the trace is not caught (the Windows monitor has no live view);
// the library writes it to the file QX_TRACE names, as without the monitor.
#include "tools/monitor/linetrace.h"

namespace qxmon {
namespace linetrace {

bool start(const std::string&, std::function<double()>, std::function<void(const std::vector<Line>&)>,
           std::string* why) {
  *why = "the Windows monitor does not catch the library's line trace";
  return false;
}

void stop() {}

}  // namespace linetrace
}  // namespace qxmon
