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
#include "bridge/serial_device.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxos.h"

namespace {
std::atomic<int> g_fd{-1};

// A byte's write may take at most 1010 ms, as the Windows build's time-outs.
constexpr int kByteWriteTimeoutMs = 1010;
// The most one read takes.
constexpr size_t kReadSize = 128;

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

void closeDevice() {
  int f = g_fd.exchange(-1);
  if (f >= 0) ::close(f);
}

bool deviceOpen() { return g_fd.load() >= 0; }

uint32_t closedPortError() { return EBADF; }

bool writeByte(const unsigned char* byte) {
  const int f = g_fd.load();
  for (;;) {
    ssize_t n = ::write(f, byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      qx::reportSystemError(qxmsg::kTxWriteFile);
      return false;
    }
    pollfd p{f, POLLOUT, 0};
    int r = ::poll(&p, 1, kByteWriteTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      qx::reportSystemError(qxmsg::kTxGetOverlapped);
      return false;
    }
    if (r == 0) {
      qx::report(qxmsg::kTxTimeout);
      return false;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Let the next write report what went wrong.
      ssize_t again = ::write(f, byte, 1);
      if (again == 1) return true;
      if (again < 0 && errno != EAGAIN) {
        qx::reportSystemError(qxmsg::kTxWriteFile);
        return false;
      }
      qx::report(qxmsg::kTxTimeout);
      return false;
    }
  }
}

}  // namespace qxcom

uint32_t QXCOM_Receive(const qx::Event& stop, const QXCOM_Receiver& receiver) {
  const int fd = g_fd.load();
  if (fd < 0 || !stop.valid()) return 0;
  char buf[kReadSize];
  for (;;) {
    pollfd p[2] = {{stop.native(), POLLIN, 0}, {fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return qx::reportSystemError(qxmsg::kReaderWaitCommEvent);
    }
    if (p[0].revents || qx::Thread::currentAbandoned()) return 0;
    const bool hungUp = (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (hungUp || (p[1].revents & POLLIN)) {
      // Read until the queue is empty: a read that comes back short took
      // all there was. No queue query first: it costs a call per read, and
      // fails on a hung-up line, where what is left is still read and the
      // read then tells why the line is gone.
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          receiver.received(receiver.context, buf, static_cast<size_t>(n));
          // Given up on while it routed: the port may be another opening's now.
          if (qx::Thread::currentAbandoned()) return 0;
          if (static_cast<size_t>(n) < sizeof buf && !hungUp) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n == 0 && !hungUp) break;
        if (n == 0) errno = EIO;
        return qx::reportSystemError(qxmsg::kReaderReadFile);
      }
    }
    if (!QXCOM_IsOpen()) return 0;
  }
}

