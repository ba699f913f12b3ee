// The link's reader thread on Win32: overlapped WaitCommEvent and ReadFile.
#include <windows.h>

#include <new>

#include "bridge/link.h"
#include "bridge/serial.h"
#include "bridge/serial_native.h"
#include "common/qxerror.h"
#include "common/qxreports.h"

namespace QXDB {
namespace {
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
}  // namespace

uint32_t ThreadProc(void*) {
  const qx::Event stop = StopEvent();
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
  HANDLE port = qxcom::handle();
  bool pending = false;
  uint32_t code = 0;
  LineAssembler assembler;
  char buf[kLineSize];
  auto* readOv = static_cast<OVERLAPPED*>(qxcom::readOverlapped());

  if (port != INVALID_HANDLE_VALUE && stop.valid()) {
    for (;;) {
      SetCommMask(port, EV_RXCHAR);
      rec->mask = 0;
      HANDLE ev = rec->ov.hEvent;
      ZeroMemory(&rec->ov, sizeof rec->ov);
      rec->ov.hEvent = ev;
      ResetEvent(ev);
      if (!WaitCommEvent(port, &rec->mask, &rec->ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          code = qx::reportSystemError(qxmsg::kReaderWaitCommEvent);
          break;
        }
        pending = true;
      } else {
        SetEvent(ev);
      }
      HANDLE hs[2] = {static_cast<HANDLE>(stop.native()), ev};
      DWORD r;
      {
        qx::OutsideLibrary waiting;  // holds nothing: may be ended here
        r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
      }
      if (qx::Thread::currentAbandoned()) break;
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_OBJECT_0 + 1) {
        pending = false;
        if (rec->mask == 0) {
          code = qx::reportSystemError(qxmsg::kReaderEmptyEventMask);
          break;
        }
        if (rec->mask & EV_RXCHAR) {
          bool failed = false;
          for (;;) {
            int32_t waiting = QXCOM_GetInBuf();
            if (waiting <= 0) break;
            DWORD got = 0;
            DWORD want = waiting < static_cast<int32_t>(kLineSize) ? static_cast<DWORD>(waiting) : kLineSize;
            if (!ReadFile(port, buf, want, &got, readOv)) {
              if (GetLastError() != ERROR_IO_PENDING) {
                code = qx::reportSystemError(qxmsg::kReaderReadFile);
                failed = true;
                break;
              }
              // Not a place to be ended: the pending read writes into buf.
              if (!GetOverlappedResult(port, readOv, &got, TRUE)) {
                code = qx::reportSystemError(qxmsg::kReaderGetOverlapped);
                failed = true;
                break;
              }
            }
            if (got == 0) break;
            assembler.Feed(buf, got);
            // Given up on while it routed: the port may be another opening's now.
            if (qx::Thread::currentAbandoned()) {
              failed = true;
              break;
            }
          }
          if (failed) break;
        }
      }
      if (!QXCOM_IsOpen() || qx::Thread::currentAbandoned()) break;
    }
  }
  if (!pending || finishPendingWait(port, rec)) {
    CloseHandle(rec->ov.hEvent);
    delete rec;
  }
  return code;
}

}  // namespace QXDB
