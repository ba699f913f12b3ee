#include "bridge/link.h"

#include "bridge/link_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bridge/commands.h"
#include "bridge/serial.h"
#include "bridge/stepkeeper.h"
#include "common/qxerror.h"
#include "common/qxreporthandler.h"
#include "common/qxreports.h"
#include "common/qxtrace.h"

namespace qxlink {
namespace {

constexpr int kReplyWaitMs = 1000;

// Taking the link, matching a reply and giving up are decided under one
// lock. Each exchange has its own completion and wake-up, and the reader
// copies a reply straight into the sender's own buffer, so no sender is told
// about another's reply and no later reply overwrites one being read. What
// a line is, and whether a command must go behind a fence, the step keeper
// decides (under the same lock).
struct State {
  qx::Lock lock;
  qx::Event stop GUARDED_BY(lock);
  qx::Thread reader;
  bool open GUARDED_BY(lock) = false;
  uint32_t session GUARDED_BY(lock) = 0;  // the port session the link was opened on
  uint64_t owner GUARDED_BY(lock) = 0;    // the sender that holds the link; 0 when idle
  uint64_t owners GUARDED_BY(lock) = 0;
  Exchange* current GUARDED_BY(lock) = nullptr;
  qxstep::StepKeeper keeper GUARDED_BY(lock);
  uint64_t lineSeq GUARDED_BY(lock) = 0;
  // Exchanges whose reply came in the read being routed; their senders are
  // woken at the end of the read, so that a reply nobody waits for later in
  // the same read can still make the keeper find them suspect.
  Exchange* completed[8] GUARDED_BY(lock) = {};
  int nCompleted GUARDED_BY(lock) = 0;
  // Wake-up events of finished exchanges, kept for the next ones.
  qx::Event spare[4] GUARDED_BY(lock);
  int nSpare GUARDED_BY(lock) = 0;
  std::atomic<LineHandler> handler{nullptr};
  std::atomic<uint64_t> outOfStep{0};
};

State& state() {
  static qx::Resident<State> s;
  return s.get();
}

int textLen(const char* command) { return static_cast<int>(strnlen(command, 16)) - 1; }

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

// Takes the link for a sender: false when another holds it.
bool acquire(uint64_t* token, uint32_t* session) {
  State& s = state();
  qx::Guard g(s.lock);
  if (s.owner != 0) return false;
  *token = s.owner = ++s.owners;
  *session = s.session;
  return true;
}

void release(uint64_t token) {
  State& s = state();
  qx::Guard g(s.lock);
  if (s.owner == token) {
    s.owner = 0;
    s.keeper.released();
  }
}

// Makes ex the awaited exchange and tells the step keeper; false, with
// nothing awaited, when the link was closed, or opened again, since the
// sender took it: a reply on its way for a command of before must not be
// taken for this one.
bool await(Exchange* ex, const char* command, const uint32_t* session) {
  State& s = state();
  ex->command = command;
  ex->done = ex->closed = ex->suspect = ex->inDoubt = false;
  qx::Guard g(s.lock);
  if (session && (!s.open || s.session != *session)) return false;
  ex->wake.reset();  // only the reader or Close signal it, and only for the current exchange
  s.current = ex;
  switch (ex->role) {
    case Exchange::Role::kCommand: s.keeper.sent(command); break;
    case Exchange::Role::kFence: s.keeper.sentFence(command, ex->before); break;
    case Exchange::Role::kCheck: s.keeper.sentCheck(command); break;
  }
  return true;
}

// Ends the wait for ex: true when its reply came. Otherwise, with giveUp,
// the exchange is withdrawn; the step keeper holds the command as one whose
// reply may still come.
bool finish(Exchange* ex, bool giveUp) {
  State& s = state();
  qx::Guard g(s.lock);
  for (int i = 0; i < s.nCompleted; ++i) {
    if (s.completed[i] == ex) s.completed[i] = s.completed[--s.nCompleted];
  }
  if (ex->done) return true;
  if (giveUp && s.current == ex) {
    s.current = nullptr;
    s.keeper.gaveUp();
  }
  return false;
}

enum class Outcome { kReply, kNoReply, kTxFailed, kSuspect };

// While the board answers twice: waits until no earlier command of this
// command's code may still send a copy, which the command would take for its
// reply. Short sleeps, so that a copy that comes ends the wait early.
void waitOutCopies(const char* command) {
  State& s = state();
  for (;;) {
    int wait;
    {
      qx::Guard g(s.lock);
      wait = s.keeper.copyWait(command, qx::monotonicMs());
    }
    if (wait <= 0 || qx::Thread::currentAbandoned()) return;
    qx::sleepMs(wait < 5 ? wait : 5);
  }
}

// One command and the wait for its reply.
Outcome exchange(Exchange* ex, const char* command, uint32_t session) {
  const uint32_t len = static_cast<uint32_t>(strnlen(command, 16));
  waitOutCopies(command);
  if (!await(ex, command, &session)) {
    QXCOM_ReportClosedPort();
    return Outcome::kTxFailed;
  }
  if (!QXCOM_TxOn(session, command, len)) {
    finish(ex, true);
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
      if (finish(ex, true)) return ex->suspect ? Outcome::kSuspect : Outcome::kReply;
      qxtrace::note("no reply to %.*s: the link was closed", textLen(command), command);
      return Outcome::kNoReply;
    }
    if (finish(ex, last)) return ex->suspect ? Outcome::kSuspect : Outcome::kReply;
    if (last) {
      qxtrace::note("no reply to %.*s within %d ms%s", textLen(command), command, kReplyWaitMs,
                    qx::Thread::currentAbandoned() ? " (the caller was given up on)" : "");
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
  // The host's report handler runs elsewhere: this thread must go on
  // reading the replies that the handler's own calls may wait for.
  qx::deferReportsOfThisThread();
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

uint64_t outOfStepCount() { return state().outOfStep.load(); }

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
    s.keeper.opened();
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
      s.keeper.gaveUp();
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
  if (!acquire(&token, &session)) return false;
  ex->role = Exchange::Role::kCommand;
  await(ex, command, nullptr);
  return true;
}

bool endWait(Exchange* ex, bool giveUp) {
  const bool got = finish(ex, giveUp);
  if (got || giveUp) {
    State& s = state();
    qx::Guard g(s.lock);
    s.owner = 0;
  }
  return got;
}

namespace {
// Takes the link for a sender, refused to a thread the library gave up on
// (it does nothing more on the line) and, with a report, while another
// sender holds it; *first: what the step keeper wants sent first, the fence
// before command, or with no command the check.
bool takeForSender(const char* command, uint64_t* token, uint32_t* session, const char** first) {
  if (qx::Thread::currentAbandoned()) return false;
  if (!acquire(token, session)) {
    qx::report(qxmsg::kSendBusy);
    return false;
  }
  State& s = state();
  qx::Guard g(s.lock);
  *first = !s.open ? nullptr : command ? s.keeper.fenceFor(command) : s.keeper.check();
  return true;
}
}  // namespace

Reply send(const char* command) {
  Reply reply;
  State& s = state();
  uint64_t token;
  uint32_t session;
  const char* fence;
  if (!takeForSender(command, &token, &session, &fence)) return reply;
  Exchange ex;
  ex.wake = takeWake(s);
  Outcome out = Outcome::kReply;
  if (fence) {
    qxtrace::note("out of step: fence %.*s before %.*s", textLen(fence), fence, textLen(command), command);
    ex.role = Exchange::Role::kFence;
    ex.before = command;
    out = exchange(&ex, fence, session);
    if (out == Outcome::kSuspect) out = Outcome::kReply;  // a fence's reply is not handed out
  }
  if (out == Outcome::kReply && !qx::Thread::currentAbandoned()) {
    ex.role = Exchange::Role::kCommand;
    ex.dest = reply.line;
    out = exchange(&ex, command, session);
  }
  release(token);
  giveWake(s, ex.wake);
  if (out == Outcome::kReply && !qx::Thread::currentAbandoned()) {
    reply.ok = true;
    reply.seq = ex.replySeq;
    return reply;
  }
  std::memset(reply.line, 0, sizeof reply.line);
  if (out == Outcome::kNoReply) qx::report(qxmsg::kSendNoReply);
  if (out == Outcome::kSuspect) qx::report(qxmsg::kSendSuspectReply);
  return reply;
}

bool check() {
  State& s = state();
  uint64_t token;
  uint32_t session;
  const char* fence;
  if (!takeForSender(nullptr, &token, &session, &fence)) return false;
  Outcome out = Outcome::kReply;
  if (fence) {
    Exchange ex;
    ex.wake = takeWake(s);
    ex.role = Exchange::Role::kCheck;
    qxtrace::note("check: fence %.*s", textLen(fence), fence);
    out = exchange(&ex, fence, session);
    giveWake(s, ex.wake);
  }
  release(token);
  if (out == Outcome::kNoReply) qx::report(qxmsg::kSendNoReply);
  return out == Outcome::kReply || out == Outcome::kSuspect;
}

namespace {
// Completes the awaited exchange; its sender is woken at the end of the
// read (or at once outside one).
void complete(State& s, Exchange* ex, uint64_t seq, bool inDoubt) REQUIRES(s.lock) {
  ex->done = true;
  ex->replySeq = seq;
  ex->inDoubt = inDoubt;
  s.current = nullptr;
  if (s.keeper.inRead() && s.nCompleted < 8) {
    s.completed[s.nCompleted++] = ex;
  } else {
    ex->wake.set();
  }
}

// Routes one line: the reply to the waiting sender, or to the line handler.
// len is the count of bytes received before the carriage return.
void routeLine(const char* line, size_t len) {
  State& s = state();
  // A reader that the library gave up on hands nothing on.
  if (qx::Thread::currentAbandoned()) return;
  bool stray = false;
  uint64_t seq;
  // What the line trace says of the line: its kind, and the command it
  // answers or the code it carries.
  qxtrace::Kind kind = qxtrace::Kind::kUnknown;
  char subject[24] = "";
  {
    qx::Guard g(s.lock);
    seq = ++s.lineSeq;
    const qxstep::Verdict seen = s.keeper.received(line, len, qx::monotonicMs());
    Exchange* ex = s.current;
    if (ex && (seen.line == qxstep::Line::kReply || seen.fenceDone)) {
      kind = ex->role == Exchange::Role::kCommand ? qxtrace::Kind::kReply : qxtrace::Kind::kFence;
      if (qxtrace::on() && ex->command)
        std::snprintf(subject, sizeof subject, "%.*s", textLen(ex->command), ex->command);
      if (seen.line == qxstep::Line::kReply && ex->dest) {
        std::memset(ex->dest, 0, kLineSize);
        std::memcpy(ex->dest, line, len < kLineSize ? len : kLineSize - 1);
      }
      complete(s, ex, seq, seen.inDoubt);
      if (seen.line == qxstep::Line::kReply || seen.line == qxstep::Line::kFenceReply) {
        if (qxtrace::on()) qxtrace::received(line, len, kind, subject);
        return;
      }
    }
    if (seen.line == qxstep::Line::kLate || seen.line == qxstep::Line::kStray)
      std::snprintf(subject, sizeof subject, "%c%c", line[1], line[2]);
    if (seen.line == qxstep::Line::kLate) {
      kind = qxtrace::Kind::kLate;
    } else if (seen.line == qxstep::Line::kStray) {
      // Reported once, when the link finds itself out of step; counted at
      // every such line, since any of them may show that a reply taken
      // meanwhile was a copy.
      stray = seen.outOfStep;
      s.outOfStep.fetch_add(1);
      if (seen.suspectsInDoubt)
        for (int i = 0; i < s.nCompleted; ++i)
          if (s.completed[i]->inDoubt) s.completed[i]->suspect = true;
      kind = qxtrace::Kind::kStray;
    }
  }
  if (qxtrace::on()) {
    if (kind == qxtrace::Kind::kUnknown)
      kind = qxcmd::isMeasurementFrame(line) ? qxtrace::Kind::kFrame : qxtrace::Kind::kIgnored;
    qxtrace::received(line, len, kind, subject);
  }
  if (stray) qx::report(qxmsg::kReaderStrayReply);
  if (LineHandler h = s.handler.load()) h(line, seq);
}
}  // namespace

void LineAssembler::feed(const char* bytes, size_t n) {
  State& s = state();
  {
    qx::Guard g(s.lock);
    s.keeper.readBegins();
  }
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
  // The senders are woken after the lock is let go: one woken under it
  // would at once wait for the lock again.
  qx::Event wake[8];
  int nWake = 0;
  {
    qx::Guard g(s.lock);
    s.keeper.readEnds();
    for (int i = 0; i < s.nCompleted; ++i) wake[nWake++] = s.completed[i]->wake;
    s.nCompleted = 0;
  }
  for (int i = 0; i < nWake; ++i) wake[i].set();
}

}  // namespace qxlink
