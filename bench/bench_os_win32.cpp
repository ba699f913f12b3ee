// The benchmarks' system calls on Windows: overlapped comm I/O and events,
// waitable timers; under Wine, the server's CPU from its /proc entry.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench_os.h"

namespace qxbench {

// Drives the port with overlapped I/O and the threads with events. Writing, reading and the
// comm-event wait have an OVERLAPPED apiece, so a command can go out while the wait for its answer
// is pending. The reader thread drains the port and sets the wake event at a carriage return, for
// exchangeViaReader or the dispatch thread. A comm-event wait still pending is ended by clearing
// the event mask, and its result is collected before the function returns.
const bool kNative = false;

double processCpuSeconds() {
  FILETIME c, e, k, u;
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  // FILETIME counts units of 100 ns in two halves, so 25000000 becomes 2.5 s.
  auto v = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7; };
  return v(k) + v(u);
}

// From /proc/PID/schedstat of the server, through Wine's Z: drive.
double wineserverCpuSeconds() {
  const char* pid = std::getenv("QX_WINESERVER_PID");
  if (!pid || !*pid) return 0;
  const std::string path = std::string("Z:\\proc\\") + pid + "\\schedstat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  // Just the first field is read, the time spent on the CPU in nanoseconds: 1500000000 gives 1.5.
  const int n = std::fscanf(f, "%llu", &ns);
  std::fclose(f);
  return n == 1 ? ns / 1e9 : 0;
}
bool wineserverCounted() {
  // Settled at the first call and kept, so the row labels agree throughout a run. The test is that
  // the entry opens, not what it holds.
  static const bool known = [] {
    const char* pid = std::getenv("QX_WINESERVER_PID");
    if (!pid || !*pid) return false;
    FILE* f = std::fopen((std::string("Z:\\proc\\") + pid + "\\schedstat").c_str(), "r");
    if (f) std::fclose(f);
    return f != nullptr;
  }();
  return known;
}

// ---- the bare line

struct BareLine::Os {
  void readerLoop();
  void dispatchLoop();
  void (*onLine)() = nullptr;
  std::thread dispatch;
  HANDLE h = INVALID_HANDLE_VALUE;
  OVERLAPPED w{}, r{}, e{};
  HANDLE stop = nullptr, wake = nullptr;
  std::thread reader;
};

BareLine::BareLine() : os_(new Os) {}
BareLine::~BareLine() = default;

bool BareLine::open(const std::string& port) {
  Os& o = *os_;
  // The device prefix is what lets names from COM10 upwards open too.
  std::string path = "\\\\.\\" + port;
  // The share mode of 0 makes the handle exclusive: close must run before the port can be opened
  // again.
  o.h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                    nullptr);
  if (o.h == INVALID_HANDLE_VALUE) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(o.h, &dcb);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(o.h, &dcb);
  // With both read values at MAXDWORD, a read returns the bytes already queued at once, or waits
  // up to 3 s for the first one. A one-byte write gets 10 + 1000 ms.
  COMMTIMEOUTS to{MAXDWORD, MAXDWORD, 3000, 10, 1000};
  SetCommTimeouts(o.h, &to);
  SetCommMask(o.h, EV_RXCHAR);
  o.w.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  o.r.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  o.e.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return true;
}
void BareLine::close() {
  Os& o = *os_;
  CloseHandle(o.h);
  CloseHandle(o.w.hEvent);
  CloseHandle(o.r.hEvent);
  CloseHandle(o.e.hEvent);
  o.h = INVALID_HANDLE_VALUE;
}
bool BareLine::exchange(const char* cmd, bool awaitLine) {
  // An event-driven Win32 reader: the comm-event wait is pending before the
  // command goes out, as the library's reader thread's is.
  Os& o = *os_;
  DWORD n, mask = 0;
  bool pending = false;
  if (awaitLine) {
    ResetEvent(o.e.hEvent);
    // False when the event had already come; the loop below then skips the wait and goes straight
    // to the queue.
    pending = !WaitCommEvent(o.h, &mask, &o.e) && GetLastError() == ERROR_IO_PENDING;
  }
  writeCommand(cmd);
  if (!awaitLine) return true;
  for (;;) {
    if (pending && !GetOverlappedResult(o.h, &o.e, &n, TRUE)) return false;
    char buf[128];
    DWORD errors;
    COMSTAT st;
    ClearCommError(o.h, &errors, &st);
    DWORD got = 0;
    if (st.cbInQue > 0 && !ReadFile(o.h, buf, std::min<DWORD>(st.cbInQue, sizeof buf), &got, &o.r))
      GetOverlappedResult(o.h, &o.r, &got, TRUE);
    // The comm-event wait has completed by this point, so nothing still writes to the local mask
    // after the return.
    if (got > 0 && std::memchr(buf, '\r', got)) return true;
    ResetEvent(o.e.hEvent);
    pending = !WaitCommEvent(o.h, &mask, &o.e) && GetLastError() == ERROR_IO_PENDING;
  }
}
void BareLine::writeCommand(const char* cmd) {
  Os& o = *os_;
  DWORD n;
  for (const char* p = cmd; *p; ++p) {
    // The byte must be finished before the next one, because both use the same OVERLAPPED and
    // event.
    if (!WriteFile(o.h, p, 1, &n, &o.w) && GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(o.h, &o.w, &n, TRUE);
    Sleep(0);
  }
}
bool BareLine::startReader(void (*dispatch)()) {
  Os& o = *os_;
  o.onLine = dispatch;
  // Manual reset keeps the stop set after one thread has seen it, so the other sees it as well.
  o.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The dispatch thread's event resets as it wakes, as the library's does.
  o.wake = CreateEventA(nullptr, dispatch ? FALSE : TRUE, FALSE, nullptr);
  o.reader = std::thread([&o] { o.readerLoop(); });
  if (dispatch) o.dispatch = std::thread([&o] { o.dispatchLoop(); });
  return o.stop && o.wake;
}
void BareLine::Os::dispatchLoop() {
  // When both are set, the wait reports the lower index, so a stop wins over a pending wake-up.
  HANDLE hs[2] = {stop, wake};
  while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) onLine();
}
void BareLine::stopReader() {
  Os& o = *os_;
  SetEvent(o.stop);
  o.reader.join();
  if (o.dispatch.joinable()) o.dispatch.join();
  // The reader left the mask at 0 on its way out; a later comm-event wait on this line needs it
  // back.
  SetCommMask(o.h, EV_RXCHAR);
  CloseHandle(o.stop);
  CloseHandle(o.wake);
}
void BareLine::Os::readerLoop() {
  // Arm, wait for the stop or a character, drain: the library's reader,
  // which sets the event mask again at each arming.
  char buf[128];
  for (;;) {
    DWORD mask = 0, n;
    SetCommMask(h, EV_RXCHAR);
    ResetEvent(e.hEvent);
    // An event that is already there completes the call at once; setting the event by hand sends
    // it down the same path as a pending one.
    if (WaitCommEvent(h, &mask, &e)) {
      SetEvent(e.hEvent);
    } else if (GetLastError() != ERROR_IO_PENDING) {
      return;
    }
    HANDLE hs[2] = {stop, e.hEvent};
    if (WaitForMultipleObjects(2, hs, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      // Clearing the mask completes the pending wait, and GetOverlappedResult sees it finish.
      // Otherwise the system could still write to mask after this frame is gone.
      SetCommMask(h, 0);
      GetOverlappedResult(h, &e, &n, TRUE);
      return;
    }
    for (;;) {
      DWORD errors;
      COMSTAT st;
      ClearCommError(h, &errors, &st);
      DWORD got = 0;
      if (st.cbInQue == 0) break;
      // Asking for no more than is queued keeps the read from waiting: 200 bytes go as 128, then
      // 72.
      if (!ReadFile(h, buf, std::min<DWORD>(st.cbInQue, sizeof buf), &got, &r)) GetOverlappedResult(h, &r, &got, TRUE);
      if (got == 0) break;
      if (std::memchr(buf, '\r', got)) SetEvent(wake);
    }
  }
}
bool BareLine::exchangeViaReader(const char* cmd) {
  // The reset drops a wake-up left from an earlier command. After the write it could wipe out this
  // command's own answer.
  ResetEvent(os_->wake);
  writeCommand(cmd);
  return WaitForSingleObject(os_->wake, 3000) == WAIT_OBJECT_0;
}
double BareLine::idleCpuPercent(int seconds) {
  Os& o = *os_;
  DWORD mask = 0;
  ResetEvent(o.e.hEvent);
  WaitCommEvent(o.h, &mask, &o.e);
  const double c0 = processCpuSeconds();
  Sleep(static_cast<DWORD>(seconds) * 1000);
  // Taken before the wait is cancelled, so that work stays out of the figure. The mask is 0
  // afterwards, and the line reports no characters until it is set again.
  const double used = processCpuSeconds() - c0;
  SetCommMask(o.h, 0);
  DWORD n;
  GetOverlappedResult(o.h, &o.e, &n, TRUE);
  return used / seconds * 100.0;
}

// ---- timers

struct BareTimer::Os {
  HANDLE h, stop;
  std::thread t;
};

BareTimer::BareTimer(int periodMs, void (*tick)()) : os_(new Os) {
  Os& o = *os_;
  // An auto-reset timer: a wait that takes an expiry clears it, and expiries missed meanwhile
  // merge into one tick.
  o.h = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  o.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns: 10 ms is -100000.
  due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;
  SetWaitableTimer(o.h, &due, periodMs, nullptr, nullptr, FALSE);
  o.t = std::thread([&o, tick] {
    HANDLE hs[2] = {o.stop, o.h};
    while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) tick();
  });
}
BareTimer::~BareTimer() {
  SetEvent(os_->stop);
  // After the join no tick can run, and the handles are no longer waited on.
  os_->t.join();
  CloseHandle(os_->h);
  CloseHandle(os_->stop);
}

// No bare loop of that shape here: the 32-timer rows are the Linux build's.
bool spreadTimerLoop(void (*)()) { return false; }

// The resident-memory rows are the Linux build's.
bool runSelf(const std::string&, std::string*) { return false; }
bool enterFolder(const char* folder) { return SetCurrentDirectoryA(folder) != 0; }

}  // namespace qxbench
