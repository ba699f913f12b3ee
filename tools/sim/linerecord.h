// The simulator's line record: one event a line, in the layout of the
// library's line trace (QX_TRACE):
//
//   # qxsim line record: time in microseconds, TX to the board, RX from it, -- the simulator
//          1234 TX 303245300D  "02E0\r"  read register E0
//          1301 RX 24303230330D  "$0203\r"  reply to 02E0
//
// The time counts from the start of the record; TX is what the host sent
// (one command line, with its carriage return), RX what the board wrote
// (the exact bytes of one write). The text after the hex is for people and
// is not read back. Lines starting with "#" and "--" events are comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace linerec
