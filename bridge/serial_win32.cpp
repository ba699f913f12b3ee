// The serial port on Win32: overlapped I/O on a COM device.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bridge/serial.h"
#include "bridge/serial_native.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxos.h"
#include "common/qxtrace.h"

namespace {
std::atomic<HANDLE> g_handle{INVALID_HANDLE_VALUE};
OVERLAPPED g_readOv;
OVERLAPPED g_writeOv;
// One transmission at a time: commands from the link and the start of a
// measurement share the one write record.
qx::Lock& txLock() {
  static qx::Resident<qx::Lock> lock;
  return lock.get();
}
}  // namespace

namespace qxcom {

void* handle() { return g_handle.load(); }
void* readOverlapped() { return &g_readOv; }

bool openDevice(uint32_t n) {
  char path[16];
  std::snprintf(path, sizeof path, "\\\\.\\COM%d", static_cast<int>(n));
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
  g_handle.store(h);
  if (h == INVALID_HANDLE_VALUE) {
    qx::reportSystemError(qxmsg::kOpenCreateFile);
    return false;
  }
  COMMPROP prop;
  std::memset(&prop, 0, sizeof prop);
  if (!GetCommProperties(h, &prop) || prop.dwProvSubType != PST_RS232) {
    qx::report(qxmsg::kOpenNotRs232);
    return false;
  }
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(h, &dcb)) {
    qx::reportSystemError(qxmsg::kOpenGetCommState);
    return false;
  }
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fInX = FALSE;
  if (!SetCommState(h, &dcb)) {
    qx::reportSystemError(qxmsg::kOpenSetCommState);
    return false;
  }
  COMMTIMEOUTS to;
  to.ReadIntervalTimeout = MAXDWORD;
  to.ReadTotalTimeoutMultiplier = MAXDWORD;
  to.ReadTotalTimeoutConstant = 3000;
  to.WriteTotalTimeoutMultiplier = 10;
  to.WriteTotalTimeoutConstant = 1000;
  if (!SetCommTimeouts(h, &to)) {
    qx::reportSystemError(qxmsg::kOpenSetCommTimeouts);
    return false;
  }
  if (!SetCommMask(h, EV_RXCHAR)) {
    qx::reportSystemError(qxmsg::kOpenSetCommMask);
    return false;
  }
  std::memset(&g_readOv, 0, sizeof g_readOv);
  std::memset(&g_writeOv, 0, sizeof g_writeOv);
  g_readOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_writeOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return true;
}

}  // namespace qxcom

bool QXCOM_IsOpen() { return g_handle.load() != INVALID_HANDLE_VALUE; }

void QXCOM_Close() {
  qx::Guard guard(txLock());
  qxcom::endSession();
  HANDLE h = g_handle.load();
  if (h != INVALID_HANDLE_VALUE) {
    SetCommMask(h, 0);
    CloseHandle(h);
    g_handle.store(INVALID_HANDLE_VALUE);
  }
  if (g_readOv.hEvent) {
    CloseHandle(g_readOv.hEvent);
    std::memset(&g_readOv, 0, sizeof g_readOv);
  }
  if (g_writeOv.hEvent) {
    CloseHandle(g_writeOv.hEvent);
    std::memset(&g_writeOv, 0, sizeof g_writeOv);
  }
}

int QXCOM_TxOn(uint32_t session, const void* data, uint32_t length) {
  qx::Guard guard(txLock());
  if (!qxcom::sessionCurrent(session)) {
    // The port this was meant for has been closed.
    qx::setLastError(ERROR_INVALID_HANDLE);
    qx::reportSystemError(qxmsg::kTxWriteFile);
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    HANDLE h = g_handle.load();
    DWORD written = 0;
    if (!WriteFile(h, bytes + i, 1, &written, &g_writeOv)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        qx::reportSystemError(qxmsg::kTxWriteFile);
        return 0;
      }
      if (!GetOverlappedResult(h, &g_writeOv, &written, TRUE)) {
        qx::reportSystemError(qxmsg::kTxGetOverlapped);
        return 0;
      }
    }
    if (written != 1) {
      qx::report(qxmsg::kTxTimeout);
      return 0;
    }
    Sleep(0);
  }
  qxtrace::sent(static_cast<const char*>(data), length);
  return 1;
}

int32_t QXCOM_GetInBuf() {
  DWORD errors = 0;
  COMSTAT st;
  std::memset(&st, 0, sizeof st);
  if (!ClearCommError(g_handle.load(), &errors, &st)) {
    qx::reportSystemError(qxmsg::kInBufClearCommError);
    return 0;
  }
  return static_cast<int32_t>(st.cbInQue);
}
