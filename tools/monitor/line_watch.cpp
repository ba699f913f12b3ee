/*
 * Sorts trace lines into counts with a sample of each kind, and turns those counts into one
 * sentence on request. feed() adds to the counts, mark() clears them for a new window, and fault()
 * only reads them, so it can be asked repeatedly. The last reply taken is kept as bytes, which is
 * how a repeated reply is told from one that nobody asked for.
 */
#include "tools/monitor/line_watch.h"

#include "bridge/commands.h"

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

}  // namespace

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : bytes) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

void LineWatch::feed(const linetrace::Line& t) {
  if (t.dir == 'T') {
    ++sent_;
    ++totalSent_;
    return;
  }
  if (t.dir != 'R') return;
  ++received_;
  std::string b;
  int32_t v = 0;
  // Takes two digits at a time and stops at the first pair that does not parse: "0A2430" gives a
  // line feed, "$" and "0".
  for (size_t i = 0; i + 1 < t.hex.size() && qxcmd::parseHex2(t.hex.c_str() + i, &v); i += 2) b += static_cast<char>(v);
  if (t.what.rfind("reply to ", 0) == 0 || t.what.rfind("fence ", 0) == 0) {
    lastReply_ = b;
    return;
  }
  const bool late = t.what.rfind("late reply", 0) == 0;
  const bool stray = t.what.find("that no command waits for") != std::string::npos;
  if (late || stray) {
    // The same bytes as the last reply taken count as a copy, anything else as unasked. Only the
    // first of each kind is kept as the sample.
    if (b == lastReply_) {
      if (copies_++ == 0) copySample_ = quoted(t);
    } else if (unasked_++ == 0) {
      unaskedSample_ = quoted(t);
    }
    return;
  }
  if (t.what != "ignored") return;
  // Has to come before the foreign test, since a line feed is below 0x20 and would fail
  // protocolShaped. A line feed alone counts here too.
  if (!b.empty() && b[0] == '\n' && (b.size() == 1 || protocolShaped(b.substr(1)))) {
    if (lineFeedLed_++ == 0) lineFeedSample_ = quoted(t);
  } else if (!b.empty() && !protocolShaped(b)) {
    ++foreign_;
    // At most three samples of 12 bytes (24 digits) each keep the message short.
    if (foreignSamples_.size() < 3) foreignSamples_.push_back(hexOf(b.substr(0, 12)) + (b.size() > 12 ? "..." : ""));
  }
}

void LineWatch::mark() {
  // totalSent_ is left alone, so it runs on across windows.
  sent_ = received_ = 0;
  lineFeedLed_ = foreign_ = copies_ = unasked_ = 0;
  lineFeedSample_.clear();
  copySample_.clear();
  unaskedSample_.clear();
  foreignSamples_.clear();
  lastReply_.clear();
}

std::string LineWatch::fault(bool strayReported) const {
  auto lines = [](long n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); };
  // The first count that is not zero decides the answer, so when several kinds were seen only the
  // earliest in this order is named.
  if (lineFeedLed_ > 0)
    return "the board ends its lines with CR LF: " + lines(lineFeedLed_) +
           " from it began with a line feed, which the library passes over (" + lineFeedSample_ +
           "); set the board to end each line with a carriage return alone";
  if (copies_ > 0)
    return "the board answers twice: " + std::to_string(copies_) + " repl" + (copies_ == 1 ? "y" : "ies") +
           " came a second time (" + copySample_ + ")" +
           (strayReported ? ", and the library reports \"QXDB::ThreadProc : A reply came that no command waits for.\"" : "");
  if (foreign_ > 0) {
    std::string s;
    for (const auto& f : foreignSamples_) s += (s.empty() ? "" : ", ") + f;
    return "bytes came that are not the protocol's: " + lines(foreign_) + " the library passed over (" + s +
           "); check that the board sends at 115200 8N1";
  }
  if (unasked_ > 0 || strayReported)
    return "replies came that no command waits for" +
           (unasked_ > 0 ? " (" + std::to_string(unasked_) + ", e.g. " + unaskedSample_ + ")" : std::string()) +
           ": the library reports \"QXDB::ThreadProc : A reply came that no command waits for.\"";
  if (silent())
    return "nothing came back from the board: " + std::to_string(sent_) + " command" + (sent_ == 1 ? "" : "s") +
           " went out and not one byte came in; check that it is powered and wired (TX and RX crossed, 115200 8N1)";
  return "";
}

}  // namespace qxmon
