#include "bridge/link.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bridge/commands.h"
#include "bridge/serial.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxtrace.h"

namespace qxlink {
namespace {

// After a fault, how many exchanges in a row are fenced before the link
// trusts the board again.
constexpr int kFencedExchanges = 32;
constexpr int kReplyWaitMs = 1000;
constexpr int kMaxUnanswered = 16;

// Taking the link, matching a reply and giving up are decided under one
// lock. Each exchange has its own completion and wake-up, and the reader
// copies a reply straight into the sender's own buffer, so no sender is told
// about another's reply and no later reply overwrites one being read.
//
// Keeping in step: the board answers in order with one line a command, but
// a reply may come late (after its sender gave up) or twice. The link keeps
// the codes of commands that went unanswered, and notes a reply-shaped line
// that no command waits for. Either puts the link out of step: the next
// Send first runs a fence, a command that changes nothing on the board,
// and takes nothing as a reply until the fence's own reply has come, after
// which everything sent before it has arrived.
struct State {
  qx::Lock lock;
  qx::Event stop;
  qx::Thread reader;
  bool open = false;
  uint32_t session = 0;  // the port session the link was opened on
  uint64_t owner = 0;    // the sender that holds the link; 0 when idle
  uint64_t owners = 0;
  Exchange* current = nullptr;
  char unanswered[kMaxUnanswered][2] = {};
  int nUnanswered = 0;
  bool strayed = false;   // a reply came that nobody waited for
  int fencedLeft = 0;     // exchanges that are still fenced after a stray
  uint64_t lineSeq = 0;
  // Exchanges whose reply came in the read being routed; their senders are
  // woken at the end of the read, so that a reply nobody waits for later in
  // the same read can still mark them suspect.
  Exchange* completed[8] = {};
  int nCompleted = 0;
  // Wake-up events of finished exchanges, kept for the next ones.
  qx::Event spare[4];
  int nSpare = 0;
  std::atomic<LineHandler> handler{nullptr};
};

State& state() {
  static qx::Resident<State> s;
  return s.get();
}

std::atomic<uint64_t> g_outOfStep{0};

thread_local char t_reply[kLineSize];
thread_local char t_fenceReply[kLineSize];
thread_local uint64_t t_lastReplySeq = 0;
thread_local uint64_t t_routingSeq = 0;
thread_local bool t_batching = false;  // the reader is routing one read's lines

bool isCommandCode(char a, char b) {
  static const char kCodes[][2] = {{'0', '3'}, {'4', '1'}, {'0', '2'}, {'0', '1'}, {'2', '1'}};
  for (const auto& c : kCodes)
    if (c[0] == a && c[1] == b) return true;
  return false;
}

int countUnanswered(const State& s, const char* code) {
  int n = 0;
  for (int i = 0; i < s.nUnanswered; ++i) n += s.unanswered[i][0] == code[0] && s.unanswered[i][1] == code[1];
  return n;
}

void addUnanswered(State& s, const char* code) {
  if (s.nUnanswered == kMaxUnanswered) {
    std::memmove(s.unanswered[0], s.unanswered[1], sizeof s.unanswered - sizeof s.unanswered[0]);
    --s.nUnanswered;
  }
  s.unanswered[s.nUnanswered][0] = code[0];
  s.unanswered[s.nUnanswered][1] = code[1];
  ++s.nUnanswered;
}

bool removeUnanswered(State& s, char a, char b) {
  for (int i = 0; i < s.nUnanswered; ++i) {
    if (s.unanswered[i][0] == a && s.unanswered[i][1] == b) {
      std::memmove(s.unanswered[i], s.unanswered[i + 1], static_cast<size_t>(s.nUnanswered - i - 1) * 2);
      --s.nUnanswered;
      return true;
    }
  }
  return false;
}

qx::Event takeWake(State& s) {
  qx::Guard g(s.lock);
  if (s.nSpare > 0) {
    qx::Event e = s.spare[--s.nSpare];
    s.spare[s.nSpare].close();
    return e;  // reset as the exchange is awaited
  }
  return qx::Event::create(true, false);
}

void giveWake(State& s, qx::Event e) {
  qx::Guard g(s.lock);
  if (s.nSpare < 4 && e.valid()) s.spare[s.nSpare++] = e;
}

// The fence for a command: the acceleration poll, or a read of register
// 0xE0 where the command is itself a poll or a poll's reply is owed. The
// fence's reply is the one after as many lines of its code as are still
// owed; a code that is not owed is preferred, so that a reply that never
// comes cannot hold the fence up.
const char* chooseFence(const State& s, const char* command, int* expect) {
  static const char kPoll[] = "21\r";
  static const char kReadMode[] = "02E0\r";
  const bool cmdIsPoll = command[0] == '2' && command[1] == '1';
  const char* fence = kPoll;
  if (cmdIsPoll || countUnanswered(s, kPoll) > 0) fence = countUnanswered(s, kReadMode) == 0 ? kReadMode : kPoll;
  *expect = countUnanswered(s, fence) + 1;
  return fence;
}

bool acquire(const char* command, uint64_t* token, uint32_t* session, const char** fence, int* expect) {
  State& s = state();
  qx::Guard g(s.lock);
  if (s.owner != 0) return false;
  *token = s.owner = ++s.owners;
  *session = s.session;
  *fence = nullptr;
  if (s.open && (s.nUnanswered > 0 || s.strayed || s.fencedLeft > 0)) *fence = chooseFence(s, command, expect);
  return true;
}

void release(uint64_t token) {
  State& s = state();
  qx::Guard g(s.lock);
  if (s.owner == token) s.owner = 0;
}

// Makes ex the awaited exchange; false, with nothing awaited, when the link
// was closed, or opened again, since the sender took it: a reply on its way
// for a command of before must not be taken for this one.
bool await(Exchange* ex, const char* command, const uint32_t* session) {
  State& s = state();
  const size_t len = strnlen(command, 16);
  ex->command = command;
  ex->pending[0] = len > 0 ? command[0] : 0;
  ex->pending[1] = len > 1 ? command[1] : 0;
  ex->done = ex->closed = ex->suspect = false;
  ex->seen = 0;
  qx::Guard g(s.lock);
  if (session && (!s.open || s.session != *session)) return false;
  ex->wake.reset();  // only the reader or Close signal it, and only for the current exchange
  s.current = ex;
  return true;
}

// Ends the wait for ex: true when its reply came. Otherwise, with giveUp,
// the exchange is withdrawn; a command that went out unanswered is noted.
bool finish(Exchange* ex, bool giveUp, bool sent) {
  State& s = state();
  qx::Guard g(s.lock);
  for (int i = 0; i < s.nCompleted; ++i) {
    if (s.completed[i] == ex) s.completed[i] = s.completed[--s.nCompleted];
  }
  if (ex->done) return true;
  if (giveUp && s.current == ex) {
    s.current = nullptr;
    if (sent && !ex->closed && s.open) addUnanswered(s, ex->pending);
  }
  return false;
}

enum class Outcome { kReply, kNoReply, kTxFailed, kSuspect };

// One command and the wait for its reply.
Outcome exchange(Exchange* ex, const char* command, uint32_t session) {
  const uint32_t len = static_cast<uint32_t>(strnlen(command, 16));
  if (!await(ex, command, &session)) {
    QXCOM_TxOn(kNoSession, command, len);  // reports the write to a closed port
    return Outcome::kTxFailed;
  }
  if (!QXCOM_TxOn(session, command, len)) {
    finish(ex, true, false);
    return Outcome::kTxFailed;
  }
  const qx::Event abandon = qx::Thread::currentAbandonEvent();
  const qx::Event* waits[2] = {&ex->wake, &abandon};
  const int nWaits = abandon.valid() ? 2 : 1;
  const int64_t deadline = qx::monotonicMs() + kReplyWaitMs;
  for (;;) {
    const int64_t left = deadline - qx::monotonicMs();
    int woken = qx::kWaitTimeout;
    // Not a place to be ended by force: the caller may hold the device lock.
    if (left > 0 && ex->wake.valid()) woken = qx::waitAny(waits, nWaits, static_cast<int>(left));
    const bool last = !ex->wake.valid() || qx::monotonicMs() >= deadline || qx::Thread::currentAbandoned();
    bool closed;
    {
      State& s = state();
      qx::Guard g(s.lock);
      closed = ex->closed;
      // The reader signals a wake-up after it lets go of the lock, so one
      // meant for an earlier exchange on this event can come late: taken
      // back here, it does not keep the wait from waiting.
      if (!closed && woken == 0 && !ex->done) ex->wake.reset();
    }
    // finish takes the link lock itself; closing is for good, so the check
    // above still holds.
    if (closed) {
      if (finish(ex, true, true)) return ex->suspect ? Outcome::kSuspect : Outcome::kReply;
      qxtrace::note("no reply to %.*s: the link was closed", static_cast<int>(strnlen(command, 16)) - 1, command);
      return Outcome::kNoReply;
    }
    if (finish(ex, last, true)) return ex->suspect ? Outcome::kSuspect : Outcome::kReply;
    if (last) {
      qxtrace::note("no reply to %.*s within %d ms%s", static_cast<int>(strnlen(command, 16)) - 1, command,
                    kReplyWaitMs, qx::Thread::currentAbandoned() ? " (the caller was given up on)" : "");
      return Outcome::kNoReply;
    }
  }
}

qx::Event stopEvent() {
  State& s = state();
  qx::Guard g(s.lock);
  return s.stop;
}

void received(void* assembler, const char* bytes, size_t n) {
  static_cast<LineAssembler*>(assembler)->feed(bytes, n);
}

// The reader thread: what the port receives goes through line assembly.
uint32_t threadProc(void*) {
  const qx::Event stop = stopEvent();
  LineAssembler assembler;
  return QXCOM_Receive(stop, QXCOM_Receiver{received, &assembler});
}

}  // namespace

void touch() {
  state();
  QXCOM_Close();  // the port's transmit lock
}

void setLineHandler(LineHandler handler) { state().handler.store(handler); }

bool isOpen() { return QXCOM_IsOpen(); }

int post(const char* command) { return QXCOM_Tx(command, static_cast<uint32_t>(strnlen(command, 16))); }

uint64_t lastReplySeq() { return t_lastReplySeq; }
uint64_t routingSeq() { return t_routingSeq; }
uint64_t outOfStepCount() { return g_outOfStep.load(); }

uint32_t portNumberFromName(const char* name) {
  // "COM%d": COM at the very start, then optional blanks, a sign and digits.
  // A number outside the 32-bit range makes the name malformed.
  if (!name || std::strncmp(name, "COM", 3) != 0) return 0;
  const char* p = name + 3;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return 0;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10u + static_cast<uint64_t>(*p - '0');
    if (value > 0x80000000ull) return 0;
  }
  if (!negative && value > 0x7FFFFFFFull) return 0;
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
}

int open(const char* portName) {
  State& s = state();
  qxtrace::start();
  if (!QXCOM_Open(portNumberFromName(portName))) {
    close();
    return 0;
  }
  qx::Event stop = qx::Event::create(true, false);
  if (!stop.valid()) {
    qx::reportSystemError(qxmsg::kLinkCreateStopEvent);
    close();
    return 0;
  }
  {
    qx::Guard g(s.lock);
    s.stop = stop;
    s.open = true;
    s.session = QXCOM_Session();
    // What was owed on the last opening stays owed: a port opened again
    // may still bring a reply that the board sent before it was closed.
    s.owner = 0;
    s.current = nullptr;
    s.strayed = false;
    s.fencedLeft = 0;
  }
  if (!s.reader.start(threadProc, nullptr)) {
    qx::reportSystemError(qxmsg::kLinkCreateThread);
    close();
    return 0;
  }
  s.reader.raisePriority();
  qxtrace::note("opened %s", portName);
  return 1;
}

void close() {
  State& s = state();
  {
    // A sender still waiting gets no reply from this link.
    qx::Guard g(s.lock);
    s.open = false;
    if (s.current) {
      addUnanswered(s, s.current->pending);
      s.current->closed = true;
      s.current->wake.set();
      s.current = nullptr;
    }
  }
  qx::Event stop = stopEvent();
  if (stop.valid()) stop.set();
  if (s.reader.valid()) {
    if (!s.reader.waitFor(1000)) {
      s.reader.endByForce();
      qx::report(qxmsg::kLinkThreadKilled);
    }
    s.reader.close();
  }
  {
    qx::Guard g(s.lock);
    s.stop.close();
  }
  if (QXCOM_IsOpen()) qxtrace::note("closed");
  QXCOM_Close();
}

bool takeLink(const char* command, Exchange* ex) {
  uint64_t token;
  uint32_t session;
  const char* fence;
  int expect;
  if (!acquire(command, &token, &session, &fence, &expect)) return false;
  ex->expect = 1;
  await(ex, command, nullptr);
  return true;
}

bool endWait(Exchange* ex, bool giveUp) {
  const bool got = finish(ex, giveUp, true);
  if (got || giveUp) {
    State& s = state();
    qx::Guard g(s.lock);
    s.owner = 0;
  }
  return got;
}

const char* send(const char* command) {
  // A thread that the library gave up on does nothing more on the line.
  if (qx::Thread::currentAbandoned()) return nullptr;
  State& s = state();
  uint64_t token;
  uint32_t session;
  const char* fence;
  int expect = 1;
  if (!acquire(command, &token, &session, &fence, &expect)) {
    qx::report(qxmsg::kSendBusy);
    return nullptr;
  }
  Exchange ex;
  ex.wake = takeWake(s);
  ex.dest = t_reply;
  Outcome out = Outcome::kReply;
  if (fence) {
    qxtrace::note("out of step: fence %.*s before %.*s", static_cast<int>(strnlen(fence, 16)) - 1, fence,
                  static_cast<int>(strnlen(command, 16)) - 1, command);
    ex.dest = t_fenceReply;
    ex.expect = expect;
    out = exchange(&ex, fence, session);
    if (out == Outcome::kSuspect) out = Outcome::kReply;  // a fence's reply is not handed out
    qx::Guard g(s.lock);
    if (!s.open || s.session != session) {
      // Closed, or opened again, meanwhile: the new opening's books stay.
    } else if (out == Outcome::kReply) {
      // Everything the board sent before the fence's reply has arrived.
      s.nUnanswered = 0;
      s.strayed = false;
      if (s.fencedLeft > 0) --s.fencedLeft;
    } else if (out == Outcome::kNoReply && s.open) {
      // The replies owed before it did not all come: they are taken as
      // lost. The fence's own may still come; the next fence has another
      // code where it can.
      s.nUnanswered = 0;
      addUnanswered(s, ex.pending);
    }
    ex.dest = t_reply;
    ex.expect = 1;
    ex.fenced = true;
  }
  if (out == Outcome::kReply && !qx::Thread::currentAbandoned()) out = exchange(&ex, command, session);
  release(token);
  giveWake(s, ex.wake);
  if (out == Outcome::kReply && !qx::Thread::currentAbandoned()) {
    t_lastReplySeq = ex.replySeq;
    return t_reply;
  }
  if (out == Outcome::kNoReply) qx::report(qxmsg::kSendNoReply);
  if (out == Outcome::kSuspect) qx::report(qxmsg::kSendSuspectReply);
  return nullptr;
}

namespace {
// Routes one line: the reply to the waiting sender, or to the line handler.
// len is the count of bytes received before the carriage return.
void routeLine(const char* line, size_t len) {
  State& s = state();
  // A reader that the library gave up on hands nothing on.
  if (qx::Thread::currentAbandoned()) return;
  bool stray = false;
  char what[64] = "";
  {
    qx::Guard g(s.lock);
    t_routingSeq = ++s.lineSeq;
    if (len >= 3) {
      const char a = line[1], b = line[2];
      Exchange* ex = s.current;
      if (ex && a == ex->pending[0] && b == ex->pending[1]) {
        if (++ex->seen >= ex->expect) {
          if (qxtrace::on() && ex->command)
            std::snprintf(what, sizeof what, "reply to %.*s", static_cast<int>(strnlen(ex->command, 16)) - 1,
                          ex->command);
          std::memset(ex->dest, 0, kLineSize);
          std::memcpy(ex->dest, line, len < kLineSize ? len : kLineSize - 1);
          ex->done = true;
          ex->replySeq = t_routingSeq;
          s.current = nullptr;
          if (t_batching && s.nCompleted < 8) {
            s.completed[s.nCompleted++] = ex;
          } else {
            ex->wake.set();
          }
          if (qxtrace::on()) qxtrace::received(line, len, what);
          return;
        }
        removeUnanswered(s, a, b);  // a late reply owed before the fence's
        std::snprintf(what, sizeof what, "late reply (%c%c), passed over", a, b);
      } else if (removeUnanswered(s, a, b)) {
        // The late reply of a command that gave up on it.
        std::snprintf(what, sizeof what, "late reply (%c%c), passed over", a, b);
      } else if (s.open && isCommandCode(a, b)) {
        stray = !s.strayed && s.fencedLeft == 0;
        if (stray) g_outOfStep.fetch_add(1);
        for (int i = 0; i < s.nCompleted; ++i)
          if (!s.completed[i]->fenced) s.completed[i]->suspect = true;
        s.strayed = true;
        s.fencedLeft = kFencedExchanges;
        std::snprintf(what, sizeof what, "reply (%c%c) that no command waits for", a, b);
      }
    }
  }
  if (qxtrace::on()) {
    if (!*what) std::snprintf(what, sizeof what, "%s", qxcmd::isMeasurementFrame(line) ? "frame" : "ignored");
    qxtrace::received(line, len, what);
  }
  if (stray) qx::report(qxmsg::kReaderStrayReply);
  if (LineHandler h = s.handler.load()) h(line);
}
}  // namespace

void LineAssembler::feed(const char* bytes, size_t n) {
  t_batching = true;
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
    routeLine(line_, len);
  }
  t_batching = false;
  // The senders are woken after the lock is let go: one woken under it
  // would at once wait for the lock again.
  qx::Event wake[8];
  int nWake = 0;
  {
    State& s = state();
    qx::Guard g(s.lock);
    for (int i = 0; i < s.nCompleted; ++i) wake[nWake++] = s.completed[i]->wake;
    s.nCompleted = 0;
  }
  for (int i = 0; i < nWake; ++i) wake[i].set();
}

}  // namespace qxlink
