// The link's reader thread on POSIX: poll on the stop event and the port.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "bridge/link.h"
#include "bridge/serial.h"
#include "bridge/serial_native.h"
#include "common/qxerror.h"
#include "common/qxreports.h"

namespace QXDB {

uint32_t ThreadProc(void*) {
  const qx::Event stop = StopEvent();
  LineAssembler assembler;
  const int fd = qxcom::fd();
  if (fd < 0 || !stop.valid()) return 0;
  char buf[kLineSize];
  for (;;) {
    pollfd p[2] = {{stop.native(), POLLIN, 0}, {fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return qx::reportSystemError(qxmsg::kReaderWaitCommEvent);
    }
    if (p[0].revents) return 0;
    if (qx::Thread::currentAbandoned()) return 0;
    const short ev = p[1].revents;
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
      // The other end hung up: what is left is read directly (a queue query
      // fails on a hung-up line), then the read tells why the line is gone.
      ssize_t n = ::read(fd, buf, kLineSize);
      if (n > 0) {
        assembler.Feed(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n == 0) errno = EIO;
      return qx::reportSystemError(qxmsg::kReaderReadFile);
    }
    if (ev & POLLIN) {
      for (;;) {
        int32_t waiting = QXCOM_GetInBuf();
        if (waiting <= 0) break;
        ssize_t n = ::read(fd, buf, waiting < static_cast<int32_t>(kLineSize) ? waiting : kLineSize);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return qx::reportSystemError(qxmsg::kReaderReadFile);
        }
        if (n == 0) break;
        assembler.Feed(buf, static_cast<size_t>(n));
        if (qx::Thread::currentAbandoned()) return 0;
      }
    }
    if (!QXCOM_IsOpen()) return 0;
  }
}

}  // namespace QXDB
