#include "tools/monitor/line_watch.h"

#include <cctype>
#include <cstdlib>

namespace qxmon {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A line as the board's protocol writes it: "$" and printable text.
bool protocolShaped(const std::string& b) {
  if (b.empty() || b[0] != '$') return false;
  for (unsigned char c : b)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string quoted(const TraceLine& l) { return "RX " + hexOf(l.bytes); }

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

// "%12lld TX 30330D  \"03\\r\"" and "%12lld RX HEX  \"text\"  what", or
// "%12lld -- note".
bool parseTraceLine(const std::string& line, TraceLine* out) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  char* end = nullptr;
  const long long us = std::strtoll(line.c_str() + i, &end, 10);
  i = static_cast<size_t>(end - line.c_str());
  if (i + 3 > line.size() || line[i] != ' ') return false;
  const std::string tag = line.substr(i + 1, 2);
  i += 3;
  TraceLine t;
  t.us = us;
  t.text = line;
  if (tag == "--") {
    t.kind = TraceLine::Kind::kNote;
    t.what = i < line.size() ? line.substr(i + 1) : std::string();
    *out = t;
    return true;
  }
  if (tag != "TX" && tag != "RX") return false;
  t.kind = tag == "TX" ? TraceLine::Kind::kSent : TraceLine::Kind::kReceived;
  if (i < line.size() && line[i] == ' ') ++i;
  while (i + 1 < line.size() && hexValue(line[i]) >= 0 && hexValue(line[i + 1]) >= 0) {
    t.bytes += static_cast<char>(hexValue(line[i]) * 16 + hexValue(line[i + 1]));
    i += 2;
  }
  // Past the quoted text (its quotes and backslashes are escaped) to the remark.
  const size_t open = line.find('"', i);
  if (open != std::string::npos) {
    size_t j = open + 1;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    if (j + 1 < line.size()) {
      size_t k = j + 1;
      while (k < line.size() && line[k] == ' ') ++k;
      t.what = line.substr(k);
    }
  }
  *out = t;
  return true;
}

void LineWatch::feed(const std::string& traceLine) {
  TraceLine t;
  if (!parseTraceLine(traceLine, &t)) return;
  recent_.push_back(t);
  if (recent_.size() > kKeep) recent_.pop_front();
  if (t.kind == TraceLine::Kind::kSent) {
    ++sent_;
    ++totalSent_;
    return;
  }
  if (t.kind != TraceLine::Kind::kReceived) return;
  ++received_;
  const std::string& b = t.bytes;
  if (t.what.rfind("reply to ", 0) == 0 || t.what.rfind("fence ", 0) == 0) {
    lastReply_ = b;
    return;
  }
  const bool late = t.what.rfind("late reply", 0) == 0;
  const bool stray = t.what.find("that no command waits for") != std::string::npos;
  if (late || stray) {
    if (b == lastReply_) {
      if (copies_++ == 0) copySample_ = quoted(t);
    } else if (unasked_++ == 0) {
      unaskedSample_ = quoted(t);
    }
    return;
  }
  if (t.what != "ignored") return;
  if (!b.empty() && b[0] == '\n' && (b.size() == 1 || protocolShaped(b.substr(1)))) {
    if (lineFeedLed_++ == 0) lineFeedSample_ = quoted(t);
  } else if (!b.empty() && !protocolShaped(b)) {
    ++foreign_;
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
}

std::string LineWatch::fault(bool strayReported) const {
  auto lines = [](long n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); };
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
