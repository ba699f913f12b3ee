// The simulator's line record: one event a line, in the layout of the
// library's line trace (QX_TRACE), so that both can be replayed:
//
//   # qxsim line record: time in microseconds, TX to the board, RX from it, -- the simulator
//          1234 TX 303245300D  "02E0\r"  read register E0
//          1301 RX 24303230330D  "$0203\r"  reply to 02E0
//
// The time counts from the start of the record; TX is what the host sent
// (one command line, with its carriage return), RX what the board wrote
// (the exact bytes of one write). The text after the hex is for people and
// is not read back. Lines starting with "#" and "--" events are comments.
//
// A library trace has the same fields, but its RX events are whole lines
// without their carriage return; the reader knows it by its header line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace linerec {

inline std::string hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The bytes as a C string literal: printable ASCII as is, escapes for the rest.
inline std::string quoted(const std::string& s) {
  std::string out = "\"";
  char b[8];
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
    else if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
    else {
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out + "\"";
}

inline const char* header() {
  return "# qxsim line record: time in microseconds, TX to the board, RX from it, -- the simulator";
}

// One event line, without its line feed.
inline std::string event(int64_t us, const char* dir, const std::string& bytes, const std::string& what) {
  char t[32];
  std::snprintf(t, sizeof t, "%12lld ", static_cast<long long>(us));
  std::string out = t;
  out += dir;
  out += ' ';
  out += hex(bytes);
  out += "  ";
  out += quoted(bytes);
  if (!what.empty()) out += "  " + what;
  return out;
}

inline std::string note(int64_t us, const std::string& text) {
  char t[32];
  std::snprintf(t, sizeof t, "%12lld -- ", static_cast<long long>(us));
  return t + text;
}

// A recording read back for replay: for each command text (without its
// carriage return), what the board sent in answer to each of its
// occurrences, and the lines nobody asked for.
struct Piece {
  int64_t us;  // after the command's carriage return, or after the first command
  std::string bytes;
};
struct Answer {
  std::vector<Piece> pieces;  // none: the board did not answer that time
};
struct Recording {
  std::map<std::string, std::vector<Answer>> answers;
  std::vector<Piece> unasked;  // in time order
  size_t commands = 0, lines = 0;
  bool hasCommands() const { return commands > 0; }

  // Reads FILE; on failure returns false with the reason in *error.
  bool load(const std::string& path, std::string* error);

 private:
  struct Pending {
    std::string cmd;
    int64_t us;
    size_t index;  // into answers[cmd]
  };
  struct Line {
    int64_t firstUs = 0;
    std::vector<Piece> pieces;  // absolute times
  };
  void onHost(int64_t us, const std::string& bytes);
  void onBoard(int64_t us, const std::string& bytes);
  void finishLine();

  std::string hostBuf_;
  Line line_;
  std::vector<Pending> pending_;
  int64_t firstCmdUs_ = -1;
};

inline void Recording::onHost(int64_t us, const std::string& bytes) {
  for (char c : bytes) {
    if (c != '\r') {
      if (hostBuf_.size() < 4096) hostBuf_.push_back(c);
      continue;
    }
    std::vector<Answer>& list = answers[hostBuf_];
    list.emplace_back();
    pending_.push_back(Pending{hostBuf_, us, list.size() - 1});
    if (firstCmdUs_ < 0) firstCmdUs_ = us;
    ++commands;
    hostBuf_.clear();
  }
}

// Board bytes are cut into lines at each carriage return (with a line feed
// right after it); a line may come in several writes.
inline void Recording::onBoard(int64_t us, const std::string& bytes) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') continue;
    size_t end = i + 1;
    if (end < bytes.size() && bytes[end] == '\n') ++end;
    if (line_.pieces.empty()) line_.firstUs = us;
    line_.pieces.push_back(Piece{us, bytes.substr(start, end - start)});
    finishLine();
    start = end;
    i = end - 1;
  }
  if (start < bytes.size()) {
    if (line_.pieces.empty()) line_.firstUs = us;
    line_.pieces.push_back(Piece{us, bytes.substr(start)});
  }
}

// Matches a board line to the command it answers. The board answers in
// order, so a reply goes to the oldest waiting command of its code, and the
// commands before that one got no reply. A frame goes to the oldest waiting
// start-measurement command and leaves the others waiting (frames may
// follow later commands' replies). Anything else was unasked.
inline void Recording::finishLine() {
  if (line_.pieces.empty()) return;
  ++lines;
  std::string text;
  for (const Piece& p : line_.pieces) text += p.bytes;
  size_t at = 0;
  while (at < text.size() && text[at] == '\n') ++at;
  std::string code;
  if (text.size() >= at + 3 && text[at] == '$') code = text.substr(at + 1, 2);
  size_t match = pending_.size();
  for (size_t i = 0; i < pending_.size() && !code.empty(); ++i) {
    const Pending& p = pending_[i];
    if (p.us > line_.firstUs) break;
    const bool start = p.cmd == "1100";
    if (code == "11" ? start : (!start && p.cmd.compare(0, 2, code) == 0)) {
      match = i;
      break;
    }
  }
  if (match < pending_.size()) {
    const Pending p = pending_[match];
    Answer& a = answers[p.cmd][p.index];
    for (const Piece& piece : line_.pieces) a.pieces.push_back(Piece{piece.us > p.us ? piece.us - p.us : 0, piece.bytes});
    if (code == "11") {
      pending_.erase(pending_.begin() + static_cast<long>(match));
    } else {
      std::vector<Pending> kept;
      for (size_t i = 0; i < pending_.size(); ++i)
        if (i > match || (i < match && pending_[i].cmd == "1100")) kept.push_back(pending_[i]);
      pending_.swap(kept);
    }
  } else {
    for (const Piece& piece : line_.pieces) unasked.push_back(piece);
  }
  line_ = Line();
}

inline bool Recording::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read it";
    return false;
  }
  bool wholeLines = false;  // a library trace: RX events lack their carriage return
  int64_t base = 0, last = 0;
  std::string text;
  size_t lineNo = 0;
  while (std::getline(in, text)) {
    ++lineNo;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (text[first] == '#') {
      // Each header starts a session whose times begin again at zero.
      const bool lib = text.find("QX5120 line trace") != std::string::npos;
      if (lib || text.find("qxsim line record") != std::string::npos) {
        wholeLines = lib;
        base = last;
      }
      continue;
    }
    std::istringstream f(text);
    std::string t, dir, hexText;
    f >> t >> dir;
    bool ok = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos && t.size() < 16;
    if (ok && dir == "--") continue;
    ok = ok && (dir == "TX" || dir == "RX");
    std::string bytes;
    if (ok) {
      f >> hexText;
      if (!hexText.empty() && hexText[0] == '"') hexText.clear();  // no bytes: the text comes at once
      ok = hexText.size() % 2 == 0 && hexText.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
      for (size_t i = 0; ok && i < hexText.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    }
    if (!ok) {
      *error = "line " + std::to_string(lineNo) + " is not an event (want: TIME_US TX|RX HEX [text])";
      return false;
    }
    const int64_t us = base + std::stoll(t);
    last = us;
    if (dir == "TX") {
      onHost(us, bytes);
    } else {
      if (wholeLines) bytes.push_back('\r');
      onBoard(us, bytes);
    }
  }
  finishLine();
  if (commands == 0 && lines == 0) {
    *error = "holds no events";
    return false;
  }
  // Unasked lines count from the first command (from the start when the
  // recording has none); those before it are sent when it comes.
  const int64_t origin = firstCmdUs_ >= 0 ? firstCmdUs_ : 0;
  for (Piece& p : unasked) p.us -= origin;
  pending_.clear();
  return true;
}

}  // namespace linerec
