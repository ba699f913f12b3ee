// What the library's line trace shows of the board: every line the library
// sent and received, with what the link made of it, read back by the tools
// so that a fault is named for what was seen on the line (line feeds after
// the carriage returns, replies that come twice, bytes that are not the
// protocol's, or nothing at all) instead of guessed. Thread-free: the tool
// feeds it the trace's lines as it reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/monitor/linetrace.h"

namespace qxmon {

// The bytes in hex, as the trace shows them ("0A2430323033").
std::string hexOf(const std::string& bytes);

class LineWatch {
 public:
  void feed(const linetrace::Line& line);

  // Starts a new window of counts (at a bring-up, say).
  void mark();

  // What the lines since the last mark show to be wrong with the board's
  // side of the line, in one sentence; "" when nothing there is wrong.
  // strayReported: the library reported a reply that no command waits for.
  std::string fault(bool strayReported) const;
  // The same fault's text changes as its counts grow; this part does not.
  static std::string faultKind(const std::string& fault) { return fault.substr(0, fault.find(':')); }
  // Whether nothing at all came from the board since the last mark
  // although commands went out.
  bool silent() const { return sent_ > 0 && received_ == 0; }

  long sent() const { return sent_; }
  long received() const { return received_; }
  long totalSent() const { return totalSent_; }


 private:
  long sent_ = 0, received_ = 0, totalSent_ = 0;
  long lineFeedLed_ = 0;   // lines that began with a line feed
  long foreign_ = 0;       // lines with bytes that are not the protocol's
  long copies_ = 0;        // a reply's text again, right after it was taken
  long unasked_ = 0;       // replies that no command waited for, not copies
  std::string lineFeedSample_, copySample_, unaskedSample_;
  std::vector<std::string> foreignSamples_;
  std::string lastReply_;  // the text of the last reply taken
};

}  // namespace qxmon
