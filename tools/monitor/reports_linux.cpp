// Linux: the library writes its reports to standard error (QX_DEBUG_OUTPUT).
// Standard error becomes a pipe that a thread of the monitor reads; text
// that is not a report goes on to the real standard error unchanged. A sync
// is a mark written to the same pipe: once the thread has read it, every
// report written before it has been handled.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/monitor/reports.h"

namespace qxmon {
namespace reports {

void flushPending();

namespace {
int g_savedErr = -1;
int g_readFd = -1;
std::FILE* g_err = nullptr;
std::thread g_reader;
std::atomic<bool> g_capturing{false};

std::mutex g_syncLock;
std::condition_variable g_syncDone;
unsigned long g_synced = 0;
std::atomic<unsigned long> g_syncSeq{0};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void handleSyncMark(unsigned long n) {
  {
    std::lock_guard<std::mutex> g(g_syncLock);
    if (n > g_synced) g_synced = n;
  }
  g_syncDone.notify_all();
}

bool startCapture(std::string* why) {
  // The library writes its reports to standard error only when asked.
  ::setenv("QX_DEBUG_OUTPUT", "1", 1);
  std::fflush(stderr);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  int p[2];
  if (saved < 0 || ::pipe2(p, O_CLOEXEC) != 0) {
    *why = std::string("cannot make a pipe for the library's reports: ") + std::strerror(errno);
    if (saved >= 0) ::close(saved);
    return false;
  }
  ::dup2(p[1], 2);
  ::close(p[1]);
  g_savedErr = saved;
  g_readFd = p[0];
  g_err = ::fdopen(::fcntl(saved, F_DUPFD_CLOEXEC, 3), "w");
  if (g_err) std::setvbuf(g_err, nullptr, _IONBF, 0);
  g_capturing = true;
  g_reader = std::thread([] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(g_readFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      feed(buf, static_cast<size_t>(n));
    }
    flushPending();
  });
  return true;
}

bool attach(void*, std::string*) { return true; }

void stopCapture() {
  if (!g_capturing.exchange(false)) return;
  std::fflush(stderr);
  // fd 2 held the pipe's only writing end: the reader sees its end.
  ::dup2(g_savedErr, 2);
  g_reader.join();
  ::close(g_readFd);
  ::close(g_savedErr);
  g_readFd = g_savedErr = -1;
}

std::FILE* errorStream() { return g_err ? g_err : stderr; }

void passOn(const char* text, size_t n) { writeAll(g_savedErr >= 0 ? g_savedErr : 2, text, n); }

void sync() {
  if (!g_capturing.load()) return;
  const unsigned long n = ++g_syncSeq;
  char mark[32];
  const int len = std::snprintf(mark, sizeof mark, "%c%lu\n", kSyncMark, n);
  writeAll(2, mark, static_cast<size_t>(len));
  std::unique_lock<std::mutex> g(g_syncLock);
  g_syncDone.wait_for(g, std::chrono::seconds(2), [n] { return g_synced >= n; });
}

}  // namespace reports
}  // namespace qxmon
