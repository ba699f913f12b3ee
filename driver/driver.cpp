// The driver's exports, start-up and shut-down, and the interrupt dispatch.
#include <atomic>
#include <new>

#include "bridge/commands.h"
#include "bridge/link.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxos.h"
#include "common/qxreporthandler.h"
#include "driver/accel.h"
#include "driver/driver.h"
#include "driver/emulator.h"
#include "driver/qx5120.h"
#include "timer/multitimer.h"

namespace {

struct Driver {
  // Serialises start-up and shut-down, so that of two QXD_InitDevice calls
  // at once exactly one opens the port.
  qx::Lock lifecycle;
  // The device lock lives as long as the library, so QXD_DeinitDevice is
  // harmless whenever it is called. No thread is ever terminated while it
  // may hold it (see qx::Thread).
  qx::Lock device;
  // Guards the two events below against the reader thread (qxdriver::onLine).
  qx::Lock events;
  qx::Event globalStop GUARDED_BY(events);
  qx::Event intSync GUARDED_BY(events);
  qx::Thread dispatch GUARDED_BY(lifecycle);
  std::atomic<QXD_Callback> callback{nullptr};
};

Driver& driver() {
  static qx::Resident<Driver> d;
  return d.get();
}

struct DispatchEvents {
  qx::Event stop;
  qx::Event sync;
};

// The interrupt dispatch thread: the host's callback once per frame.
uint32_t dispatchProc(void* arg) {
  // The thread keeps its own references to the two events.
  DispatchEvents ev = *static_cast<DispatchEvents*>(arg);
  delete static_cast<DispatchEvents*>(arg);
  // The reader's reports for the host's report handler come here too.
  const qx::Event reports = qx::deferredReportsEvent();
  const qx::Event* all[3] = {&ev.stop, &ev.sync, &reports};
  for (;;) {
    int r;
    {
      qx::OutsideLibrary waiting;
      r = qx::waitAny(all, reports.valid() ? 3 : 2, qx::kInfinite);
    }
    if (r == 0) return 0;
    if (qx::Thread::currentAbandoned()) return 0;
    if (r == 2) {
      qx::deliverDeferredReports();
    } else if (r == 1) {
      if (QXD_Callback cb = driver().callback.load()) {
        qx::OutsideLibrary host;
        cb();
      }
    } else if (r == qx::kWaitFailed) {
      // The thread's own copies of the events keep the wait valid; should it
      // fail all the same, it is retried after a pause rather than spun.
      qx::sleepMs(1);
    }
  }
}

std::atomic<bool> g_unloading{false};

void deinitLocked(Driver& d) REQUIRES(d.lifecycle) {
  qxtimer::MultiTimer::instance().stopThread();
  qx::Event stop;
  {
    qx::Guard g(d.events);
    stop = d.globalStop;
  }
  if (stop.valid()) {
    stop.set();
    bool hadSync;
    {
      qx::Guard g(d.events);
      hadSync = d.intSync.valid();
    }
    if (hadSync) {
      if (d.dispatch.valid()) {
        // Called from the interrupt callback: the thread cannot wait for
        // itself; it sees the stop as soon as the callback returns.
        if (!d.dispatch.isCurrent() && !d.dispatch.waitFor(1000)) d.dispatch.endByForce();
        d.dispatch.close();
      }
      qx::Guard g(d.events);
      d.intSync.close();
    }
    qx::Guard g(d.events);
    d.globalStop.close();
  }
  qxlink::close();
  d.callback.store(nullptr);
  if (!g_unloading) qx::releaseLibrary();
}

// A callback that QXD_DeinitDevice gave up on comes back into an export:
// it is refused, so that it does nothing to a device brought up again.
bool refusedAsAbandoned(const char* name) {
  if (!qx::Thread::currentAbandoned()) return false;
  qx::report(qxmsg::kCalledAfterShutdown, name);
  return true;
}

// Runs an export's body: no C++ exception leaves the library.
template <class R, class F>
R guarded(const char* name, R fallback, F&& body) {
  qx::LibraryScope scope;
  if (refusedAsAbandoned(name)) return fallback;
  try {
    return body();
  } catch (...) {
    qx::report(qxmsg::kExportOutOfMemory, name);
    return fallback;
  }
}

int16_t initLocked(Driver& d, const char* portName) REQUIRES(d.lifecycle) {
  if (qxlink::isOpen()) return -1;
  qxlink::setLineHandler(qxdriver::onLine);
  if (!qxlink::open(portName)) {
    deinitLocked(d);
    return 0;
  }
  qx::Event stop = qx::Event::create(true, false);
  if (!stop.valid()) {
    qx::reportSystemError(qxmsg::kInitCreateGlobalStop);
    deinitLocked(d);
    return 0;
  }
  {
    qx::Guard g(d.events);
    d.globalStop = stop;
  }
  qx::Event sync = qx::Event::create(false, false);
  if (!sync.valid()) {
    qx::reportSystemError(qxmsg::kInitCreateIntSync);
    deinitLocked(d);
    return 0;
  }
  {
    qx::Guard g(d.events);
    d.intSync = sync;
  }
  auto* ev = new (std::nothrow) DispatchEvents{stop, sync};
  if (!ev || !d.dispatch.start(dispatchProc, ev)) {
    const uint32_t e = ev ? qx::lastError() : qx::kOutOfMemory;
    delete ev;
    qx::setLastError(e);
    qx::reportSystemError(qxmsg::kInitCreateThread);
    deinitLocked(d);
    return 0;
  }
  d.dispatch.raisePriority();
  if (!qxtimer::MultiTimer::instance().startThread()) {
    deinitLocked(d);
    return 0;
  }
  qxaccel::loadCalibration();
  qx::holdLibrary();
  return 1;
}

bool bufferMissing(const char* name, const void* buffer, uint16_t count) {
  if (buffer || count == 0) return false;
  qx::report(qxmsg::kBufferNull, name);
  return true;
}

}  // namespace

namespace qxdriver {

void onLine(const char* line, uint64_t seq) {
  if (!qxcmd::isMeasurementFrame(line)) return;
  qxemu::applyMeasurementFrame(line, seq);
  qxaccel::applyMeasurementFrame(line);
  Driver& d = driver();
  qx::Guard g(d.events);
  if (d.intSync.valid()) d.intSync.set();
}
void touchState() { driver(); }
// The hold is kept: the library is going anyway, and a release from inside
// its own unload is not allowed everywhere.
void unload() {
  g_unloading = true;
  QXD_DeinitDevice();
}
}  // namespace qxdriver

extern "C" {

QXD_API int16_t QXD_CALL QXD_InitDevice(const char* portName) {
  return guarded("QXD_Init", static_cast<int16_t>(0), [&]() -> int16_t {
    Driver& d = driver();
    int16_t r = 0;
    {
      qx::Guard life(d.lifecycle);
      // Given up on while it waited for its turn.
      if (refusedAsAbandoned("QXD_Init")) return r;
      try {
        r = initLocked(d, portName);
      } catch (...) {
        qx::report(qxmsg::kInitOutOfMemory);
        deinitLocked(d);
      }
    }
    // The reader's reports of a start-up that failed, with no dispatch
    // thread left to hand them to the host's handler.
    if (r != 1) qx::deliverDeferredReports();
    return r;
  });
}

QXD_API void QXD_CALL QXD_DeinitDevice(void) {
  guarded("QXD_DeinitDevice", 0, [] {
    Driver& d = driver();
    {
      qx::Guard life(d.lifecycle);
      if (refusedAsAbandoned("QXD_DeinitDevice")) return 0;
      deinitLocked(d);
    }
    // The reader's last reports, which the stopped dispatch thread did not
    // hand on.
    qx::deliverDeferredReports();
    return 0;
  });
}

QXD_API void QXD_CALL QXD_RegisterCallback_INT(QXD_Callback callback) { driver().callback.store(callback); }

QXD_API void QXD_CALL QXD_TxData(uint8_t address, const uint8_t* data, uint16_t count) {
  guarded("QXD_TxData", 0, [&] {
    if (bufferMissing("QXD_TxData", data, count)) return 0;
    Driver& d = driver();
    qx::Guard g(d.device);
    if (!refusedAsAbandoned("QXD_TxData")) qxemu::writeRegisters(address, data, count);
    return 0;
  });
}

QXD_API void QXD_CALL QXD_RxData(uint8_t address, uint8_t* buffer, uint16_t count) {
  guarded("QXD_RxData", 0, [&] {
    if (bufferMissing("QXD_RxData", buffer, count)) return 0;
    Driver& d = driver();
    qx::Guard g(d.device);
    if (!refusedAsAbandoned("QXD_RxData")) qxemu::readRegisters(address, buffer, count);
    return 0;
  });
}

QXD_API int QXD_CALL QXD_ResetQX5120(void) {
  return guarded("QXD_ResetQX5120", 0, [] {
    // Under the device lock, so that a reset never lands inside another
    // thread's transfer.
    Driver& d = driver();
    qx::Guard g(d.device);
    if (refusedAsAbandoned("QXD_ResetQX5120")) return 0;
    qxlink::send(qxcmd::kReset);
    qxemu::restoreInitialState();
    return 0;
  });
}

QXD_API AccelerationData QXD_CALL QXD_GetAccelerationData(void) {
  return guarded("QXD_GetAccelerationData", AccelerationData{0, 0, 0}, [] {
    const qxaccel::Counts c = qxaccel::takeCounts();
    AccelerationData r;
    r.x = static_cast<int16_t>(c.x);
    r.y = static_cast<int16_t>(c.y);
    r.z = static_cast<int16_t>(c.z);
    return r;
  });
}

QXD_API AccelerationDataF QXD_CALL QXD_GetAccelerationDataF(void) {
  return guarded("QXD_GetAccelerationDataF", AccelerationDataF{0.0f, 0.0f, 0.0f},
                 [] { return qxaccel::convert(qxaccel::takeCounts()); });
}

QXD_API int32_t QXD_CALL QXD_CreateTimer(int32_t periodMs, QXD_Callback callback) {
  return guarded("QXD_CreateTimer", 0,
                 [&] { return qxtimer::MultiTimer::instance().addTimer(periodMs, callback); });
}

QXD_API int32_t QXD_CALL QXD_DestroyTimer(int16_t id) {
  return guarded("QXD_DestroyTimer", 0,
                 [&] { return qxtimer::MultiTimer::instance().deleteTimer(static_cast<int32_t>(id)); });
}

QXD_API void QXD_CALL QXD_SetReportHandler(QXD_ReportHandler handler, void* context) {
  guarded("QXD_SetReportHandler", 0, [&] {
    qx::setReportHandler(handler, context);
    return 0;
  });
}

}  // extern "C"
