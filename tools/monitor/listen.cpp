/*
 * Splits a listen address into host and port and checks the port, using text alone: no name is
 * resolved and no socket is opened. The result is written only once every check has passed.
 */
#include "tools/monitor/listen.h"

#include <cctype>
#include <cstdlib>

namespace qxmon {
namespace web {

std::string parseListen(const std::string& spec, Listen* out) {
  std::string host = "127.0.0.1", port = spec;
  if (!spec.empty() && spec[0] == '[') {
    const size_t close = spec.find(']');
    if (close == std::string::npos || close + 1 >= spec.size() || spec[close + 1] != ':')
      return "--web wants [ADDR:]PORT, with an IPv6 address in brackets ([::1]:8080), not '" + spec + "'";
    host = spec.substr(1, close - 1);
    port = spec.substr(close + 2);
  } else if (spec.find(':') != std::string::npos) {
    const size_t colon = spec.rfind(':');
    host = spec.substr(0, colon);
    port = spec.substr(colon + 1);
    // Splitting at the last colon leaves another one in the host only for an unbracketed IPv6
    // address.
    if (host.find(':') != std::string::npos)
      return "--web " + spec + ": an IPv6 address goes in brackets ([::1]:8080)";
  }
  if (host.empty()) return "--web " + spec + ": the address before the colon is empty";
  // Five digits at most keep strtol in range; "99999" passes here and fails the limit below.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  const long p = digits ? std::strtol(port.c_str(), nullptr, 10) : -1;
  if (p < 0 || p > 65535) return "--web wants [ADDR:]PORT with PORT from 0 (any free port) to 65535, not '" + spec + "'";
  out->host = host;
  out->port = static_cast<int>(p);
  return "";
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool isWildcard(const std::string& host) {
  return host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0";
}

}  // namespace web
}  // namespace qxmon
