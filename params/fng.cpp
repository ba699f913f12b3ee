/*
 * Builds a file name by walking a pattern once, turning each literal character or '%' code into a
 * piece of text and appending it to a 260-byte buffer. The host's name and folder are cut from the
 * path that modulePath gives, and its version is looked up by the file name in that path. The
 * running number and the random seed outlive a call, so the same pattern can give a new name next
 * time.
 */
#include "params/fng.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qxerror.h"
#include "common/qxreports.h"

namespace qxfng {
namespace {
// Process-wide and unguarded: names are expanded on one thread at a time.
int32_t g_seedMarker = 0;
// Moves on at each %n, also twice within one pattern. It is shown modulo 10000, so 9999 is
// followed by 0000.
uint32_t g_sequence = 1;

// Copies text into out within size bytes: its length, or kDidNotFit when it
// needs size characters or more (out then holds the first size - 1).
int copyWithin(char* out, size_t size, const char* text) {
  const size_t len = std::strlen(text);
  if (size == 0) return kDidNotFit;
  if (len >= size) {
    std::memcpy(out, text, size - 1);
    out[size - 1] = 0;
    return kDidNotFit;
  }
  std::memcpy(out, text, len + 1);
  return static_cast<int>(len);
}

// The last separator of the host's path; nullptr when there is none.
const char* lastSeparator(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p; ++p)
    if (isSeparator(*p)) last = p;
  return last;
}
}  // namespace

int hostName(char* out, size_t size) {
  char path[kMaxPath];
  uint32_t n = modulePath(path);
  if (n == 0 || n >= kMaxPath) {
    qx::reportSystemError(qxmsg::kAppName);
    return 0;
  }
  const char* sep = lastSeparator(path);
  if (!sep) {
    qx::report(qxmsg::kAppNameNoFolder);
    return 0;
  }
  char name[kMaxPath];
  std::strcpy(name, sep + 1);
  // tool.v2.exe gives tool.v2.
  if (char* dot = std::strrchr(name, '.')) *dot = 0;
  return copyWithin(out, size, name);
}

int hostFolder(char* out) {
  uint32_t n = modulePath(out);
  if (n == 0 || n >= kMaxPath) {
    qx::reportSystemError(qxmsg::kFullPath);
    return 0;
  }
  // The separator goes too, so a pattern must bring its own after %F.
  if (const char* last = lastSeparator(out)) out[last - out] = 0;
  return static_cast<int>(std::strlen(out));
}

int hostVersion(char* out, size_t size) {
  char path[kMaxPath];
  if (modulePath(path) == 0) {
    qx::reportSystemError(qxmsg::kVersion);
    return 0;
  }
  const char* sep = lastSeparator(path);
  if (!sep) {
    qx::report(qxmsg::kVersionNoFolder);
    return 0;
  }
  uint16_t v[4];
  const char* failed = nullptr;
  if (!productVersion(sep + 1, v, &failed)) {
    // With failed null the last error holds the reason; otherwise its text is the whole report.
    if (failed)
      qx::report("%s", failed);
    else
      qx::reportSystemError(qxmsg::kVersion);
    return 0;
  }
  // Four 16-bit parts of at most 5 digits, three dots and the terminator need 24 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  return copyWithin(out, size, text);
}

// After a 0, out may lack its terminator and must not be read as a string. A name that is too long
// is cut and still gives 1.
int expand(const char* pattern, char* out) {
  // Read once, so the time codes of one name agree even if the clock moves on meanwhile.
  const LocalTime t = localTime();
  // rand() may itself give 0; the next call then seeds again.
  if (g_seedMarker == 0) {
    std::srand(static_cast<unsigned>(t.milliseconds));
    g_seedMarker = std::rand();
  }
  char* w = out;
  // Counts the terminator's byte too: w + room stays at the end of out.
  size_t room = kMaxPath;
  bool first = true;
  char text[2 * kMaxPath];
  for (const char* p = pattern; *p;) {
    if (*p != '%') {
      text[0] = *p++;
      text[1] = 0;
    } else {
      const char code = p[1];
      // A '%' at the very end steps over one character, so the loop still meets the terminator. It
      // is refused as a bad code, and so is "%%".
      p += code ? 2 : 1;
      text[0] = 0;
      switch (code) {
        case 'A':
        case 'D':
        case 'F': {
          // A folder code gives the start of a path, so it must come first. Even an earlier piece
          // that came out empty rules it out.
          if (!first) {
            if (code == 'A') qx::report(qxmsg::kPatternAppNotFirst);
            if (code == 'D') qx::report(qxmsg::kPatternAppDataNotFirst);
            if (code == 'F') qx::report(qxmsg::kPatternDocumentsNotFirst);
            return 0;
          }
          const int n = code == 'A' ? appDataFolder(text) : code == 'D' ? documentsFolder(text) : hostFolder(text);
          if (n == 0) return 0;
          break;
        }
        case 'Y': std::snprintf(text, sizeof text, "%04d", t.year); break;
        case 'M': std::snprintf(text, sizeof text, "%02d", t.month); break;
        case 'd': std::snprintf(text, sizeof text, "%02d", t.day); break;
        case 'h': std::snprintf(text, sizeof text, "%02d", t.hour); break;
        case 'm': std::snprintf(text, sizeof text, "%02d", t.minute); break;
        case 's': std::snprintf(text, sizeof text, "%02d", t.second); break;
        case 'n':
          std::snprintf(text, sizeof text, "%04u", g_sequence % 10000u);
          ++g_sequence;
          break;
        case 'r': std::snprintf(text, sizeof text, "%04d", std::rand() % 10000); break;
        case 'a':
          // Unlike a missing folder, a missing host name or version is left out and the expansion
          // goes on.
          if (hostName(text, sizeof text) == 0) text[0] = 0;
          break;
        case 'v':
          if (hostVersion(text, sizeof text) == 0) text[0] = 0;
          break;
        default:
          qx::report(qxmsg::kPatternBadCode, code);
          return 0;
      }
    }
    const size_t len = std::strlen(text);
    // With 250 characters written, room is 10: a 12-character text adds its first 9, and the
    // terminator lands in out[259].
    if (len >= room) {
      std::memcpy(w, text, room - 1);
      out[kMaxPath - 1] = 0;
      return 1;
    }
    std::memcpy(w, text, len);
    w += len;
    room -= len;
    first = false;
  }
  *w = 0;
  return 1;
}

}  // namespace qxfng
