// Win32 side of the shared OS services.
#include <windows.h>

#include <atomic>
#include <new>

#include "common/qxos.h"

namespace qx {

uint32_t lastError() { return GetLastError(); }
void setLastError(uint32_t code) { SetLastError(code); }

bool systemErrorText(uint32_t code, char* buf, size_t size) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                           0x0400, reinterpret_cast<char*>(&text), 0, nullptr);
  if (n == 0 || !text) return false;
  lstrcpynA(buf, text, static_cast<int>(size));
  LocalFree(text);
  return true;
}

namespace {
std::atomic<DebugSink> g_sink{nullptr};
}

void setDebugSink(DebugSink sink) { g_sink.store(sink); }

void debugOutput(const char* text) {
  if (DebugSink sink = g_sink.load()) {
    sink(text);
    return;
  }
  OutputDebugStringA(text);
}

// ---- Lock

static_assert(sizeof(CRITICAL_SECTION) <= 48, "lock storage too small");

Lock::Lock() { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
Lock::~Lock() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

// ---- Event

struct Event::Obj {
  HANDLE h = nullptr;
  ~Obj() {
    if (h) CloseHandle(h);
  }
};

Event Event::create(bool manualReset, bool initiallySignalled) {
  Event e;
  // Unnamed: the library's events are private to the process.
  HANDLE h = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE, nullptr);
  if (!h) return e;
  auto* obj = new (std::nothrow) Obj;
  if (!obj) {
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return e;
  }
  obj->h = h;
  e.obj_.reset(obj);
  return e;
}

bool Event::set() const {
  if (!obj_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return SetEvent(obj_->h) != 0;
}

bool Event::reset() const {
  if (!obj_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ResetEvent(obj_->h) != 0;
}

bool Event::consume() const { return static_cast<bool>(obj_); }
NativeWaitable Event::native() const { return obj_ ? obj_->h : nullptr; }

int Event::wait(int timeoutMs) const {
  const Event* one[1] = {this};
  return waitAny(one, 1, timeoutMs);
}

int waitAny(const Event* const* events, int n, int timeoutMs) {
  if (n <= 0 || n > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  HANDLE hs[MAXIMUM_WAIT_OBJECTS];
  for (int i = 0; i < n; ++i) hs[i] = events[i]->native();
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(n), hs, FALSE,
                                   timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (r < WAIT_OBJECT_0 + static_cast<DWORD>(n)) return static_cast<int>(r - WAIT_OBJECT_0);
  if (r == WAIT_TIMEOUT) return kWaitTimeout;
  return kWaitFailed;
}

// ---- Thread

struct Thread::Ctl {
  HANDLE h = nullptr;
  ~Ctl() {
    if (h) CloseHandle(h);
  }
};

namespace {
struct StartInfo {
  Thread::Proc proc;
  void* arg;
};

DWORD WINAPI threadMain(LPVOID p) {
  StartInfo info = *static_cast<StartInfo*>(p);
  delete static_cast<StartInfo*>(p);
  return info.proc(info.arg);
}
}  // namespace

Thread::~Thread() { close(); }

bool Thread::start(Proc proc, void* arg) {
  close();
  auto* info = new (std::nothrow) StartInfo{proc, arg};
  auto* ctl = new (std::nothrow) Ctl;
  if (!info || !ctl) {
    delete info;
    delete ctl;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE h = CreateThread(nullptr, 0, threadMain, info, 0, nullptr);
  if (!h) {
    DWORD e = GetLastError();
    delete info;
    delete ctl;
    SetLastError(e);
    return false;
  }
  ctl->h = h;
  ctl_.reset(ctl);
  return true;
}

bool Thread::waitFor(int timeoutMs) {
  if (!ctl_) return true;
  return WaitForSingleObject(ctl_->h, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

bool Thread::exitCode(uint32_t* code) const {
  if (!ctl_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD c = 0;
  if (!GetExitCodeThread(ctl_->h, &c)) return false;
  *code = c;
  return true;
}

void Thread::terminate() {
  if (ctl_) TerminateThread(ctl_->h, 0);
}

void Thread::raisePriority() {
  if (ctl_) SetThreadPriority(ctl_->h, THREAD_PRIORITY_ABOVE_NORMAL);
}

void Thread::close() { ctl_.reset(); }

bool Thread::currentAbandoned() { return false; }

int64_t monotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

void sleepMs(int ms) { Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms)); }

}  // namespace qx
