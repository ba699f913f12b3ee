// The message link: one awaited command at a time over the serial port, a
// reader thread that assembles lines, hands a reply to its sender and every
// other line to the line handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qxos.h"

namespace qxlink {

using LineHandler = void (*)(const char* line);

constexpr size_t kLineSize = 128;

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
// Sends a command (with its CR) and waits for its reply. Returns the reply
// line, which stays valid on this thread until its next Send, or null.
// After a missed or unexpected reply it first brings the link back in step.
const char* send(const char* command);
// Writes a command that gets no reply of its own (the start of a
// measurement) straight to the port; 1 when it went out, else 0 (reported).
int post(const char* command);

// Lines are numbered as they arrive: the number of the reply that this
// thread's last Send returned, and of the line being routed now (on the
// reader thread). A higher number arrived later.
uint64_t lastReplySeq();
uint64_t routingSeq();

// Counts the times the link found itself out of step without a fence (a
// reply came that no command waited for): replies taken since the last
// exchange known to be in step may have been another command's.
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

// One command waiting for its reply.
struct Exchange {
  const char* command = nullptr;  // for the line trace
  char pending[2] = {0, 0};
  char* dest = nullptr;  // receives the reply line, kLineSize bytes
  int expect = 1;        // the reply is the expect-th line with the code
  int seen = 0;
  bool done = false;     // the reply is in dest
  bool closed = false;   // the link was closed meanwhile
  // A reply that no command waited for came in the same read as the reply:
  // the board answers twice, and this reply may be an earlier command's.
  bool suspect = false;
  bool fenced = false;   // a fence went before it: its reply is its own
  uint64_t replySeq = 0;
  qx::Event wake;        // signalled when done or closed
};

// The steps of Send around the transmission, for tests: takes the link and
// makes ex the awaited exchange (false when another command waits), and
// ends the wait: true when the reply came; otherwise, with giveUp, the
// exchange is withdrawn and the link idle again.
bool takeLink(const char* command, Exchange* ex);
bool endWait(Exchange* ex, bool giveUp);

}  // namespace qxlink
