/*
 * Relays bytes between the board's pseudo-terminal and a second one made for the host, holding
 * each byte back for the time a serial line at the given baud rate needs to carry it. Two lanes,
 * one each way, share the same path: readInto gives each byte a due time, and deliver moves due
 * bytes to ready and writes them out. The caller's loop learns what to wait for from addPollFds
 * and nextDueNs, moves bytes with flushDue, and calls follow when the board's line changes. The
 * lanes also gather timing samples, which control() reports.
 */
#include "pacedline.h"

#include "simboard/boardsim.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kLaneCap = 64 * 1024;     // bytes in flight one way; more waits in the pty
constexpr size_t kSamplesCap = 1u << 20;   // timing samples kept per kind

int64_t nowNs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Once full, new samples are dropped, so the figures describe the earliest ones since the last
// "pace reset".
void keep(std::vector<int64_t>& v, int64_t ns) {
  if (v.size() < kSamplesCap) v.push_back(ns);
}

// "mean/p50/p99/max" in microseconds, or "-" with no samples.
std::string spread(std::vector<int64_t> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  // The index is cut down to a whole number and held to the last element: with 4 samples, p50 is
  // v[2] and p99 is v[3].
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]; };
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.1f/%.1f/%.1f/%.1f", sum / static_cast<double>(v.size()) / 1e3, at(0.5) / 1e3,
                at(0.99) / 1e3, v.back() / 1e3);
  return buf;
}

std::string errText(int e) { return std::strerror(e); }
}  // namespace

PacedLine::~PacedLine() {
  // The link goes first, while the pseudo-terminal's name still belongs to this object.
  dropLink();
  closeHost();
  if (boardEnd_ >= 0) ::close(boardEnd_);
}

void PacedLine::dropLink() {
  if (!link_.empty() && !hostName_.empty()) BoardSim::removeLinkTo(link_, hostName_);
}

std::string PacedLine::start(int baud, const std::string& link, const std::string& boardDevice) {
  baud_ = baud;
  // Ten bits a byte: start, eight data, stop. 115200 baud gives 86805 ns. baud must not be 0.
  byteNs_ = 10 * INT64_C(1000000000) / baud;
  link_ = link;
  // follow only tests the descriptor's sign and opens the device by name, so 0 merely means "up".
  follow(0, boardDevice);  // the board's line is up: take it over
  if (boardEnd_ < 0) return "cannot open the board's end " + boardDevice + " (" + errText(errno) + ")";
  if (hostMaster_ < 0) return "cannot make the paced line (" + errText(errno) + ")";
  return "";
}

void PacedLine::closeHost() {
  if (hostMaster_ >= 0) ::close(hostMaster_);
  if (hostSlave_ >= 0) ::close(hostSlave_);
  hostMaster_ = hostSlave_ = -1;
  // What was on the way is lost with the line.
  for (Lane* l : {&toBoard_, &toHost_}) {
    l->queue.clear();
    l->ready.clear();
    l->lastOut = -1;
    // With -1 here readInto and deliver leave the lane alone until openHost wires it again.
    l->from = l->to = -1;
  }
}

bool PacedLine::openHost() {
  int m, s;
  char name[256];
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return false;
  // Raw before the link points here, so the host never meets a line that echoes or translates.
  BoardSim::setupTermios(s);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  // The link moves in one step, so a host never finds it missing.
  const std::string tmp = link_ + ".paced";
  ::unlink(tmp.c_str());
  if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
    // The cleanup calls may change errno, and the callers print it.
    const int e = errno;
    ::unlink(tmp.c_str());
    ::close(m);
    ::close(s);
    errno = e;
    return false;
  }
  // Set only after every step has worked, so after a failure hostMaster_ keeps the -1 from
  // closeHost, which start() tests.
  hostMaster_ = m;
  hostSlave_ = s;
  hostName_ = name;
  toBoard_.from = toHost_.to = hostMaster_;
  toBoard_.to = toHost_.from = boardEnd_;
  return true;
}

void PacedLine::follow(int boardFd, const std::string& boardDevice) {
  if (boardFd < 0) {
    // The board hung up: so does the host's line, and its link goes with
    // it (the freed pseudo-terminal's number goes to the next program).
    if (boardEnd_ >= 0 || hostMaster_ >= 0) {
      dropLink();
      closeHost();
      if (boardEnd_ >= 0) ::close(boardEnd_);
      boardEnd_ = -1;
    }
    return;
  }
  // Nothing to do for a device already open. After lost(), broken_ keeps the same device from
  // being reopened on each call; a new name clears it.
  if (boardDevice == boardName_ && (boardEnd_ >= 0 || broken_)) return;
  // The board made a new line (and pointed the link at it).
  closeHost();
  if (boardEnd_ >= 0) ::close(boardEnd_);
  boardName_ = boardDevice;
  broken_ = false;
  boardEnd_ = ::open(boardDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (boardEnd_ < 0) {
    std::fprintf(stderr, "qxsim: --baud: cannot open the board's end %s (%s)\n", boardDevice.c_str(),
                 errText(errno).c_str());
    return;
  }
  if (!openHost())
    std::fprintf(stderr, "qxsim: --baud: cannot make the paced line at %s (%s)\n", link_.c_str(),
                 errText(errno).c_str());
}

void PacedLine::addPollFds(std::vector<pollfd>& fds) const {
  // The board's end reads toHost_ and takes toBoard_, the host's the other way.
  short board = static_cast<short>((toHost_.queue.size() < kLaneCap ? POLLIN : 0) | (toBoard_.ready.empty() ? 0 : POLLOUT));
  // A full lane stops asking for input, so the excess waits in the pty. Output is asked for only
  // when bytes are ready, since a writable line would otherwise wake poll at once, over and over.
  short host = static_cast<short>((toBoard_.queue.size() < kLaneCap ? POLLIN : 0) | (toHost_.ready.empty() ? 0 : POLLOUT));
  // Both entries are added even when a descriptor is -1, which poll ignores.
  fds.push_back({boardEnd_, board, 0});
  fds.push_back({hostMaster_, host, 0});
}

// Closes both ends and empties both lanes, so callers must return right after it.
void PacedLine::lost(const char* why) {
  std::fprintf(stderr, "qxsim: --baud: the relay lost the line (%s); it comes back with the board's next line\n", why);
  closeHost();
  if (boardEnd_ >= 0) ::close(boardEnd_);
  boardEnd_ = -1;
  broken_ = true;
}

void PacedLine::readInto(Lane& l, Lane& other, int64_t now) {
  if (l.from < 0) return;
  char buf[512];
  while (l.queue.size() < kLaneCap) {
    const ssize_t n = ::read(l.from, buf, std::min(sizeof buf, kLaneCap - l.queue.size()));
    if (n > 0) {
      // The other side's turn: from its last byte handed on to this first answer.
      if (l.queue.empty() && l.ready.empty()) {
        // Sampled only if the other lane has handed everything on; clearing lastOut then allows
        // one sample per change of turn.
        if (other.queue.empty() && other.lastOut >= 0) keep(l.turnNs, now - other.lastOut);
        other.lastOut = -1;
        l.burstStart = now;
        l.burstBytes = 0;
      }
      for (ssize_t i = 0; i < n; ++i) {
        // A byte starts when it arrives or when the one before it is done, whichever is later.
        // Three bytes read at 0 with 86805 ns each are due at 86805, 173610 and 260415.
        l.lastDue = std::max(now, l.lastDue) + byteNs_;
        l.queue.emplace_back(l.lastDue, buf[i]);
      }
      l.bytes += static_cast<uint64_t>(n);
      l.burstBytes += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EIO)) return;  // EIO: the pty's other end is closed for now
    if (n == 0) return;
    lost(std::strerror(errno));
    return;
  }
}

void PacedLine::deliver(Lane& l, int64_t now) {
  // Stays -1 when no byte falls due in this call; the samples at the end are then skipped.
  int64_t lastDue = -1;
  while (!l.queue.empty() && l.queue.front().first <= now) {
    lastDue = l.queue.front().first;
    l.ready.push_back(l.queue.front().second);
    l.queue.pop_front();
  }
  while (!l.ready.empty() && l.to >= 0) {
    const ssize_t n = ::write(l.to, l.ready.data(), l.ready.size());
    if (n > 0) {
      l.ready.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The bytes stay in ready, and addPollFds asks for POLLOUT until they are gone.
    if (n < 0 && (errno == EAGAIN || errno == EIO)) return;
    lost(n < 0 ? std::strerror(errno) : "nothing written");
    return;
  }
  if (l.queue.empty() && l.ready.empty() && lastDue >= 0) {
    l.lastOut = now;
    // What the other side waits for: the burst's last byte.
    keep(l.lateNs, now - lastDue);
    // Time the burst took beyond its bytes' own line time, so gaps between reads show. At 100 ns a
    // byte, two bytes at 0 and a third at 250, before the lane has emptied, end at 350: 50 ns of
    // stretch.
    keep(l.stretchNs, lastDue - l.burstStart - static_cast<int64_t>(l.burstBytes) * byteNs_);
  }
}

void PacedLine::flushDue() {
  const int64_t now = nowNs();
  readInto(toBoard_, toHost_, now);
  readInto(toHost_, toBoard_, now);
  // The clock is read again, so bytes that fell due during the reads still go out in this round.
  deliver(toBoard_, nowNs());
  deliver(toHost_, nowNs());
}

// Counts queued bytes only; those already in ready wait for POLLOUT instead. Returns -1 when both
// queues are empty.
int64_t PacedLine::nextDueNs() const {
  int64_t next = -1;
  for (const Lane* l : {&toBoard_, &toHost_}) {
    if (l->queue.empty()) continue;
    if (next < 0 || l->queue.front().first < next) next = l->queue.front().first;
  }
  if (next < 0) return -1;
  return std::max<int64_t>(0, next - nowNs());
}

std::string PacedLine::control(const std::string& line) {
  if (line == "pace reset") {
    // Only counts and samples are cleared; bytes on their way keep their due times.
    for (Lane* l : {&toBoard_, &toHost_}) {
      l->bytes = 0;
      l->lateNs.clear();
      l->turnNs.clear();
      l->stretchNs.clear();
    }
    return "ok";
  }
  if (line != "pace") return "err pace takes nothing or 'reset'";
  char head[96];
  std::snprintf(head, sizeof head, "ok baud=%d byte_us=%.2f", baud_, byteNs_ / 1e3);
  std::string out = head;
  out += " to_board=" + std::to_string(toBoard_.bytes) + " to_host=" + std::to_string(toHost_.bytes);
  out += " late_us=" + spread([&] {
           std::vector<int64_t> all = toBoard_.lateNs;
           all.insert(all.end(), toHost_.lateNs.begin(), toHost_.lateNs.end());
           return all;
         }());
  // The board's turn is kept on the lane to the host, because that is where its first answering
  // byte comes in; the host's turn is on the other.
  out += " board_turn_us=" + spread(toHost_.turnNs);
  out += " host_turn_us=" + spread(toBoard_.turnNs);
  out += " host_stretch_us=" + spread(toBoard_.stretchNs);
  out += " board_stretch_us=" + spread(toHost_.stretchNs);
  return out;
}
