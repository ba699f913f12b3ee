// The simulated sensor board as a program: it makes a virtual serial line
// (or attaches to a tty), serves the board's side of the line and takes
// control commands on a loopback TCP port, one text line each.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boardsim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void usage(FILE* f) {
  std::fprintf(f,
               "usage: qxsim (--link PATH | --tty PATH) [--control PORT] [--ready-file FILE] [--trace]\n"
               "             [--model] [--periodic MS] [--reply-delay MS] [--drop N] [--crlf]\n"
               "             [--noise N] [--split N --split-gap MS] [--silent] [--measure-delay MS]\n"
               "  --link PATH      make a pseudo-terminal pair and link PATH to the host's end\n"
               "  --tty PATH       attach to an existing tty instead\n"
               "  --control PORT   loopback TCP port for control commands (0: any free port)\n"
               "  --ready-file F   write the control port to F once the line is up\n");
}

bool parseInt(const char* s, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || !end || *end || end == s || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::string link, tty, readyFile;
  int controlPort = -1;
  bool trace = false;
  std::vector<std::string> knobs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qxsim: %s needs a value\n", name);
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* name) {
      int v;
      const char* s = value(name);
      if (!parseInt(s, &v)) {
        std::fprintf(stderr, "qxsim: %s wants a whole number from 0, not '%s'\n", name, s);
        usage(stderr);
        std::exit(2);
      }
      return v;
    };
    if (a == "--link") link = value("--link");
    else if (a == "--tty") tty = value("--tty");
    else if (a == "--control") controlPort = number("--control");
    else if (a == "--ready-file") readyFile = value("--ready-file");
    else if (a == "--trace") trace = true;
    else if (a == "--model") knobs.push_back("model 1");
    else if (a == "--crlf") knobs.push_back("crlf 1");
    else if (a == "--silent") knobs.push_back("silent 1");
    else if (a == "--periodic") knobs.push_back("periodic " + std::to_string(number("--periodic")));
    else if (a == "--reply-delay") knobs.push_back("reply_delay " + std::to_string(number("--reply-delay")));
    else if (a == "--drop") knobs.push_back("drop " + std::to_string(number("--drop")));
    else if (a == "--noise") knobs.push_back("noise " + std::to_string(number("--noise")));
    else if (a == "--measure-delay") knobs.push_back("measure_delay " + std::to_string(number("--measure-delay")));
    else if (a == "--split") knobs.push_back("split " + std::to_string(number("--split")));
    else if (a == "--split-gap") knobs.push_back("split_gap " + std::to_string(number("--split-gap")));
    else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "qxsim: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (link.empty() == tty.empty()) {
    std::fprintf(stderr, "qxsim: give exactly one of --link and --tty\n");
    usage(stderr);
    return 2;
  }

  BoardSim sim;
  sim.trace = trace;
  if (!link.empty() ? !sim.createPty(link) : !sim.attachTty(tty)) {
    std::fprintf(stderr, "qxsim: cannot set up the line: %s\n", std::strerror(errno));
    return 1;
  }
  int splitBytes = 0;
  for (const std::string& k : knobs) {
    if (k.rfind("split_gap ", 0) == 0) {
      sim.control("split " + std::to_string(splitBytes) + " " + k.substr(10));
    } else {
      if (k.rfind("split ", 0) == 0) splitBytes = std::atoi(k.c_str() + 6);
      sim.control(k);
    }
  }

  int listener = -1;
  if (controlPort >= 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(controlPort));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
      std::fprintf(stderr, "qxsim: cannot listen on 127.0.0.1:%d: %s\n", controlPort, std::strerror(errno));
      return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    controlPort = ntohs(addr.sin_port);
  }
  if (!readyFile.empty()) {
    std::string tmp = readyFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "qxsim: cannot write %s\n", readyFile.c_str());
      return 1;
    }
    std::fprintf(f, "%d\n", controlPort);
    std::fclose(f);
    std::rename(tmp.c_str(), readyFile.c_str());
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);

  std::map<int, std::string> clients;  // socket -> partial input
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({sim.fd(), POLLIN, 0});
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    for (auto& c : clients) fds.push_back({c.first, POLLIN, 0});
    int timeout = sim.nextTimeoutMs();
    if (timeout < 0 || timeout > 100) timeout = 100;
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) sim.onReadable();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == listener) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients[c];
        continue;
      }
      char buf[1024];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        clients.erase(fds[i].fd);
        continue;
      }
      std::string& in = clients[fds[i].fd];
      in.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string answer = sim.control(line) + "\n";
        ssize_t w = ::write(fds[i].fd, answer.data(), answer.size());
        (void)w;
      }
    }
    sim.flushDue();
  }
  for (auto& c : clients) ::close(c.first);
  if (listener >= 0) ::close(listener);
  return 0;
}
