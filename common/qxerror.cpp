#include "common/qxerror.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/qxos.h"
#include "common/qxreporthandler.h"

namespace {

constexpr size_t kBufSize = 1024;

// Reports come from every thread of the library; one lock keeps a report's
// two writes together and the shared output buffer whole.
// It is never destroyed, so reports made while the library unloads still
// find it.
qx::Lock& reportLock() {
  static qx::Lock* lock = new qx::Lock;
  return *lock;
}

char g_output[kBufSize];

uint32_t reportV(bool withSystemError, const char* format, va_list ap) QX_PRINTF(2, 0);

uint32_t reportV(bool withSystemError, const char* format, va_list ap) {
  const uint32_t code = withSystemError ? qx::lastError() : 0;

  // The host's handler gets its own copy, after the lock is let go: it may
  // call into the library, which may report again, from this thread or
  // from one that this thread waits for.
  char delivered[kBufSize];
  {
    qx::Guard guard(reportLock());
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

void report(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  reportV(false, format, ap);
  va_end(ap);
}

uint32_t reportSystemError(const char* text) { return QXErrorReport(1, "%s", text); }

}  // namespace qx
