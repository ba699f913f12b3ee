/*
 * Answers the monitor's system requests on Linux, mostly by one POSIX call each. Failures come
 * back as a null pointer, false or an empty string, with the reason in *why where there is one,
 * taken from errno or dlerror right after the failed call. The state kept between calls is the
 * stop flag's address, which onStopRequest stores and the signal handler reads, and the process
 * environment.
 */
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/monitor/platform.h"

namespace qxmon {
namespace platform {

namespace {
std::atomic<std::atomic<bool>*> g_stopFlag{nullptr};
// Runs in signal context, so it does no more than load the pointer and store true; allocation,
// locks or output do not belong here.
void onSignal(int) {
  if (std::atomic<bool>* f = g_stopFlag.load()) f->store(true);
}
}  // namespace

void* loadLibrary(const std::string& path, std::string* why) {
  struct stat st;
  // Only a name with a slash is looked up first, as dlopen searches the loader's own paths for a
  // bare one.
  if (path.find('/') != std::string::npos && ::stat(path.c_str(), &st) != 0) {
    *why = "cannot load the library " + path + ": " + std::strerror(errno) +
           " (give the path of libqx5120.so with --lib)";
    return nullptr;
  }
  // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not in the
  // middle of a run.
  void* h = ::dlopen(path.c_str(), RTLD_NOW);
  if (!h) {
    // dlerror clears its message when read, so the text is copied once and used twice.
    const std::string e = ::dlerror();
    *why = "cannot load the library " + path + ": " + e;
    if (e.find("invalid ELF header") != std::string::npos || e.find("wrong ELF class") != std::string::npos)
      *why += " (this is not a 64-bit Linux library; QX5120.dll needs the Windows monitor, qxmon.exe under Wine)";
    else
      *why += " (give the path of libqx5120.so with --lib)";
  }
  return h;
}

void* symbol(void* library, const char* name) { return ::dlsym(library, name); }

// With the program at /opt/qx/bin/qxmon this tries /opt/qx/lib/libqx5120.so. If that is absent,
// the bare name leaves the search to dlopen.
std::string defaultLibrary() {
  char exe[PATH_MAX];
  // readlink writes no terminator; the spare byte is for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string beside = dir.substr(0, dir.rfind('/')) + "/lib/libqx5120.so";
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
  return "libqx5120.so.1";
}

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

const char* getEnv(const char* name) { return std::getenv(name); }

std::string wallClock(long long agoUs) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The subtraction is done in whole nanoseconds, so it borrows from the seconds by itself.
  long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec - agoUs * 1000LL;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  // In minutes: -12600 seconds gives -210, printed as -03:30. The sign is printed apart from the
  // hours, so an offset of less than an hour keeps it.
  const long off = t.tm_gmtoff / 60;
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, off < 0 ? '-' : '+',
                (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
  return b;
}

// ".\logs\a.csv" in /home/u becomes /home/u/logs/a.csv. Any ".." stays in the result, and the name
// comes back relative if the current folder cannot be had.
std::string fullPath(const std::string& relative) {
  std::string r = relative;
  for (char& c : r)
    if (c == '\\') c = '/';
  char cwd[PATH_MAX];
  if (r[0] == '/' || !::getcwd(cwd, sizeof cwd)) return r;
  if (r.rfind("./", 0) == 0) r = r.substr(2);
  return std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + r;
}

bool underWine() { return false; }

// Only composes the name and creates no file; the process id keeps simultaneous runs apart.
std::string tempFile(const char* prefix) {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  return std::string(dir) + "/" + prefix + "-" + std::to_string(::getpid()) + ".txt";
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// A run removes its file at its end here: nothing is left over.
void removeLeftovers(const char*) {}

bool truncateFile(const std::string& path) { return ::truncate(path.c_str(), 0) == 0; }

std::string deviceKind(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a device counts as that device.
  if (::stat(path.c_str(), &st) != 0) return "";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "";
}

std::string currentDir() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

bool changeDir(const std::string& dir) { return ::chdir(dir.c_str()) == 0; }

bool sameFileName(const std::string& a, const std::string& b) { return a == b; }

void onStopRequest(std::atomic<bool>* flag) {
  // Stored before the handlers are installed, so the first signal already finds it. The flag must
  // outlive them.
  g_stopFlag = flag;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // A reader of standard output that went away is a write error, not death.
  ::signal(SIGPIPE, SIG_IGN);
}

bool randomBytes(unsigned char* buf, size_t n, std::string* why) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    // After a failure buf is only partly filled.
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *why = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// SO_REUSEADDR only: SO_REUSEPORT would let a second monitor bind the same
// port and share its requests.
void exclusiveAddress(uintptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Call it straight after the failed socket call, before another call can change errno.
std::string socketError() { return std::strerror(errno); }

}  // namespace platform
}  // namespace qxmon
