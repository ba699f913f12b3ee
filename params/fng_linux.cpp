// Platform services of the file name patterns on Linux. %A is the XDG data
// folder plus the vendor's folder, %D the documents folder, %F and %a come from
// /proc/self/exe; %v fails, as a Linux executable has no version resource.
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qxerror.h"
#include "common/qxreports.h"
#include "params/fng.h"

namespace qxfng {

namespace {
// The folder from an XDG variable, or HOME plus a fallback; false when
// neither is known.
bool xdgFolder(const char* var, const char* fallback, char* out) {
  const char* v = std::getenv(var);
  if (v && *v == '/') {
    std::snprintf(out, kMaxPath, "%s", v);
    return true;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  std::snprintf(out, kMaxPath, "%s/%s", home, fallback);
  return true;
}
}  // namespace

int appDataFolder(char* out) {
  if (!xdgFolder("XDG_DATA_HOME", ".local/share", out)) {
    qx::report(qxmsg::kAppDataPathFailed);
    return 0;
  }
  const size_t len = std::strlen(out);
  std::snprintf(out + len, kMaxPath - len, "/%s", kVendorFolder);
  return static_cast<int>(std::strlen(out));
}

int documentsFolder(char* out) {
  if (!xdgFolder("XDG_DOCUMENTS_DIR", "Documents", out)) {
    qx::report(qxmsg::kDocumentsPathFailed);
    return 0;
  }
  return static_cast<int>(std::strlen(out));
}

LocalTime localTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
          static_cast<int>(ts.tv_nsec / 1000000)};
}

uint32_t modulePath(char* out) {
  ssize_t n = ::readlink("/proc/self/exe", out, kMaxPath);
  if (n <= 0) return 0;
  if (n >= static_cast<ssize_t>(kMaxPath)) {
    out[kMaxPath - 1] = 0;
    return kMaxPath;
  }
  out[n] = 0;
  return static_cast<uint32_t>(n);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool productVersion(const char*, uint16_t*, const char** failedStep) {
  *failedStep = nullptr;
  errno = ENODATA;
  return false;
}

}  // namespace qxfng
