// File name patterns: '%' codes insert folders, the host's name and
// version, the local date and time, a running number or a random number.
// The reports name these functions as they always have ("FNG::GetFName",
// "FNG::getAppName", ...).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxfng {

constexpr size_t kMaxPath = 260;
// The mark of hostName and hostVersion that the text did not fit.
constexpr int kDidNotFit = -1;
// The vendor's folder inside the user's application-data folder (%A): the
// folder the vendor's installations keep their files in, so it is found
// where they put it.
constexpr const char* kVendorFolder = "Zandrell";

// Expands pattern into out (260 bytes): 1, or 0 after a report.
int expand(const char* pattern, char* out);

// The codes' texts into out (260 bytes, or size bytes): their length, or 0
// after a report (hostName and hostVersion: kDidNotFit when cut).
int appDataFolder(char* out);    // %A: the user's application-data folder, then kVendorFolder
int documentsFolder(char* out);  // %D: the user's documents folder
int hostFolder(char* out);       // %F: the folder of the host's executable
int hostName(char* out, size_t size);     // %a: its file name without the last extension
int hostVersion(char* out, size_t size);  // %v: its product version, a.b.c.d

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

}  // namespace qxfng
