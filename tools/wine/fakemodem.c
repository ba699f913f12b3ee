/* Test harness only: Wine waits for serial events by asking the device for
 * its modem lines, which a pseudo-terminal refuses. This preload library
 * answers those requests on pseudo-terminals with a plausible line state. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>

static int fake_modem(int fd, unsigned long req, void *arg, int rc) {
  static int lines = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  if (rc == 0) return 0;
  if (req != TIOCMGET && req != TIOCMSET && req != TIOCMBIS && req != TIOCMBIC) return rc;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return rc;
  if (req == TIOCMGET && arg) *(int *)arg = lines;
  errno = 0;
  return 0;
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long req, ...) {
  static ioctl_fn real;
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return fake_modem(fd, req, arg, real(fd, req, arg));
}

int __ioctl_time64(int fd, unsigned long req, ...) {
  static ioctl_fn real;
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
  if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return fake_modem(fd, req, arg, real(fd, req, arg));
}
