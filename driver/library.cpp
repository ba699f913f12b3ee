// The library's state at load and unload. The register file, the timer
// service and the closed port are set up in that order as the library is
// loaded; at unload (which, while the device is up, happens only at the
// process's exit: the device holds the library loaded) the device is
// brought down if the host left it up, the link is closed, and the rest goes
// in reverse.
//
// Each subsystem keeps its state in a function-local qx::Resident; building
// them all here, before the constructor ends, makes them outlive ~Library.
#include "bridge/link.h"
#include "common/qxerror.h"
#include "common/qxos.h"
#include "common/qxreporthandler.h"
#include "common/qxtrace.h"
#include "driver/accel.h"
#include "driver/driver.h"
#include "driver/emulator.h"
#include "params/crypto.h"
#include "timer/multitimer.h"

namespace {
struct Library {
  Library() {
    qx::touchReports();
    qxemu::touch();
    qxtimer::MultiTimer::instance();
    qxlink::touch();
    qxaccel::touch();
    qxdriver::touchState();
    qxtrace::touch();
    qx::touchReportHandler();
  }
  ~Library() {
    // At process exit Windows has already ended the other threads, maybe
    // inside the library's locks: nothing is torn down then.
    if (qx::processExiting()) return;
    // The host's handler may be gone with the host's code; the reports of
    // the teardown go to the debugger output only.
    qx::dropReportHandler();
    // The device holds the library loaded while it is up, so this is a
    // process that exits with the device up: its threads must not run on
    // into freed state.
    qxdriver::unload();
    qxlink::close();
    if (!qx::Thread::anyLeftBehind()) {
      qxcrypt::shutdown();
      qxtrace::stop();
    }
  }
};

Library g_library;
}  // namespace
