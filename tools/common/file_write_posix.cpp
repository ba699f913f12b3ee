/*
 * Maps the file steps of writeNew and replace onto single POSIX calls, whose failures leave their
 * reason in errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/file_write.h"

namespace qxfile {
namespace os {

// O_EXCL makes a taken name fail with EEXIST. The umask narrows 0644, whereas the mode given to
// fchmod applies as it is.
int openNew(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }
int writeSome(int fd, const char* bytes, size_t n) { return static_cast<int>(::write(fd, bytes, n)); }
int setMode(int fd, int mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int flushToDisk(int fd) { return ::fsync(fd); }
int closeFd(int fd) { return ::close(fd); }
bool replaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
std::string lastSystemError() { return std::strerror(errno); }
const char* pathSeparators() { return "/"; }
bool newFilesUseCrLf() { return false; }

}  // namespace os
}  // namespace qxfile
