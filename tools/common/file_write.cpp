/*
 * Writes files so that a reader finds either the old content or the complete new one. replace gets
 * a free name, has writeNew fill and flush it, runs the caller's check, saves the old bytes and
 * renames last. Failures travel up as text, with an empty string for success.
 */
#include "tools/common/file_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qxfile {

bool readAll(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char b[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) out->append(b, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::string freeName(const std::string& base, const char* tag) {
  for (int i = 1; i < 1000; ++i) {
    const std::string n = base + tag + (i == 1 ? std::string() : std::to_string(i));
    struct stat st;
    // Only ENOENT counts as free; another stat error moves on to the next number. The name is not
    // reserved, so the exclusive creation in openNew has to catch one taken meanwhile.
    if (::stat(n.c_str(), &st) != 0 && errno == ENOENT) return n;
  }
  return "";
}

std::string writeNew(const std::string& path, const std::string& bytes, int mode) {
  const int fd = os::openNew(path.c_str());
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  std::string why;
  while (done < bytes.size()) {
    const int n = os::writeSome(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      why = std::strerror(errno);
      break;
    }
    // A write may take fewer bytes than asked, so the next one starts where this one stopped.
    done += static_cast<size_t>(n);
  }
  if (why.empty() && mode >= 0 && os::setMode(fd, mode) != 0) why = std::strerror(errno);
  if (why.empty() && os::flushToDisk(fd) != 0) why = std::strerror(errno);
  // Closes after a failure too, but keeps the first error's text. It must come before the remove,
  // since Windows does not delete a file that is still open here.
  if (os::closeFd(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) std::remove(path.c_str());
  return why;
}

std::string replace(const std::string& path, const std::string& bytes, const std::string* oldBytes, int mode,
                    const std::function<std::string(const std::string& tmp)>& check, std::string* backup) {
  const std::string tmp = freeName(path, ".tmp");
  if (tmp.empty()) return "no free temporary name beside " + path;
  std::string why = writeNew(tmp, bytes, mode);
  if (!why.empty()) return "cannot write " + tmp + " (" + why + ")";
  if (check && !(why = check(tmp)).empty()) {
    std::remove(tmp.c_str());
    return why;
  }
  // Without old bytes no backup is made and *backup is left untouched.
  if (oldBytes) {
    *backup = freeName(path, ".bak");
    why = backup->empty() ? "no free name" : writeNew(*backup, *oldBytes, mode);
    if (!why.empty()) {
      std::remove(tmp.c_str());
      return "cannot keep a backup of the old file" + (backup->empty() ? "" : " as " + *backup) + " (" + why + ")";
    }
  }
  if (!os::replaceFile(tmp, path)) {
    why = os::lastSystemError();
    std::remove(tmp.c_str());
    return "cannot rename " + tmp + " to " + path + " (" + why + ")";
  }
  return "";
}

}  // namespace qxfile
