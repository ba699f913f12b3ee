// Where the live view listens: the --web value, read and checked on its own
// so that the command line needs nothing of the server.
#pragma once

#include <string>

namespace qxmon {
namespace web {

struct Listen {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
};

// "[ADDR:]PORT" (ADDR an IPv4 address, a name, or [IPv6]); "" or what is
// wrong with it.
std::string parseListen(const std::string& spec, Listen* out);
bool isLoopback(const std::string& host);
// Whether the address stands for every address of the machine (0.0.0.0, ::),
// which a browser cannot open.
bool isWildcard(const std::string& host);

}  // namespace web
}  // namespace qxmon
