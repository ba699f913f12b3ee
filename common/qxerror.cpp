#include "common/qxerror.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/qxos.h"
#include "common/qxreporthandler.h"

namespace {

constexpr size_t kBufSize = 1024;

// Reports come from every thread of the library; one lock keeps a report's
// two writes together and the shared output buffer whole. It is made when
// the library loads and freed as it unloads, so that a host that loads the
// library again and again keeps nothing of the copies it unloaded; it is kept
// when a thread the library left behind may still report. A report made
// after it went (by the unloading thread, the only one left) goes unlocked;
// the lock check counts the report lock as held by every ReportGuard.
class CAPABILITY("mutex") ReportLock {
 public:
  ~ReportLock() {
    if (qx::Thread::anyLeftBehind() || qx::processExiting()) return;
    delete lock_.exchange(nullptr);
  }
  qx::Lock* get() { return lock_.load(); }

 private:
  std::atomic<qx::Lock*> lock_{new qx::Lock};
};

ReportLock& reportLock() {
  static ReportLock lock;
  return lock;
}

// Holds the report lock while it lives, if there is one.
class SCOPED_CAPABILITY ReportGuard {
 public:
  ReportGuard() ACQUIRE(reportLock()) : lock_(reportLock().get()) {
    if (lock_) lock_->lock();
  }
  ~ReportGuard() RELEASE() {
    if (lock_) lock_->unlock();
  }
  ReportGuard(const ReportGuard&) = delete;
  ReportGuard& operator=(const ReportGuard&) = delete;

 private:
  qx::Lock* lock_;
};

char g_output[kBufSize] GUARDED_BY(reportLock());

uint32_t reportV(bool withSystemError, const char* format, va_list ap) QX_PRINTF(2, 0);

uint32_t reportV(bool withSystemError, const char* format, va_list ap) {
  const uint32_t code = withSystemError ? qx::lastError() : 0;

  // The host's handler gets its own copy, after the lock is let go: it may
  // call into the library, which may report again, from this thread or
  // from one that this thread waits for.
  char delivered[kBufSize];
  {
    ReportGuard guard;
    char message[kBufSize];
    std::memset(g_output, 0, sizeof g_output);
    std::memset(message, 0, sizeof message);

    const int needed = std::vsnprintf(message, kBufSize, format, ap);
    if (needed < 0 || static_cast<size_t>(needed) >= kBufSize) message[kBufSize - 1] = 0;

    int outNeeded;
    if (withSystemError) {
      char text[kBufSize];
      if (qx::systemErrorText(code, text, sizeof text)) {
        outNeeded = std::snprintf(g_output, kBufSize, "%s (0x%X): %s", message, code, text);
      } else {
        outNeeded = std::snprintf(g_output, kBufSize, "%s (0x%X): Unknown Error.\r\n", message, code);
      }
    } else {
      outNeeded = std::snprintf(g_output, kBufSize, "%s\r\n", message);
    }
    if (outNeeded < 0 || static_cast<size_t>(outNeeded) >= kBufSize) {
      g_output[kBufSize - 3] = '\r';
      g_output[kBufSize - 2] = '\n';
      g_output[kBufSize - 1] = 0;
    }

    qx::debugOutput("QX Error Report : ");
    qx::debugOutput(g_output);
    std::memcpy(delivered, g_output, kBufSize);
  }
  qx::deliverReport(delivered);
  return code;
}

}  // namespace

uint32_t QXErrorReport(int32_t withSystemError, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const uint32_t code = reportV(withSystemError != 0, format, ap);
  va_end(ap);
  return code;
}

namespace qx {

void touchReports() { reportLock(); }

void report(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  reportV(false, format, ap);
  va_end(ap);
}

uint32_t reportSystemError(const char* text) { return QXErrorReport(1, "%s", text); }

}  // namespace qx
