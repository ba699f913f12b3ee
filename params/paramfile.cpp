/*
 * Reads parameters line by line through TextFileReader and sorts them by the first character of
 * the value: '$' for a text, '&' for a real number, anything else for an integer. Within a table
 * the first entry of a key stays, also across several loads, because emplace does not replace it.
 */
#include "params/paramfile.h"

#include <cstdlib>
#include <cstring>

#include "common/qxerror.h"
#include "common/qxreports.h"
#include "params/textfile.h"

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading white space, an optional sign, decimal digits; values beyond the
// 32-bit range are held at its ends.
int32_t parseInt(const char* s) {
  while (isSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Held at 2^31 after each digit, so the next v * 10 cannot overflow. 3000000000 ends as
    // 2147483647, -3000000000 as -2147483648.
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  return static_cast<int32_t>(v);
}
}  // namespace

void ParameterFile::ParseLine(const char* text) {
  // The last '=' divides the line: a=b=5 stores 5 under a=b.
  const char* eq = std::strrchr(text, '=');
  if (!eq) return;
  if (text[0] == '/' && text[1] == '/') return;
  // A line holds at most 255 bytes; longer texts are cut to fit the buffers.
  char key[256];
  char value[256];
  size_t keyLen = static_cast<size_t>(eq - text);
  if (keyLen > 255) keyLen = 255;
  std::memcpy(key, text, keyLen);
  key[keyLen] = 0;
  size_t valueLen = strnlen(eq + 1, 255);
  std::memcpy(value, eq + 1, valueLen);
  value[valueLen] = 0;
  if (value[0] == '$') {
    texts_.emplace(key, value + 1);
  } else if (value[0] == '&') {
    reals_.emplace(key, std::strtod(value + 1, nullptr));
  } else {
    ints_.emplace(key, parseInt(value));
  }
}

int ParameterFile::Load(const char* fileName) {
  TextFileReader reader(ParameterPassPhrase());
  if (!reader.Open(fileName)) return 0;
  int32_t eof = 0;
  char line[256];
  while (eof == 0) {
    // The last line can arrive with eof already set, so it is parsed before the loop ends. A
    // failed read also ends the loop, and the entries stored so far stay.
    if (!reader.ReadLine(line, sizeof line, &eof)) break;
    ParseLine(line);
  }
  reader.Close();
  return 1;
}

int ParameterFile::GetInt(const char* key, int32_t* out) const {
  // Looks among the integers only; when the key is not there, *out keeps its value.
  auto it = ints_.find(key);
  if (it == ints_.end()) {
    qx::report(qxmsg::kParamNotFound, key);
    return 0;
  }
  *out = it->second;
  return 1;
}
