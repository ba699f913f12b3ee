// Periodic timers on Win32: waitable timers and WaitForMultipleObjects.
#include <windows.h>

#include "timer/timer_os.h"

namespace qxtimer {

Handle create() { return CreateWaitableTimerA(nullptr, FALSE, nullptr); }

bool arm(Handle timer, int32_t periodMs) {
  if (periodMs < 0) {
    // SetWaitableTimer is documented to fail for a negative period.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;
  return SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE) != 0;
}

void close(Handle timer) {
  if (timer && timer != INVALID_HANDLE_VALUE) CloseHandle(timer);
}

int waitAny(const Handle* objects, int n) {
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(n), objects, FALSE, INFINITE);
  if (r < WAIT_OBJECT_0 + static_cast<DWORD>(n)) return static_cast<int>(r - WAIT_OBJECT_0);
  return -1;
}

}  // namespace qxtimer
