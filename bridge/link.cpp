#include "bridge/link.h"

#include <atomic>
#include <cstring>

#include "bridge/serial.h"
#include "common/qxerror.h"

namespace QXDB {
namespace {

// Taking the link, matching a reply and giving up are decided under one
// lock. Each exchange has its own token, and the reader copies a reply
// straight into the sender's own buffer, so a reply that arrives as its
// sender gives up is never taken for the next command, and no later reply
// overwrites one that a caller is reading.
struct State {
  qx::Lock lock;
  qx::Event stop;
  qx::Event ack;  // signalled while idle; wakes the sender
  qx::Thread reader;
  bool busy = false;
  char pending[2] = {0, 0};
  uint64_t token = 0;
  uint64_t repliedToken = 0;
  char* dest = nullptr;
  char reply[kLineSize] = {};
  std::atomic<LineHandler> handler{nullptr};
};

State& state() {
  static State s;
  return s;
}

thread_local char t_reply[kLineSize];

}  // namespace

void SetLineHandler(LineHandler handler) { state().handler.store(handler); }

qx::Event StopEvent() {
  State& s = state();
  qx::Guard g(s.lock);
  return s.stop;
}

uint32_t PortNumberFromName(const char* name) {
  // "COM%d": COM at the very start, then optional blanks, a sign and digits.
  // Digits beyond the range wrap around as the C runtime's scanf does.
  if (!name || std::strncmp(name, "COM", 3) != 0) return 0;
  const char* p = name + 3;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return 0;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return negative ? 0u - value : value;
}

int Open(const char* portName) {
  State& s = state();
  if (!QXCOM_Open(PortNumberFromName(portName))) {
    Close();
    return 0;
  }
  qx::Event stop = qx::Event::create(true, false);
  if (!stop.valid()) {
    QXErrorReport(1, "QXDB::Open : Create \"QXStopEvent\"");
    Close();
    return 0;
  }
  qx::Event ack = qx::Event::create(true, true);
  if (!ack.valid()) {
    QXErrorReport(1, "QXDB::Open : Create \"QXAckEvent\"");
    Close();
    return 0;
  }
  {
    qx::Guard g(s.lock);
    s.stop = stop;
    s.ack = ack;
    s.busy = false;
    s.dest = nullptr;
  }
  if (!s.reader.start(ThreadProc, nullptr)) {
    QXErrorReport(1, "QXDB::Open : CreateThread");
    Close();
    return 0;
  }
  s.reader.raisePriority();
  return 1;
}

void Close() {
  State& s = state();
  qx::Event stop = StopEvent();
  if (stop.valid()) stop.set();
  if (s.reader.valid()) {
    if (!s.reader.waitFor(1000)) {
      s.reader.terminate();
      QXErrorReport(0, "QXDB::Close : Thread killed.");
    }
    s.reader.close();
  }
  {
    qx::Guard g(s.lock);
    s.ack.close();
    s.stop.close();
  }
  QXCOM_Close();
}

bool TakeLink(const char* command, char* dest, uint64_t* token, qx::Event* ack) {
  State& s = state();
  const size_t len = strnlen(command, 16);
  qx::Guard g(s.lock);
  if (s.busy) return false;
  s.busy = true;
  s.pending[0] = len > 0 ? command[0] : 0;
  s.pending[1] = len > 1 ? command[1] : 0;
  *token = ++s.token;
  s.dest = dest;
  *ack = s.ack;
  ack->reset();
  return true;
}

bool EndWait(uint64_t token, bool giveUp) {
  State& s = state();
  qx::Guard g(s.lock);
  if (s.repliedToken == token) return true;
  if (giveUp && s.busy && s.token == token) {
    s.busy = false;
    s.dest = nullptr;
    s.ack.set();
  }
  return false;
}

const char* Send(const char* command) {
  uint64_t mine = 0;
  qx::Event ack;
  if (!TakeLink(command, t_reply, &mine, &ack)) {
    QXErrorReport(0, "QXDB::Send : Another thread waiting for other message.");
    return nullptr;
  }
  if (!QXCOM_Tx(command, static_cast<uint32_t>(strnlen(command, 16)))) {
    EndWait(mine, true);
    return nullptr;
  }
  const int64_t deadline = qx::monotonicMs() + kReplyWaitMs;
  for (;;) {
    const int64_t left = deadline - qx::monotonicMs();
    if (left > 0 && ack.valid()) ack.wait(static_cast<int>(left));
    const bool last = !ack.valid() || qx::monotonicMs() >= deadline;
    if (EndWait(mine, last)) return t_reply;
    if (last) break;
  }
  QXErrorReport(0, "QXDB::Send : Can't get ack.");
  return nullptr;
}

void RouteLine(const char* line, size_t len) {
  State& s = state();
  {
    qx::Guard g(s.lock);
    if (s.busy && s.dest && len >= 3 && line[1] == s.pending[0] && line[2] == s.pending[1]) {
      std::memset(s.reply, 0, sizeof s.reply);
      std::memcpy(s.reply, line, len < kLineSize ? len : kLineSize - 1);
      std::memcpy(s.dest, s.reply, kLineSize);
      s.repliedToken = s.token;
      s.busy = false;
      s.dest = nullptr;
      s.ack.set();
      return;
    }
  }
  if (LineHandler h = s.handler.load()) h(line);
}

void LineAssembler::Feed(const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (c != '\r') {
      line_[pos_] = c;
      if (++pos_ == kLineSize) pos_ = 0;
      continue;
    }
    line_[pos_] = 0;
    const size_t len = pos_;
    pos_ = 0;
    RouteLine(line_, len);
  }
}

}  // namespace QXDB
