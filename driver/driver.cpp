// The driver's exports, start-up and shut-down, and the interrupt dispatch.
#include <atomic>
#include <cstring>

#include "bridge/commands.h"
#include "bridge/link.h"
#include "bridge/serial.h"
#include "common/qxerror.h"
#include "common/qxos.h"
#include "driver/accel.h"
#include "driver/emulator.h"
#include "driver/qx5120.h"
#include "timer/multitimer.h"

namespace {

struct Driver {
  // Serialises start-up and shut-down, so that of two QXD_InitDevice calls
  // at once exactly one opens the port.
  qx::Lock lifecycle;
  // The device lock lives as long as the library, so QXD_DeinitDevice is
  // harmless whenever it is called.
  qx::Lock device;
  // Guards the two events below against the reader thread (QXD_OnFrame).
  qx::Lock events;
  qx::Event globalStop;
  qx::Event intSync;
  qx::Thread dispatch;
  std::atomic<QXD_Callback> callback{nullptr};
};

Driver& driver() {
  static Driver d;
  return d;
}

void QXD_OnFrame(const char* line) {
  QX5120Emulator::ApplyMeasurementFrame(line);
  if (std::strncmp(line, "$11", 3) != 0) return;
  Accelerometer::ApplyMeasurementFrame(line);
  Accelerometer::state().fresh = 1;
  Driver& d = driver();
  qx::Guard g(d.events);
  if (d.intSync.valid()) d.intSync.set();
}

struct DispatchEvents {
  qx::Event stop;
  qx::Event sync;
};

uint32_t QXD_IntThreadProc(void* arg) {
  // The thread keeps its own references to the two events.
  DispatchEvents ev = *static_cast<DispatchEvents*>(arg);
  delete static_cast<DispatchEvents*>(arg);
  const qx::Event* both[2] = {&ev.stop, &ev.sync};
  for (;;) {
    int r = qx::waitAny(both, 2, qx::kInfinite);
    if (r == 0) return 0;
    if (qx::Thread::currentAbandoned()) return 0;
    if (r == 1) {
      if (QXD_Callback cb = driver().callback.load()) cb();
    } else if (r == qx::kWaitFailed) {
      // The thread's own copies of the events keep the wait valid; should it
      // fail all the same, it is retried after a pause rather than spun.
      qx::sleepMs(1);
    }
  }
}

void deinitLocked() {
  Driver& d = driver();
  MultiTimer::instance().destroyTimerThread();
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
        if (!d.dispatch.waitFor(1000)) d.dispatch.terminate();
        d.dispatch.close();
      }
      qx::Guard g(d.events);
      d.intSync.close();
    }
    qx::Guard g(d.events);
    d.globalStop.close();
  }
  QXDB::Close();
  d.callback.store(nullptr);
}

}  // namespace

namespace qxdriver {
void touchState() { driver(); }
}  // namespace qxdriver

extern "C" {

QXD_API int16_t QXD_CALL QXD_InitDevice(const char* portName) {
  Driver& d = driver();
  qx::Guard life(d.lifecycle);
  if (QXCOM_IsOpen()) return -1;
  QXDB::SetLineHandler(QXD_OnFrame);
  if (!QXDB::Open(portName)) {
    deinitLocked();
    return 0;
  }
  qx::Event stop = qx::Event::create(true, false);
  if (!stop.valid()) {
    QXErrorReport(1, "QXD_Init : Create \"QXGlobalStop\"");
    deinitLocked();
    return 0;
  }
  {
    qx::Guard g(d.events);
    d.globalStop = stop;
  }
  qx::Event sync = qx::Event::create(false, false);
  if (!sync.valid()) {
    QXErrorReport(1, "QXD_Init : Create \"QXINTSync\"");
    deinitLocked();
    return 0;
  }
  {
    qx::Guard g(d.events);
    d.intSync = sync;
  }
  auto* ev = new DispatchEvents{stop, sync};
  if (!d.dispatch.start(QXD_IntThreadProc, ev)) {
    const uint32_t e = qx::lastError();
    delete ev;
    qx::setLastError(e);
    QXErrorReport(1, "QXD_Init : CreateThread");
    deinitLocked();
    return 0;
  }
  d.dispatch.raisePriority();
  if (!MultiTimer::instance().CreateTimerThread()) {
    deinitLocked();
    return 0;
  }
  Accelerometer::LoadCalibration();
  return 1;
}

QXD_API void QXD_CALL QXD_DeinitDevice(void) {
  Driver& d = driver();
  qx::Guard life(d.lifecycle);
  deinitLocked();
}

QXD_API void QXD_CALL QXD_RegisterCallback_INT(QXD_Callback callback) { driver().callback.store(callback); }

QXD_API void QXD_CALL QXD_TxData(uint8_t address, const uint8_t* data, uint16_t count) {
  Driver& d = driver();
  qx::Guard g(d.device);
  QX5120Emulator::WriteRegisters(address, data, count);
}

QXD_API void QXD_CALL QXD_RxData(uint8_t address, uint8_t* buffer, uint16_t count) {
  Driver& d = driver();
  qx::Guard g(d.device);
  QX5120Emulator::ReadRegisters(address, buffer, count);
}

QXD_API int QXD_CALL QXD_ResetQX5120(void) {
  QXDB::Send(qxcmd::kReset);
  QX5120Emulator::RestoreInitialState();
  return 0;
}

QXD_API AccelerationData QXD_CALL QXD_GetAccelerationData(void) {
  Accelerometer::State& s = Accelerometer::state();
  if (s.fresh == 0) Accelerometer::Poll();
  const Accelerometer::Counts c = Accelerometer::LoadCounts();
  s.fresh = 0;
  AccelerationData r;
  r.x = static_cast<int16_t>(c.x);
  r.y = static_cast<int16_t>(c.y);
  r.z = static_cast<int16_t>(c.z);
  return r;
}

QXD_API AccelerationDataF QXD_CALL QXD_GetAccelerationDataF(void) {
  Accelerometer::State& s = Accelerometer::state();
  if (s.fresh == 0) Accelerometer::Poll();
  s.fresh = 0;
  return Accelerometer::Convert(Accelerometer::LoadCounts());
}

QXD_API int32_t QXD_CALL QXD_CreateTimer(int32_t periodMs, QXD_Callback callback) {
  return MultiTimer::instance().AddTimer(periodMs, callback);
}

QXD_API int32_t QXD_CALL QXD_DestroyTimer(int16_t id) {
  return MultiTimer::instance().DeleteTimer(static_cast<int32_t>(id));
}

}  // extern "C"
