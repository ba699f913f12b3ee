// A trace of the line for bringing up a board: every command sent and every
// line received, with what the link made of it, written to the file that the
// environment variable QX_TRACE names. Off unless that variable is set; then
// each call costs one test of a flag.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/qxtracekind.h"

namespace qxtrace {

extern std::atomic<bool> g_on;
inline bool on() { return g_on.load(std::memory_order_relaxed); }

// Makes the trace's state at load, so that it outlives the teardown.
void touch();
// Opens the file named by QX_TRACE, if any and not yet open (at each
// opening of the port).
void start();
// Closes it (at unload).
void stop();

// Bytes written to the board.
void sent(const char* bytes, size_t n);
// A line received (without its carriage return) and what became of it:
// its kind, and the command it answers (a reply, a fence) or the code it
// carries (a late or stray reply); subject may be null.
void received(const char* line, size_t n, Kind kind, const char* subject);
// Something the link did: a time-out, a fence, an opening or closing.
void note(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace qxtrace
