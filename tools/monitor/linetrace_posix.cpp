// Linux: the trace goes to a pipe that the library opens as /dev/fd/N.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "tools/monitor/linetrace.h"
#include "tools/monitor/platform.h"

namespace qxmon {
namespace linetrace {
namespace {

int g_readFd = -1, g_writeFd = -1;
std::thread g_reader;
std::atomic<bool> g_stopping{false};

}  // namespace

bool start(const std::string& copyTo, std::function<double()> now,
           std::function<void(const std::vector<Line>&)> sink, std::string* why) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *why = std::string("cannot make a pipe for the library's line trace: ") + std::strerror(errno);
    return false;
  }
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  std::FILE* copy = nullptr;
  if (!copyTo.empty() && !(copy = std::fopen(copyTo.c_str(), "a"))) {
    *why = "cannot write the line trace " + copyTo + ": " + std::strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  g_readFd = p[0];
  g_writeFd = p[1];
  platform::setEnv("QX_TRACE", "/dev/fd/" + std::to_string(p[1]));
  g_stopping = false;
  auto split = std::make_shared<Splitter>(std::move(now), std::move(sink));
  g_reader = std::thread([split, copy] {
    char buf[16384];
    for (;;) {
      const bool last = g_stopping.load();
      // Everything written so far, then a wait for more.
      for (;;) {
        const ssize_t n = ::read(g_readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (copy) {
          std::fwrite(buf, 1, static_cast<size_t>(n), copy);
          std::fflush(copy);
        }
        split->feed(buf, static_cast<size_t>(n));
      }
      if (last) break;
      pollfd pf{g_readFd, POLLIN, 0};
      ::poll(&pf, 1, 100);
    }
    if (copy) std::fclose(copy);
  });
  return true;
}

void stop() {
  if (!g_reader.joinable()) return;
  g_stopping = true;
  g_reader.join();
  // The library's own end stays open until it unloads; with the reading end
  // closed a late write fails at once instead of filling the pipe.
  ::close(g_readFd);
  ::close(g_writeFd);
  g_readFd = g_writeFd = -1;
}

}  // namespace linetrace
}  // namespace qxmon
