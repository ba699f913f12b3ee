// The serial port on Win32: overlapped I/O on a COM device.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "bridge/serial.h"
#include "bridge/serial_device.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxos.h"

namespace {
std::atomic<HANDLE> g_handle{INVALID_HANDLE_VALUE};
OVERLAPPED g_readOv;   // the reader's
OVERLAPPED g_writeOv;  // under the transmit lock of serial.cpp

// The most one read takes.
constexpr DWORD kReadSize = 128;

// The bytes waiting in the receive queue; 0 when the query fails (reported
// under the name the reports have always given it).
int32_t bytesWaiting() {
  DWORD errors = 0;
  COMSTAT st;
  std::memset(&st, 0, sizeof st);
  if (!ClearCommError(g_handle.load(), &errors, &st)) {
    qx::reportSystemError(qxmsg::kInBufClearCommError);
    return 0;
  }
  return static_cast<int32_t>(st.cbInQue);
}

// The record and mask that a pending WaitCommEvent writes into. They live on
// the heap so that a wait which cannot be ended is never left pointing into
// a finished thread's stack.
struct WaitRecord {
  OVERLAPPED ov;
  DWORD mask;
};

// Ends a pending wait before its record goes away: clearing the port's
// event mask completes it, cancelling is the fallback.
bool finishPendingWait(HANDLE port, WaitRecord* rec) {
  SetCommMask(port, 0);
  if (WaitForSingleObject(rec->ov.hEvent, 1000) == WAIT_OBJECT_0) return true;
  CancelIo(port);
  return WaitForSingleObject(rec->ov.hEvent, 1000) == WAIT_OBJECT_0;
}

enum class Next { kRead, kArmAgain, kEnd };

// Arms a wait for a received character and waits for it or the stop.
Next awaitCharacters(HANDLE port, HANDLE stop, WaitRecord* rec, bool* pending, uint32_t* code) {
  SetCommMask(port, EV_RXCHAR);
  rec->mask = 0;
  HANDLE ev = rec->ov.hEvent;
  ZeroMemory(&rec->ov, sizeof rec->ov);
  rec->ov.hEvent = ev;
  ResetEvent(ev);
  if (WaitCommEvent(port, &rec->mask, &rec->ov)) {
    SetEvent(ev);
  } else if (GetLastError() == ERROR_IO_PENDING) {
    *pending = true;
  } else {
    *code = qx::reportSystemError(qxmsg::kReaderWaitCommEvent);
    return Next::kEnd;
  }
  HANDLE hs[2] = {stop, ev};
  DWORD r;
  {
    qx::OutsideLibrary waiting;  // holds nothing: may be ended here
    r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  }
  if (qx::Thread::currentAbandoned() || r == WAIT_OBJECT_0) return Next::kEnd;
  if (r != WAIT_OBJECT_0 + 1) return Next::kArmAgain;
  *pending = false;
  if (rec->mask == 0) {
    *code = qx::reportSystemError(qxmsg::kReaderEmptyEventMask);
    return Next::kEnd;
  }
  return (rec->mask & EV_RXCHAR) ? Next::kRead : Next::kArmAgain;
}

// Reads the receive queue empty, a read of at most 128 bytes at a time.
bool drainQueue(HANDLE port, const QXCOM_Receiver& receiver, char* buf, uint32_t* code) {
  for (;;) {
    const int32_t waiting = bytesWaiting();
    if (waiting <= 0) return true;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(waiting) < kReadSize ? static_cast<DWORD>(waiting) : kReadSize;
    if (!ReadFile(port, buf, want, &got, &g_readOv)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        *code = qx::reportSystemError(qxmsg::kReaderReadFile);
        return false;
      }
      // Not a place to be ended: the pending read writes into buf.
      if (!GetOverlappedResult(port, &g_readOv, &got, TRUE)) {
        *code = qx::reportSystemError(qxmsg::kReaderGetOverlapped);
        return false;
      }
    }
    if (got == 0) return true;
    receiver.received(receiver.context, buf, got);
    // Given up on while it routed: the port may be another opening's now.
    if (qx::Thread::currentAbandoned()) return false;
  }
}
}  // namespace

namespace qxcom {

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

void closeDevice() {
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

bool deviceOpen() { return g_handle.load() != INVALID_HANDLE_VALUE; }

uint32_t closedPortError() { return ERROR_INVALID_HANDLE; }

bool writeByte(const unsigned char* byte) {
  HANDLE h = g_handle.load();
  DWORD written = 0;
  if (!WriteFile(h, byte, 1, &written, &g_writeOv)) {
    if (GetLastError() != ERROR_IO_PENDING) {
      qx::reportSystemError(qxmsg::kTxWriteFile);
      return false;
    }
    if (!GetOverlappedResult(h, &g_writeOv, &written, TRUE)) {
      qx::reportSystemError(qxmsg::kTxGetOverlapped);
      return false;
    }
  }
  if (written != 1) {
    qx::report(qxmsg::kTxTimeout);
    return false;
  }
  return true;
}

}  // namespace qxcom

uint32_t QXCOM_Receive(const qx::Event& stop, const QXCOM_Receiver& receiver) {
  auto* rec = new (std::nothrow) WaitRecord();
  if (!rec) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return qx::reportSystemError(qxmsg::kReaderCreateEvent);
  }
  rec->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!rec->ov.hEvent) {
    uint32_t code = qx::reportSystemError(qxmsg::kReaderCreateEvent);
    delete rec;
    return code;
  }
  HANDLE port = g_handle.load();
  bool pending = false;
  uint32_t code = 0;
  char buf[kReadSize];
  if (port != INVALID_HANDLE_VALUE && stop.valid()) {
    for (;;) {
      const Next next = awaitCharacters(port, static_cast<HANDLE>(stop.native()), rec, &pending, &code);
      if (next == Next::kEnd) break;
      if (next == Next::kRead && !drainQueue(port, receiver, buf, &code)) break;
      if (!QXCOM_IsOpen() || qx::Thread::currentAbandoned()) break;
    }
  }
  if (!pending || finishPendingWait(port, rec)) {
    CloseHandle(rec->ov.hEvent);
    delete rec;
  }
  return code;
}
