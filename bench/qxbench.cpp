// Benchmarks of the library against bare loops on the same line, each
// figure printed beside its baseline. Needs the simulated board
// (QX_SIM_CONTROL) on COM5 (QX_BENCH_PORT).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

#include "driver/qx5120.h"
#include "resident.h"
#include "simctl.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

qxtest::SimControl* g_sim;
std::string port() {
  const char* p = std::getenv("QX_BENCH_PORT");
  return p ? p : "COM5";
}

double processCpuSeconds() {
#ifdef _WIN32
  FILETIME c, e, k, u;
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  auto v = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7; };
  return v(k) + v(u);
#else
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
#endif
}

// ---- The bare line: the same port, opened and driven without the library.

class BareLine {
 public:
  bool open();
  void close();
  // Writes one byte at a time, then reads up to and including a CR.
  bool exchange(const char* cmd, bool awaitLine = true);
  // CPU share of the process while it waits for characters that never come.
  double idleCpuPercent(int seconds);

  // The two-thread loop: a reader thread reads the line and wakes the
  // sender on the library's wake-up primitive (an event) at each carriage
  // return; the sender writes as above and waits for that wake-up.
  // With dispatch, the library's frame path instead: the reader wakes a
  // second thread on that event, which calls the host's callback.
  bool startReader(void (*dispatch)() = nullptr);
  void stopReader();
  bool exchangeViaReader(const char* cmd);
  // Writes a command as exchange does, without waiting for anything.
  void writeCommand(const char* cmd);

 private:
  void readerLoop();
  void dispatchLoop();
  void (*onLine_)() = nullptr;
  std::thread dispatch_;
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
  OVERLAPPED w_{}, r_{}, e_{};
  HANDLE stop_ = nullptr, wake_ = nullptr;
#else
  int fd_ = -1;
  int stop_ = -1, wake_ = -1;
#endif
  std::thread reader_;
};

#ifdef _WIN32
bool BareLine::open() {
  std::string path = "\\\\.\\" + port();
  h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h_ == INVALID_HANDLE_VALUE) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(h_, &dcb);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(h_, &dcb);
  COMMTIMEOUTS to{MAXDWORD, MAXDWORD, 3000, 10, 1000};
  SetCommTimeouts(h_, &to);
  SetCommMask(h_, EV_RXCHAR);
  w_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  r_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  e_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return true;
}
void BareLine::close() {
  CloseHandle(h_);
  CloseHandle(w_.hEvent);
  CloseHandle(r_.hEvent);
  CloseHandle(e_.hEvent);
  h_ = INVALID_HANDLE_VALUE;
}
bool BareLine::exchange(const char* cmd, bool awaitLine) {
  // An event-driven Win32 reader: the comm-event wait is pending before the
  // command goes out, as the library's reader thread's is.
  DWORD n, mask = 0;
  bool pending = false;
  if (awaitLine) {
    ResetEvent(e_.hEvent);
    pending = !WaitCommEvent(h_, &mask, &e_) && GetLastError() == ERROR_IO_PENDING;
  }
  writeCommand(cmd);
  if (!awaitLine) return true;
  for (;;) {
    if (pending && !GetOverlappedResult(h_, &e_, &n, TRUE)) return false;
    char buf[128];
    DWORD errors;
    COMSTAT st;
    ClearCommError(h_, &errors, &st);
    DWORD got = 0;
    if (st.cbInQue > 0 && !ReadFile(h_, buf, std::min<DWORD>(st.cbInQue, sizeof buf), &got, &r_))
      GetOverlappedResult(h_, &r_, &got, TRUE);
    if (got > 0 && std::memchr(buf, '\r', got)) return true;
    ResetEvent(e_.hEvent);
    pending = !WaitCommEvent(h_, &mask, &e_) && GetLastError() == ERROR_IO_PENDING;
  }
}
void BareLine::writeCommand(const char* cmd) {
  DWORD n;
  for (const char* p = cmd; *p; ++p) {
    if (!WriteFile(h_, p, 1, &n, &w_) && GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(h_, &w_, &n, TRUE);
    Sleep(0);
  }
}
bool BareLine::startReader(void (*dispatch)()) {
  onLine_ = dispatch;
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The dispatch thread's event resets as it wakes, as the library's does.
  wake_ = CreateEventA(nullptr, dispatch ? FALSE : TRUE, FALSE, nullptr);
  reader_ = std::thread([this] { readerLoop(); });
  if (dispatch) dispatch_ = std::thread([this] { dispatchLoop(); });
  return stop_ && wake_;
}
void BareLine::dispatchLoop() {
  HANDLE hs[2] = {stop_, wake_};
  while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) onLine_();
}
void BareLine::stopReader() {
  SetEvent(stop_);
  reader_.join();
  if (dispatch_.joinable()) dispatch_.join();
  SetCommMask(h_, EV_RXCHAR);
  CloseHandle(stop_);
  CloseHandle(wake_);
}
void BareLine::readerLoop() {
  // Arm, wait for the stop or a character, drain: the library's reader,
  // which sets the event mask again at each arming.
  char buf[128];
  for (;;) {
    DWORD mask = 0, n;
    SetCommMask(h_, EV_RXCHAR);
    ResetEvent(e_.hEvent);
    if (WaitCommEvent(h_, &mask, &e_)) {
      SetEvent(e_.hEvent);
    } else if (GetLastError() != ERROR_IO_PENDING) {
      return;
    }
    HANDLE hs[2] = {stop_, e_.hEvent};
    if (WaitForMultipleObjects(2, hs, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      SetCommMask(h_, 0);
      GetOverlappedResult(h_, &e_, &n, TRUE);
      return;
    }
    for (;;) {
      DWORD errors;
      COMSTAT st;
      ClearCommError(h_, &errors, &st);
      DWORD got = 0;
      if (st.cbInQue == 0) break;
      if (!ReadFile(h_, buf, std::min<DWORD>(st.cbInQue, sizeof buf), &got, &r_))
        GetOverlappedResult(h_, &r_, &got, TRUE);
      if (got == 0) break;
      if (std::memchr(buf, '\r', got)) SetEvent(wake_);
    }
  }
}
bool BareLine::exchangeViaReader(const char* cmd) {
  ResetEvent(wake_);
  writeCommand(cmd);
  return WaitForSingleObject(wake_, 3000) == WAIT_OBJECT_0;
}
double BareLine::idleCpuPercent(int seconds) {
  DWORD mask = 0;
  ResetEvent(e_.hEvent);
  WaitCommEvent(h_, &mask, &e_);
  const double c0 = processCpuSeconds();
  Sleep(static_cast<DWORD>(seconds) * 1000);
  const double used = processCpuSeconds() - c0;
  SetCommMask(h_, 0);
  DWORD n;
  GetOverlappedResult(h_, &e_, &n, TRUE);
  return used / seconds * 100.0;
}
#else
double BareLine::idleCpuPercent(int seconds) {
  pollfd pf{fd_, POLLIN, 0};
  const double c0 = processCpuSeconds();
  ::poll(&pf, 1, seconds * 1000);
  return (processCpuSeconds() - c0) / seconds * 100.0;
}

bool BareLine::open() {
  const char* dir = std::getenv("QX_COM_DIR");
  std::string path = std::string(dir ? dir : "/dev") + "/com" + port().substr(3);
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd_ < 0) return false;
  termios t;
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(fd_, TCSANOW, &t);
  return true;
}
void BareLine::close() {
  ::close(fd_);
  fd_ = -1;
}
void BareLine::writeCommand(const char* cmd) {
  for (const char* p = cmd; *p; ++p) {
    if (::write(fd_, p, 1) != 1) return;
    sched_yield();
  }
}
bool BareLine::exchange(const char* cmd, bool awaitLine) {
  writeCommand(cmd);
  if (!awaitLine) return true;
  char buf[128];
  for (;;) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, 3000) <= 0) return false;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::memchr(buf, '\r', static_cast<size_t>(n))) return true;
  }
}
bool BareLine::startReader(void (*dispatch)()) {
  onLine_ = dispatch;
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reader_ = std::thread([this] { readerLoop(); });
  if (dispatch) dispatch_ = std::thread([this] { dispatchLoop(); });
  return stop_ >= 0 && wake_ >= 0;
}
void BareLine::dispatchLoop() {
  for (;;) {
    pollfd p[2] = {{stop_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) return;
    uint64_t v;
    if (::read(wake_, &v, sizeof v) == sizeof v) onLine_();
  }
}
void BareLine::stopReader() {
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  reader_.join();
  if (dispatch_.joinable()) dispatch_.join();
  ::close(stop_);
  ::close(wake_);
}
void BareLine::readerLoop() {
  char buf[128];
  for (;;) {
    pollfd p[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    uint64_t one = 1;
    if (n > 0 && std::memchr(buf, '\r', static_cast<size_t>(n))) (void)!::write(wake_, &one, sizeof one);
  }
}
bool BareLine::exchangeViaReader(const char* cmd) {
  writeCommand(cmd);
  pollfd pf{wake_, POLLIN, 0};
  if (::poll(&pf, 1, 3000) <= 0) return false;
  uint64_t v;
  return ::read(wake_, &v, sizeof v) == sizeof v;
}
#endif

// ---- Measurements

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// A row: one figure per block, printed as the median with the lowest and
// highest in brackets; the baseline likewise, and the ratio of each block
// to the baseline's block of the same turn.
// Small figures (a share of a core) get more places.
std::string fig(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, std::fabs(x) < 1 && x != 0 ? "%9.4f" : "%9.2f", x);
  return buf;
}
void row(const char* name, const std::vector<double>& v, const char* unit, const std::vector<double>& base,
         const char* target) {
  std::printf("%-52s %s %-4s [%s %s]", name, fig(median(v)).c_str(), unit, fig(lowest(v)).c_str(),
              fig(highest(v)).c_str());
  if (!base.empty()) {
    std::vector<double> r;
    for (size_t i = 0; i < v.size() && i < base.size(); ++i)
      if (base[i] > 0) r.push_back(v[i] / base[i]);
    std::printf("  baseline %s [%s %s]", fig(median(base)).c_str(), fig(lowest(base)).c_str(),
                fig(highest(base)).c_str());
    if (!r.empty()) std::printf("  ratio %5.2f [%5.2f %5.2f]", median(r), lowest(r), highest(r));
  }
  if (target && *target) std::printf("  target %s", target);
  std::printf("\n");
  std::fflush(stdout);
}

// Adds the microseconds of n runs of fn to t.
template <typename F>
void timeUs(std::vector<double>& t, int n, F fn) {
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    fn();
    t.push_back(secondsSince(s) * 1e6);
  }
}
// Median microseconds of n runs of fn, as one block's figure.
template <typename F>
double blockUs(int n, F fn) {
  std::vector<double> t;
  t.reserve(static_cast<size_t>(n));
  timeUs(t, n, fn);
  return median(t);
}
template <typename F>
double blockMeanUs(int n, F fn) {
  std::vector<double> t;
  timeUs(t, n, fn);
  return mean(t);
}

// The Wine server's CPU time (it does part of a Windows program's work),
// from /proc/PID/schedstat of the server that QX_WINESERVER_PID names; 0
// natively or when it is not known.
double wineserverCpuSeconds() {
#ifdef _WIN32
  const char* pid = std::getenv("QX_WINESERVER_PID");
  if (!pid || !*pid) return 0;
  const std::string path = std::string("Z:\\proc\\") + pid + "\\schedstat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  const int n = std::fscanf(f, "%llu", &ns);
  std::fclose(f);
  return n == 1 ? ns / 1e9 : 0;
#else
  return 0;
#endif
}
bool wineserverCounted() {
#ifdef _WIN32
  static const bool known = [] {
    const char* pid = std::getenv("QX_WINESERVER_PID");
    if (!pid || !*pid) return false;
    FILE* f = std::fopen((std::string("Z:\\proc\\") + pid + "\\schedstat").c_str(), "r");
    if (f) std::fclose(f);
    return f != nullptr;
  }();
  return known;
#else
  return false;
#endif
}
// The CPU this program costs: its own, and the Wine server's under Wine.
double hostCpuSeconds() { return processCpuSeconds() + wineserverCpuSeconds(); }

std::mutex g_m;
std::condition_variable g_cv;
int g_irq = 0;
int64_t g_irqNs = 0;
void QXD_CALL onIrq() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> g(g_m);
  ++g_irq;
  g_irqNs = ns;
  g_cv.notify_all();
}
void bareIrq() { onIrq(); }
int irqs() {
  std::lock_guard<std::mutex> g(g_m);
  return g_irq;
}
bool waitIrq(int n) {
  std::unique_lock<std::mutex> l(g_m);
  return g_cv.wait_for(l, std::chrono::seconds(5), [n] { return g_irq >= n; });
}

// Ticks of a timer: when each came, in seconds of Clock.
std::mutex g_tickLock;
std::vector<double> g_tickTimes;
#ifndef _WIN32
std::atomic<int> g_ticks{0};
void QXD_CALL onTick() { ++g_ticks; }
#endif
void QXD_CALL onTimedTick() {
  const double t = secondsSince(Clock::time_point());
  std::lock_guard<std::mutex> g(g_tickLock);
  g_tickTimes.push_back(t);
}
std::vector<double> takeTicks() {
  std::lock_guard<std::mutex> g(g_tickLock);
  std::vector<double> v;
  v.swap(g_tickTimes);
  return v;
}

// A bare periodic timer of the system's (a timerfd, a waitable timer) on a
// thread of its own, calling onTimedTick at each expiry.
class BareTimer {
 public:
  explicit BareTimer(int periodMs) {
#ifdef _WIN32
    h_ = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;
    SetWaitableTimer(h_, &due, periodMs, nullptr, nullptr, FALSE);
    t_ = std::thread([this] {
      HANDLE hs[2] = {stop_, h_};
      while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) onTimedTick();
    });
#else
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    const long ns = periodMs * 1000000L;
    itimerspec it{{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    timerfd_settime(fd_, 0, &it, nullptr);
    t_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[0].revents) return;
        uint64_t v;
        if (::read(fd_, &v, sizeof v) == sizeof v) onTimedTick();
      }
    });
#endif
  }
  ~BareTimer() {
#ifdef _WIN32
    SetEvent(stop_);
    t_.join();
    CloseHandle(h_);
    CloseHandle(stop_);
#else
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    t_.join();
    ::close(fd_);
    ::close(stop_);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_, stop_;
#else
  int fd_, stop_;
#endif
  std::thread t_;
};

// One block of a 10 ms timer's ticks, armed at t0: the mean period (ms)
// and the lateness of each tick against the grid t0 + 10 ms, t0 + 20 ms, ...
struct TickBlock {
  double periodMs = 0, lateP50 = 0, lateP99 = 0;
  int ticks = 0;
};
TickBlock tickBlock(double t0, const std::vector<double>& ticks) {
  TickBlock b;
  b.ticks = static_cast<int>(ticks.size());
  if (ticks.size() < 10) return b;
  std::vector<double> late;
  for (size_t i = 0; i < ticks.size(); ++i) late.push_back((ticks[i] - t0 - (i + 1) * 0.010) * 1e6);
  b.periodMs = (ticks.back() - ticks.front()) / (ticks.size() - 1) * 1e3;
  b.lateP50 = percentile(late, 0.5);
  b.lateP99 = percentile(late, 0.99);
  return b;
}

bool deviceUp() {
  // Bringing the device down forgets the callback.
  QXD_RegisterCallback_INT(onIrq);
  if (QXD_InitDevice(port().c_str()) != 1) {
    std::fprintf(stderr, "qxbench: the device did not come up\n");
    return false;
  }
  QXD_ResetQX5120();
  return true;
}
bool lineOpen(BareLine& bare) {
  if (bare.open()) return true;
  std::fprintf(stderr, "qxbench: cannot open the line\n");
  return false;
}

// One measurement as the host makes it: write 0 to 0xE0, wait for the
// interrupt callback, read 0xC0-0xC4.
void libMeasurement() {
  const int before = irqs();
  const uint8_t zero = 0;
  QXD_TxData(0xE0, &zero, 1);
  waitIrq(before + 1);
  uint8_t b[5];
  QXD_RxData(0xC0, b, 5);
}
// The same on the bare line: the start command out, the frame through a
// reader thread and a dispatch thread to the host's wait.
void bareMeasurement(BareLine& bare) {
  const int before = irqs();
  bare.writeCommand("1100\r");
  waitIrq(before + 1);
}

// ---- The sections

// The line at the speed of a real port (the board started with --baud):
// measurements a second, the library against the bare loop of the same
// shape, each against the wire's limit; host CPU per measurement; and
// where the bare loop's time beyond the wire goes, from the relay's view.
int pacedSection(qxtest::SimControl& sim, bool native) {
  std::string pace;
  if (!sim.ok("pace", &pace)) {
    std::fprintf(stderr, "qxbench: --paced wants a board started with --baud\n");
    return 1;
  }
  const int baud = std::atoi(pace.substr(pace.find("baud=") + 5).c_str());
  // 8N1: ten bits a byte; "1100\r" and the 24-byte frame.
  const double wireUs = 29 * 10 * 1e6 / baud, limit = 1e6 / wireUs;
  std::printf("== paced line, %d baud: one measurement is 29 byte times, %.0f us, at most %.1f a second\n", baud,
              wireUs, limit);
  sim.measureDelay(0);
  const int kBlocks = 10, n = native ? 200 : 100;
  std::vector<double> libRate, bareRate, libCpu, bareCpu, libShare, bareShare;
  // The relay's means: how late it handed bytes on, each side's turn,
  // how much longer than the wire each side took to write what it sent.
  struct Pace {
    std::vector<double> late, boardTurn, hostTurn, hostStretch, boardStretch;
  } barePace, libPace;
  auto paceFigures = [&](Pace& p) {
    std::string v;
    sim.ok("pace", &v);
    auto mean = [&](const char* key) {
      const size_t at = v.find(key);
      return at == std::string::npos ? 0.0 : std::atof(v.c_str() + at + std::strlen(key));
    };
    p.late.push_back(mean("late_us="));
    p.boardTurn.push_back(mean("board_turn_us="));
    p.hostTurn.push_back(mean("host_turn_us="));
    p.hostStretch.push_back(mean("host_stretch_us="));
    p.boardStretch.push_back(mean("board_stretch_us="));
  };
  std::vector<double> gap, libGap;
  for (int block = 0; block < kBlocks; ++block) {
    BareLine bare;
    if (!lineOpen(bare)) return 1;
    bare.startReader(bareIrq);
    for (int i = 0; i < 10; ++i) bareMeasurement(bare);
    sim.ok("pace reset");
    double c0 = hostCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) bareMeasurement(bare);
    double secs = secondsSince(t0);
    bareCpu.push_back((hostCpuSeconds() - c0) / n * 1e6);
    paceFigures(barePace);
    bare.stopReader();
    bare.close();
    bareRate.push_back(n / secs);
    bareShare.push_back(n / secs / limit);
    gap.push_back(secs / n * 1e6 - wireUs);

    if (!deviceUp()) return 1;
    for (int i = 0; i < 10; ++i) libMeasurement();
    sim.ok("pace reset");
    c0 = hostCpuSeconds();
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) libMeasurement();
    secs = secondsSince(t0);
    libCpu.push_back((hostCpuSeconds() - c0) / n * 1e6);
    paceFigures(libPace);
    QXD_DeinitDevice();
    libRate.push_back(n / secs);
    libShare.push_back(n / secs / limit);
    libGap.push_back(secs / n * 1e6 - wireUs);
  }
  row("paced: measurements a second", libRate, "/s", bareRate, native ? ">= 0.97" : "");
  row("  the library, share of the wire's limit", libShare, "", {}, "");
  row("  the bare loop, share of the wire's limit", bareShare, "", {}, "");
  row(wineserverCounted() ? "  host CPU a measurement (with wineserver)" : "  host CPU a measurement", libCpu, "us",
      bareCpu, "");
  auto beyond = [&](const char* name, const std::vector<double>& g, const Pace& p) {
    row(name, g, "us", {}, "");
    row("    the relay handing bytes on late (twice)", p.late, "us", {}, "");
    row("    the host writing the command beyond its 5 bytes", p.hostStretch, "us", {}, "");
    row("    the board's turn (command in to frame out)", p.boardTurn, "us", {}, "");
    row("    the board writing the frame beyond its 24", p.boardStretch, "us", {}, "");
    row("    the host's turn (frame in to next command)", p.hostTurn, "us", {}, "");
  };
  std::printf("  where the time beyond the wire goes, as the relay saw it (means a measurement):\n");
  beyond("  the bare loop's time beyond the wire", gap, barePace);
  beyond("  the library's time beyond the wire", libGap, libPace);
  return 0;
}

// Resident memory a fresh process gains from QXD_InitDevice, with no
// parameter file, a plain one and an encrypted one (QX_BENCH_PARAMS holds
// the folders none, plain and encrypted): each in a process of its own,
// since what a first Init loads stays.
#ifndef _WIN32
int rssChild(const char* folder) {
  if (::chdir(folder) != 0) return 1;
  const long before = qxtest::residentKiB();
  if (QXD_InitDevice(port().c_str()) != 1) return 1;
  const long after = qxtest::residentKiB();
  QXD_DeinitDevice();
  std::printf("%ld %ld\n", before, after);
  return 0;
}
void rssSection() {
  const char* dir = std::getenv("QX_BENCH_PARAMS");
  if (!dir) {
    std::printf("resident memory after Init: QX_BENCH_PARAMS not set, not measured\n");
    return;
  }
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = 0;
  for (const char* kind : {"none", "plain", "encrypted"}) {
    std::vector<double> grown, total;
    for (int i = 0; i < 3; ++i) {
      const std::string cmd = std::string("'") + self + "' --rss '" + dir + "/" + kind + "'";
      FILE* p = ::popen(cmd.c_str(), "r");
      long before = -1, after = -1;
      if (p) {
        if (std::fscanf(p, "%ld %ld", &before, &after) != 2) before = after = -1;
        ::pclose(p);
      }
      if (before < 0 || after < 0) {
        std::printf("resident memory after Init, %s: the child failed\n", kind);
        return;
      }
      grown.push_back((after - before) / 1024.0);
      total.push_back(after / 1024.0);
    }
    const std::string name = std::string("resident memory Init adds, ") +
                             (std::strcmp(kind, "none") == 0 ? "no parameter file" : std::string(kind) + " file");
    row(name.c_str(), grown, "MiB", {}, "");
    row("  resident after Init", total, "MiB", {}, "");
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  const bool native = false;
#else
  const bool native = true;
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) return rssChild(argv[2]);
#endif
  const bool paced = argc == 2 && std::strcmp(argv[1], "--paced") == 0;
  if (argc > 1 && !paced) {
    std::fprintf(stderr, "usage: qxbench [--paced]\n");
    return 2;
  }
  qxtest::SimControl sim;
  g_sim = &sim;
  if (!sim.connected()) {
    std::fprintf(stderr, "qxbench: no simulated board (QX_SIM_CONTROL)\n");
    return 1;
  }
  if (paced) return pacedSection(sim, native);

  const int rounds = native ? 3000 : 200;
  std::printf("== %s build, %d round trips per figure, in 6 blocks; each row: median [lowest highest] of the blocks\n",
              native ? "native" : "Windows (under Wine)", rounds);
  if (!native) std::printf("== CPU figures %s the Wine server's\n", wineserverCounted() ? "include" : "do not include");
  sim.setReg(0xE1, 0x5A);
  sim.measureDelay(0);

  // The bare loops and the library take turns on the port, a block each at
  // a time, so that a change in the machine's load during the run weighs
  // on all of them alike.
  const int kBlocks = 6;
  const int perBlock = rounds / kBlocks;
  static const char* const kSix[] = {"02E1\r", "02E2\r", "02E3\r", "02E4\r", "02E5\r", "02E6\r"};
  // The library's six-byte read ends with a check of the board (one poll),
  // so its like is six reads and a poll.
  static const char* const kSixAndCheck[] = {"02E1\r", "02E2\r", "02E3\r", "02E4\r", "02E5\r", "02E6\r", "21\r"};
  std::vector<double> bareRt, bareSix, bareSeven, bareRt2, bareSix2, bareSeven2, libRt, libSix, bareRtMean, libRtMean;
  std::vector<double> bareMeasure, libMeasure, bareLat, bareLat99, libLat, libLat99, served;
  uint8_t b[8];
  // Frame to callback: the board's write of an unasked frame to the callback.
  auto frameLatencies = [&](std::vector<double>& p50, std::vector<double>& p99) {
    std::vector<double> lat;
    for (int i = 0; i < 150; ++i) {
      const int before = irqs();
      const long long sent = sim.frameNow();
      waitIrq(before + 1);
      std::lock_guard<std::mutex> g(g_m);
      lat.push_back((g_irqNs - sent) / 1000.0);
    }
    p50.push_back(median(lat));
    p99.push_back(percentile(lat, 0.99));
  };
  for (int block = 0; block < kBlocks; ++block) {
    BareLine bare;
    if (!lineOpen(bare)) return 1;
    for (int i = 0; i < 20; ++i) bare.exchange("02E1\r");
    {
      std::vector<double> t;
      timeUs(t, perBlock, [&] { bare.exchange("02E1\r"); });
      bareRt.push_back(median(t));
      bareRtMean.push_back(mean(t));
    }
    bareSix.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSix) bare.exchange(c);
    }));
    bareSeven.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSixAndCheck) bare.exchange(c);
    }));
    bare.startReader();
    for (int i = 0; i < 20; ++i) bare.exchangeViaReader("02E1\r");
    bareRt2.push_back(blockUs(perBlock, [&] { bare.exchangeViaReader("02E1\r"); }));
    bareSix2.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSix) bare.exchangeViaReader(c);
    }));
    bareSeven2.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSixAndCheck) bare.exchangeViaReader(c);
    }));
    bare.stopReader();
    // The library's shape of a measurement: reader, hand-off, callback.
    bare.startReader(bareIrq);
    for (int i = 0; i < 20; ++i) bareMeasurement(bare);
    bareMeasure.push_back(blockUs(perBlock, [&] { bareMeasurement(bare); }));
    if (native) frameLatencies(bareLat, bareLat99);
    bare.stopReader();
    bare.close();

    if (!deviceUp()) return 1;
    for (int i = 0; i < 20; ++i) QXD_RxData(0xE1, b, 1);
    {
      std::vector<double> t;
      timeUs(t, perBlock, [&] { QXD_RxData(0xE1, b, 1); });
      libRt.push_back(median(t));
      libRtMean.push_back(mean(t));
    }
    libSix.push_back(blockUs(perBlock / 6 + 1, [&] { QXD_RxData(0xE1, b, 6); }));
    for (int i = 0; i < 20; ++i) libMeasurement();
    libMeasure.push_back(blockUs(perBlock, libMeasurement));
    if (native) frameLatencies(libLat, libLat99);
    // Served from the emulated state.
    const int n = native ? 40000 : 10000;
    served.push_back(blockMeanUs(1, [&] {
      for (int i = 0; i < n; ++i) QXD_RxData(0xC0, b, 5);
    }) / n);
    QXD_DeinitDevice();
  }
  row("register read round trip (qxlink::send)", libRt, "us", bareRt, native ? "<= 1.2" : "<= 1.1");
  row("  against a bare two-thread loop", libRt, "us", bareRt2, "");
  row("register read, mean (each 17th behind a fence)", libRtMean, "us", bareRtMean, "");
  row("QXD_RxData 0xE1-0xE6, mode 3 (6 forwarded, 1 check)", libSix, "us", bareSeven, native ? "<= 1.2" : "<= 1.1");
  row("  against a bare two-thread loop", libSix, "us", bareSeven2, "");
  row("  against six bare reads (the check's cost)", libSix, "us", bareSix, "");
  row("bare two-thread loop against the one-thread", bareRt2, "us", bareRt, "the design's hand-off");
  row("QXD_RxData 0xC0-0xC4 (no board traffic)", served, "us", {}, native ? "< 2 us" : "");
  row("one measurement (E0 write to C0-C4 read)", libMeasure, "us", bareMeasure, "");
  if (native) {
    row("frame to callback, median", libLat, "us", bareLat, "<= 100 us");
    row("frame to callback, 99th percentile", libLat99, "us", bareLat99, "");
  }

  // Idle: device up, silent board, no timers; the bare loop waits on the
  // open line for a character.
  const int idleBlocks = 3, idleSeconds = native ? 3 : 2;
  std::vector<double> bareIdle, libIdle, noneIdle, bareIdleWs, libIdleWs;
  auto idleCpu = [&](std::vector<double>* server) {
    const double c0 = hostCpuSeconds(), w0 = wineserverCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    if (server) server->push_back((wineserverCpuSeconds() - w0) / idleSeconds * 100.0);
    return (hostCpuSeconds() - c0) / idleSeconds * 100.0;
  };
  for (int block = 0; block < idleBlocks; ++block) {
    // The control: nothing open, what the process (and Wine) cost anyway.
    noneIdle.push_back(idleCpu(nullptr));
    BareLine bare;
    if (!lineOpen(bare)) return 1;
    const double w0 = wineserverCpuSeconds();
    const double own = bare.idleCpuPercent(idleSeconds);
    bareIdleWs.push_back((wineserverCpuSeconds() - w0) / idleSeconds * 100.0);
    bareIdle.push_back(own + bareIdleWs.back());
    bare.close();
    if (!deviceUp()) return 1;
    libIdle.push_back(idleCpu(&libIdleWs));
    QXD_DeinitDevice();
  }
  row(wineserverCounted() ? "idle CPU, device up, no traffic (with wineserver)" : "idle CPU, device up, no traffic",
      libIdle, "%", bareIdle, "< 0.1 % of a core");
  if (wineserverCounted()) row("  of which the Wine server", libIdleWs, "%", bareIdleWs, "");
  row("  the control: nothing open, no device", noneIdle, "%", {}, "");

  if (!deviceUp()) return 1;
#ifndef _WIN32
  // Timers: 32 at 1 ms, the library's CPU against a bare loop.
  std::vector<double> bareTimerCpu, libTimerCpu, bareTicks, libTicks;
  for (int block = 0; block < 3; ++block) {
    double c1 = processCpuSeconds();
    {
      // The library's timers are armed one handshake after another, so their
      // expiries spread over the period; the bare timers get the same spread
      // (armed all at once they would expire together and cost one wake-up).
      int fds[32];
      for (int i = 0; i < 32; ++i) {
        fds[i] = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        itimerspec it{{0, 1000000}, {0, 1000000 + i * 31250}};
        timerfd_settime(fds[i], 0, &it, nullptr);
      }
      auto start = Clock::now();
      pollfd p[32];
      while (secondsSince(start) < 1.0) {
        for (int i = 0; i < 32; ++i) p[i] = {fds[i], POLLIN, 0};
        if (poll(p, 32, -1) <= 0) continue;
        for (int i = 0; i < 32; ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          uint64_t v;
          if (read(fds[i], &v, sizeof v) == sizeof v) {
            onTick();
            break;  // one object per wait, as the timer thread serves them
          }
        }
      }
      for (int f : fds) ::close(f);
    }
    bareTimerCpu.push_back(processCpuSeconds() - c1);
    bareTicks.push_back(g_ticks.exchange(0));
    int ids[32];
    for (int& id : ids) id = QXD_CreateTimer(1, onTick);
    c1 = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    libTimerCpu.push_back(processCpuSeconds() - c1);
    QXD_DestroyTimer(-1);
    libTicks.push_back(g_ticks.exchange(0));
    (void)ids;
  }
  row("32 timers at 1 ms, CPU seconds a second", libTimerCpu, "s", bareTimerCpu, "<= 1.2");
  row("32 timers at 1 ms, callbacks a second", libTicks, "", bareTicks, "");
#endif

  // A 10 ms timer against a bare system timer, both on the 10 ms grid from
  // the moment each was asked for.
  std::vector<double> libPeriod, barePeriod, libLate50, bareLate50, libLate99, bareLate99;
  for (int block = 0; block < 3; ++block) {
    takeTicks();
    double t0 = secondsSince(Clock::time_point());
    {
      BareTimer bt(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1005));
    }
    TickBlock bb = tickBlock(t0, takeTicks());
    t0 = secondsSince(Clock::time_point());
    const int id = QXD_CreateTimer(10, onTimedTick);
    std::this_thread::sleep_for(std::chrono::milliseconds(1005));
    QXD_DestroyTimer(static_cast<int16_t>(id));
    TickBlock lb = tickBlock(t0, takeTicks());
    barePeriod.push_back(bb.periodMs);
    bareLate50.push_back(bb.lateP50);
    bareLate99.push_back(bb.lateP99);
    libPeriod.push_back(lb.periodMs);
    libLate50.push_back(lb.lateP50);
    libLate99.push_back(lb.lateP99);
  }
  row("10 ms timer, mean period", libPeriod, "ms", barePeriod, "within 1 %");
  row("10 ms timer, lateness against the grid, median", libLate50, "us", bareLate50, "");
  row("10 ms timer, lateness against the grid, p99", libLate99, "us", bareLate99, "");
  QXD_DeinitDevice();
#ifndef _WIN32
  rssSection();
#endif
  return 0;
}
