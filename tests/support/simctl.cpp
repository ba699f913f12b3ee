#include "simctl.h"

#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
using Socket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
#endif

namespace qxtest {

SimControl::SimControl() {
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  const char* p = std::getenv("QX_SIM_CONTROL");
  if (!p) return;
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(std::atoi(p)));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  sock_ = static_cast<intptr_t>(s);
}

std::string SimControl::roundTrip(const std::string& line) {
  const Socket s = static_cast<Socket>(sock_);
  const std::string out = line + "\n";
  ::send(s, out.data(), static_cast<int>(out.size()), 0);
  std::string answer;
  char c;
  while (::recv(s, &c, 1, 0) == 1) {
    if (c == '\n') break;
    answer.push_back(c);
  }
  return answer;
}

}  // namespace qxtest
