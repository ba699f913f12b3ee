// The message link: one awaited command at a time over the serial port, a
// reader thread that assembles lines, hands a reply to its sender and every
// other line to the line handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qxos.h"

namespace qxlink {

// Called on the reader thread with each line that is not a reply and its
// number among the received lines (a higher number arrived later).
using LineHandler = void (*)(const char* line, uint64_t seq);

constexpr size_t kLineSize = 128;

// A command's reply, by value.
struct Reply {
  bool ok = false;  // a reply came; line holds it
  char line[kLineSize] = {};
  uint64_t seq = 0;  // its number among the received lines
  explicit operator bool() const { return ok; }
};

// Makes the link's state and the closed port, at the library's load.
void touch();

void setLineHandler(LineHandler handler);
// Opens the port named "COM<n>" and starts the reader; 1, or 0 (reported).
int open(const char* portName);
// The port is open: the device counts as initialised exactly then.
bool isOpen();
// Stops the reader, closes the events and the port; harmless when closed.
// A sender still waiting is woken and gets no reply.
void close();
// Sends a command (with its CR) and waits for its reply; no reply (not ok)
// when none came (reported). When the line may be out of step it first
// sends a fence that brings it back in step.
Reply send(const char* command);
// After a transfer of several commands: when some went out unfenced, a
// fence that shows whether the board still answers each command once (a
// board that answers twice shows as a reply nobody waits for, and the
// out-of-step count goes up). True when no check is due (also while the
// link is closed) or the check got its reply. False when:
// - the calling thread is one the library gave up on (not reported);
// - another sender holds the link (reported as busy);
// - the link was closed, or opened again, before the check went out
//   (reported as a write to a closed port);
// - the port failed to write it (reported by the port);
// - no reply came within the reply wait, the link was closed during the
//   wait, or the calling thread was given up on during it (reported as no
//   reply).
bool check();
// Writes a command that gets no reply of its own (the start of a
// measurement) straight to the port; 1 when it went out, else 0 (reported).
int post(const char* command);

// Counts the replies that came that no command waited for, the first one
// after the link was in step and every one after it: replies taken since
// the count last rose may have been another command's.
uint64_t outOfStepCount();

// The port number that a name gives by "COM%d"; 0 when it does not match,
// also when the number lies outside the 32-bit range.
uint32_t portNumberFromName(const char* name);

// Assembles received bytes into lines of at most 127 characters; a line
// that runs past 128 characters starts over at its beginning.
class LineAssembler {
 public:
  void feed(const char* bytes, size_t n);

 private:
  char line_[kLineSize] = {};
  size_t pos_ = 0;
};

}  // namespace qxlink
