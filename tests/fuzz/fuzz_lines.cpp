// The reader's line assembly and reply routing on arbitrary byte streams,
// with a command waiting and without; the lines go to the driver's line
// handler as they do in the library.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge/link_hooks.h"
#include "driver/driver.h"

namespace {
// The library's own line handler, behind a check that no line handed on
// runs past the assembler's limit.
void onLine(const char* line, uint64_t seq) {
  if (std::strlen(line) > 127) std::abort();
  qxdriver::onLine(line, seq);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxlink::setLineHandler(onLine);
  qxlink::LineAssembler assembler;
  // The first byte picks whether a command waits, and which.
  static const char* const kCommands[] = {"02E1\r", "21\r", "03\r", "41\r", "01E1AB\r"};
  char reply[qxlink::kLineSize];
  std::memset(reply, 0x7E, sizeof reply);
  qxlink::Exchange ex;
  ex.dest = reply;
  const bool waiting = size > 0 && (data[0] & 1);
  if (waiting && !qxlink::takeLink(kCommands[(data[0] >> 1) % 5], &ex)) std::abort();
  if (size > 1) assembler.feed(reinterpret_cast<const char*>(data + 1), size - 1);
  if (waiting && qxlink::endWait(&ex, true)) {
    if (std::memchr(reply, 0, sizeof reply) == nullptr) std::abort();  // always NUL-terminated
    if (reply[1] != kCommands[(data[0] >> 1) % 5][0]) std::abort();
  }
  return 0;
}
