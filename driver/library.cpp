// The library's state at load and unload. The register file, the timer
// service and the closed port are set up in that order as the library is
// loaded; at unload the link is closed first, then the rest goes in reverse.
#include "bridge/link.h"
#include "driver/emulator.h"
#include "timer/multitimer.h"

namespace qxdriver {
void touchState();  // the driver's own state (driver.cpp)
}

namespace {
struct Library {
  Library() {
    // Each subsystem keeps its state in a function-local static; building
    // them here fixes the order, and they are destroyed after ~Library in
    // the reverse order.
    QX5120Emulator::state();
    MultiTimer::instance();
    QXDB::StopEvent();
    qxdriver::touchState();
  }
  ~Library() { QXDB::Close(); }
};

Library g_library;
}  // namespace
