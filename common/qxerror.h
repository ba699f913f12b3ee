// The library's one error report: formats a message, optionally with the
// system's error code and text, and writes it to the debugger output.
// The texts live in common/qxreports.h.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define QX_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define QX_PRINTF(a, b)
#endif

// Returns the system error code that was reported (0 without one).
uint32_t QXErrorReport(int32_t withSystemError, const char* format, ...) QX_PRINTF(2, 3);

namespace qx {
// Makes the report lock, at the library's load: made before the other
// subsystems' state, it outlives them at unload.
void touchReports();
// Reports a fault that no system call gave: the formatted text and CR LF.
void report(const char* format, ...) QX_PRINTF(1, 2);
// Reports a failed system call: the text, then the last system error code
// and the system's text for it. Returns that code.
uint32_t reportSystemError(const char* text);
}  // namespace qx
