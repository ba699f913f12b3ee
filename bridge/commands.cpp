#include "bridge/commands.h"

#include <cstdio>
#include <cstring>

namespace qxcmd {
namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

int parseHex2(const char* text, int32_t* result) {
  const int hi = hexDigit(text[0]);
  // Returning before text[1] is read keeps an empty string from being read past its terminator.
  if (hi < 0) return 0;
  const int lo = hexDigit(text[1]);
  if (lo < 0) return 0;
  *result = hi * 16 + lo;
  return 1;
}

bool parseField(const char* line, size_t len, size_t pos, int32_t* result) {
  // With pos 3, length 5 passes and length 4 fails before any character is read.
  return pos + 2 <= len && parseHex2(line + pos, result) != 0;
}

bool isMeasurementFrame(const char* line) { return std::strncmp(line, "$11", 3) == 0; }

void formatRegisterRead(char* out, uint8_t address) {
  // The bound is kCommandBuffer whatever out really holds, so the caller must supply that much;
  // address 0xE0 gives the same text as kModeRead.
  std::snprintf(out, kCommandBuffer, "%02X%02X\r", 0x02u, static_cast<unsigned>(address));
}
void formatRegisterWrite(char* out, uint8_t address, uint8_t value) {
  std::snprintf(out, kCommandBuffer, "%02X%02X%02X\r", 0x01u, static_cast<unsigned>(address),
                static_cast<unsigned>(value));
}
}  // namespace qxcmd
