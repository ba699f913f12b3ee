// File name patterns: '%' codes insert folders, the host's name and
// version, the local date and time, a running number or a random number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FNG {

constexpr size_t kMaxPath = 260;
// The mark of getAppName and getVersion that the text did not fit.
constexpr int kDidNotFit = -1;

// Expands pattern into out (260 bytes): 1, or 0 after a report.
int GetFName(const char* pattern, char* out);

int getAppDataPath(char* out);
int getMyDocPath(char* out);
int getFullPath(char* out);
int getAppName(char* out, size_t size);
int getVersion(char* out, size_t size);

// Platform services behind the codes.
struct LocalTime {
  int year, month, day, hour, minute, second, milliseconds;
};
LocalTime localTime();
// The host executable's full path into out (260 bytes); its length, 0 on
// failure with the last error set. A result of 260 means it was cut.
uint32_t modulePath(char* out);
bool isSeparator(char c);
// The product version from a file's version resource. On failure false:
// with *failedStep null, the last error tells why; otherwise *failedStep is
// the report to give, without the system error.
bool productVersion(const char* fileName, uint16_t parts[4], const char** failedStep);

}  // namespace FNG
