// Periodic timers on Linux: timerfd, waited on with poll.
#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "timer/timer_os.h"

namespace qxtimer {

Handle create() { return ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

bool arm(Handle timer, int32_t periodMs) {
  if (periodMs < 0) {
    errno = EINVAL;
    return false;
  }
  itimerspec spec{};
  spec.it_interval.tv_sec = periodMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  return ::timerfd_settime(timer, 0, &spec, nullptr) == 0;
}

void close(Handle timer) {
  if (timer >= 0) ::close(timer);
}

int waitAny(const Handle* objects, int n) {
  if (n <= 0 || n > 64) {
    errno = EINVAL;
    return -1;
  }
  pollfd fds[64];
  for (int i = 0; i < n; ++i) fds[i] = {objects[i], POLLIN, 0};
  for (;;) {
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        errno = EBADF;
        return -1;
      }
      if (!(fds[i].revents & POLLIN)) continue;
      // Reading takes the signal: all expiries since the last wait count once.
      uint64_t v;
      if (::read(fds[i].fd, &v, sizeof v) == sizeof v) return i;
    }
  }
}

}  // namespace qxtimer
