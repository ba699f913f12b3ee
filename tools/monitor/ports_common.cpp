/*
 * Checks the start-up settings before a port is opened: checkStartUp reports a pass phrase that is
 * too short, otherwise hands the port to parsePort, which on Linux uses comNumber to tell COM
 * names from devices.
 */
#include <cctype>

#include "tools/common/param_text.h"
#include "tools/monitor/platform.h"
#include "tools/monitor/ports.h"

namespace qxmon {

// 0 has two meanings: with *malformed false the text is no COM name and may be tried as a device;
// with it true, as for COM, COM0, COM129 or COM3x, it is a bad one.
long comNumber(const std::string& given, bool* malformed) {
  std::string s = given;
  *malformed = false;
  // The Win32 device namespace, as typed ("\\.\COM3") or escaped twice.
  for (const char* prefix : {"\\\\.\\", "\\\\\\\\.\\\\"})
    if (s.rfind(prefix, 0) == 0) s = s.substr(std::string(prefix).size());
  if (s.size() < 3) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != "COM"[i]) return 0;
  long n = 0;
  if (s.size() == 3) {
    *malformed = true;
    return 0;
  }
  for (size_t i = 3; i < s.size(); ++i) {
    // The bound stops a long digit string before n can overflow.
    if (!std::isdigit(static_cast<unsigned char>(s[i])) || n > 100000) {
      *malformed = true;
      return 0;
    }
    n = n * 10 + (s[i] - '0');
  }
  if (n < 1 || n > 128) *malformed = true;
  return *malformed ? 0 : n;
}

std::string checkStartUp(const std::string& given, Port* p) {
  if (const size_t n = qxparamtext::shortPassPhrase(platform::getEnv("QX_PARAM_PASSPHRASE")))
    return "QX_PARAM_PASSPHRASE is " + std::to_string(n) +
           " byte(s) long; a pass phrase has at least 4 bytes, and the library would use its default "
           "instead: set the right one, or unset it for the default";
  return parsePort(given, p);
}

}  // namespace qxmon
