/* A control DLL for the loader test under Wine: the library's thread shape
   with none of its code. A session opens the port overlapped and starts a
   reader (overlapped WaitCommEvent then ReadFile; it holds a reference to
   this DLL and leaves with FreeLibraryAndExitThread), a thread that waits on
   an event, and one that writes the start-measurement command every 5 ms
   from a waitable timer; the stop ends all three and closes the port.
   control_start's mode 1 reads with ReadFile and read time-outs instead of
   WaitCommEvent, everything else the same. */
#include <windows.h>

static HANDLE g_port, g_stop, g_threads[3];
static volatile LONG g_bytes, g_mode;

static DWORD WINAPI reader(LPVOID arg) {
  HMODULE self = NULL;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCSTR)&reader, &self);
  OVERLAPPED ov = {0};
  ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE both[2] = {ov.hEvent, g_stop};
  char buf[256];
  (void)arg;
  for (;;) {
    DWORD got = 0, mask = 0;
    ResetEvent(ov.hEvent);
    if (g_mode == 0) {
      if (!WaitCommEvent(g_port, &mask, &ov) && GetLastError() != ERROR_IO_PENDING) break;
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) break;
      ResetEvent(ov.hEvent);
    }
    if (!ReadFile(g_port, buf, sizeof buf, NULL, &ov) && GetLastError() != ERROR_IO_PENDING) break;
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) break;
    if (GetOverlappedResult(g_port, &ov, &got, FALSE)) InterlockedExchangeAdd(&g_bytes, (LONG)got);
  }
  CancelIo(g_port);
  CloseHandle(ov.hEvent);
  if (self) FreeLibraryAndExitThread(self, 0);
  return 0;
}

static DWORD WINAPI waiter(LPVOID arg) {
  (void)arg;
  while (WaitForSingleObject(g_stop, 2) == WAIT_TIMEOUT) {
  }
  return 0;
}

static DWORD WINAPI ticker(LPVOID arg) {
  HANDLE timer = CreateWaitableTimerA(NULL, FALSE, NULL);
  LARGE_INTEGER due;
  due.QuadPart = -50000;
  SetWaitableTimer(timer, &due, 5, NULL, NULL, FALSE);
  HANDLE both[2] = {g_stop, timer};
  OVERLAPPED ov = {0};
  ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  (void)arg;
  while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    DWORD n = 0;
    if (!WriteFile(g_port, "1100\r", 5, NULL, &ov) && GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(g_port, &ov, &n, TRUE);
  }
  CloseHandle(ov.hEvent);
  CloseHandle(timer);
  return 0;
}

__declspec(dllexport) int control_start(const char* port, int mode) {
  g_mode = mode;
  g_bytes = 0;
  g_port = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  if (g_port == INVALID_HANDLE_VALUE) return 0;
  DCB dcb = {0};
  dcb.DCBlength = sizeof dcb;
  GetCommState(g_port, &dcb);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(g_port, &dcb);
  COMMTIMEOUTS to = {0};
  if (mode == 1) {
    to.ReadIntervalTimeout = 5;
    to.ReadTotalTimeoutConstant = 20;
  } else {
    to.ReadIntervalTimeout = MAXDWORD;
  }
  SetCommTimeouts(g_port, &to);
  SetCommMask(g_port, EV_RXCHAR);
  g_stop = CreateEventA(NULL, TRUE, FALSE, NULL);
  g_threads[0] = CreateThread(NULL, 0, reader, NULL, 0, NULL);
  g_threads[1] = CreateThread(NULL, 0, waiter, NULL, 0, NULL);
  g_threads[2] = CreateThread(NULL, 0, ticker, NULL, 0, NULL);
  return 1;
}

/* Ends the session; the bytes read in it. */
__declspec(dllexport) long control_stop(void) {
  SetEvent(g_stop);
  WaitForMultipleObjects(3, g_threads, TRUE, 5000);
  for (int i = 0; i < 3; ++i) CloseHandle(g_threads[i]);
  CloseHandle(g_stop);
  CloseHandle(g_port);
  return g_bytes;
}
