/*
 * Speaks the board's line protocol over one blocking loopback TCP socket. The constructor picks
 * the port, from the file of a board in this process or else from QX_SIM_CONTROL, and leaves sock_
 * at -1 if it cannot connect. The typed commands run through ok() and roundTrip(), which sends one
 * line and reads one answer. Nothing locks the socket, so calls from several threads must not
 * overlap or their answers would mix.
 */
#include "simctl.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
using Socket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
#endif

namespace qxtest {

namespace {
unsigned long ownPid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}
}  // namespace

// The simulation build's board in this process: its control channel's port
// is in the file QX_SIM_LISTEN_FILE names ("{pid}": this process's id), with
// this process's id after it once the board listens. Waits up to 5 s.
bool boardInProcessPort(int* port) {
  const char* f = std::getenv("QX_SIM_LISTEN_FILE");
  if (!f || !*f) return false;
  std::string path = f;
  const std::string pid = std::to_string(ownPid());
  // The id is digits alone, so a replacement cannot bring in a new "{pid}" and the loop ends.
  for (size_t at; (at = path.find("{pid}")) != std::string::npos;) path.replace(at, 5, pid);
  for (int i = 0; i < 500; ++i) {
    if (std::FILE* in = std::fopen(path.c_str(), "r")) {
      unsigned long filePid = 0;
      const int n = std::fscanf(in, "%d %lu", port, &filePid);
      std::fclose(in);
      // Both numbers must be there and the id must match, which passes over a half-written file or
      // one left by another process.
      if (n == 2 && filePid == ownPid()) return true;
    }
#ifdef _WIN32
    Sleep(10);
#else
    usleep(10000);
#endif
  }
  std::fprintf(stderr, "no control port of this process's board in %s\n", path.c_str());
  *port = 0;
  return true;
}

SimControl::SimControl() {
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  int port = 0;
  if (!boardInProcessPort(&port)) {
    const char* p = std::getenv("QX_SIM_CONTROL");
    if (!p) return;
    port = std::atoi(p);
  }
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  sock_ = static_cast<intptr_t>(s);
}

std::string SimControl::roundTrip(const std::string& line) {
  if (sock_ == -1) return "";
  const Socket s = static_cast<Socket>(sock_);
  const std::string out = line + "\n";
  ::send(s, out.data(), static_cast<int>(out.size()), 0);
  std::string answer;
  char c;
  // Reading one byte at a time takes nothing beyond the newline. If the connection ends first,
  // what came so far is returned.
  while (::recv(s, &c, 1, 0) == 1) {
    if (c == '\n') break;
    answer.push_back(c);
  }
  return answer;
}

bool SimControl::ok(const std::string& line, std::string* value) {
  const std::string a = roundTrip(line);
  // The space matters: "ok 12" yields "12" and a bare "ok" yields an empty value, while "okay" is
  // refused.
  if (a != "ok" && a.compare(0, 3, "ok ") != 0) {
    refused(line, a);
    return false;
  }
  if (value) *value = a.size() > 3 ? a.substr(3) : std::string();
  return true;
}

bool SimControl::knob(const char* name, long value) { return ok(std::string(name) + " " + std::to_string(value)); }

bool SimControl::split(int bytes, int gapMs) {
  return ok("split " + std::to_string(bytes) + " " + std::to_string(gapMs));
}

bool SimControl::three(const char* name, int x, int y, int z) {
  return ok(std::string(name) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
}

bool SimControl::setReg(uint8_t address, uint8_t value) {
  char b[16];
  std::snprintf(b, sizeof b, "reg %02X %02X", address, value);
  return ok(b);
}

int64_t SimControl::frameNow() {
  std::string v;
  if (!ok("frame_now", &v) || v.empty()) return -1;
  return std::strtoll(v.c_str(), nullptr, 10);
}

bool SimControl::rx(std::string* bytes) {
  std::string h;
  // An odd number of digits cannot be whole bytes; *bytes then keeps its old content. "410D"
  // decodes to 'A' and CR.
  if (!ok("rx", &h) || h.size() % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < h.size(); i += 2) bytes->push_back(static_cast<char>(std::strtol(h.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

}  // namespace qxtest
