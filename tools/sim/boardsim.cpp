/*
 * Plays the board's side of a serial line over a pseudo-terminal or an existing tty. Bytes read
 * from the line are gathered into commands that end at a carriage return; a command changes the
 * register map or produces an answer, and answers go into a queue sorted by due time, which
 * flushDue empties onto the line. Text given to control() changes the knobs, registers and data
 * that this path reads. No thread or timer runs here, so the caller's loop has to wait on fd() for
 * no longer than nextTimeoutMs(), then call onReadable and flushDue.
 */
#include "boardsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

// Monotonic, so setting the wall clock does not shift due times. The queue, lastReplyDue_ and
// nextPeriodic_ all use this scale.
int64_t simNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
// The mask keeps a negative value to one byte in two's complement: -2 gives FE. Unmasked it would
// print eight digits, cut to FF by the buffer.
std::string hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

std::string toHex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += hex2(c);
  return out;
}

// An odd length fails before out is touched; an unreadable pair fails with the earlier bytes
// already in it. An empty string succeeds with no bytes, so a caller that needs a certain length
// must check it.
bool fromHex(const std::string& h, std::string* out) {
  if (h.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v;
    if (std::sscanf(h.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// The descriptor is non-blocking, so a full line gives EAGAIN: wait up to 100 ms for room, then go
// on from off. On other errors the rest is dropped without a report.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return;
    }
  }
}
}  // namespace

BoardSim::BoardSim() { resetKnobs(); }

BoardSim::~BoardSim() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (!link_.empty()) ::unlink(link_.c_str());
}

// Serves both the constructor and the "reset" command. The open line, the frame and command counts
// and the noise seed are kept.
void BoardSim::resetKnobs() {
  k_ = Knobs();
  // Otherwise a reply held back before the reset would still delay the first one after it.
  lastReplyDue_ = 0;
  regs_.clear();
  // Each of these registers holds its own address: reading 65 answers 65.
  for (int a = 0x62; a <= 0x68; ++a) regs_[a] = static_cast<uint8_t>(a);
  for (int a = 0xE0; a <= 0xE6; ++a) regs_[a] = 0;
  regs_[0xE0] = 3;
  const uint8_t d[4] = {0x1A, 0x2B, 0x3C, 0x4D};
  std::memcpy(data_, d, 4);
  accel_[0] = 0;
  accel_[1] = 0;
  accel_[2] = 64;
  queue_.clear();
  rxLog_.clear();
  cmd_.clear();
}

// Raw mode stops the terminal layer from echoing bytes or turning a carriage return into a line
// feed, which would break commands that end in one. A descriptor that is not a terminal is left
// alone.
void BoardSim::setupTermios(int fd) {
  termios t;
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(fd, TCSANOW, &t);
  }
}

// Call it only while no line is open: master_ and slave_ are overwritten, not closed.
bool BoardSim::createPty(const std::string& link) {
  int m, s;
  char name[256];
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return false;
  // Done before the link exists, so a host that opens the link finds the line already raw.
  setupTermios(s);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  // Stored before the link is made, so the destructor closes both ends even if symlink fails.
  master_ = m;
  slave_ = s;
  link_ = link;
  ::unlink(link.c_str());
  return ::symlink(name, link.c_str()) == 0;
}

// link_ is not set here, so a tty attached without an earlier createPty cannot be brought back by
// restore() after a hang-up.
bool BoardSim::attachTty(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  setupTermios(fd);
  master_ = fd;
  return true;
}

void BoardSim::hangUp() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  // Bytes meant for the old line must not come out on the next one. link_ stays, since restore()
  // needs it.
  queue_.clear();
}

bool BoardSim::restore() {
  if (master_ >= 0) return true;
  if (link_.empty()) return false;
  return createPty(link_);
}

// upper_bound inserts behind entries with the same due time, so lines scheduled for one moment
// leave in call order. reply() relies on this for frame, noise and reply.
void BoardSim::schedule(int64_t due, const std::string& bytes) {
  auto it = std::upper_bound(queue_.begin(), queue_.end(), due,
                             [](int64_t d, const Action& a) { return d < a.due; });
  queue_.insert(it, Action{due, bytes});
}

void BoardSim::sendLine(const std::string& line, int64_t due) {
  std::string bytes = line + (k_.crlf ? "\r\n" : "\r");
  // The line ending counts as part of the bytes. With pieces of 4 and a gap of 5, "$0203\r" due at
  // 100 goes out as "$020" at 100 and "3\r" at 105.
  if (k_.splitBytes > 0) {
    for (size_t off = 0; off < bytes.size(); off += static_cast<size_t>(k_.splitBytes)) {
      schedule(due, bytes.substr(off, static_cast<size_t>(k_.splitBytes)));
      due += k_.splitGapMs;
    }
  } else {
    schedule(due, bytes);
  }
}

// Each call counts as a frame sent and, with the model on, moves data_ and accel_, which later
// "21" replies then show. The start values give "$111A2B3C4D000000000040".
std::string BoardSim::frame() {
  if (k_.model) {
    // A field turning slowly, gravity along z with a little noise.
    const double t = static_cast<double>(simNowMs()) / 1000.0;
    noiseSeed_ = noiseSeed_ * 1103515245u + 12345u;
    // Gives -2 to 2, from the generator's upper bits.
    const int noise = static_cast<int>((noiseSeed_ >> 16) % 5) - 2;
    // The swing of 100 around 128 stays within 28 to 228, so the cast to a byte never wraps.
    data_[0] = static_cast<uint8_t>(128 + 100 * std::cos(t * 0.5));
    data_[1] = static_cast<uint8_t>(128 + 100 * std::sin(t * 0.5));
    data_[2] = static_cast<uint8_t>(128 + 40 * std::sin(t * 0.2));
    data_[3] = static_cast<uint8_t>(framesSent_);
    accel_[0] = static_cast<int>(8 * std::sin(t * 0.3)) + noise;
    accel_[1] = static_cast<int>(8 * std::cos(t * 0.3)) - noise;
    accel_[2] = 64 + noise;
  }
  // Comes after the model, so it wins over the model's data bytes. The first frame holds 00, and
  // the number wraps after FF.
  if (k_.frameCounter) std::memset(data_, static_cast<int>(framesSent_ & 0xFF), sizeof data_);
  ++framesSent_;
  return "$11" + hex2(data_[0]) + hex2(data_[1]) + hex2(data_[2]) + hex2(data_[3]) + "00" +
         hex2(static_cast<unsigned>(accel_[0])) + "00" + hex2(static_cast<unsigned>(accel_[1])) + "00" +
         hex2(static_cast<unsigned>(accel_[2]));
}

// Takes the body without "$" and line ending. A silent board does not use up dropReplies, and a
// dropped reply does not use up delayOnceMs, which waits for the next reply really sent.
void BoardSim::reply(const std::string& body) {
  if (k_.silent) return;
  if (k_.dropReplies > 0) {
    --k_.dropReplies;
    return;
  }
  int64_t due = simNowMs() + k_.replyDelayMs + k_.delayOnceMs;
  k_.delayOnceMs = 0;
  // A board answers in order: no reply overtakes one that is held back.
  if (due < lastReplyDue_) due = lastReplyDue_;
  // With a single delay of 500, a command at 1000 is answered at 1500; one at 1100 would be due at
  // 1100 but is moved to 1500, behind the first.
  lastReplyDue_ = due;
  if (k_.frameBeforeReply) sendLine(frame(), due);
  if (k_.noiseBytes > 0) {
    std::string junk;
    for (int i = 0; i < k_.noiseBytes; ++i) {
      noiseSeed_ = noiseSeed_ * 1103515245u + 12345u;
      char c = static_cast<char>((noiseSeed_ >> 16) & 0xFF);
      // A carriage return inside the junk would split it into two lines.
      junk.push_back(c == '\r' ? '?' : c);
    }
    sendLine(junk, due);
  }
  sendLine("$" + body, due);
  if (k_.doubleGapMs >= 0) {
    // Moved to the copy's time, so the next reply cannot get between a reply and its copy.
    lastReplyDue_ = due + k_.doubleGapMs;
    sendLine("$" + body, lastReplyDue_);
  }
}

// cmd comes without its carriage return. A command that matches no branch is counted but gets no
// answer.
void BoardSim::onCommand(const std::string& cmd) {
  ++commands_;
  if (trace) std::fprintf(stderr, "sim: <- %s\n", cmd.c_str());
  // Reads two hex digits at pos; gives 0 when the command is too short or they are not hex.
  auto field = [&](size_t pos) {
    unsigned v = 0;
    if (cmd.size() >= pos + 2) std::sscanf(cmd.substr(pos, 2).c_str(), "%2x", &v);
    return static_cast<int>(v);
  };
  if (cmd == "03") {
    regs_[0xE0] = 3;
    reply("03");
  } else if (cmd == "41") {
    regs_[0xE0] = 3;
    reply("41");
  } else if (cmd.size() == 4 && cmd.compare(0, 2, "02") == 0) {
    const int a = field(2);
    // Asking count first answers 00 for an unknown register without adding it to the map. "02E0"
    // gives "0203" after a reset.
    reply("02" + hex2(regs_.count(a) ? regs_[a] : 0));
  } else if (cmd.size() == 6 && cmd.compare(0, 2, "01") == 0) {
    regs_[field(2)] = static_cast<uint8_t>(field(4));
    reply("01");
  } else if (cmd == "21") {
    reply("2100" + hex2(static_cast<unsigned>(accel_[0])) + "00" + hex2(static_cast<unsigned>(accel_[1])) + "00" +
          hex2(static_cast<unsigned>(accel_[2])));
  } else if (cmd == "1100") {
    // Bypasses reply(), so dropping, noise, reply delay and doubling do not touch this frame. Its
    // values are taken now, not when it is sent.
    if (!k_.silent) sendLine(frame(), simNowMs() + k_.measureDelayMs);
  }
}

void BoardSim::onBytes(const char* p, size_t n) {
  rxLog_.append(p, n);
  // Past 1 MiB only the newest 512 KiB stay, so the costly erase does not happen on every read.
  if (rxLog_.size() > (1u << 20)) rxLog_.erase(0, rxLog_.size() - (1u << 19));
  // cmd_ lives on between calls, so a command may arrive over several reads. Bytes beyond 64 are
  // ignored until the next carriage return.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\r') {
      onCommand(cmd_);
      cmd_.clear();
    } else if (cmd_.size() < 64) {
      cmd_.push_back(p[i]);
    }
  }
}

void BoardSim::flushDue() {
  const int64_t now = simNowMs();
  // The frame is queued as due now and leaves in the loop below. The next one counts from now, so
  // a late call sends one frame, not all those missed.
  if (k_.periodicFrameMs > 0 && !k_.silent && now >= nextPeriodic_) {
    sendLine(frame(), now);
    nextPeriodic_ = now + k_.periodicFrameMs;
  }
  while (!queue_.empty() && queue_.front().due <= now) {
    // While hung up, due entries are discarded rather than saved for the next line.
    if (master_ >= 0) {
      if (trace) std::fprintf(stderr, "sim: -> %s\n", toHex(queue_.front().bytes).c_str());
      writeAll(master_, queue_.front().bytes);
    }
    queue_.pop_front();
  }
}

// Returns -1 when nothing is planned, which poll takes as no time limit, and 0 when something is
// overdue.
int BoardSim::nextTimeoutMs() const {
  int64_t next = -1;
  if (!queue_.empty()) next = queue_.front().due;
  if (k_.periodicFrameMs > 0 && (next < 0 || nextPeriodic_ < next)) next = nextPeriodic_;
  if (next < 0) return -1;
  int64_t left = next - simNowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string BoardSim::control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // Takes the next word of the line and leaves *dst alone on failure, so optional arguments keep
  // their preset 0. A knob command lacking its number fails its test and ends at "err unknown
  // command".
  auto intArg = [&](int* dst) {
    long v;
    if (!(in >> v)) return false;
    *dst = static_cast<int>(v);
    return true;
  };
  int v = 0;
  if (cmd == "reset") {
    resetKnobs();
    return "ok";
  }
  if (cmd == "reply_delay" && intArg(&v)) return k_.replyDelayMs = v, "ok";
  if (cmd == "drop" && intArg(&v)) return k_.dropReplies = v, "ok";
  if (cmd == "crlf" && intArg(&v)) return k_.crlf = v != 0, "ok";
  if (cmd == "noise" && intArg(&v)) return k_.noiseBytes = v, "ok";
  if (cmd == "split" && intArg(&v)) {
    k_.splitBytes = v;
    int gap = 0;
    intArg(&gap);
    k_.splitGapMs = gap;
    return "ok";
  }
  if (cmd == "silent" && intArg(&v)) return k_.silent = v != 0, "ok";
  if (cmd == "frame_before_reply" && intArg(&v)) return k_.frameBeforeReply = v != 0, "ok";
  if (cmd == "frame_counter" && intArg(&v)) return k_.frameCounter = v != 0, "ok";
  if (cmd == "delay_once" && intArg(&v)) return k_.delayOnceMs = v, "ok";
  if (cmd == "double" && intArg(&v)) return k_.doubleGapMs = v, "ok";
  if (cmd == "measure_delay" && intArg(&v)) return k_.measureDelayMs = v, "ok";
  if (cmd == "periodic" && intArg(&v)) {
    k_.periodicFrameMs = v;
    nextPeriodic_ = simNowMs() + v;
    return "ok";
  }
  if (cmd == "model" && intArg(&v)) return k_.model = v != 0, "ok";
  if (cmd == "data") {
    std::string h, bytes;
    in >> h;
    // The size check keeps the copy below at exactly four bytes.
    if (!fromHex(h, &bytes) || bytes.size() != 4) return "err data wants 8 hex digits";
    std::memcpy(data_, bytes.data(), 4);
    return "ok";
  }
  if (cmd == "accel") {
    int x, y, z;
    // All three are read before any is stored, so a bad line changes nothing.
    if (!intArg(&x) || !intArg(&y) || !intArg(&z)) return "err accel wants x y z";
    accel_[0] = x;
    accel_[1] = y;
    accel_[2] = z;
    return "ok";
  }
  if (cmd == "reg") {
    std::string a, val;
    in >> a >> val;
    unsigned ai, vi;
    if (std::sscanf(a.c_str(), "%x", &ai) != 1 || std::sscanf(val.c_str(), "%x", &vi) != 1) return "err reg wants A V";
    regs_[static_cast<int>(ai)] = static_cast<uint8_t>(vi);
    return "ok";
  }
  if (cmd == "getreg") {
    std::string a;
    in >> a;
    unsigned ai;
    if (std::sscanf(a.c_str(), "%x", &ai) != 1) return "err getreg wants A";
    return "ok " + hex2(regs_.count(static_cast<int>(ai)) ? regs_[static_cast<int>(ai)] : 0);
  }
  if (cmd == "frame_now") {
    // Written at once; the answer is the monotonic time of the write in ns,
    // for latency measurements on the same machine.
    const std::string bytes = frame() + (k_.crlf ? "\r\n" : "\r");
    // Taken after the frame is built and just before the write, so building it does not count as
    // latency. The queue and the split knobs are passed over.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (master_ >= 0) writeAll(master_, bytes);
    return "ok " + std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  }
  if (cmd == "frame") {
    sendLine(frame(), simNowMs());
    return "ok";
  }
  if (cmd == "send") {
    // Raw bytes, as hex, written at once (or after a delay in ms).
    std::string h, bytes;
    in >> h;
    int delay = 0;
    intArg(&delay);
    if (!fromHex(h, &bytes)) return "err send wants hex";
    // The bytes go out as given, with no line ending added.
    schedule(simNowMs() + delay, bytes);
    return "ok";
  }
  if (cmd == "rx") return "ok " + toHex(rxLog_);
  if (cmd == "rxclear") {
    rxLog_.clear();
    return "ok";
  }
  if (cmd == "hangup") {
    hangUp();
    return "ok";
  }
  if (cmd == "restore") return restore() ? "ok" : "err restore failed";
  if (cmd == "stats") {
    return "ok frames=" + std::to_string(framesSent_) + " commands=" + std::to_string(commands_);
  }
  if (cmd == "ping") return "ok";
  return "err unknown command: " + line;
}

void BoardSim::onReadable() {
  char buf[512];
  if (master_ < 0) return;
  // One read a call; what exceeds 512 bytes waits for the next call.
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) onBytes(buf, static_cast<size_t>(n));
}
