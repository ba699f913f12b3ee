// The simulated sensor board as a program: it makes a virtual serial line
// (or attaches to a tty), serves the board's side of the line and takes
// control commands on a loopback TCP port, one text line each.
//
// One thread, one wait: the line, the control port, its clients and a pipe
// that the signal handler writes to are waited on together, so SIGINT,
// SIGTERM and SIGHUP end the program at once, however busy the line. Nothing
// on the line or the control port blocks; should a write to the trace block
// (a paused pager), an alarm ends the program two seconds after the signal
// and still removes the link.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "simboard/boardsim.h"
#include "simboard/simnet.h"
#include "pacedline.h"
#include "tools/common/version.h"

namespace {
volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};
char g_link[PATH_MAX];  // for the alarm: the link to remove

void onSignal(int sig) {
  const int saved = errno;
  g_stop = sig;
  const char b = 1;
  if (::write(g_wake[1], &b, 1) < 0) {
  }  // full already: the loop is woken anyway
  ::alarm(2);
  errno = saved;
}

// The loop did not get back to the wait in time: remove the link if it is
// still a pseudo-terminal's, and end.
void onAlarm(int) {
  char to[16];
  if (g_link[0] && ::readlink(g_link, to, sizeof to) >= 9 && std::memcmp(to, "/dev/pts/", 9) == 0) ::unlink(g_link);
  static const char msg[] = "qxsim: ended by the alarm after a signal (a write was stuck)\n";
  if (::write(2, msg, sizeof msg - 1) < 0) {
  }
  ::_exit(1);
}

void usage(FILE* f) {
  std::fprintf(f,
               "usage: qxsim (--link PATH | --tty PATH) [--control PORT] [--ready-file FILE] [--trace]\n"
               "             [--record FILE] [--replay FILE]\n"
               "             [--model] [--periodic MS] [--reply-delay MS] [--drop N] [--crlf]\n"
               "             [--noise N] [--split N --split-gap MS] [--silent] [--measure-delay MS]\n"
               "             [--orient +x|-x|+y|-y|+z|-z] [--accel-bias X,Y,Z] [--accel-scale X,Y,Z]\n"
               "             [--accel-noise N] [--baud RATE]\n"
               "  --link PATH      make a pseudo-terminal pair and link PATH to the host's end\n"
               "                   (an existing PATH is replaced only if it is such a link)\n"
               "  --tty PATH       attach to an existing terminal instead\n"
               "  --baud RATE      with --link: pace the line at RATE bits per second, 8N1 (115200: 86.8 us a\n"
               "                   byte), each way on its own ('pace' on the control port says what it saw)\n"
               "  --control PORT   loopback TCP port for control commands (0: any free port; 'help' lists them)\n"
               "  --ready-file F   write the control port to F once the line is up\n"
               "  --trace          show every command and every write to the line on standard error\n"
               "  --record FILE    keep the same events with their times in FILE\n"
               "  --replay FILE    answer as the board in a recording did (a --record file or a QX_TRACE file)\n"
               "  --orient O       with --model: the board rests with axis O pointing up (otherwise it is held\n"
               "                   in a hand, swaying slowly about z)\n"
               "  --accel-bias X,Y,Z   with --model: the counts each axis reads at zero g (default 0,0,0)\n"
               "  --accel-scale X,Y,Z  with --model: the counts per g of each axis (default 64,64,64)\n"
               "  --accel-noise N      with --model: each reading off by up to N counts (default 2)\n");
}

bool parseInt(const char* s, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || !end || *end || end == s || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// A control client: what it sent that is not a whole line yet, and the
// answers it has not taken yet (kept in order).
struct Client {
  std::string in, out;
};
constexpr size_t kClientOutCap = 16u << 20;
constexpr char kPaceHelp[] =
    "with --baud: answers ok baud=N byte_us=T to_board=N to_host=N late_us=MEAN/P50/P99/MAX board_turn_us=... "
    "host_turn_us=... host_stretch_us=... board_stretch_us=...; reset starts the counts again";

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
}  // namespace

int main(int argc, char** argv) {
  if (qxtools::printedVersion(argc, argv, "qxsim")) return 0;
  // The handlers come first, so that a signal during the start-up also
  // ends the program through the clean-up. No SA_RESTART: a signal cuts a
  // blocked call short.
  if (::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "qxsim: cannot make a pipe (%s)\n", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = onAlarm;
  sigaction(SIGALRM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string link, tty, readyFile, recordFile, replayFile;
  int controlPort = -1, baud = 0;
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
    else if (a == "--baud") {
      baud = number("--baud");
      if (baud < 50) {
        std::fprintf(stderr, "qxsim: --baud wants a rate from 50 to 1000000 bits per second, not '%d'\n", baud);
        usage(stderr);
        return 2;
      }
    }
    else if (a == "--ready-file") readyFile = value("--ready-file");
    else if (a == "--trace") trace = true;
    else if (a == "--record") recordFile = value("--record");
    else if (a == "--replay") replayFile = value("--replay");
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
    else if (a == "--orient") knobs.push_back("orient " + std::string(value("--orient")));
    else if (a == "--accel-bias" || a == "--accel-scale") {
      std::string v = value(a.c_str());
      std::replace(v.begin(), v.end(), ',', ' ');
      knobs.push_back(a.substr(2, 5) + "_" + a.substr(8) + " " + v);
    } else if (a == "--accel-noise") knobs.push_back("accel_noise " + std::to_string(number("--accel-noise")));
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
  if (baud > 0 && !tty.empty()) {
    std::fprintf(stderr, "qxsim: --baud paces a line made with --link; a --tty line runs at its own speed\n");
    usage(stderr);
    return 2;
  }
  if (!replayFile.empty() && !knobs.empty()) {
    std::fprintf(stderr, "qxsim: --replay answers as the recording did; leave out the options that shape the model's answers\n");
    usage(stderr);
    return 2;
  }
  if (!replayFile.empty() && !recordFile.empty() && sameFile(replayFile, recordFile)) {
    std::fprintf(stderr, "qxsim: --record %s: is the file being replayed; choose another name\n", recordFile.c_str());
    return 1;
  }

  BoardSim sim;
  sim.trace = trace;
  // Inputs first, so a bad one leaves nothing behind.
  std::string why;
  if (!replayFile.empty() && !(why = sim.loadReplay(replayFile)).empty()) {
    std::fprintf(stderr, "qxsim: --replay %s: %s\n", replayFile.c_str(), why.c_str());
    return 1;
  }
  if (!link.empty() && link.size() < sizeof g_link) std::memcpy(g_link, link.c_str(), link.size() + 1);
  why = !link.empty() ? sim.createPty(link) : sim.attachTty(tty);
  if (!why.empty()) {
    std::fprintf(stderr, "qxsim: %s %s: %s\n", link.empty() ? "--tty" : "--link", link.empty() ? tty.c_str() : link.c_str(),
                 why.c_str());
    return 1;
  }
  // The relay takes the link over from the board's pty.
  PacedLine paced;
  if (baud > 0) {
    why = paced.start(baud, link, sim.deviceName());
    if (!why.empty()) {
      std::fprintf(stderr, "qxsim: --baud %d: %s\n", baud, why.c_str());
      return 1;
    }
    // Wake-ups as close to the byte times as the kernel gives them.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  }
  int splitBytes = 0;
  std::vector<std::string> applied;  // for reset to apply again
  for (const std::string& k : knobs) {
    if (k.rfind("split_gap ", 0) == 0) {
      applied.push_back("split " + std::to_string(splitBytes) + " " + k.substr(10));
      sim.control(applied.back());
    } else {
      applied.push_back(k);
      if (k.rfind("split ", 0) == 0) splitBytes = std::atoi(k.c_str() + 6);
      const std::string answer = sim.control(k);
      if (answer.rfind("err ", 0) == 0) {
        // The accelerometer's options take what their commands take.
        std::string opt = "--" + k.substr(0, k.find(' '));
        std::replace(opt.begin(), opt.end(), '_', '-');
        std::fprintf(stderr, "qxsim: %s: %s\n", opt.c_str(), answer.substr(4).c_str());
        usage(stderr);
        return 2;
      }
    }
  }
  sim.keepAsStart(applied);

  int listener = -1;
  if (controlPort >= 0) {
    std::string why;
    int bound = 0;
    const qxsimnet::Socket l = qxsimnet::listenLoopback(controlPort, &bound, &why);
    if (l == qxsimnet::kNoSocket) {
      std::fprintf(stderr, "qxsim: --control %d: cannot listen on 127.0.0.1:%d (%s); choose another port, or 0 for any free one\n",
                   controlPort, controlPort, why.c_str());
      return 1;
    }
    // The loop polls it and accepts every waiting client without blocking.
    listener = static_cast<int>(l);
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    controlPort = bound;
  }
  if (!recordFile.empty() && !(why = sim.startRecord(recordFile)).empty()) {
    std::fprintf(stderr, "qxsim: --record %s: %s\n", recordFile.c_str(), why.c_str());
    return 1;
  }
  if (!readyFile.empty()) {
    std::string tmp = readyFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%d\n", controlPort) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), readyFile.c_str()) != 0) {
      std::fprintf(stderr, "qxsim: --ready-file %s: cannot write it (%s); give a path in a folder that exists\n",
                   readyFile.c_str(), std::strerror(errno));
      std::remove(tmp.c_str());
      return 1;
    }
  }

  // Where everything is.
  std::string where = "qxsim: the board is on " + (baud > 0 ? paced.deviceName() : sim.deviceName());
  where += !link.empty() ? ", linked from " + link : " (--tty " + tty + ")";
  if (baud > 0) {
    char pace[96];
    std::snprintf(pace, sizeof pace, ", paced at %d baud (%.1f us a byte)", baud, 1e7 / baud);
    where += pace;
  }
  where += controlPort >= 0 ? "; control port 127.0.0.1:" + std::to_string(controlPort) : "; no control port";
  std::printf("%s\n", where.c_str());
  if (!replayFile.empty())
    std::printf("qxsim: replaying %s: %zu commands, %zu lines from the board\n", replayFile.c_str(), sim.replayCommands(),
                sim.replayLines());
  if (!recordFile.empty()) std::printf("qxsim: recording to %s\n", recordFile.c_str());
  std::fflush(stdout);
  if (trace) std::fprintf(stderr, "%s\n", linerec::header());

  // The paced line's command sits beside the board's own.
  auto control = [&](const std::string& line) -> std::string {
    if (line == "pace" || line.rfind("pace ", 0) == 0)
      return baud > 0 ? paced.control(line) : "err the line is not paced (start qxsim with --baud RATE)";
    if (line == "help pace") return "ok pace [reset]: " + std::string(kPaceHelp);
    std::string answer = sim.control(line);
    // A hang-up or a new line reaches the host's side before the answer does.
    if (baud > 0) paced.follow(sim.fd(), sim.deviceName());
    const size_t end = answer.find(". help NAME");
    if (line == "help" && answer.rfind("ok commands: ", 0) == 0 && end != std::string::npos)
      answer.insert(end, "; pace [reset]");
    return answer;
  };
  std::map<int, Client> clients;
  auto answer = [&](int fd, Client& c) {
    while (!c.out.empty()) {
      const ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w > 0) c.out.erase(0, static_cast<size_t>(w));
      else if (w < 0 && errno == EINTR) continue;
      else return w < 0 && errno == EAGAIN;
    }
    return true;
  };
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({g_wake[0], POLLIN, 0});
    fds.push_back({sim.fd(), sim.pollEvents(), 0});
    if (baud > 0) paced.addPollFds(fds);
    const size_t firstClient = fds.size();
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    for (auto& c : clients)
      fds.push_back({c.first, static_cast<short>(c.second.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    int timeout = sim.nextTimeoutMs();
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    int64_t waitNs = static_cast<int64_t>(timeout) * 1000000;
    if (baud > 0) {
      const int64_t due = paced.nextDueNs();
      if (due >= 0 && due < waitNs) waitNs = due;
    }
    const timespec wait{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    const int r = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "qxsim: waiting failed (%s)\n", std::strerror(errno));
      break;
    }
    if (g_stop) break;
    if (r > 0 && fds[1].revents) sim.onLineEvents(fds[1].revents);
    if (baud > 0) paced.flushDue();  // reads both sides, whatever the wait said
    for (size_t i = firstClient; r > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == listener) {
        int c;
        while ((c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) clients[c];
        continue;
      }
      const int fd = fds[i].fd;
      Client& c = clients[fd];
      bool gone = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          size_t nl;
          while ((nl = c.in.find('\n')) != std::string::npos) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            c.out += control(line) + "\n";
          }
          if (c.in.size() > 65536) gone = true;  // no line feed in sight: not a control client
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          gone = true;
        }
      }
      if (!gone) gone = !answer(fd, c) || c.out.size() > kClientOutCap;
      if (gone) {
        ::close(fd);
        clients.erase(fd);
      }
    }
    sim.flushDue();
    if (baud > 0) {
      // The board may have hung up or made a new line; what it wrote goes on.
      paced.follow(sim.fd(), sim.deviceName());
      paced.flushDue();
    }
  }
  if (g_stop) std::fprintf(stderr, "qxsim: ended by %s\n", strsignal(g_stop));
  for (auto& c : clients) ::close(c.first);
  if (listener >= 0) ::close(listener);
  return 0;
}
