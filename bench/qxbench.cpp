// Benchmarks of the library against bare loops on the same line, each
// figure printed beside its baseline. Needs the simulated board
// (QX_SIM_CONTROL) on COM5 (QX_BENCH_PORT).
#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "simctl.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

qxtest::SimControl* g_sim;
std::string port() {
  const char* p = std::getenv("QX_BENCH_PORT");
  return p ? p : "COM5";
}

void row(const char* name, double value, const char* unit, double baseline, const char* target) {
  if (baseline > 0)
    std::printf("%-44s %10.2f %-4s  baseline %10.2f %-4s  ratio %5.2f  target %s\n", name, value, unit, baseline, unit,
                value / baseline, target);
  else
    std::printf("%-44s %10.2f %-4s  %s\n", name, value, unit, target);
  std::fflush(stdout);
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
  bool startReader();
  void stopReader();
  bool exchangeViaReader(const char* cmd);

 private:
  void writeCommand(const char* cmd);
  void readerLoop();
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
bool BareLine::startReader() {
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  wake_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  reader_ = std::thread([this] { readerLoop(); });
  return stop_ && wake_;
}
void BareLine::stopReader() {
  SetEvent(stop_);
  reader_.join();
  SetCommMask(h_, EV_RXCHAR);
  CloseHandle(stop_);
  CloseHandle(wake_);
}
void BareLine::readerLoop() {
  // Arm, wait for the stop or a character, drain: the library's reader.
  char buf[128];
  for (;;) {
    DWORD mask = 0, n;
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
bool BareLine::startReader() {
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reader_ = std::thread([this] { readerLoop(); });
  return stop_ >= 0 && wake_ >= 0;
}
void BareLine::stopReader() {
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  reader_.join();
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

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
#ifndef _WIN32
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}
#endif

// Adds the microseconds of n runs of fn to t.
template <typename F>
void timeUs(std::vector<double>& t, int n, F fn) {
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    fn();
    t.push_back(secondsSince(s) * 1e6);
  }
}

// Median microseconds of fn over n runs.
template <typename F>
double medianUs(int n, F fn) {
  std::vector<double> t;
  t.reserve(n);
  timeUs(t, n, fn);
  return median(t);
}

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
bool waitIrq(int n) {
  std::unique_lock<std::mutex> l(g_m);
  return g_cv.wait_for(l, std::chrono::seconds(5), [n] { return g_irq >= n; });
}

#ifndef _WIN32
std::atomic<int> g_ticks{0};
std::vector<double> g_tickTimes;
void QXD_CALL onTick() { ++g_ticks; }
void QXD_CALL onTimedTick() { g_tickTimes.push_back(secondsSince(Clock::time_point()) ); }
#endif

}  // namespace

int main() {
#ifdef _WIN32
  const bool native = false;
#else
  const bool native = true;
#endif
  qxtest::SimControl sim;
  g_sim = &sim;
  if (!sim.connected()) {
    std::fprintf(stderr, "qxbench: no simulated board (QX_SIM_CONTROL)\n");
    return 1;
  }
  const int rounds = native ? 3000 : 200;
  std::printf("== %s build, %d round trips per figure\n", native ? "native" : "Windows (under Wine)", rounds);
  sim.setReg(0xE1, 0x5A);

  // The round trips: the bare loops and the library take turns on the
  // port, a block each at a time, so that a change in the machine's load
  // during the run weighs on all of them alike.
  const int kBlocks = 6;
  const int perBlock = rounds / kBlocks;
  static const char* const kSix[] = {"02E1\r", "02E2\r", "02E3\r", "02E4\r", "02E5\r", "02E6\r"};
  // The library's six-byte read ends with a check of the board (one poll),
  // so its like is six reads and a poll.
  static const char* const kSixAndCheck[] = {"02E1\r", "02E2\r", "02E3\r", "02E4\r", "02E5\r", "02E6\r", "21\r"};
  std::vector<double> bareRtT, bareSixT, bareSevenT, bareRt2T, bareSix2T, bareSeven2T, libRtT, libSixT;
  BareLine bare;
  uint8_t b[8];
  for (int block = 0; block < kBlocks; ++block) {
    if (!bare.open()) {
      std::fprintf(stderr, "qxbench: cannot open the line\n");
      return 1;
    }
    for (int i = 0; i < 20; ++i) bare.exchange("02E1\r");
    timeUs(bareRtT, perBlock, [&] { bare.exchange("02E1\r"); });
    timeUs(bareSixT, perBlock / 6 + 1, [&] {
      for (const char* c : kSix) bare.exchange(c);
    });
    timeUs(bareSevenT, perBlock / 6 + 1, [&] {
      for (const char* c : kSixAndCheck) bare.exchange(c);
    });
    bare.startReader();
    for (int i = 0; i < 20; ++i) bare.exchangeViaReader("02E1\r");
    timeUs(bareRt2T, perBlock, [&] { bare.exchangeViaReader("02E1\r"); });
    timeUs(bareSix2T, perBlock / 6 + 1, [&] {
      for (const char* c : kSix) bare.exchangeViaReader(c);
    });
    timeUs(bareSeven2T, perBlock / 6 + 1, [&] {
      for (const char* c : kSixAndCheck) bare.exchangeViaReader(c);
    });
    bare.stopReader();
    bare.close();

    if (QXD_InitDevice(port().c_str()) != 1) {
      std::fprintf(stderr, "qxbench: the device did not come up\n");
      return 1;
    }
    QXD_ResetQX5120();
    for (int i = 0; i < 20; ++i) QXD_RxData(0xE1, b, 1);
    timeUs(libRtT, perBlock, [&] { QXD_RxData(0xE1, b, 1); });
    timeUs(libSixT, perBlock / 6 + 1, [&] { QXD_RxData(0xE1, b, 6); });
    QXD_DeinitDevice();
  }
  const double bareRt = median(bareRtT), bareRt2 = median(bareRt2T);
  row("register read round trip (qxlink::send)", median(libRtT), "us", bareRt, native ? "<= 1.2" : "<= 1.1");
  row("  against a bare two-thread loop", median(libRtT), "us", bareRt2, "");
  row("register read, mean (each 17th behind a fence)", mean(libRtT), "us", mean(bareRtT), "");
  row("QXD_RxData 0xE1-0xE6, mode 3 (6 forwarded, 1 check)", median(libSixT), "us", median(bareSevenT),
      native ? "<= 1.2" : "<= 1.1");
  row("  against a bare two-thread loop", median(libSixT), "us", median(bareSeven2T), "");
  row("  against six bare reads (the check's cost)", median(libSixT), "us", median(bareSixT), "");
  row("bare two-thread loop against the one-thread", bareRt2, "us", bareRt, "the design's hand-off");

  if (!bare.open()) {
    std::fprintf(stderr, "qxbench: cannot open the line\n");
    return 1;
  }
  sim.measureDelay(0);
  const double bareMeasure = medianUs(rounds, [&] { bare.exchange("1100\r"); });
  const int idleSeconds = native ? 10 : 5;
  const double bareIdle = bare.idleCpuPercent(idleSeconds);
  bare.close();

  // Bringing the device down forgets the callback.
  QXD_RegisterCallback_INT(onIrq);
  if (QXD_InitDevice(port().c_str()) != 1) {
    std::fprintf(stderr, "qxbench: the device did not come up\n");
    return 1;
  }
  QXD_ResetQX5120();

  // Served from the emulated state.
  const int served = 200000;
  auto s0 = Clock::now();
  for (int i = 0; i < served; ++i) QXD_RxData(0xC0, b, 5);
  row("QXD_RxData 0xC0-0xC4 (no board traffic)", secondsSince(s0) * 1e6 / served, "us", 0, native ? "< 2 us" : "");

  // One whole measurement: write 0 to 0xE0, frame, callback, read 0xC0-0xC4.
  const double libMeasure = medianUs(rounds, [&] {
    int before;
    {
      std::lock_guard<std::mutex> g(g_m);
      before = g_irq;
    }
    const uint8_t zero = 0;
    QXD_TxData(0xE0, &zero, 1);
    waitIrq(before + 1);
    QXD_RxData(0xC0, b, 5);
  });
  row("one measurement (E0 write to C0-C4 read)", libMeasure, "us", bareMeasure, "");

#ifndef _WIN32
  // Frame-to-callback latency: the board's write to the host's callback.
  std::vector<double> lat;
  for (int i = 0; i < 1000; ++i) {
    int before;
    {
      std::lock_guard<std::mutex> g(g_m);
      before = g_irq;
    }
    const long long sent = sim.frameNow();
    waitIrq(before + 1);
    std::lock_guard<std::mutex> g(g_m);
    lat.push_back((g_irqNs - sent) / 1000.0);
  }
  row("frame to callback, median", median(lat), "us", 0, "<= 100 us");
  row("frame to callback, 99th percentile", percentile(lat, 0.99), "us", 0, "");
#endif

  // Idle: device up, silent board, no timers.
  const double c0 = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double idleCpu = (processCpuSeconds() - c0) / idleSeconds * 100.0;
  row("idle CPU, device up, no traffic", idleCpu, "%", bareIdle, "< 0.1 % of a core");

  // Timers: 32 at 1 ms, the library's CPU against a bare loop.
#ifndef _WIN32
  const int timerSeconds = 3;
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
    long fired = 0;
    while (secondsSince(start) < timerSeconds) {
      for (int i = 0; i < 32; ++i) p[i] = {fds[i], POLLIN, 0};
      if (poll(p, 32, -1) <= 0) continue;
      for (int i = 0; i < 32; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        uint64_t v;
        if (read(fds[i], &v, sizeof v) == sizeof v) {
          ++fired;
          onTick();
          break;  // one object per wait, as the timer thread serves them
        }
      }
    }
    for (int f : fds) ::close(f);
    (void)fired;
  }
  const double bareTimerCpu = processCpuSeconds() - c1;
  const int bareTicks = g_ticks.exchange(0);
  int ids[32];
  for (int& id : ids) id = QXD_CreateTimer(1, onTick);
  c1 = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(timerSeconds));
  const double libTimerCpu = processCpuSeconds() - c1;
  QXD_DestroyTimer(-1);
  const int libTicks = g_ticks.exchange(0);
  row("32 timers at 1 ms, CPU seconds", libTimerCpu, "s", bareTimerCpu, "<= 1.2");
  std::printf("%-44s %10d calls   baseline %10d calls\n", "32 timers at 1 ms, callbacks in 3 s", libTicks, bareTicks);

  // Accuracy at 10 ms.
  g_tickTimes.reserve(400);
  (void)ids;
  const int id = QXD_CreateTimer(10, onTimedTick);
  std::this_thread::sleep_for(std::chrono::milliseconds(3050));
  QXD_DestroyTimer(static_cast<int16_t>(id));
  std::vector<double> late;
  if (g_tickTimes.size() > 10) {
    const double first = g_tickTimes.front();
    for (size_t i = 0; i < g_tickTimes.size(); ++i) late.push_back((g_tickTimes[i] - first - i * 0.010) * 1e6);
    const double mean = (g_tickTimes.back() - first) / (g_tickTimes.size() - 1) * 1e3;
    row("10 ms timer, mean period", mean, "ms", 10.0, "within 1 %");
    row("10 ms timer, 99th percentile lateness", percentile(late, 0.99), "us", 0, "");
  }
#endif
  QXD_DeinitDevice();
  return 0;
}
