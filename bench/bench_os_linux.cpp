// The benchmarks' system calls on Linux: eventfd and timerfd wake-ups,
// /proc/self/exe for the child processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench_os.h"

namespace qxbench {

// Drives the serial port, the timers and the child process through plain descriptors. Once
// startReader has run, a thread turns carriage returns into counts on the wake eventfd, and either
// exchangeViaReader or the dispatch thread takes them. The threads poll a stop eventfd beside
// their work, so shutdown is a write to it, the joins, then the closes. On a BareLine, open comes
// first, startReader and stopReader pair up within it, and close comes last.
const bool kNative = true;

double processCpuSeconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}
double wineserverCpuSeconds() { return 0; }
bool wineserverCounted() { return false; }

// ---- the bare line

struct BareLine::Os {
  void readerLoop();
  void dispatchLoop();
  void (*onLine)() = nullptr;
  std::thread dispatch;
  int fd = -1;
  int stop = -1, wake = -1;
  std::thread reader;
};

BareLine::BareLine() : os_(new Os) {}
BareLine::~BareLine() = default;

// The share is CPU time over wall time: 0.003 s used in 3 s gives 0.1. The line must stay silent,
// since a byte ends the poll early while the divisor stays the full time.
double BareLine::idleCpuPercent(int seconds) {
  pollfd pf{os_->fd, POLLIN, 0};
  const double c0 = processCpuSeconds();
  ::poll(&pf, 1, seconds * 1000);
  return (processCpuSeconds() - c0) / seconds * 100.0;
}

bool BareLine::open(const std::string& port) {
  const char* dir = std::getenv("QX_COM_DIR");
  // "COM5" loses its first three characters and becomes /dev/com5, or com5 under QX_COM_DIR. A
  // name shorter than three characters makes substr throw.
  std::string path = std::string(dir ? dir : "/dev") + "/com" + port.substr(3);
  os_->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (os_->fd < 0) return false;
  termios t;
  tcgetattr(os_->fd, &t);
  // Raw mode passes the carriage return through at once; cooked input could turn it into a newline
  // and hold it back for a whole line.
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(os_->fd, TCSANOW, &t);
  return true;
}
void BareLine::close() {
  ::close(os_->fd);
  os_->fd = -1;
}
void BareLine::writeCommand(const char* cmd) {
  for (const char* p = cmd; *p; ++p) {
    if (::write(os_->fd, p, 1) != 1) return;
    sched_yield();
  }
}
bool BareLine::exchange(const char* cmd, bool awaitLine) {
  writeCommand(cmd);
  if (!awaitLine) return true;
  char buf[128];
  for (;;) {
    pollfd pf{os_->fd, POLLIN, 0};
    // The 3 s limit starts again with each chunk, so it bounds the silence and not the whole
    // answer.
    if (::poll(&pf, 1, 3000) <= 0) return false;
    ssize_t n = ::read(os_->fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::memchr(buf, '\r', static_cast<size_t>(n))) return true;
  }
}
bool BareLine::startReader(void (*dispatch)()) {
  Os& o = *os_;
  o.onLine = dispatch;
  o.stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The eventfd adds up its writes, so two carriage returns before a read give one wake-up.
  // Non-blocking mode keeps a read that finds zero from hanging.
  o.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  o.reader = std::thread([&o] { o.readerLoop(); });
  // In this mode the dispatch thread consumes the wake-ups, so exchangeViaReader belongs to a
  // reader started without a callback.
  if (dispatch) o.dispatch = std::thread([&o] { o.dispatchLoop(); });
  return o.stop >= 0 && o.wake >= 0;
}
void BareLine::Os::dispatchLoop() {
  for (;;) {
    pollfd p[2] = {{stop, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The stop count is left unread and stays readable, so a single write ends both threads. A
    // wake-up pending at that moment is dropped.
    if (p[0].revents) return;
    uint64_t v;
    if (::read(wake, &v, sizeof v) == sizeof v) onLine();
  }
}
void BareLine::stopReader() {
  Os& o = *os_;
  uint64_t one = 1;
  (void)!::write(o.stop, &one, sizeof one);
  // Both threads must be gone before the descriptors close, as they still poll them until then.
  o.reader.join();
  if (o.dispatch.joinable()) o.dispatch.join();
  ::close(o.stop);
  ::close(o.wake);
}
void BareLine::Os::readerLoop() {
  char buf[128];
  for (;;) {
    pollfd p[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    uint64_t one = 1;
    if (n > 0 && std::memchr(buf, '\r', static_cast<size_t>(n))) (void)!::write(wake, &one, sizeof one);
  }
}
bool BareLine::exchangeViaReader(const char* cmd) {
  writeCommand(cmd);
  pollfd pf{os_->wake, POLLIN, 0};
  if (::poll(&pf, 1, 3000) <= 0) return false;
  uint64_t v;
  return ::read(os_->wake, &v, sizeof v) == sizeof v;
}

// ---- timers

struct BareTimer::Os {
  int fd, stop;
  std::thread t;
};

BareTimer::BareTimer(int periodMs, void (*tick)()) : os_(new Os) {
  Os& o = *os_;
  o.fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  o.stop = eventfd(0, EFD_CLOEXEC);
  const long ns = periodMs * 1000000L;
  // First expiry and interval are equal, split into seconds and nanoseconds: 1500 ms becomes 1 s
  // and 500000000 ns. A period of 0 leaves the timer disarmed.
  itimerspec it{{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  timerfd_settime(o.fd, 0, &it, nullptr);
  o.t = std::thread([&o, tick] {
    for (;;) {
      pollfd p[2] = {{o.stop, POLLIN, 0}, {o.fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      uint64_t v;
      // The read returns how many expiries have passed and clears them; a late thread thus calls
      // tick once for several.
      if (::read(o.fd, &v, sizeof v) == sizeof v) tick();
    }
  });
}
BareTimer::~BareTimer() {
  uint64_t one = 1;
  (void)!::write(os_->stop, &one, sizeof one);
  os_->t.join();
  ::close(os_->fd);
  ::close(os_->stop);
}

bool spreadTimerLoop(void (*tick)()) {
  // The library's timers are armed one handshake after another, so their
  // expiries spread over the period; the bare timers get the same spread
  // (armed all at once they would expire together and cost one wake-up).
  constexpr int count = 32;
  int fds[count];
  for (int i = 0; i < count; ++i) {
    fds[i] = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    // The offsets divide 1 ms by 32, which is 31250 ns: timer 0 first expires after 1 ms, timer 31
    // after 1.96875 ms.
    itimerspec it{{0, 1000000}, {0, 1000000 + i * 31250}};
    timerfd_settime(fds[i], 0, &it, nullptr);
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  pollfd p[count];
  while (std::chrono::duration<double>(Clock::now() - start).count() < 1.0) {
    for (int i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
    if (poll(p, count, -1) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      uint64_t v;
      if (read(fds[i], &v, sizeof v) == sizeof v) {
        tick();
        break;  // one object per wait, as the timer thread serves them
      }
    }
  }
  for (int i = 0; i < count; ++i) ::close(fds[i]);
  return true;
}

// ---- child processes

bool runSelf(const std::string& args, std::string* out) {
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return false;
  self[len] = 0;
  // The shell parses args as given, so quoting them is up to the caller.
  const std::string cmd = std::string("'") + self + "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  out->clear();
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  ::pclose(p);
  // True means that the child's output was collected, even if empty; its exit status is not passed
  // on.
  return true;
}
bool enterFolder(const char* folder) { return ::chdir(folder) == 0; }

}  // namespace qxbench
