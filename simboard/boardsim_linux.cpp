// The simulated board's terminal line, for qxsim: a pseudo-terminal pair
// behind a link, or an existing tty; and the files qxsim reads and writes
// (a recording to replay, a record of the line).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "boardsim.h"

namespace {
// What the line may hold beyond what the terminal took: past this, a host
// that does not read loses the board's lines, as on a real serial line.
constexpr size_t kOutCap = 64 * 1024;
constexpr int kReopenMs = 500;

std::string errText(int e) { return std::strerror(e); }

const char* fileKind(mode_t m) {
  if (S_ISREG(m)) return "a regular file";
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  return "not a terminal";
}
}  // namespace

// The terminal as the board's line: the bytes go to the terminal, a
// hang-up closes it, and a line that went away is looked for again.
class TermLine : public BoardSim::Line {
 public:
  explicit TermLine(BoardSim& b) : b_(b) {}
  ~TermLine() override {
    b_.closeLine();
    dropLink();
  }
  void write(const std::string& bytes, const std::string& what) override { b_.putTerminal(bytes, what); }
  // The link goes with the line, as a device node goes with an unplugged
  // adapter: left behind, it would name a pseudo-terminal number that the
  // system hands to the next program that asks, whose terminal a host
  // looking for the board would then open. restore makes a new one.
  void hangUp() override {
    b_.closeLine();
    dropLink();
    b_.lost_ = false;
  }
  bool restore() override { return b_.restoreTerminal(); }
  void flushDue(int64_t nowMs) override {
    if (b_.lost_ && nowMs >= b_.nextReopenMs_) b_.tryReopen();
  }
  int64_t nextDueMs() const override { return b_.lost_ ? b_.nextReopenMs_ : -1; }

 private:
  void dropLink() {
    if (!b_.link_.empty()) BoardSim::removeLinkTo(b_.link_, b_.device_);
  }
  BoardSim& b_;
};

void BoardSim::useTerminal() {
  if (!line_) line_ = std::make_unique<TermLine>(*this);
}

void BoardSim::removeLinkTo(const std::string& link, const std::string& target) {
  char to[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), to, sizeof to - 1);
  if (n > 0 && std::string(to, static_cast<size_t>(n)) == target) ::unlink(link.c_str());
}

void BoardSim::setupTermios(int fd) {
  termios t;
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(fd, TCSANOW, &t);
  }
}

std::string BoardSim::createPty(const std::string& link) {
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      return std::string("exists and is ") + fileKind(st.st_mode) +
             "; qxsim replaces only its own earlier link to a pseudo-terminal: remove it or choose another path";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    struct stat ts;
    // A link into /dev/pts is an earlier run's, whether or not its pty still exists.
    const bool pty = to.compare(0, 9, "/dev/pts/") == 0 && (::stat(link.c_str(), &ts) != 0 || S_ISCHR(ts.st_mode));
    if (!pty)
      return "is a link to " + to +
             ", not to a pseudo-terminal; qxsim replaces only its own earlier link: remove it or choose another path";
  } else if (errno != ENOENT) {
    return "cannot be looked at (" + errText(errno) + "); choose another path";
  }
  int m, s;
  char name[256];
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return "no pseudo-terminal to link to (" + errText(errno) + ")";
  ::unlink(link.c_str());
  if (::symlink(name, link.c_str()) != 0) {
    const int e = errno;
    ::close(m);
    ::close(s);
    return "cannot make the link (" + errText(e) + "); make sure its folder exists and is writable";
  }
  setupTermios(s);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  master_ = m;
  slave_ = s;
  link_ = link;
  device_ = name;
  useTerminal();
  return "";
}

std::string BoardSim::attachTty(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "does not exist; start the other end first (for example socat) or check the name";
    return "cannot be looked at (" + errText(errno) + ")";
  }
  const std::string notTty = std::string("is ") + fileKind(st.st_mode) +
                             ", not a terminal; give a serial port or one end of a socat pty pair";
  if (!S_ISCHR(st.st_mode)) return notTty;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot be opened (" + errText(errno) + ")";
  if (!::isatty(fd)) {
    ::close(fd);
    return notTty;
  }
  setupTermios(fd);
  // No modem lines to wait for on a board's line.
  termios t;
  if (::tcgetattr(fd, &t) == 0) {
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  master_ = fd;
  ttyPath_ = path;
  const char* name = ::ttyname(fd);
  device_ = name ? name : path;
  useTerminal();
  return "";
}

std::string BoardSim::loadReplay(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "cannot be read (" + errText(errno) + ")";
  if (!S_ISREG(st.st_mode)) return std::string("is ") + fileKind(st.st_mode) + ", not a recording";
  auto rec = std::make_unique<linerec::Recording>();
  std::string why;
  if (!rec->load(path, &why))
    return why + "; give a file made with --record, or a line trace of the library (QX_TRACE)";
  rec_ = std::move(rec);
  resetKnobs();
  return "";
}

std::string BoardSim::startRecord(const std::string& path) {
  // An existing file is overwritten only if it is empty or a record already.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::string("is ") + fileKind(st.st_mode) + "; give a file name";
    if (st.st_size > 0) {
      std::FILE* f = std::fopen(path.c_str(), "r");
      char first[128] = "";
      if (f) {
        if (!std::fgets(first, sizeof first, f)) first[0] = 0;
        std::fclose(f);
      }
      if (std::strncmp(first, linerec::header(), 20) != 0)
        return "exists and is not a qxsim record; remove it or choose another name";
    }
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "cannot be written (" + errText(errno) + "); give a path in a folder that exists";
  std::fprintf(f, "%s\n", linerec::header());
  std::fflush(f);
  record_ = f;
  recordPath_ = path;
  return "";
}

void BoardSim::closeLine() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  queue_.clear();
  out_.clear();
  outBytes_ = 0;
  droppedBytes_ = 0;
}


bool BoardSim::restoreTerminal() {
  if (master_ >= 0) return true;
  std::string why;
  if (!ttyPath_.empty()) why = attachTty(ttyPath_);
  else if (!link_.empty()) why = createPty(link_);
  else return false;
  if (!why.empty()) {
    std::fprintf(stderr, "qxsim: %s %s: %s\n", ttyPath_.empty() ? "--link" : "--tty",
                 (ttyPath_.empty() ? link_ : ttyPath_).c_str(), why.c_str());
    return false;
  }
  lost_ = false;
  note("line restored (control): " + device_);
  return true;
}

// The other end went away by itself (a socat that ended, a port unplugged):
// close ours and look for the line again now and then, without spinning.
void BoardSim::lineLost(const char* why) {
  if (!ttyPath_.empty())
    std::fprintf(stderr, "qxsim: --tty %s: the line hung up (%s); waiting for it to come back\n", ttyPath_.c_str(),
                 why);
  else
    std::fprintf(stderr, "qxsim: --link %s: the line failed (%s); making a new one\n", link_.c_str(), why);
  note(std::string("the line hung up: ") + why);
  closeLine();
  lost_ = true;
  nextReopenMs_ = simNowMs() + kReopenMs;
}

void BoardSim::tryReopen() {
  nextReopenMs_ = simNowMs() + kReopenMs;
  const std::string why = !ttyPath_.empty() ? attachTty(ttyPath_) : createPty(link_);
  if (!why.empty()) return;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    closeLine();  // still hung up
    return;
  }
  lost_ = false;
  std::fprintf(stderr, "qxsim: %s %s: the line is back on %s\n", ttyPath_.empty() ? "--link" : "--tty",
               (ttyPath_.empty() ? link_ : ttyPath_).c_str(), device_.c_str());
  note("the line is back: " + device_);
}

// Hands bytes to the line: written now as far as the terminal takes them,
// the rest when it can take more.
void BoardSim::putTerminal(const std::string& bytes, const std::string& what) {
  if (master_ < 0 || bytes.empty()) return;
  if (!out_.empty() && outBytes_ + bytes.size() > kOutCap) {
    if (droppedBytes_ == 0) note("the host does not read: the line is full, so what the board sends is lost");
    droppedBytes_ += bytes.size();
    return;
  }
  out_.push_back(Out{bytes, what});
  outBytes_ += bytes.size();
  writeOut();
}

void BoardSim::writeOut() {
  while (!out_.empty() && master_ >= 0) {
    Out& o = out_.front();
    const ssize_t n = ::write(master_, o.bytes.data(), o.bytes.size());
    if (n > 0) {
      log("RX", o.bytes.substr(0, static_cast<size_t>(n)), o.what);
      outBytes_ -= static_cast<size_t>(n);
      if (static_cast<size_t>(n) == o.bytes.size()) out_.pop_front();
      else o.bytes.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    lineLost(n < 0 ? std::strerror(errno) : "nothing written");
    return;
  }
  if (droppedBytes_ > 0) {
    note("the line takes bytes again; " + std::to_string(droppedBytes_) + " bytes were lost");
    droppedBytes_ = 0;
  }
}

short BoardSim::pollEvents() const {
  if (master_ < 0) return 0;
  return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
}

void BoardSim::onLineEvents(short revents) {
  if (master_ < 0) return;
  if (revents & POLLIN) {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        onBytes(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      lineLost(n == 0 ? "end of file" : std::strerror(errno));
      return;
    }
  }
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    lineLost("hang-up");
    return;
  }
  if (revents & POLLOUT) writeOut();
}

