/*
 * Writes measurements as CSV text to a named file or to standard output. open() picks the stream
 * and puts the header line on it, write() turns one row into one line through format() and flushes
 * it, and close() gives the stream up. The stream pointer is the shared state: while it is null,
 * write() does nothing and still reports success. header() and format() are static and touch no
 * stream, so the same text can be made from rows held in memory.
 */
#include "tools/monitor/recorder.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace qxmon {

// Sixteen columns; format() writes its fields in this order and keeps all fifteen commas even
// where values are absent.
static const char kHeader[] = "t,time,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2,kind,reply_ms,event\n";

Recorder::~Recorder() { close(); }

bool Recorder::open(const std::string& path, std::string* why) {
  toStdout_ = path == "-";
  // Rows end with a line feed on both builds.
#ifdef _WIN32
  if (toStdout_) _setmode(_fileno(stdout), _O_BINARY);
#endif
  f_ = toStdout_ ? stdout : std::fopen(path.c_str(), "wb");
  if (!f_) {
    *why = std::strerror(errno);
    return false;
  }
  if (std::fputs(kHeader, f_) < 0 || std::fflush(f_) != 0) {
    *why = std::strerror(errno);
    // The error text is taken before this, since closing can change errno; afterwards isOpen() is
    // false.
    close();
    return false;
  }
  return true;
}

const char* Recorder::header() { return kHeader; }

std::string Recorder::format(const Row& r) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "%.4f,%s,", r.t, r.wall.c_str());
  if (r.hasData)
    n += std::snprintf(line + n, sizeof line - n, "%u,%u,%u,%u,%u,", r.regs[0], r.regs[1], r.regs[2], r.regs[3], r.regs[4]);
  else
    n += std::snprintf(line + n, sizeof line - n, ",,,,,");
  if (r.hasAccel)
    n += std::snprintf(line + n, sizeof line - n, "%d,%d,%d,%.5f,%.5f,%.5f,", r.counts[0], r.counts[1], r.counts[2],
                       r.ms2[0], r.ms2[1], r.ms2[2]);
  else
    n += std::snprintf(line + n, sizeof line - n, ",,,,,,");
  n += std::snprintf(line + n, sizeof line - n, "%s,", r.kind);
  if (r.replyMs >= 0) n += std::snprintf(line + n, sizeof line - n, "%.3f", r.replyMs);
  std::string out(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  out += ',';
  // The event's text is quoted as CSV quotes a field, doubling its quotes.
  if (!r.event.empty()) {
    out += '"';
    for (char c : r.event) {
      if (c == '"') out += '"';
      // A line break inside the text would split the row, so it becomes a space.
      out += c == '\n' || c == '\r' ? ' ' : c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

bool Recorder::write(const Row& r, std::string* why) {
  if (!f_) return true;
  const std::string line = format(r);
  // Cleared first, so that an older error is not given as the reason.
  errno = 0;
  if (std::fputs(line.c_str(), f_) < 0 || std::fflush(f_) != 0) {
    *why = errno ? std::strerror(errno) : "write error";
    return false;
  }
  ++rows_;
  return true;
}

void Recorder::close() {
  // Standard output belongs to the process, so it is flushed but left open.
  if (f_ && !toStdout_) std::fclose(f_);
  else if (f_) std::fflush(f_);
  f_ = nullptr;
}

}  // namespace qxmon
