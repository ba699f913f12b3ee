// Win32 side of the shared OS services.
#include <windows.h>

#include <atomic>
#include <new>

#include "common/qxos.h"
#include "common/qxos_thread.h"

namespace qx {

uint32_t lastError() { return GetLastError(); }
void setLastError(uint32_t code) { SetLastError(code); }

uint32_t hungUpError() { return ERROR_BAD_COMMAND; }
uint32_t noPortError() { return ERROR_FILE_NOT_FOUND; }
uint32_t processId() { return GetCurrentProcessId(); }

bool systemErrorText(uint32_t code, char* buf, size_t size) {
  // The text in the user's default language, MAKELANGID(LANG_NEUTRAL,
  // SUBLANG_DEFAULT) = 0x0400, as the error report has always given it.
  constexpr DWORD kUserDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  static_assert(kUserDefaultLanguage == 0x0400, "the language of the report's system texts");
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // this pointer, hence the cast of &text below; LocalFree gives the memory back.
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                           kUserDefaultLanguage, reinterpret_cast<char*>(&text), 0, nullptr);
  if (n == 0 || !text) return false;
  // Copies at most size - 1 characters and ends them with a zero, so a longer text is cut to fit.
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
    // Closed before SetLastError, so that CloseHandle cannot replace the code the caller reads.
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

// The wait itself resets an auto-reset event when it returns for it, so nothing is left to take
// here; the result only tells whether there is an event.
bool Event::consume() const { return static_cast<bool>(obj_); }
NativeWaitable Event::native() const { return obj_ ? obj_->h : nullptr; }

int Event::wait(int timeoutMs) const {
  const Event* one[1] = {this};
  return waitAny(one, 1, timeoutMs);
}

// Returns the index of a signalled event, the lowest when several are; only that one is reset, if
// it is auto-reset. Order therefore gives priority: a stop event placed first wins over a sync
// event behind it. A negative timeout waits without end.
int waitAny(const Event* const* events, int n, int timeoutMs) {
  if (n <= 0 || n > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  HANDLE hs[MAXIMUM_WAIT_OBJECTS];
  for (int i = 0; i < n; ++i) hs[i] = events[i]->native();
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(n), hs, FALSE,
                                   timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  // WAIT_OBJECT_0 is 0, so with n = 2 the results 0 and 1 are indices, while WAIT_TIMEOUT (258)
  // and WAIT_FAILED lie above the range.
  if (r < WAIT_OBJECT_0 + static_cast<DWORD>(n)) return static_cast<int>(r - WAIT_OBJECT_0);
  if (r == WAIT_TIMEOUT) return kWaitTimeout;
  return kWaitFailed;
}

// ---- Thread

namespace {
constexpr int kKilling = -1000000;  // the depth of a thread about to be terminated
std::atomic<bool> g_processExiting{false};
}  // namespace

// Shared by the Thread object and the running threadMain, so it lasts until both have let go; the
// handle closes with the last reference.
struct Thread::Ctl : detail::ThreadState {
  HANDLE h = nullptr;
  HMODULE moduleRef = nullptr;  // the reference that keeps the library loaded
  ~Ctl() {
    if (h) CloseHandle(h);
  }
};

namespace {

// A reference to the module that holds this code; none for the program
// itself (tests link the library in), which is never unloaded.
HMODULE moduleReference() {
  HMODULE m = nullptr;
  // Without the UNCHANGED_REFCOUNT flag this call adds a reference to the module, so whoever gets
  // the handle owes one FreeLibrary.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&moduleReference), &m))
    return nullptr;
  if (m == GetModuleHandleA(nullptr)) {
    FreeLibrary(m);
    return nullptr;
  }
  return m;
}

// The thread goes on by itself; the library stays loaded until it has ended
// (FreeLibraryAndExitThread at its end).
void leaveBehind(Thread::Ctl* c, bool abandon) {
  HMODULE ref = moduleReference();
  // Stored before markLeftBehind, because once marked the thread may end at any moment and read it
  // in threadMain. When the thread had already ended, nobody else uses the reference and it is
  // given back here.
  c->moduleRef = ref;
  if (!detail::markLeftBehind(c, abandon) && ref) FreeLibrary(ref);
}

struct StartInfo {
  std::shared_ptr<Thread::Ctl> ctl;
};

DWORD WINAPI threadMain(LPVOID p) {
  std::shared_ptr<Thread::Ctl> ctl = std::move(static_cast<StartInfo*>(p)->ctl);
  delete static_cast<StartInfo*>(p);
  const DWORD code = detail::run(ctl.get());
  if (detail::markExited(ctl.get())) {
    HMODULE ref = ctl->moduleRef;
    // Released by hand, because FreeLibraryAndExitThread does not return and the destructor of ctl
    // would not run. That call ends the thread from system code, since the library may be unmapped
    // once the reference is dropped.
    ctl.reset();
    if (ref) FreeLibraryAndExitThread(ref, code);
  }
  return code;
}

}  // namespace

Thread::~Thread() { close(); }

// Lets go of any earlier thread first, so after a failure the object holds none. The new thread
// owns info once CreateThread succeeds; until then it is deleted here, while arg stays the
// caller's to free.
bool Thread::start(Proc proc, void* arg) {
  close();
  auto ctl = std::make_shared<Ctl>();
  const bool ready = detail::prepare(ctl.get(), proc, arg);
  auto* info = new (std::nothrow) StartInfo{ctl};
  if (!info || !ready) {
    delete info;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE h = CreateThread(nullptr, 0, threadMain, info, 0, nullptr);
  if (!h) {
    // Saved first, as the delete may change the last error that the caller reports.
    DWORD e = GetLastError();
    delete info;
    SetLastError(e);
    return false;
  }
  ctl->h = h;
  ctl_ = std::move(ctl);
  return true;
}

bool Thread::waitFor(int timeoutMs) {
  if (!ctl_) return true;
  return WaitForSingleObject(ctl_->h, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

// While the thread still runs, the code is STILL_ACTIVE (259), so a caller should wait for the end
// first.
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

// True when the thread was terminated, false when there is none or it was left behind. The
// exchange succeeds only at depth 0 and marks the thread in the same step, so the test and the
// mark cannot be split by a change of depth.
bool Thread::endByForce() {
  if (!ctl_) return false;
  int outside = 0;
  if (ctl_->depth.compare_exchange_strong(outside, kKilling)) {
    // In the host's code or in a wait that holds nothing: no library lock
    // can be left taken. TerminateThread returns before the thread is gone.
    TerminateThread(ctl_->h, 0);
    WaitForSingleObject(ctl_->h, 1000);
    return true;
  }
  leaveBehind(ctl_.get(), true);
  return false;
}

void Thread::raisePriority() {
  if (ctl_) SetThreadPriority(ctl_->h, THREAD_PRIORITY_ABOVE_NORMAL);
}

void Thread::close() {
  if (!ctl_) return;
  // Only a thread that still runs is left behind: one that endByForce already left behind has
  // another state, one that ended has a signalled handle, and a terminated one has the negative
  // depth kKilling.
  if (ctl_->state.load() == detail::kRunning && WaitForSingleObject(ctl_->h, 0) == WAIT_TIMEOUT &&
      ctl_->depth.load() >= 0)
    leaveBehind(ctl_.get(), false);
  ctl_.reset();
}

bool Thread::isCurrent() const { return ctl_ && detail::current() == ctl_.get(); }

std::atomic<HMODULE> g_hold{nullptr};

void holdLibrary() {
  if (g_hold.load()) return;
  HMODULE m = moduleReference();
  // When two callers get here together, the second finds the first one's handle in the exchange
  // and frees one reference, so a single one stays held for releaseLibrary.
  if (m && g_hold.exchange(m)) FreeLibrary(m);
}

void releaseLibrary() {
  if (HMODULE m = g_hold.exchange(nullptr)) FreeLibrary(m);
}

void pinLibrary() {
  HMODULE self;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&pinLibrary), &self);
}

bool processExiting() { return g_processExiting.load(); }
void setProcessExiting() { g_processExiting = true; }


int64_t monotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

int64_t monotonicUs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  // Whole seconds and the remainder are scaled apart, because c * 1000000 could overflow 64 bits.
  // With f = 10000000 and c = 25000000 this gives 2000000 + 500000 = 2500000.
  return static_cast<int64_t>(c.QuadPart / f.QuadPart * 1000000 + c.QuadPart % f.QuadPart * 1000000 / f.QuadPart);
}

// A negative time becomes 0; cast as it is, -1 would be INFINITE.
void sleepMs(int ms) { Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms)); }

}  // namespace qx
