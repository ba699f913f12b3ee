// A host that loads the built library at run time, as real hosts do
// (dlopen / LoadLibraryA) and unloads it again: load cycles with busy
// sessions, memory that stays flat over many cycles, unloading with the
// device up, and unloading while a callback the library gave up on still
// runs. Nothing of the library is linked in.
//
// The library: QX_LIB, or else natively ../lib/libqx5120.so beside this
// program and under Windows QX5120.dll from this program's folder. The board
// is on QX_TEST_PORT (default COM5). QX_LOADER_CYCLES sets the number of
// plain load cycles, QX_LOADER_BUSY_CYCLES that of busy ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "qx5120.h"
#include "resident.h"
#include "simctl.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <class Pred>
bool waitFor(Pred pred, int timeoutMs) {
  const int64_t end = nowMs() + timeoutMs;
  while (!pred()) {
    if (nowMs() >= end) return false;
    sleepMs(2);
  }
  return true;
}

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string port() { return env("QX_TEST_PORT", "COM5"); }

#ifdef _WIN32
// A crash ends this host with a line on standard error instead of starting
// a debugger that would wait for good.
LONG WINAPI reportCrash(EXCEPTION_POINTERS* e) {
  std::fprintf(stderr, "loader: unhandled exception 0x%08lX at %p\n", e->ExceptionRecord->ExceptionCode,
               e->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  return EXCEPTION_EXECUTE_HANDLER;
}
const bool g_crashFilter = [] {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(reportCrash);
  return true;
}();
#endif

// ---- loading

#ifdef _WIN32
using Module = HMODULE;
std::string libraryPath() { return env("QX_LIB", "QX5120.dll"); }
Module loadLibrary(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* symbol(Module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
bool unloadLibrary(Module m) { return FreeLibrary(m) != 0; }
std::string loadError() { return "error " + std::to_string(GetLastError()); }
bool stillLoaded() { return GetModuleHandleA("QX5120.dll") != nullptr; }
#else
using Module = void*;
std::string libraryPath() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  dir.erase(dir.rfind('/'));
  return env("QX_LIB", dir + "/../lib/libqx5120.so");
}
Module loadLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* symbol(Module m, const char* name) { return dlsym(m, name); }
bool unloadLibrary(Module m) { return dlclose(m) == 0; }
std::string loadError() {
  const char* e = dlerror();
  return e ? e : "no error text";
}
bool stillLoaded() {
  void* h = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}
#endif

// The exports this host uses, with the public header's types.
struct Api {
  decltype(&QXD_InitDevice) init = nullptr;
  decltype(&QXD_DeinitDevice) deinit = nullptr;
  decltype(&QXD_RegisterCallback_INT) registerCallback = nullptr;
  decltype(&QXD_RxData) rx = nullptr;
  decltype(&QXD_TxData) tx = nullptr;
  decltype(&QXD_ResetQX5120) reset = nullptr;
  decltype(&QXD_CreateTimer) createTimer = nullptr;
  decltype(&QXD_DestroyTimer) destroyTimer = nullptr;
  decltype(&QXD_SetReportHandler) setReportHandler = nullptr;
};

template <class F>
void resolve(Module m, const char* name, F* out) {
  *out = reinterpret_cast<F>(symbol(m, name));
  EXPECT_NE(*out, nullptr) << name << " is not exported";
}

// One loaded library; unloaded when it goes, unless already unloaded.
class Library {
 public:
  Library() : module_(loadLibrary(libraryPath())) {
    EXPECT_NE(module_, nullptr) << "cannot load " << libraryPath() << ": " << loadError();
    if (!module_) return;
    resolve(module_, "QXD_InitDevice", &api_.init);
    resolve(module_, "QXD_DeinitDevice", &api_.deinit);
    resolve(module_, "QXD_RegisterCallback_INT", &api_.registerCallback);
    resolve(module_, "QXD_RxData", &api_.rx);
    resolve(module_, "QXD_TxData", &api_.tx);
    resolve(module_, "QXD_ResetQX5120", &api_.reset);
    resolve(module_, "QXD_CreateTimer", &api_.createTimer);
    resolve(module_, "QXD_DestroyTimer", &api_.destroyTimer);
    resolve(module_, "QXD_SetReportHandler", &api_.setReportHandler);
  }
  ~Library() { unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool ok() const {
    return module_ && api_.init && api_.deinit && api_.registerCallback && api_.rx && api_.tx && api_.reset &&
           api_.createTimer && api_.destroyTimer && api_.setReportHandler;
  }
  const Api& api() const { return api_; }
  void unload() {
    if (!module_) return;
    EXPECT_TRUE(unloadLibrary(module_)) << loadError();
    module_ = nullptr;
  }

 private:
  Module module_;
  Api api_;
};

// Start-up, the status register's first read (0 at start), shut-down.
void initReadDeinit(const Api& api, int cycle) {
  ASSERT_EQ(api.init(port().c_str()), 1) << "cycle " << cycle;
  uint8_t status = 0xAA;
  api.rx(0xC0, &status, 1);
  EXPECT_EQ(status, 0) << "cycle " << cycle;
  api.deinit();
}

std::atomic<int> g_interrupts{0};
std::atomic<int> g_ticks{0};
void QXD_CALL countInterrupt() { g_interrupts.fetch_add(1); }
void QXD_CALL countTick() { g_ticks.fetch_add(1); }

// A session as a host runs one: the interrupt callback registered, the
// board's frames arriving, a timer made, firing and removed, the
// measurement read, shut-down. Every library thread and wait is used.
void busySession(const Api& api, qxtest::SimControl& sim, int cycle, int session) {
  const std::string at = "cycle " + std::to_string(cycle) + " session " + std::to_string(session);
  g_interrupts = 0;
  g_ticks = 0;
  api.registerCallback(countInterrupt);
  ASSERT_EQ(api.init(port().c_str()), 1) << at;
  ASSERT_TRUE(sim.periodic(2)) << at;
  const int id = api.createTimer(2, countTick);
  EXPECT_NE(id, 0) << at;
  EXPECT_TRUE(waitFor([] { return g_interrupts.load() >= 3 && g_ticks.load() >= 3; }, 5000))
      << at << ": " << g_interrupts.load() << " interrupts, " << g_ticks.load() << " timer calls";
  if (id != 0) {
    EXPECT_EQ(api.destroyTimer(id), 1) << at;
  }
  uint8_t regs[5] = {};
  api.rx(0xC0, regs, 5);
  EXPECT_EQ(regs[0] & 1, 1) << at << ": no new data after the frames";
  EXPECT_TRUE(sim.periodic(0)) << at;
  api.deinit();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // sanitizers hold freed memory back
#else
constexpr bool kSanitized = false;
#endif

// ---- Wine's serial event wait (Wine 8 and older)
//
// Such a Wine serves an overlapped WaitCommEvent that has to wait with a
// helper thread that ends itself without the loader's thread shutdown, so
// the loader's list of threads for thread-local storage keeps its freed
// block. Once a later thread reuses that block, the list is broken: the next
// load of any DLL with thread-local storage (every MinGW DLL has some) hangs
// or faults in the loader, whoever waited for the port. The control DLL
// (serial_control.c) shows it without this library's code: the loader tests
// under Wine run their many load cycles when the control survives them, and
// skip them, saying why, when it does not.

#ifdef _WIN32
bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }
#else
bool underWine() { return false; }
#endif

constexpr int kControlCycles = 6;
// The control child's exit code when every cycle passed: not 0, which a
// child that never ran its cycles can also end with (under Wine, a child
// whose start fails is seen to exit with 0 at once).
constexpr int kControlPassed = 0x51;

int runChild(const char* role, int timeoutMs = 30000);

// The child's part: the control DLL through the load cycles of the busy
// test, in the given mode; exit code 0 when all passed.
[[noreturn]] void controlChild(int mode) {
#ifdef _WIN32
  for (int i = 1; i <= kControlCycles; ++i) {
    HMODULE m = LoadLibraryA("serial_control.dll");
    if (!m) std::_Exit(2);
    auto start = reinterpret_cast<int (*)(const char*, int)>(symbol(m, "control_start"));
    auto stop = reinterpret_cast<long (*)()>(symbol(m, "control_stop"));
    if (!start || !stop) std::_Exit(2);
    for (int session = 1; session <= 2; ++session) {
      if (!start(("\\\\.\\" + port()).c_str(), mode)) std::_Exit(2);
      sleepMs(200);
      if (stop() <= 0) std::_Exit(4);  // the board's replies did not come
    }
    FreeLibrary(m);
  }
#endif
  (void)mode;
  std::_Exit(kControlPassed);
}

// Why many load cycles cannot run here; empty when they can. Under Wine the
// control DLL runs through them first (in a child, as it may hang), with
// WaitCommEvent and, to show the wait is what breaks it, without.
const std::string& loadCyclesBlocked() {
  static const std::string reason = []() -> std::string {
    if (!underWine()) return "";
    // Its cycles take about 3 s.
    const int64_t t0 = nowMs();
    const int withWait = runChild("control-wait", 10000);
    const int64_t tookMs = nowMs() - t0;
    if (withWait == kControlPassed) return "";
    const int withoutWait = runChild("control-read", 10000);
    char how[96];
    if (withWait == 99)
      std::snprintf(how, sizeof how, "it hung");
    else
      std::snprintf(how, sizeof how, "it ended with 0x%08X after %lld ms", static_cast<unsigned>(withWait),
                    static_cast<long long>(tookMs));
    return std::string("this Wine breaks its loader after an overlapped WaitCommEvent that waited: the control DLL, "
                       "with none of the library's code, failed ") +
           std::to_string(kControlCycles) + " load cycles of two sessions with WaitCommEvent (" + how + ") and " +
           (withoutWait == kControlPassed ? "passed them" : "failed them too") + " with read time-outs in its place";
  }();
  return reason;
}

// The board as at its start: a test before may have left it silent or with
// its frames held back.
void boardAsAtStart() {
  qxtest::SimControl sim;
  ASSERT_TRUE(sim.reset()) << "no simulated board on QX_SIM_CONTROL";
}

// Every load cycle brings the device up twice with all its threads busy,
// then unloads the library.
TEST(Loader, BusySessionsInEveryLoadCycle) {
  boardAsAtStart();
  qxtest::SimControl sim;
  if (!loadCyclesBlocked().empty()) {
    GTEST_SKIP() << loadCyclesBlocked();
  }
  const int cycles = std::atoi(env("QX_LOADER_BUSY_CYCLES", "6").c_str());
  ASSERT_GE(cycles, 6);
  for (int i = 1; i <= cycles; ++i) {
    Library lib;
    ASSERT_TRUE(lib.ok()) << "cycle " << i;
    for (int session = 1; session <= 2; ++session) busySession(lib.api(), sim, i, session);
    lib.unload();
    if (HasFailure()) return;  // one failing cycle says it all
  }
  std::printf("loader: %d load cycles of two busy sessions each\n", cycles);
  std::fflush(stdout);
}

TEST(Loader, LoadCyclesKeepMemoryFlat) {
  boardAsAtStart();
  if (!loadCyclesBlocked().empty()) {
    GTEST_SKIP() << loadCyclesBlocked();
  }
  // A cycle takes about 2 ms natively and 25 ms under Wine.
  const int cycles = std::atoi(env("QX_LOADER_CYCLES", "400").c_str());
  ASSERT_GT(cycles, 50);
  long at50 = -1;
  const int64_t start = nowMs();
  for (int i = 1; i <= cycles; ++i) {
    Library lib;
    ASSERT_TRUE(lib.ok()) << "cycle " << i;
    initReadDeinit(lib.api(), i);
    lib.unload();
    if (HasFailure()) return;  // one failing cycle says it all
    if (i == 50) at50 = qxtest::residentKiB();
  }
  const long atEnd = qxtest::residentKiB();
  std::printf("loader: %d load cycles in %lld ms; resident memory %ld KiB after cycle 50, %ld KiB after cycle %d\n",
              cycles, static_cast<long long>(nowMs() - start), at50, atEnd, cycles);
  std::fflush(stdout);
  if (at50 < 0 || atEnd < 0) GTEST_SKIP() << "resident memory cannot be read here";
  if (kSanitized) GTEST_SKIP() << "resident memory says nothing under a sanitizer";
  EXPECT_LT(atEnd - at50, 4096) << "memory grew over the load cycles";
}

// ---- unloading with the device up

// The device holds the library loaded while it is up. A host that unloads
// the library with the device up leaves it running: its threads go on and
// the callbacks keep coming. A later load gets the same library, whose
// QXD_InitDevice says the port is open (-1); QXD_DeinitDevice through it
// brings the device down, and the library goes at the next unload.
TEST(Loader, UnloadWithTheDeviceUpLeavesItRunningUntilDeinit) {
  boardAsAtStart();
  const bool freshLoadBlocked = !loadCyclesBlocked().empty();
  qxtest::SimControl sim;
  g_interrupts = 0;
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    lib.api().registerCallback(countInterrupt);
    ASSERT_EQ(lib.api().init(port().c_str()), 1);
    ASSERT_TRUE(sim.periodic(2));
    ASSERT_TRUE(waitFor([] { return g_interrupts.load() > 0; }, 5000)) << "no interrupt callback";
    lib.unload();
  }
  EXPECT_TRUE(stillLoaded()) << "the library went with the device up";
  const int atUnload = g_interrupts.load();
  EXPECT_TRUE(waitFor([&] { return g_interrupts.load() >= atUnload + 5; }, 5000))
      << "the callbacks stopped at the unload";
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    EXPECT_EQ(lib.api().init(port().c_str()), -1) << "the device was not up in the library loaded again";
    lib.api().deinit();
    const int atDeinit = g_interrupts.load();
    sleepMs(100);
    EXPECT_EQ(g_interrupts.load(), atDeinit) << "callbacks after QXD_DeinitDevice";
    EXPECT_TRUE(sim.periodic(0));
  }
  EXPECT_FALSE(stillLoaded()) << "the library stayed loaded after QXD_DeinitDevice and its unload";
  if (freshLoadBlocked) {
    GTEST_SKIP() << "the fresh load after it: " << loadCyclesBlocked();
  }
  Library lib;
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(lib.api().init(port().c_str()), 1) << "the fresh load did not start";
  lib.api().deinit();
}

// ---- unloading with a report handler set

void QXD_CALL countReport(const char*, void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

// The handler gets the session's reports and none of the unload's; the
// library loaded again starts with no handler. With the device up, the
// unload leaves the library (and the handler) in place until Deinit.
TEST(Loader, UnloadWithAReportHandlerSet) {
  boardAsAtStart();
  std::atomic<int> seen{0};
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    lib.api().setReportHandler(countReport, &seen);
    lib.api().rx(0xE1, nullptr, 1);
    EXPECT_EQ(seen.load(), 1);
    ASSERT_EQ(lib.api().init(port().c_str()), 1);  // and the parameter file's report
    lib.api().rx(0xE1, nullptr, 1);
    lib.api().deinit();
    EXPECT_GE(seen.load(), 2);
    lib.unload();
  }
  int before = seen.load();
  EXPECT_FALSE(stillLoaded());
  EXPECT_EQ(seen.load(), before) << "the handler ran during the unload";
  if (!loadCyclesBlocked().empty()) GTEST_SKIP() << "the loads after it: " << loadCyclesBlocked();
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    lib.api().rx(0xE1, nullptr, 1);
    EXPECT_EQ(seen.load(), before) << "the handler of the earlier load is still set";
    // The device up: the unload leaves the library loaded, the handler too.
    lib.api().setReportHandler(countReport, &seen);
    ASSERT_EQ(lib.api().init(port().c_str()), 1);
    lib.unload();
  }
  EXPECT_TRUE(stillLoaded());
  before = seen.load();
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    lib.api().rx(0xE1, nullptr, 1);
    EXPECT_EQ(seen.load(), before + 1);
    lib.api().deinit();
    lib.api().setReportHandler(nullptr, nullptr);
  }
  EXPECT_FALSE(stillLoaded());
}

// ---- unloading after the library gave up on a callback's thread

std::atomic<int> g_entered{0};
std::atomic<int> g_returning{0};
#ifdef _WIN32
HANDLE g_callbackThread = nullptr;
#endif

// Blocks for 1.5 s, longer than the library waits for its threads to stop.
void QXD_CALL blockingCallback() {
  if (g_entered.fetch_add(1) == 0) {
#ifdef _WIN32
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_callbackThread, SYNCHRONIZE,
                    FALSE, 0);
#endif
    sleepMs(1500);
    g_returning = 1;
  }
}

void resetCallbackState() {
  boardAsAtStart();
  g_entered = 0;
  g_returning = 0;
#ifdef _WIN32
  if (g_callbackThread) CloseHandle(g_callbackThread);
  g_callbackThread = nullptr;
#endif
}

// Waits until the first blocked callback's thread is done: under Windows it
// ends (returns or is terminated); on POSIX the callback returns, and the
// margin lets its thread leave the library's code.
void waitUntilTheCallbackIsDone() {
#ifdef _WIN32
  ASSERT_NE(g_callbackThread, nullptr);
  EXPECT_EQ(WaitForSingleObject(g_callbackThread, 5000), WAIT_OBJECT_0) << "the callback's thread did not end";
  sleepMs(200);
#else
  EXPECT_TRUE(waitFor([] { return g_returning.load() != 0; }, 5000)) << "the callback did not return";
  sleepMs(500);
#endif
}

// The library loads again and starts. On Linux it may have stayed loaded,
// with the register values of before.
void loadsAndStartsAgain() {
  Library lib;
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(lib.api().init(port().c_str()), 1);
  lib.api().deinit();
}

TEST(Loader, UnloadWhileAnAbandonedInterruptCallbackRuns) {
  resetCallbackState();
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    const Api& api = lib.api();
    api.registerCallback(blockingCallback);
    ASSERT_EQ(api.init(port().c_str()), 1);
    // Writing 0 to 0xE0 starts a measurement; its frame raises the interrupt.
    const uint8_t zero = 0;
    api.tx(0xE0, &zero, 1);
    ASSERT_TRUE(waitFor([] { return g_entered.load() > 0; }, 5000)) << "no interrupt callback";
    const int64_t t0 = nowMs();
    api.deinit();
    std::printf("loader: QXD_DeinitDevice returned after %lld ms with the interrupt callback blocked\n",
                static_cast<long long>(nowMs() - t0));
    std::fflush(stdout);
    lib.unload();
  }
  waitUntilTheCallbackIsDone();
  loadsAndStartsAgain();
}

TEST(Loader, UnloadWhileAnAbandonedTimerCallbackRuns) {
  resetCallbackState();
  {
    Library lib;
    ASSERT_TRUE(lib.ok());
    const Api& api = lib.api();
    ASSERT_EQ(api.init(port().c_str()), 1);
    ASSERT_NE(api.createTimer(10, blockingCallback), 0);
    ASSERT_TRUE(waitFor([] { return g_entered.load() > 0; }, 5000)) << "no timer callback";
    const int64_t t0 = nowMs();
    api.deinit();
    std::printf("loader: QXD_DeinitDevice returned after %lld ms with the timer callback blocked\n",
                static_cast<long long>(nowMs() - t0));
    std::fflush(stdout);
    lib.unload();
  }
  waitUntilTheCallbackIsDone();
  loadsAndStartsAgain();
}

// ---- exiting with the device up

void QXD_CALL tickOnly() {}

// The child's part: start the device with timers running and frames
// arriving, then exit without QXD_DeinitDevice. The library's teardown must
// stop its threads before its state goes.
const bool g_child = [] {
  const char* v = std::getenv("QX_LOADER_CHILD");
  if (!v) return false;
  if (std::string(v) == "control-wait") controlChild(0);
  if (std::string(v) == "control-read") controlChild(1);
  if (std::string(v) != "exit") return false;
  Library lib;
  if (!lib.ok() || lib.api().init(port().c_str()) != 1) std::_Exit(3);
  for (int i = 0; i < 8; ++i) lib.api().createTimer(1, tickOnly);
  const uint8_t zero = 0;
  lib.api().tx(0xE0, &zero, 1);
  sleepMs(100);
  std::exit(0);
}();

// The leak child's part: load cycles, each bringing the device up, reading
// and bringing it down, then an exit at which LeakSanitizer looks for blocks
// that no unloaded copy of the library freed.
constexpr int kLeakCycles = 40;
constexpr int kLeakChildPassed = 0x52;
const bool g_leakChild = [] {
  const char* v = std::getenv("QX_LOADER_CHILD");
  if (!v || std::string(v) != "leak") return false;
  for (int i = 1; i <= kLeakCycles; ++i) {
    Library lib;
    if (!lib.ok() || lib.api().init(port().c_str()) != 1) std::_Exit(3);
    uint8_t b[6];
    lib.api().rx(0xE1, b, 6);
    lib.api().deinit();
    lib.unload();
  }
  std::exit(kLeakChildPassed);
}();

// Runs this program again as the child in the given role; its exit code,
// 99 when it did not end within the time.
int runChild(const char* role, int timeoutMs) {
#ifdef _WIN32
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  SetEnvironmentVariableA("QX_LOADER_CHILD", role);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string cmd = std::string("\"") + self + "\"";
  const BOOL ok = CreateProcessA(self, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("QX_LOADER_CHILD", nullptr);
  if (!ok) return -1;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  setenv("QX_LOADER_CHILD", role, 1);
  char* argv[] = {self, nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, self, nullptr, nullptr, argv, environ);
  unsetenv("QX_LOADER_CHILD");
  if (rc != 0) return -1;
  for (int waited = 0; waited < timeoutMs / 10; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sleepMs(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 99;
#endif
}

// A host that runs its own leak check and loads the library again and again
// finds nothing left of the unloaded copies.
TEST(Loader, LoadCyclesLeaveNoBlockBehind) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak check is LeakSanitizer's: ./run test --sanitize=address";
#else
  boardAsAtStart();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=1:abort_on_error=0").c_str(), 1);
  const int code = runChild("leak", 60000);
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
  EXPECT_EQ(code, kLeakChildPassed) << "LeakSanitizer's report is on standard error";
#endif
}

// A host that exits with the device up and timers running exits cleanly
// (under the sanitizers too, which would fail the exit on a race or a use
// after free).
TEST(Loader, ExitWithTheDeviceUpAndTimersRunning) {
  boardAsAtStart();
  EXPECT_EQ(runChild("exit"), 0);
}

}  // namespace
