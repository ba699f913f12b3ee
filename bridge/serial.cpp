#include "bridge/serial.h"

#include <atomic>

#include "bridge/serial_native.h"
#include "common/qxerror.h"
#include "common/qxreports.h"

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
  qxcom::beginSession();
  return portNumber;
}

namespace {
std::atomic<uint32_t> g_session{0};
std::atomic<uint32_t> g_sessions{0};
}  // namespace

namespace qxcom {
void beginSession() {
  uint32_t n = g_sessions.fetch_add(1) + 1;
  while (n == 0 || n == kNoSession) n = g_sessions.fetch_add(1) + 1;
  g_session.store(n);
}
void endSession() { g_session.store(0); }
bool sessionCurrent(uint32_t session) { return session == 0 || session == g_session.load(); }
}  // namespace qxcom

uint32_t QXCOM_Session() { return g_session.load(); }

int QXCOM_Tx(const void* data, uint32_t length) { return QXCOM_TxOn(0, data, length); }
