// What the port does on every platform: the checks of an open, the port's
// sessions and the transmission; serial_device.h names the rest.
#include "bridge/serial.h"

#include <atomic>

#include "bridge/serial_device.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxtrace.h"

// One transmission at a time: commands from the link and the start of a
// measurement share the port (and, on Windows, its one write record). A
// close waits for a transmission under way, so none runs into the next
// opening.
qx::Lock& qxcom::txLock() {
  static qx::Resident<qx::Lock> lock;
  return lock.get();
}

namespace {
std::atomic<uint32_t> g_session{0};
std::atomic<uint32_t> g_sessions{0};

void beginSession() {
  uint32_t n = g_sessions.fetch_add(1) + 1;
  while (n == 0) n = g_sessions.fetch_add(1) + 1;
  g_session.store(n);
}
}  // namespace

uint32_t QXCOM_Open(uint32_t portNumber) {
  if (QXCOM_IsOpen()) {
    qx::report(qxmsg::kOpenAlreadyOpen);
    return 0;
  }
  if (portNumber == 0 || portNumber > 128) {
    qx::report(qxmsg::kOpenBadPortNumber, static_cast<int>(portNumber));
    QXCOM_Close();
    return 0;
  }
  if (!qxcom::openDevice(portNumber)) {
    QXCOM_Close();
    return 0;
  }
  beginSession();
  return portNumber;
}

void QXCOM_Close() {
  qx::Guard guard(qxcom::txLock());
  g_session.store(0);
  qxcom::closeDevice();
}

bool QXCOM_IsOpen() { return qxcom::deviceOpen(); }

uint32_t QXCOM_Session() { return g_session.load(); }

void QXCOM_ReportClosedPort() {
  qx::setLastError(qxcom::closedPortError());
  qx::reportSystemError(qxmsg::kTxWriteFile);
}

int QXCOM_Tx(const void* data, uint32_t length) { return QXCOM_TxOn(0, data, length); }

int QXCOM_TxOn(uint32_t session, const void* data, uint32_t length) {
  qx::Guard guard(qxcom::txLock());
  if (session != 0 && session != g_session.load()) {
    // The port this was meant for has been closed.
    QXCOM_ReportClosedPort();
    return 0;
  }
  // The board is only required to take a command written one character at
  // a time: each byte is a write of its own, waited for, and the rest of the
  // time slice is given up after it, which spaces the characters out. A
  // command written in one burst is nothing the board promises to take.
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    if (!qxcom::writeByte(bytes + i)) return 0;
    qx::sleepMs(0);
  }
  qxtrace::sent(static_cast<const char*>(data), length);
  return 1;
}
