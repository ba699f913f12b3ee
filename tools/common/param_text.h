// Why a parameter file that the reader takes for encrypted may have been
// meant as plain text. The reader calls a file encrypted as soon as one of
// its bytes 2 to 511 is 0x80 or more; a UTF-8 or Latin-1 comment does that.
// A cipher text is full of control bytes, text has none, so a file without
// them that still reads as encrypted is most likely text with such a byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qxparamtext {

struct Clue {
  bool found = false;
  size_t offset = 0;  // of the first byte of 0x80 or more among bytes 2-511
  unsigned value = 0;
  size_t line = 0, column = 0;  // 1-based, column in bytes
};

// head: the file's first 512 bytes (or all of a shorter file).
inline Clue findTextClue(const std::string& head) {
  Clue c;
  for (unsigned char b : head) {
    const bool control = (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F;
    if (control) return c;  // binary: a real cipher text
  }
  for (size_t i = 2; i < head.size() && i < 512; ++i) {
    const unsigned char b = static_cast<unsigned char>(head[i]);
    if (b < 0x80) continue;
    c.found = true;
    c.offset = i;
    c.value = b;
    c.line = 1;
    size_t lineStart = 0;
    for (size_t k = 0; k < i; ++k)
      if (head[k] == '\n') {
        ++c.line;
        lineStart = k + 1;
      }
    c.column = i - lineStart + 1;
    return c;
  }
  return c;
}

// "byte 0xC3 at line 3, column 5 (offset 41)"
inline std::string describe(const Clue& c) {
  char b[96];
  std::snprintf(b, sizeof b, "byte 0x%02X at line %lu, column %lu (offset %lu)", c.value,
                static_cast<unsigned long>(c.line), static_cast<unsigned long>(c.column),
                static_cast<unsigned long>(c.offset));
  return b;
}

// The whole explanation, after "FILE is read as encrypted".
inline std::string explain(const Clue& c) {
  return "it looks like plain text, but its " + describe(c) +
         " is 0x80 or more, and any such byte among bytes 2 to 511 makes the library read a file as "
         "encrypted: keep plain files 7-bit ASCII (write that character in ASCII), or encrypt the file "
         "with qxparams encrypt";
}

// A pass-phrase setting the reader would pass over for its default: set and
// 1 to 3 bytes long. Returns the length, or 0 when the setting is usable.
inline size_t shortPassPhrase(const char* v) {
  if (!v) return 0;
  size_t n = 0;
  while (v[n] && n < 4) ++n;
  return n > 0 && n < 4 ? n : 0;
}

}  // namespace qxparamtext
