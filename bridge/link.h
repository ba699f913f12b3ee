// The message link: one awaited command at a time over the serial port, a
// reader thread that assembles lines, hands a reply to its sender and every
// other line to the line handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qxos.h"

namespace QXDB {

using LineHandler = void (*)(const char* line);

constexpr size_t kLineSize = 128;
constexpr int kReplyWaitMs = 1000;

void SetLineHandler(LineHandler handler);
// Opens the port named "COM<n>" and starts the reader; 1, or 0 (reported).
int Open(const char* portName);
// Stops the reader, closes the events and the port; harmless when closed.
void Close();
// Sends a command (with its CR) and waits for its reply. Returns the reply
// line, which stays valid on this thread until its next Send, or null.
const char* Send(const char* command);
// The reader thread's procedure (one per platform).
uint32_t ThreadProc(void* unused);

// The stop event of the link, for the reader thread to keep a copy of.
qx::Event StopEvent();

// The port number that a name gives by "COM%d"; 0 when it does not match.
uint32_t PortNumberFromName(const char* name);

// Assembles received bytes into lines of at most 127 characters; a line
// that runs past 128 characters starts over at its beginning.
class LineAssembler {
 public:
  void Feed(const char* bytes, size_t n);

 private:
  char line_[kLineSize] = {};
  size_t pos_ = 0;
};

// The steps of Send around the transmission: takes the link for a command
// (false when another waits), and ends the wait: true when the reply came
// (it is in dest); with giveUp the link is idle again otherwise.
bool TakeLink(const char* command, char* dest, uint64_t* token, qx::Event* ack);
bool EndWait(uint64_t token, bool giveUp);

// Routes one line: the reply to the waiting sender, or to the line handler.
// len is the count of bytes received before the carriage return.
void RouteLine(const char* line, size_t len);

}  // namespace QXDB

