// The files of the parameter-file reader on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "params/fileio.h"

namespace qxfile {

Handle invalid() { return -1; }

Handle openRead(const char* name) {
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;  // a folder cannot be opened as a file, as on Windows
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;  // a pipe, device or socket could block or never end
  else if (st.st_size > static_cast<off_t>(kMaxFileSize))
    err = EFBIG;
  else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool rewind(Handle h) { return ::lseek(static_cast<int>(h), 0, SEEK_SET) == 0; }

bool read(Handle h, void* buf, uint32_t size, uint32_t* got) {
  uint32_t total = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (total < size) {
    ssize_t n = ::read(static_cast<int>(h), p + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  *got = total;
  return true;
}

bool position(Handle h, uint32_t* pos) {
  off_t p = ::lseek(static_cast<int>(h), 0, SEEK_CUR);
  if (p < 0) return false;
  *pos = static_cast<uint32_t>(p);
  return true;
}

bool size(Handle h, uint32_t* size) {
  struct stat st;
  if (::fstat(static_cast<int>(h), &st) != 0) return false;
  *size = static_cast<uint32_t>(st.st_size);
  return true;
}

void close(Handle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

}  // namespace qxfile
