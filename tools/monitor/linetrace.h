// The library's line trace (QX_TRACE), caught as it is written: every
// command the library sent, every line it received and what it made of it
// (a reply, a late reply, a frame, ignored, ...), and its notes. The live
// view shows the latest of them.
//
// The library writes its trace to a file it opens by name. Here that name is
// a pipe read by a thread of the monitor, so nothing grows on disk; a trace
// file the user asked for (--trace, or QX_TRACE set before) still gets every
// byte, appended by that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxmon {
namespace linetrace {

struct Line {
  double t = 0;       // seconds on the monitor's clock
  char dir = '-';     // 'T' sent to the board, 'R' received from it, '-' a note of the library
  std::string hex;    // the bytes in hex (TX and RX)
  std::string text;   // the bytes as text, with C escapes, as the library wrote them; the note for '-'
  std::string what;   // what the library made of a received line ("reply to 02E0", "frame", "ignored", ...)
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

// Before the library is loaded: points QX_TRACE at the pipe and starts the
// reading thread. copyTo: the trace file to append to as well ("" none).
// False with *why when the trace cannot be caught (the library then traces
// as before).
bool start(const std::string& copyTo, std::function<double()> now,
           std::function<void(const std::vector<Line>&)> sink, std::string* why);
// Reads what is left and ends the thread; after it the sink is not called.
void stop();

}  // namespace linetrace
}  // namespace qxmon
