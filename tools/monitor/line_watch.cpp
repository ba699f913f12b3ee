/*
 * Sorts the traced lines into counters and words the counters as faults of the line or the board.
 * feed queues sent commands that await a reply and matches received lines against that queue,
 * guided by the kind the trace gives them. mark empties the queue and the counters for a new
 * window but keeps totalSent_, which callers compare across a transfer. faults turns what is left
 * into sentences in a fixed order, and fault takes the first.
 */
#include "tools/monitor/line_watch.h"

#include "bridge/commands.h"
#include "common/qxreports.h"
#include "common/qxtracekind.h"

#include <cstdio>

namespace qxmon {

namespace {

// A line as the board's protocol writes it: "$" and printable text.
bool protocolShaped(const std::string& b) {
  if (b.empty() || b[0] != '$') return false;
  for (unsigned char c : b)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string quoted(const linetrace::Line& l) { return "RX " + l.hex; }

// What a command asks the board, for sentences.
std::string commandName(const std::string& c) {
  // Whole commands are tested before prefixes: "02C0" becomes "the read of register C0" and
  // "01E003" "the write of 03 to register E0". Anything else is shown as it stands.
  if (c == "03") return "the reset";
  if (c == "21") return "the accelerometer poll";
  if (c == "41") return "the return to mode 3";
  if (c.size() >= 4 && c.compare(0, 2, "02") == 0) return "the read of register " + c.substr(2, 2);
  if (c.size() >= 6 && c.compare(0, 2, "01") == 0) return "the write of " + c.substr(4, 2) + " to register " + c.substr(2, 2);
  return "the command " + c;
}

std::string secondsText(double s) {
  char b[32];
  // 0.25 gives "0.25 s" and 12.34 gives "12.3 s".
  std::snprintf(b, sizeof b, s < 10 ? "%.2f s" : "%.1f s", s);
  return b;
}

// Kept bounded: a board that never answers does not grow the list.
constexpr size_t kWaitingCap = 64;

}  // namespace

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string h;
  // The unsigned type keeps the shift from giving a negative index for bytes of 0x80 and up; 0xA5
  // becomes "A5".
  for (unsigned char c : bytes) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

void LineWatch::feed(const linetrace::Line& t) {
  std::string b;
  int32_t v = 0;
  // Decoding stops at the first pair that is not hex, and an odd last digit is left out.
  for (size_t i = 0; i + 1 < t.hex.size() && qxcmd::parseHex2(t.hex.c_str() + i, &v); i += 2) b += static_cast<char>(v);
  if (t.dir == 'T') {
    ++sent_;
    ++totalSent_;
    while (!b.empty() && (b.back() == '\r' || b.back() == '\n')) b.pop_back();
    // The line end is off by now, so the stored text can equal the command the trace names with a
    // reply. Commands that await none count as sent but are not queued.
    if (b.size() >= 2 && qxcmd::isAwaitedCode(b[0], b[1])) {
      if (waiting_.size() >= kWaitingCap) waiting_.pop_front();
      waiting_.push_back(Sent{b, t.t});
    }
    return;
  }
  if (t.dir != 'R') return;
  ++received_;
  if (t.kind == qxtrace::Kind::kReply || t.kind == qxtrace::Kind::kFence) {
    lastReply_ = b;
    // The reply's command, named by the trace: how long it took.
    const std::string& command = t.subject;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->command != command) continue;
      const double took = t.t - it->t;
      // A slow reply counts here too, which makes "slow of timely" a true share: one that took
      // 0.25 s raises both.
      ++timely_;
      if (took >= kSlowReplyS) {
        ++slow_;
        slowSumS_ += took;
        if (took > slowWorstS_) slowWorstS_ = took;
      }
      // Older ones of the same command were given up on.
      waiting_.erase(waiting_.begin(), it + 1);
      break;
    }
    return;
  }
  if (t.kind == qxtrace::Kind::kLate || t.kind == qxtrace::Kind::kStray) {
    // The reply to a command of its code that the library gave up on: the
    // board is slow. A copy of a reply taken is not one.
    for (auto it = waiting_.begin(); b.size() >= 3 && it != waiting_.end(); ++it) {
      if (it->command.compare(0, 2, b, 1, 2) != 0 || t.t - it->t < kReplyTimeoutS * 0.95) continue;
      const double after = t.t - it->t;
      // Only the first late reply supplies the command and the sample; later ones raise the count
      // and perhaps the worst time.
      if (lateReplies_++ == 0) {
        lateFirstCommand_ = it->command;
        lateFirstS_ = after;
        lateSample_ = quoted(t);
      }
      if (after > lateWorstS_) lateWorstS_ = after;
      // Removed so that a second late line cannot claim the same command. The erase invalidates
      // the iterator, hence the return at once.
      waiting_.erase(it);
      return;
    }
    // lastReply_ holds replies that were taken, not late ones, so equal text here means a repeat.
    if (b == lastReply_) {
      if (copies_++ == 0) copySample_ = quoted(t);
    } else if (unasked_++ == 0) {
      unaskedSample_ = quoted(t);
    }
    return;
  }
  if (t.kind != qxtrace::Kind::kIgnored) return;
  // A lone line feed counts, and so does one before protocol text, as in 0A2430323033. A line feed
  // before other bytes falls to the foreign branch.
  if (!b.empty() && b[0] == '\n' && (b.size() == 1 || protocolShaped(b.substr(1)))) {
    if (lineFeedLed_++ == 0) lineFeedSample_ = quoted(t);
  } else if (!b.empty() && !protocolShaped(b)) {
    ++foreign_;
    // Keeps three samples at most, each cut to 12 bytes, or 24 hex digits, so the sentence stays
    // short.
    if (foreignSamples_.size() < 3) foreignSamples_.push_back(hexOf(b.substr(0, 12)) + (b.size() > 12 ? "..." : ""));
  }
}

void LineWatch::mark() {
  sent_ = received_ = 0;
  lineFeedLed_ = foreign_ = copies_ = unasked_ = 0;
  lineFeedSample_.clear();
  copySample_.clear();
  unaskedSample_.clear();
  foreignSamples_.clear();
  lastReply_.clear();
  // A reply to a command sent before the mark will find nothing waiting and cannot count as timely
  // or late.
  waiting_.clear();
  lateReplies_ = timely_ = slow_ = 0;
  lateFirstCommand_.clear();
  lateSample_.clear();
  lateFirstS_ = lateWorstS_ = slowSumS_ = slowWorstS_ = 0;
}

std::string LineWatch::fault(bool strayReported) const {
  const std::vector<std::string> f = faults(strayReported);
  return f.empty() ? std::string() : f[0];
}

// The order of these blocks is the ranking, so moving one changes what fault returns. Several can
// apply at once.
std::vector<std::string> LineWatch::faults(bool strayReported) const {
  std::vector<std::string> out;
  auto lines = [](long n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); };
  if (lineFeedLed_ > 0)
    out.push_back("the board ends its lines with CR LF: " + lines(lineFeedLed_) +
                  " from it began with a line feed, which the library passes over (" + lineFeedSample_ +
                  "); set the board to end each line with a carriage return alone");
  if (copies_ > 0)
    out.push_back("the board answers twice: " + std::to_string(copies_) + " repl" + (copies_ == 1 ? "y" : "ies") +
                  " came a second time (" + copySample_ + ")" +
                  (strayReported ? ", and the library reports \"" + std::string(qxmsg::kReaderStrayReply) + "\""
                                 : std::string()));
  if (foreign_ > 0) {
    std::string s;
    for (const auto& f : foreignSamples_) s += (s.empty() ? "" : ", ") + f;
    out.push_back("bytes came that are not the protocol's: " + lines(foreign_) + " the library passed over (" + s +
                  "); check that the board sends at 115200 8N1");
  }
  if (lateReplies_ > 0) {
    std::string s = "the board is slow, not silent: it answered " + commandName(lateFirstCommand_) + " after about " +
                    secondsText(lateFirstS_) + ", past the library's 1 s time-out, so the library had given up on it (" +
                    lateSample_ + ")";
    if (lateReplies_ > 1)
      s += "; " + std::to_string(lateReplies_) + " replies came after the time-out, the latest " +
           secondsText(lateWorstS_) + " after its command";
    out.push_back(s);
  }
  // Copies already explain a stray report, so the report alone adds this sentence only when there
  // are none. With unasked_ at 0 the count and example are left out.
  if (unasked_ > 0 || (strayReported && copies_ == 0))
    out.push_back(std::string("replies came ") + qxtrace::kStrayClause +
                  (unasked_ > 0 ? " (" + std::to_string(unasked_) + ", e.g. " + unaskedSample_ + ")" : std::string()) +
                  ": the library reports \"" + qxmsg::kReaderStrayReply + "\"");
  // The test also keeps the average below from dividing by zero.
  if (slow_ > 0)
    out.push_back("the board answers slowly: " + std::to_string(slow_) + " of " + std::to_string(timely_) +
                  (timely_ == 1 ? " reply" : " replies") + " took 100 ms or more (about " + secondsText(slowSumS_ / static_cast<double>(slow_)) + ", the slowest " +
                  secondsText(slowWorstS_) + "), within the library's 1 s time-out; a board at 115200 baud answers "
                  "within a few milliseconds");
  // With nothing received, no counter of received lines can have added a sentence above, so
  // standing last does not hide this one behind them.
  if (silent())
    out.push_back("nothing came back from the board: " + std::to_string(sent_) + " command" + (sent_ == 1 ? "" : "s") +
                  " went out and not one byte came in; check that it is powered and wired (TX and RX crossed, 115200 8N1)");
  return out;
}

}  // namespace qxmon
