// The serial port on POSIX: termios on a tty device. Port n is the link
// "com<n>" in the folder named by QX_COM_DIR when that is set, otherwise
// /dev/ttyS<n-1>.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/serial.h"
#include "bridge/serial_native.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxos.h"
#include "common/qxtrace.h"

namespace {
std::atomic<int> g_fd{-1};
qx::Lock& txLock() {
  static qx::Resident<qx::Lock> lock;
  return lock.get();
}

// A byte's write may take at most 1010 ms, as the Windows build's time-outs.
constexpr int kByteWriteTimeoutMs = 1010;

void devicePath(uint32_t n, char* out, size_t size) {
  const char* dir = std::getenv("QX_COM_DIR");
  if (dir && *dir) {
    std::snprintf(out, size, "%s/com%u", dir, n);
  } else {
    std::snprintf(out, size, "/dev/ttyS%u", n - 1);
  }
}
}  // namespace

namespace qxcom {

int fd() { return g_fd.load(); }

bool openDevice(uint32_t n) {
  char path[4096];
  devicePath(n, path, sizeof path);
  int f = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (f >= 0 && ::flock(f, LOCK_EX | LOCK_NB) != 0) {
    // Held by another program: no sharing, as on Windows.
    int e = errno;
    ::close(f);
    f = -1;
    errno = e;
  }
  g_fd.store(f);
  if (f < 0) {
    qx::reportSystemError(qxmsg::kOpenCreateFile);
    return false;
  }
  termios tio;
  if (!::isatty(f)) {
    qx::report(qxmsg::kOpenNotRs232);
    return false;
  }
  if (::tcgetattr(f, &tio) != 0) {
    qx::reportSystemError(qxmsg::kOpenGetCommState);
    return false;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXON);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(f, TCSANOW, &tio) != 0) {
    qx::reportSystemError(qxmsg::kOpenSetCommState);
    return false;
  }
  // DTR up, RTS low; a pseudo-terminal has no modem lines, which is harmless.
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  (void)::ioctl(f, TIOCMBIS, &dtr);
  (void)::ioctl(f, TIOCMBIC, &rts);
  return true;
}

}  // namespace qxcom

bool QXCOM_IsOpen() { return g_fd.load() >= 0; }

void QXCOM_Close() {
  qx::Guard guard(txLock());
  qxcom::endSession();
  int f = g_fd.exchange(-1);
  if (f >= 0) ::close(f);
}

int QXCOM_TxOn(uint32_t session, const void* data, uint32_t length) {
  qx::Guard guard(txLock());
  if (!qxcom::sessionCurrent(session)) {
    // The port this was meant for has been closed.
    qx::setLastError(EBADF);
    qx::reportSystemError(qxmsg::kTxWriteFile);
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int f = g_fd.load();
  for (uint32_t i = 0; i < length; ++i) {
    for (;;) {
      ssize_t n = ::write(f, bytes + i, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        qx::reportSystemError(qxmsg::kTxWriteFile);
        return 0;
      }
      pollfd p{f, POLLOUT, 0};
      int r = ::poll(&p, 1, kByteWriteTimeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        qx::reportSystemError(qxmsg::kTxGetOverlapped);
        return 0;
      }
      if (r == 0) {
        qx::report(qxmsg::kTxTimeout);
        return 0;
      }
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // Let the next write report what went wrong.
        ssize_t again = ::write(f, bytes + i, 1);
        if (again == 1) break;
        if (again < 0 && errno != EAGAIN) {
          qx::reportSystemError(qxmsg::kTxWriteFile);
          return 0;
        }
        qx::report(qxmsg::kTxTimeout);
        return 0;
      }
    }
    qx::sleepMs(0);
  }
  qxtrace::sent(static_cast<const char*>(data), length);
  return 1;
}

int32_t QXCOM_GetInBuf() {
  int n = 0;
  if (::ioctl(g_fd.load(), FIONREAD, &n) != 0) {
    qx::reportSystemError(qxmsg::kInBufClearCommError);
    return 0;
  }
  return n;
}
