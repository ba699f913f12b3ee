/*
 * Does the file steps with the C runtime's descriptors, which report through errno. The rename is
 * a Win32 call, so its reason comes from GetLastError instead.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>

#include "tools/common/file_write.h"

namespace qxfile {
namespace os {

// _O_BINARY stops the runtime from turning "\n" into "\r\n"; the file gets exactly the bytes
// given.
int openNew(const char* path) { return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE); }
int writeSome(int fd, const char* bytes, size_t n) { return _write(fd, bytes, static_cast<unsigned>(n)); }
// Windows files have no POSIX permissions to keep.
int setMode(int, int) { return 0; }
int flushToDisk(int fd) { return _commit(fd); }
int closeFd(int fd) { return _close(fd); }
bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
std::string lastSystemError() {
  char b[32];
  std::snprintf(b, sizeof b, "error %lu", GetLastError());
  return b;
}
const char* pathSeparators() { return "/\\:"; }
bool newFilesUseCrLf() { return true; }

}  // namespace os
}  // namespace qxfile
