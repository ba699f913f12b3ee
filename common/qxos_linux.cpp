// Linux side of the shared OS services: pthreads, eventfd events and poll.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/qxos.h"
#include "common/qxos_thread.h"

namespace qx {

uint32_t lastError() { return static_cast<uint32_t>(errno); }
void setLastError(uint32_t code) { errno = static_cast<int>(code); }

uint32_t hungUpError() { return EIO; }
uint32_t noPortError() { return ENOENT; }
uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

bool systemErrorText(uint32_t code, char* buf, size_t size) {
  char text[256];
  // GNU strerror_r returns the text, which may or may not be in our buffer.
  const char* s = strerror_r(static_cast<int>(code), text, sizeof text);
  if (!s || !*s) return false;
  std::snprintf(buf, size, "%s\r\n", s);
  return true;
}

namespace {
std::atomic<DebugSink> g_sink{nullptr};

// The debugger output goes to standard error when QX_DEBUG_OUTPUT is set to
// anything but "0"; otherwise it is silent.
bool stderrWanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("QX_DEBUG_OUTPUT");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return wanted;
}
}  // namespace

void setDebugSink(DebugSink sink) { g_sink.store(sink); }

void debugOutput(const char* text) {
  if (DebugSink sink = g_sink.load()) {
    sink(text);
    return;
  }
  if (stderrWanted()) {
    size_t len = std::strlen(text);
    while (len > 0) {
      ssize_t n = ::write(2, text, len);
      if (n <= 0) break;
      text += n;
      len -= static_cast<size_t>(n);
    }
  }
}

// ---- Lock

static_assert(sizeof(pthread_mutex_t) <= 48, "lock storage too small");

Lock::Lock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
  pthread_mutexattr_destroy(&attr);
}
Lock::~Lock() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

// ---- Event: an eventfd that is readable while signalled.

struct Event::Obj {
  int fd = -1;
  bool manual = false;
  ~Obj() {
    if (fd >= 0) ::close(fd);
  }
};

Event Event::create(bool manualReset, bool initiallySignalled) {
  Event e;
  int fd = ::eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return e;
  auto* obj = new (std::nothrow) Obj;
  if (!obj) {
    ::close(fd);
    errno = ENOMEM;
    return e;
  }
  obj->fd = fd;
  obj->manual = manualReset;
  e.obj_.reset(obj);
  return e;
}

bool Event::set() const {
  if (!obj_) {
    errno = EBADF;
    return false;
  }
  uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the event signalled.
  return ::write(obj_->fd, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool Event::reset() const {
  if (!obj_) {
    errno = EBADF;
    return false;
  }
  uint64_t v;
  return ::read(obj_->fd, &v, sizeof v) == sizeof v || errno == EAGAIN;
}

bool Event::consume() const {
  if (!obj_) return false;
  if (obj_->manual) return true;
  uint64_t v;
  return ::read(obj_->fd, &v, sizeof v) == sizeof v;
}

NativeWaitable Event::native() const { return obj_ ? obj_->fd : -1; }

int Event::wait(int timeoutMs) const {
  const Event* one[1] = {this};
  return waitAny(one, 1, timeoutMs);
}

int64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int waitAny(const Event* const* events, int n, int timeoutMs) {
  if (n <= 0 || n > 64) {
    errno = EINVAL;
    return kWaitFailed;
  }
  pollfd fds[64];
  for (int i = 0; i < n; ++i) {
    if (!events[i]->valid()) {
      errno = EBADF;
      return kWaitFailed;
    }
    fds[i].fd = events[i]->native();
    fds[i].events = POLLIN;
  }
  const int64_t deadline = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      int64_t left = deadline - monotonicMs();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (r == 0) return kWaitTimeout;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        errno = EBADF;
        return kWaitFailed;
      }
      // An auto-reset event that another waiter took first is not ours.
      if ((fds[i].revents & POLLIN) && events[i]->consume()) return i;
    }
  }
}

// ---- Thread

struct Thread::Ctl : detail::ThreadState {
  pthread_t tid{};
  std::atomic<uint32_t> exit{kStillActive};
  bool joined = false;
  bool detached = false;
};

// Keeps the library loaded for good: a thread left behind may return into
// its code at any time, and POSIX has no way to unload a library from a
// thread that runs in it.
void pinLibrary() {
  static std::atomic<bool> pinned{false};
  if (pinned.exchange(true)) return;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&pinLibrary), &info) && info.dli_fname)
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

namespace {

void leaveBehind(Thread::Ctl* c, bool abandon) {
  pinLibrary();
  detail::markLeftBehind(c, abandon);
  pthread_detach(c->tid);
  c->detached = true;
}

void* threadMain(void* p) {
  // The thread keeps its own reference, so its control block outlives a
  // handle that was closed or given up on.
  auto* holder = static_cast<std::shared_ptr<Thread::Ctl>*>(p);
  std::shared_ptr<Thread::Ctl> ctl = std::move(*holder);
  delete holder;
  ctl->exit.store(detail::run(ctl.get()));
  detail::markExited(ctl.get());
  return nullptr;
}

}  // namespace

Thread::~Thread() { close(); }

bool Thread::start(Proc proc, void* arg) {
  close();
  auto ctl = std::make_shared<Ctl>();
  if (!detail::prepare(ctl.get(), proc, arg)) return false;
  auto* holder = new (std::nothrow) std::shared_ptr<Ctl>(ctl);
  if (!holder) {
    errno = ENOMEM;
    return false;
  }
  int rc = pthread_create(&ctl->tid, nullptr, threadMain, holder);
  if (rc != 0) {
    delete holder;
    errno = rc;
    return false;
  }
  ctl_ = std::move(ctl);
  return true;
}

bool Thread::waitFor(int timeoutMs) {
  if (!ctl_) return true;
  if (ctl_->joined || ctl_->detached) return ctl_->exit.load() != kStillActive;
  // The join's deadline is on the wall clock, which may be set back; the
  // wait is kept on the steady clock in short joins.
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - monotonicMs();
    const int64_t slice = left < 20 ? (left > 0 ? left : 0) : 20;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += static_cast<long>(slice) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(ctl_->tid, nullptr, &ts) == 0) {
      ctl_->joined = true;
      return true;
    }
    if (left <= 0) return false;
  }
}

bool Thread::exitCode(uint32_t* code) const {
  if (!ctl_) {
    errno = EBADF;
    return false;
  }
  *code = ctl_->exit.load();
  return true;
}

bool Thread::endByForce() {
  if (!ctl_ || ctl_->joined || ctl_->detached) return false;
  leaveBehind(ctl_.get(), true);
  return false;
}

void Thread::raisePriority() {
  // Raising one thread above the others needs privileges on Linux, and the
  // outcome is ignored anyway: the threads keep the normal priority.
}

void Thread::close() {
  if (!ctl_) return;
  if (!ctl_->joined && !ctl_->detached) {
    if (pthread_equal(ctl_->tid, pthread_self())) {
      leaveBehind(ctl_.get(), false);
    } else if (ctl_->exit.load() != kStillActive) {
      pthread_join(ctl_->tid, nullptr);
    } else {
      leaveBehind(ctl_.get(), false);
    }
  }
  ctl_.reset();
}

bool Thread::isCurrent() const { return ctl_ && detail::current() == ctl_.get(); }

// ---- Holding the library loaded

namespace {
std::atomic<void*> g_hold{nullptr};
}

void holdLibrary() {
  if (g_hold.load()) return;
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&holdLibrary), &info) || !info.dli_fname) return;
  void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (h && g_hold.exchange(h)) dlclose(h);
}

void releaseLibrary() {
  if (void* h = g_hold.exchange(nullptr)) dlclose(h);
}

// ---- Process exit: Windows only.

bool processExiting() { return false; }
void setProcessExiting() {}


void sleepMs(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace qx
