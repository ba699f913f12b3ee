#include "common/qxtrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qxos.h"

namespace qxtrace {

std::atomic<bool> g_on{false};

namespace {
struct Sink {
  qx::Lock lock;
  std::FILE* file GUARDED_BY(lock) = nullptr;
  int64_t startUs GUARDED_BY(lock) = 0;
};
Sink& sink() {
  static qx::Resident<Sink> s;
  return s.get();
}

// What the link made of a received line: its words, then its token.
void writeKind(std::FILE* f, Kind kind, const char* subject) {
  const KindText* t = kindText(kind);
  if (!t) return;
  const std::string_view words = t->words;
  const size_t at = words.find("%.*s");
  std::fputs("  ", f);
  if (at == std::string_view::npos) {
    std::fputs(t->words, f);
  } else {
    std::fwrite(words.data(), 1, at, f);
    if (subject) std::fputs(subject, f);
    std::fwrite(words.data() + at + 4, 1, words.size() - at - 4, f);
  }
  std::fprintf(f, "  [%s]", t->token);
}

// "TX" or "RX", the time in microseconds since the trace began, the bytes in
// hex and as text (C escapes for the rest), and for a received line its kind.
void writeBytes(const char* dir, const char* bytes, size_t n, Kind kind, const char* subject) {
  Sink& s = sink();
  qx::Guard g(s.lock);
  if (!s.file) return;
  const int64_t us = qx::monotonicUs() - s.startUs;
  std::fprintf(s.file, "%12lld %s ", static_cast<long long>(us), dir);
  for (size_t i = 0; i < n; ++i) std::fprintf(s.file, "%02X", static_cast<unsigned char>(bytes[i]));
  std::fputs("  \"", s.file);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') std::fputs("\\r", s.file);
    else if (c == '\n') std::fputs("\\n", s.file);
    else if (c == '"' || c == '\\') std::fprintf(s.file, "\\%c", c);
    else if (c >= 0x20 && c < 0x7F) std::fputc(c, s.file);
    else std::fprintf(s.file, "\\x%02X", c);
  }
  std::fputc('"', s.file);
  writeKind(s.file, kind, subject);
  std::fputc('\n', s.file);
  std::fflush(s.file);
}
}  // namespace

void touch() { sink(); }

void start() {
  const char* path = std::getenv("QX_TRACE");
  if (!path || !*path) return;
  Sink& s = sink();
  qx::Guard g(s.lock);
  // A repeated start keeps the open file and its time base.
  if (s.file) return;
  s.file = std::fopen(path, "a");
  if (!s.file) return;
  s.startUs = qx::monotonicUs();
  std::fprintf(s.file, "# QX5120 line trace: time in microseconds, TX to the board, RX from it, -- the link\n");
  std::fflush(s.file);
  // Set last, when the file and start time are ready.
  g_on = true;
}

void stop() {
  Sink& s = sink();
  qx::Guard g(s.lock);
  g_on = false;
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

void sent(const char* bytes, size_t n) {
  if (on()) writeBytes("TX", bytes, n, Kind::kUnknown, nullptr);
}

void received(const char* line, size_t n, Kind kind, const char* subject) {
  if (on()) writeBytes("RX", line, n, kind, subject);
}

void note(const char* fmt, ...) {
  if (!on()) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  // Cuts a remark to 255 characters and a closing zero.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  Sink& s = sink();
  qx::Guard g(s.lock);
  if (!s.file) return;
  const int64_t us = qx::monotonicUs() - s.startUs;
  std::fprintf(s.file, "%12lld -- %s\n", static_cast<long long>(us), text);
  std::fflush(s.file);
}

}  // namespace qxtrace
