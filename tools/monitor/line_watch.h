// What the library's line trace shows of the board: every line the library
// sent and received, with what the link made of it, read back by the tools
// so that a fault is named for what was seen on the line (line feeds after
// the carriage returns, replies that come twice, bytes that are not the
// protocol's, replies that come slowly or after the library gave up on
// them, or nothing at all) instead of guessed. Thread-free: the tool
// feeds it the trace's lines as it reads them.
#pragma once

#include <cstdint>
#include <deque>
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
  // strayReported: the library reported a stray reply (qxmsg::kReaderStrayReply).
  std::string fault(bool strayReported) const;
  // Every fault the lines show, the weightiest first, one sentence each.
  std::vector<std::string> faults(bool strayReported) const;
  // The same fault's text changes as its counts grow; this part does not.
  static std::string faultKind(const std::string& fault) { return fault.substr(0, fault.find(':')); }

  // The library's reply time-out: a reply that comes later was given up on.
  static constexpr double kReplyTimeoutS = 1.0;
  // A reply in time that took this long or more is a slow one: a board at
  // 115200 baud answers within a few milliseconds.
  static constexpr double kSlowReplyS = 0.1;  // "100 ms" in its sentence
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

  // Commands that await a reply and have not had it yet, oldest first.
  struct Sent {
    std::string command;  // without its carriage return ("02E0")
    double t;
  };
  std::deque<Sent> waiting_;
  // Replies that came after the library's time-out (the command's own, not
  // a copy): how many, the first one's command and lateness, the worst.
  long lateReplies_ = 0;
  std::string lateFirstCommand_, lateSample_;
  double lateFirstS_ = 0, lateWorstS_ = 0;
  // Replies in time: how many, and those that took kSlowReplyS or more.
  long timely_ = 0, slow_ = 0;
  double slowSumS_ = 0, slowWorstS_ = 0;
};

}  // namespace qxmon
