// The library's line trace (QX_TRACE) as the tools read it back: every
// command the library sent, every line it received and what it made of it
// (its kind: a reply, a late reply, a frame, ignored, ...), and its notes. The host
// session reads the file (see host_session.h); the live view shows the
// latest lines and the line watch names what they show to be wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/qxtracekind.h"

namespace qxmon {
namespace linetrace {

struct Line {
  double t = 0;       // seconds on the monitor's clock
  char dir = '-';     // 'T' sent to the board, 'R' received from it, '-' a note of the library
  std::string hex;    // the bytes in hex (TX and RX)
  std::string text;   // the bytes as text, with C escapes, as the library wrote them; the note for '-'
  std::string what;   // what the library made of a received line, in its words ("reply to 02E0", "frame", ...)
  // The same as the tools read it: the line's kind, and the command it
  // answers or the code it carries ("02E0"; empty when the kind has none).
  qxtrace::Kind kind = qxtrace::Kind::kUnknown;
  std::string subject;
};

// One line of the trace file, without its line end, into *out (t is the
// trace's own time in seconds); false for the header and for what is not a
// trace line.
bool parse(const std::string& line, Line* out);

// Cuts the trace's bytes into lines and hands on each parsed one, on the
// monitor's clock: the trace's time 0 is when its header came.
class Splitter {
 public:
  Splitter(std::function<double()> now, std::function<void(const std::vector<Line>&)> sink)
      : now_(std::move(now)), sink_(std::move(sink)) {}
  void feed(const char* bytes, size_t n);

 private:
  std::function<double()> now_;
  std::function<void(const std::vector<Line>&)> sink_;
  std::string pending_;
  bool haveZero_ = false;
  double zero_ = 0;
};

}  // namespace linetrace
}  // namespace qxmon
