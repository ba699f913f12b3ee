// The board model: commands, registers, the accelerometer, the knobs and
// the schedule of what the board writes. Portable: the line is elsewhere.
#include "boardsim.h"

#include <errno.h>

#include "bridge/commands.h"
#include "driver/regmap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {
// The steady clock (CLOCK_MONOTONIC on Linux), in ns.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t nowUs() { return nowNs() / 1000; }
}  // namespace

// Due times in the schedule are on this clock, in whole milliseconds rounded down. It counts from
// an arbitrary point, so only differences and comparisons mean anything.
int64_t simNowMs() { return nowUs() / 1000; }

namespace {

// Only the low byte is printed, so a negative count comes out in two's complement: -1 gives "FF"
// and -128 gives "80".
std::string hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

// Reads two digits per byte and refuses an odd length. On a failure part way through, out holds
// the bytes read so far, so callers look at it only after true. An empty string gives true and no
// bytes, which is why the data command checks the length as well.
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


std::string errText(int e) { return std::strerror(e); }

// The row of the command set that a command line from the host is: its
// code, and its whole text or as many two-character arguments as the row
// takes. Null for anything else.
const qxcmd::Command* commandRow(const std::string& cmd) {
  // The code is the first two characters, so anything shorter has to stop here before cmd[0] and
  // cmd[1] are read.
  if (cmd.size() < 2) return nullptr;
  const qxcmd::Command* c = qxcmd::commandWithCode(cmd[0], cmd[1]);
  if (!c) return nullptr;
  // A row with a text holds the closing CR, which onBytes has taken off cmd, so it is put back for
  // the comparison.
  if (c->text) return cmd + '\r' == c->text ? c : nullptr;
  // Two characters of code plus two per argument: a row with two arguments matches only a line of
  // 6 characters. The handlers can therefore read their arguments at fixed places.
  return cmd.size() == 2 + 2 * static_cast<size_t>(c->args) ? c : nullptr;
}

// What a command line from the host asks for, for the trace: the row's
// name with its arguments.
std::string commandKind(const qxcmd::Command* c, const std::string& cmd) {
  if (!c) return "unknown";
  std::string kind = c->name;
  // Argument i stands at offset 2 * i because the code takes the first two characters: {1} is
  // replaced by characters 2 and 3, {2} by 4 and 5. A row whose name lacks a mark simply keeps its
  // name.
  for (int i = 1; i <= c->args; ++i) {
    const std::string mark = "{" + std::to_string(i) + "}";
    const size_t at = kind.find(mark);
    if (at != std::string::npos) kind.replace(at, mark.size(), cmd.substr(2 * static_cast<size_t>(i), 2));
  }
  return kind;
}

}  // namespace

BoardSim::BoardSim() {
  startUs_ = nowUs();
  resetKnobs();
}

BoardSim::~BoardSim() {
  // Bytes that came after the last CR were never passed to onCommand, so they are logged here,
  // while the record is still open. The record is closed last, after the line is gone.
  if (!rawCmd_.empty()) log("TX", rawCmd_, "unterminated at the end");
  line_.reset();  // a terminal line closes, and removes its link
  if (record_) std::fclose(record_);
}

void BoardSim::put(const std::string& bytes, const std::string& what) {
  if (line_ && !bytes.empty()) line_->write(bytes, what);
}

void BoardSim::hangUp() {
  // What was scheduled goes with the line, so a reply to a command from before the hang-up does
  // not turn up after a restore.
  queue_.clear();
  if (line_) line_->hangUp();
  note("hung up (control)");
}

bool BoardSim::restore() { return line_ && line_->restore(); }

int64_t BoardSim::sinceStartUs() const { return nowUs() - startUs_; }

void BoardSim::log(const char* dir, const std::string& bytes, const std::string& what) {
  if (!trace && !record_) return;
  const std::string line = linerec::event(sinceStartUs(), dir, bytes, what);
  if (trace) std::fprintf(stderr, "%s\n", line.c_str());
  // Flushed after each event, so the record is complete up to the last event even if the process
  // is killed. When a write fails the record is closed and record_ set to null: the board runs on
  // and later events skip the file. The error text is taken before fclose, which could change
  // errno.
  if (record_ && (std::fputs(line.c_str(), record_) < 0 || std::fputc('\n', record_) < 0 || std::fflush(record_))) {
    std::fprintf(stderr, "qxsim: --record %s: cannot write (%s); recording stopped\n", recordPath_.c_str(),
                 errText(errno).c_str());
    std::fclose(record_);
    record_ = nullptr;
  }
}

void BoardSim::note(const std::string& text) {
  if (!trace && !record_) return;
  const std::string line = linerec::note(sinceStartUs(), text);
  if (trace) std::fprintf(stderr, "%s\n", line.c_str());
  if (record_) {
    std::fputs(line.c_str(), record_);
    std::fputc('\n', record_);
    std::fflush(record_);
  }
}

// Used by the constructor and by the reset command. The counts of frames and commands, the two
// random seeds and the start time are left alone, so they run on over a reset.
void BoardSim::resetKnobs() {
  k_ = Knobs();
  // Has to go back together with the queue: a due time left over from a long delay would hold back
  // the replies that follow the reset, though the reply it belonged to is gone.
  lastReplyDue_ = 0;
  regs_.clear();
  // The chip's board registers read as their own addresses at first, the
  // control registers as 0, the mode register as ready.
  for (int a = qxreg::kBoardFirst; a <= qxreg::kBoardLast; ++a) regs_[a] = static_cast<uint8_t>(a);
  for (int a = qxreg::kMode; a <= qxreg::kControlLast; ++a) regs_[a] = 0;
  // The loop above starts at kMode and has just zeroed it, so the ready value must be set after
  // it.
  regs_[qxreg::kMode] = qxreg::kModeReady;
  const uint8_t d[4] = {0x1A, 0x2B, 0x3C, 0x4D};
  std::memcpy(data_, d, 4);
  accel_[0] = 0;
  accel_[1] = 0;
  // 64 counts is one g at the model's default scale, so the board starts as if lying level with z
  // up.
  accel_[2] = 64;
  a_ = Accel();
  queue_.clear();
  rxLog_.clear();
  cmd_.clear();
  rawCmd_.clear();
  replaySeen_.clear();
  replayWarned_.clear();
  replayNext_ = 0;
  replayAnswered_ = replayMissing_ = 0;
  // A recording without commands plays from now; one with commands from
  // the host's first command.
  replayStarted_ = rec_ && !rec_->hasCommands();
  // For a recording with commands this value is provisional: replayCommand sets it again when the
  // first command arrives.
  replayStartMs_ = simNowMs();
}











// Keeps the queue sorted by due time, which flushDue and nextTimeoutMs rely on when they look only
// at its front. upper_bound puts a new entry behind those with the same due time, so equal times
// go out in the order they were scheduled: into 10, 20, 20 a new 20 goes last and a 15 goes
// second.
void BoardSim::schedule(int64_t due, const std::string& bytes, const std::string& what, bool measure) {
  auto it = std::upper_bound(queue_.begin(), queue_.end(), due,
                             [](int64_t d, const Action& a) { return d < a.due; });
  queue_.insert(it, Action{due, bytes, what, measure});
}




void BoardSim::sendLine(const std::string& line, int64_t due, const std::string& what) {
  std::string bytes = line + (k_.crlf ? "\r\n" : "\r");
  // The pieces are cut after the line end is added, so CR and LF can fall into different pieces.
  // With splitBytes 4 and splitGapMs 5, a line of 10 bytes becomes pieces of 4, 4 and 2 bytes, due
  // at once, 5 ms later and 10 ms later. Zero must take the other branch, since the loop would not
  // advance.
  if (k_.splitBytes > 0) {
    for (size_t off = 0; off < bytes.size(); off += static_cast<size_t>(k_.splitBytes)) {
      schedule(due, bytes.substr(off, static_cast<size_t>(k_.splitBytes)), what);
      due += k_.splitGapMs;
    }
  } else {
    schedule(due, bytes, what);
  }
}

// Measures and counts a frame, and returns its line without the line end, which the caller adds.
// It changes data_, accel_ and the noise sequence, so call it once per frame sent. With the data
// and acceleration of a fresh start the line is $111A2B3C4D000000000040.
std::string BoardSim::frame() {
  if (k_.model) {
    // A field turning slowly; the accelerometer as readModelAccel says.
    const double t = static_cast<double>(simNowMs()) / 1000.0;
    // The swings keep the values inside a byte: 28 to 228 for the first two, 88 to 168 for the
    // third. They are written into data_, so the last ones stay when the model is switched off.
    data_[0] = static_cast<uint8_t>(128 + 100 * std::cos(t * 0.5));
    data_[1] = static_cast<uint8_t>(128 + 100 * std::sin(t * 0.5));
    data_[2] = static_cast<uint8_t>(128 + 40 * std::sin(t * 0.2));
    data_[3] = static_cast<uint8_t>(framesSent_);
    readModelAccel();
  }
  // Comes after the model so that the counter wins when both are on. The number is the count
  // before this frame, so the first frame holds 00, and it wraps at 256: frame 300 holds 2C.
  if (k_.frameCounter) std::memset(data_, static_cast<int>(framesSent_ & 0xFF), sizeof data_);
  ++framesSent_;
  return "$11" + hex2(data_[0]) + hex2(data_[1]) + hex2(data_[2]) + hex2(data_[3]) + "00" +
         hex2(static_cast<unsigned>(accel_[0])) + "00" + hex2(static_cast<unsigned>(accel_[1])) + "00" +
         hex2(static_cast<unsigned>(accel_[2]));
}

// A linear congruential generator; the upper 16 bits are used because the low bits of such a
// sequence repeat after a short period. The result runs from 0 to jitterMs inclusive. With
// jitterMs 10 the first value from the starting seed is 41700 % 11 = 10. While jitter is off the
// seed does not move.
int BoardSim::jitter() {
  if (k_.jitterMs <= 0) return 0;
  jitterSeed_ = jitterSeed_ * 1103515245u + 12345u;
  return static_cast<int>((jitterSeed_ >> 16) % static_cast<uint32_t>(k_.jitterMs + 1));
}

// Turns one answer into scheduled lines: an optional frame, an optional noise line, the reply and
// an optional copy. Nothing is written here; flushDue does that when the time comes.
void BoardSim::reply(const std::string& cmd, const std::string& body) {
  if (k_.silent) return;
  // Silence is tested first, so a reply withheld by silent does not use up one of the drops. A
  // dropped reply in turn leaves delay_once and double_once for the next reply that is sent.
  if (k_.dropReplies > 0) {
    --k_.dropReplies;
    note("reply to " + cmd + " dropped (drop)");
    return;
  }
  int64_t due = simNowMs() + k_.replyDelayMs + k_.delayOnceMs + jitter();
  k_.delayOnceMs = 0;
  // A board answers in order: no reply overtakes one that is held back.
  if (due < lastReplyDue_) due = lastReplyDue_;
  // Example: a reply held back until 500 is followed by a command at 100 with no delay. Its due
  // time is raised from 100 to 500, and schedule places it behind the first.
  lastReplyDue_ = due;
  // Scheduled with the reply's due time but ahead of it, which puts it first. The bytes are empty
  // because flushDue measures the frame when it is due.
  if (k_.frameBeforeReply) schedule(due, "", "frame (frame_before_reply)", true);
  if (k_.noiseBytes > 0) {
    std::string junk;
    for (int i = 0; i < k_.noiseBytes; ++i) {
      noiseSeed_ = noiseSeed_ * 1103515245u + 12345u;
      char c = static_cast<char>((noiseSeed_ >> 16) & 0xFF);
      // A CR inside the junk would end the line early and make two noise lines of one, so it is
      // replaced.
      junk.push_back(c == '\r' ? '?' : c);
    }
    sendLine(junk, due, "noise");
  }
  // A gap below 0 means no copy, 0 a copy in the same write, above 0 a copy of its own later.
  // double_once overrides the lasting setting for this reply, even with 0, and then switches
  // itself off.
  int gap = k_.doubleGapMs;
  if (k_.doubleOnceMs >= 0) {
    gap = k_.doubleOnceMs;
    k_.doubleOnceMs = -1;
  }
  if (gap == 0) {
    // The copy right behind the reply goes out in the same write, as one
    // stream, the way a board's UART sends two lines back to back.
    sendLine("$" + body + (k_.crlf ? "\r\n" : "\r") + "$" + body, due,
             "reply to " + cmd + " and its copy right behind (double)");
    return;
  }
  sendLine("$" + body, due, "reply to " + cmd);
  if (gap > 0) {
    const int64_t copyDue = due + gap + jitter();
    // The copy normally counts as the last reply, so with a gap of 50 the next reply waits until
    // the copy is out. With copyFree the mark stays at the reply itself, and the next one may go
    // between the two.
    if (!k_.copyFree) lastReplyDue_ = copyDue;
    sendLine("$" + body, copyDue, "copy of the reply to " + cmd + " (double)");
  }
}

// The board's answer to each command of the command set: the fields that
// follow the code in its reply (a command that awaits none gets none).
struct BoardSim::Handler {
  const char* code;
  // Runs the command's effect on the board and returns the fields. An empty result is no refusal:
  // whether a reply goes out is decided by the row's awaited flag in onCommand.
  std::string (*answer)(BoardSim& b, const std::string& cmd);
};

namespace {
// The two-digit argument at pos of a command line, 0 when it is not hex.
int argAt(const std::string& cmd, size_t pos) {
  unsigned v = 0;
  if (cmd.size() >= pos + 2) std::sscanf(cmd.substr(pos, 2).c_str(), "%2x", &v);
  return static_cast<int>(v);
}
}  // namespace

const std::vector<BoardSim::Handler>& BoardSim::handlers() {
  static const std::vector<Handler> table = {
      {qxcmd::kResetCode,
       [](BoardSim& b, const std::string&) {
         // Only the mode register changes; the other registers keep what was written to them.
         b.regs_[qxreg::kMode] = qxreg::kModeReady;
         return std::string();
       }},
      {qxcmd::kMode3Code,
       [](BoardSim& b, const std::string&) {
         b.regs_[qxreg::kMode] = qxreg::kModeReady;
         return std::string();
       }},
      {qxcmd::kRegisterReadCode,
       [](BoardSim& b, const std::string& cmd) {
         const int a = argAt(cmd, 2);
         // An address that was never set reads as 00. It is looked up with count first because
         // operator[] would add an entry to the map.
         return hex2(b.regs_.count(a) ? b.regs_[a] : 0);
       }},
      {qxcmd::kRegisterWriteCode,
       [](BoardSim& b, const std::string& cmd) {
         b.regs_[argAt(cmd, 2)] = static_cast<uint8_t>(argAt(cmd, 4));
         return std::string();
       }},
      {qxcmd::kAccelPollCode,
       [](BoardSim& b, const std::string&) {
         // A board put down reads its accelerometer for each poll too.
         if (b.k_.model && b.a_.orient >= 0) b.readModelAccel();
         // While the board is still held in a hand, a poll repeats the counts of the last frame or
         // of the accel command. Once it is put down, each poll takes a fresh reading, and that
         // reading counts towards a pending move.
         return "00" + hex2(static_cast<unsigned>(b.accel_[0])) + "00" + hex2(static_cast<unsigned>(b.accel_[1])) +
                "00" + hex2(static_cast<unsigned>(b.accel_[2]));
       }},
      {qxcmd::kMeasurementCode,
       [](BoardSim& b, const std::string&) {
         // Only the request is queued, with no bytes. The frame is built when it is due, so what
         // changes within the measure delay shows in it.
         if (!b.k_.silent) b.schedule(simNowMs() + b.k_.measureDelayMs, "", "frame (asked by 1100)", true);
         return std::string();
       }},
  };
  return table;
}

std::vector<std::string> BoardSim::answeredCodes() {
  std::vector<std::string> codes;
  for (const Handler& h : handlers()) codes.push_back(h.code);
  return codes;
}

void BoardSim::onCommand(const std::string& cmd, const std::string& raw) {
  // Counts each line that ends in CR, also unknown and replayed ones.
  ++commands_;
  const qxcmd::Command* row = commandRow(cmd);
  const std::string kind = commandKind(row, cmd);
  if (rec_) {
    // The recording is searched by the raw bytes without the CR, not by cmd, which onBytes cuts at
    // 64 characters.
    replayCommand(raw.substr(0, raw.size() - 1), raw, kind);
    return;
  }
  // Logged before the handler runs, so the trace shows a command ahead of what it causes.
  log("TX", raw, k_.silent ? kind + ", not answered (silent)" : kind);
  if (!row) return;
  for (const Handler& h : handlers()) {
    if (h.code[0] != row->code[0] || h.code[1] != row->code[1]) continue;
    // The handler runs even when the board is silent or drops the reply, so a register write still
    // takes effect; reply alone decides what is withheld.
    const std::string fields = h.answer(*this, cmd);
    if (row->awaited) reply(cmd, row->code + fields);
    return;
  }
}

// The k-th time the host sends a command, the answer the board gave the
// k-th time in the recording (the last one once they run out), as many
// milliseconds after the command as then, and still in order.
void BoardSim::replayCommand(const std::string& cmd, const std::string& raw, const std::string& kind) {
  const int64_t now = simNowMs();
  // The first command starts the clock for the recording's unasked lines, whether or not the
  // recording knows that command.
  if (!replayStarted_) {
    replayStarted_ = true;
    replayStartMs_ = now;
  }
  auto it = rec_->answers.find(cmd);
  if (it == rec_->answers.end()) {
    ++replayMissing_;
    log("TX", raw, kind + ", not in the recording: not answered");
    // insert tells whether the command is new to the set, so each distinct one is reported once
    // until a reset clears the set. replayMissing_ counts them all.
    if (replayWarned_.insert(cmd).second)
      std::fprintf(stderr, "qxsim: replay: the recording has no command %s (%s); it gets no answer\n",
                   linerec::quoted(raw).c_str(), kind.c_str());
    return;
  }
  const std::vector<linerec::Answer>& list = it->second;
  // The count starts at 0 and is raised after use. With three recorded answers the picks are 0, 1,
  // 2, 2, 2 and so on. The list must hold at least one answer.
  const size_t k = std::min(replaySeen_[cmd]++, list.size() - 1);
  const linerec::Answer& a = list[k];
  if (a.pieces.empty()) {
    log("TX", raw, kind + ", unanswered in the recording");
    return;
  }
  log("TX", raw, kind + ", replayed");
  ++replayAnswered_;
  // The whole answer is shifted, not each piece, so the gaps inside it stay as recorded. For a
  // command at 1000 with pieces at 12000 and 15000 us the due times are 1012 and 1015; if the last
  // reply is due at 1020, the shift is 8 and they become 1020 and 1023.
  const int64_t first = now + a.pieces.front().us / 1000;
  const int64_t shift = lastReplyDue_ > first ? lastReplyDue_ - first : 0;
  for (const linerec::Piece& p : a.pieces) {
    lastReplyDue_ = now + p.us / 1000 + shift;
    schedule(lastReplyDue_, p.bytes, "recorded answer to " + cmd);
  }
}

void BoardSim::onBytes(const char* p, size_t n) {
  rxLog_.append(p, n);
  // Past 1 MiB the log is cut to its newest 512 KiB. Cutting to half rather than to the limit
  // means the costly erase comes once in a while and not with each new chunk.
  if (rxLog_.size() > (1u << 20)) rxLog_.erase(0, rxLog_.size() - (1u << 19));
  for (size_t i = 0; i < n; ++i) {
    // Only CR ends a command; an LF is kept like any other byte. A command may arrive over several
    // calls, since cmd_ and rawCmd_ keep the unfinished part.
    if (p[i] == '\r') {
      onCommand(cmd_, rawCmd_ + '\r');
      cmd_.clear();
      rawCmd_.clear();
    } else {
      // Both limits bound the memory taken by a host that sends no CR. Further bytes are left out,
      // while rxLog_ still gets them.
      if (cmd_.size() < 64) cmd_.push_back(p[i]);
      if (rawCmd_.size() < 4096) rawCmd_.push_back(p[i]);
    }
  }
}

// Does all work that is due, against one reading of the clock, so work scheduled for later while
// it runs waits for the next call. The caller is expected to call it again after at most
// nextTimeoutMs.
void BoardSim::flushDue() {
  const int64_t now = simNowMs();
  if (line_) line_->flushDue(now);
  if (rec_ && replayStarted_) {
    const std::vector<linerec::Piece>& u = rec_->unasked;
    while (replayNext_ < u.size() && replayStartMs_ + u[replayNext_].us / 1000 <= now) {
      put(u[replayNext_].bytes, "unasked line from the recording");
      ++replayNext_;
    }
  }
  if (k_.periodicFrameMs > 0 && !k_.silent && now >= nextPeriodic_) {
    sendLine(frame(), now, "frame (periodic)");
    // Counted from now and not from the time that was missed, so a late call sends one frame
    // instead of a burst.
    nextPeriodic_ = now + k_.periodicFrameMs;
  }
  while (!queue_.empty() && queue_.front().due <= now) {
    // Taken out of the queue before it is handled, because the measuring branch below empties and
    // refills the queue.
    Action a = std::move(queue_.front());
    queue_.pop_front();
    if (!a.measure) {
      put(a.bytes, a.what);
      continue;
    }
    // A frame is measured as it goes out, so it shows the board as it lies
    // now: a turn during the measurement is in it. Its line goes ahead of
    // the lines due with it, in the measurement's place.
    std::deque<Action> rest;
    // schedule puts a new line behind those with the same due time, so the frame's line has to
    // enter an empty queue first. The rest is then added again in its old order. Without this, a
    // reply due at 20 together with the frame would go out ahead of it.
    rest.swap(queue_);
    sendLine(frame(), a.due, a.what);
    for (Action& r : rest) schedule(r.due, r.bytes, r.what, r.measure);
  }
}

// Gives the milliseconds until the earliest due work, 0 when it is overdue and -1 when there is
// none. The cap keeps a far due time within an int; waking early does no harm, as flushDue then
// finds nothing due.
int BoardSim::nextTimeoutMs() const {
  int64_t next = -1;
  auto consider = [&](int64_t t) {
    if (next < 0 || t < next) next = t;
  };
  if (!queue_.empty()) consider(queue_.front().due);
  if (k_.periodicFrameMs > 0) consider(nextPeriodic_);
  if (line_ && line_->nextDueMs() >= 0) consider(line_->nextDueMs());
  if (rec_ && replayStarted_ && replayNext_ < rec_->unasked.size())
    consider(replayStartMs_ + rec_->unasked[replayNext_].us / 1000);
  if (next < 0) return -1;
  int64_t left = next - simNowMs();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
}


// ---- the accelerometer of the model

namespace {
// The range of a signed byte, which is what hex2 prints. Without the limit a count of 130 would go
// out as 82 and read as -126.
int clampCount(long v) { return static_cast<int>(std::max(-128L, std::min(127L, v))); }
}  // namespace

bool BoardSim::parseOrient(const std::string& s, int* out) {
  // The result is axis times two plus one for minus: "-y" gives 1 * 2 + 1 = 3. The length is
  // tested first, so both characters exist, and out is left alone on false.
  if (s.size() != 2 || (s[0] != '+' && s[0] != '-') || s[1] < 'x' || s[1] > 'z') return false;
  *out = (s[1] - 'x') * 2 + (s[0] == '-' ? 1 : 0);
  return true;
}

std::string BoardSim::orientName(int o) {
  return std::string(o % 2 ? "-" : "+") + static_cast<char>('x' + o / 2);
}

// Shares its seed with the noise lines in reply, so switching those on changes the accelerometer
// noise that follows.
uint32_t BoardSim::nextNoise() {
  noiseSeed_ = noiseSeed_ * 1103515245u + 12345u;
  return noiseSeed_ >> 16;
}

// One reading of the model's accelerometer into accel_. Until the board is
// put down (orient), it is held in a hand: gravity along z, swaying slowly
// in x and y, one noise value for all three axes. Put down, each axis reads
// its bias plus its scale times its share of gravity, with noise of its own.
void BoardSim::readModelAccel() {
  const Accel& a = a_;
  // Evenly spread from -noise to +noise: with noise 2 the remainder of 5 is 0 to 4, less 2. With
  // noise 0 the remainder of 1 is 0.
  const auto noise = [&] { return static_cast<int>(nextNoise() % static_cast<uint32_t>(2 * a.noise + 1)) - a.noise; };
  if (a.orient < 0) {
    const double t = static_cast<double>(simNowMs()) / 1000.0;
    const int n = noise();
    // The sway is an eighth of the scale, so 8 counts either way at the default 64.
    accel_[0] = clampCount(a.bias[0] + static_cast<long>(a.scale[0] * std::sin(t * 0.3) / 8.0) + n);
    accel_[1] = clampCount(a.bias[1] + static_cast<long>(a.scale[1] * std::cos(t * 0.3) / 8.0) - n);
    accel_[2] = clampCount(a.bias[2] + a.scale[2] + n);
    return;
  }
  // Frames and polls both count as readings. The turn comes before the axes are computed, so with
  // moveAfter 1 the very next reading already shows the new side. Since a refers to a_, the loop
  // below sees the changed orient.
  if (a_.moveAfter > 0 && --a_.moveAfter == 0) {
    note("the board turns to " + orientName(a_.moveTo) + " up (move)");
    a_.orient = a_.moveTo;
  }
  for (int i = 0; i < 3; ++i) {
    // Example: orient 3 is axis 1 with a minus, so y gets -1 and reads its bias less its scale,
    // while x and z read their bias, each with its own noise.
    const int g = a_.orient / 2 == i ? (a_.orient % 2 ? -1 : 1) : 0;
    accel_[i] = clampCount(a.bias[i] + static_cast<long>(a.scale[i]) * g + noise());
  }
}

// ---- control commands: one table of name, arguments, help text and handler

struct BoardSim::Args {
  // The arguments are read from one stream, so each call takes the next word and the order of
  // calls is the order on the command line.
  explicit Args(const std::string& line) : in(line) {}
  std::istringstream in;
  bool num(int* dst) {
    long v;
    // On a failure dst keeps its value, which lets an optional argument fall back to a default.
    // The stream stays failed, so later reads in the same command yield nothing.
    if (!(in >> v)) return false;
    *dst = static_cast<int>(v);
    return true;
  }
  std::string word() {
    std::string w;
    in >> w;
    return w;
  }
};

// A handler returns the answer, or "" when its arguments do not fit (the
// answer then names the command and the arguments it takes).
struct BoardSim::Command {
  const char* name;
  const char* args;
  const char* text;
  bool knob;  // shapes the model's answers: not while replaying
  std::string (*run)(BoardSim& b, Args& a);
};

namespace {
// "ok" after setting a knob from one whole-number argument.
template <typename T>
std::string setFrom(BoardSim::Args& a, T* knob) {
  // Read into a local first, so the knob keeps its value when the argument is missing or not a
  // number. For a bool knob any number but 0 means on.
  int v;
  if (!a.num(&v)) return "";
  *knob = static_cast<T>(v);
  return "ok";
}
// "ok" after setting three values x y z, or the refusal that names them.
std::string threeInto(BoardSim::Args& a, int* dst, const char* name) {
  // All three are read before one is stored, so a bad third value does not leave the first two
  // changed.
  int v[3];
  if (!a.num(&v[0]) || !a.num(&v[1]) || !a.num(&v[2])) return std::string("err ") + name + " wants x y z";
  std::copy(v, v + 3, dst);
  return "ok";
}
}  // namespace

const std::vector<BoardSim::Command>& BoardSim::commands() {
  static const std::vector<Command> table = {
      {"help", "[NAME]", "the commands, or what one of them does", false,
       [](BoardSim&, Args& a) { return helpAnswer(a.word()); }},
      {"ping", "", "answers ok", false, [](BoardSim&, Args&) -> std::string { return "ok"; }},
      {"reset", "",
       "every knob, register and data byte as at start, with the command line's options, scheduled lines dropped; "
       "a replay starts over",
       false,
       [](BoardSim& b, Args&) -> std::string {
         b.resetKnobs();
         // The start options go through control like typed commands, and their answers are
         // dropped. While replaying, control refuses those that are knobs.
         for (const std::string& c : b.start_) b.control(c);
         return "ok";
       }},
      {"reply_delay", "MS", "each reply MS later", true, [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.replyDelayMs); }},
      {"delay_once", "MS", "the next reply only MS later", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.delayOnceMs); }},
      {"drop", "N", "the next N replies are not sent", true, [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.dropReplies); }},
      {"double", "MS", "each reply twice, the copy MS behind (0: in the same write); -1 ends it", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.doubleGapMs); }},
      {"jitter", "MS", "each reply's delay, and each copy's gap, up to MS longer (a fixed sequence, from its start)",
       true,
       [](BoardSim& b, Args& a) {
         // Each setting starts the sequence again, so that a run is the same
         // whatever ran before it.
         b.jitterSeed_ = kJitterSeed;
         return setFrom(a, &b.k_.jitterMs);
       }},
      {"copy_free", "0|1", "a copy holds back no later reply, which may then come before it", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.copyFree); }},
      {"double_once", "MS", "the next reply only twice, the copy MS behind (0: in the same write)", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.doubleOnceMs); }},
      {"silent", "0|1", "answer nothing and send no frames", true, [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.silent); }},
      {"crlf", "0|1", "end lines with CR LF", true, [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.crlf); }},
      {"noise", "N", "a line of N random bytes before each reply", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.noiseBytes); }},
      {"split", "N [MS]", "write lines in pieces of N bytes, MS apart; 0 ends it", true,
       [](BoardSim& b, Args& a) -> std::string {
         if (!a.num(&b.k_.splitBytes)) return "";
         // The gap is optional and 0 when left out, so "split 4" also clears a gap set earlier.
         int gap = 0;
         a.num(&gap);
         b.k_.splitGapMs = gap;
         return "ok";
       }},
      {"frame_before_reply", "0|1", "a frame just before each reply", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.frameBeforeReply); }},
      {"measure_delay", "MS", "the frame comes MS after the start-measurement command", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.measureDelayMs); }},
      {"periodic", "MS", "a frame every MS unasked; 0 ends it", true,
       [](BoardSim& b, Args& a) -> std::string {
         if (!a.num(&b.k_.periodicFrameMs)) return "";
         // The first frame comes one full period from now; a time left from an earlier setting
         // could otherwise be due at once.
         b.nextPeriodic_ = simNowMs() + b.k_.periodicFrameMs;
         return "ok";
       }},
      {"model", "0|1", "frames from a slowly turning field and gravity", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.model); }},
      {"frame_counter", "0|1", "the four data bytes of each frame hold its number", true,
       [](BoardSim& b, Args& a) { return setFrom(a, &b.k_.frameCounter); }},
      {"data", "HHHHHHHH", "the four data bytes of the next frames", true,
       [](BoardSim& b, Args& a) -> std::string {
         std::string bytes;
         if (!fromHex(a.word(), &bytes) || bytes.size() != 4) return "err data wants 8 hex digits";
         std::memcpy(b.data_, bytes.data(), 4);
         return "ok";
       }},
      {"accel", "X Y Z", "the acceleration counts of polls and frames", true,
       [](BoardSim& b, Args& a) { return threeInto(a, b.accel_, "accel"); }},
      {"orient", "+x|-x|+y|-y|+z|-z", "with model 1: the board rests with that axis pointing up", true,
       [](BoardSim& b, Args& a) -> std::string {
         int o;
         if (!parseOrient(a.word(), &o)) return "err orient wants +x, -x, +y, -y, +z or -z";
         b.a_.orient = o;
         // Putting the board down anew cancels a turn that was still pending.
         b.a_.moveAfter = 0;
         return "ok";
       }},
      {"move", "N ORIENT", "with model 1: after N more readings the board turns to ORIENT up", true,
       [](BoardSim& b, Args& a) -> std::string {
         int n, o;
         if (!a.num(&n) || n < 1 || !parseOrient(a.word(), &o))
           return "err move wants a number of readings from 1 and +x, -x, +y, -y, +z or -z";
         // Readings are counted down only once the board is put down, so a move accepted before
         // that would wait for a later orient, which cancels it.
         if (b.a_.orient < 0) return "err move: the board is not put down yet; orient first";
         b.a_.moveAfter = n;
         b.a_.moveTo = o;
         return "ok";
       }},
      {"accel_bias", "X Y Z", "with model 1: the counts each axis reads at zero g", true,
       [](BoardSim& b, Args& a) { return threeInto(a, b.a_.bias, "accel_bias"); }},
      {"accel_scale", "X Y Z", "with model 1: the counts per g of each axis", true,
       [](BoardSim& b, Args& a) { return threeInto(a, b.a_.scale, "accel_scale"); }},
      {"accel_noise", "N", "with model 1: each reading off by up to N counts (default 2)", true,
       [](BoardSim& b, Args& a) -> std::string {
         int n;
         if (!a.num(&n) || n < 0 || n > 100) return "err accel_noise wants a number of counts from 0 to 100";
         b.a_.noise = n;
         return "ok";
       }},
      {"reg", "AA VV", "sets register AA to VV", true,
       [](BoardSim& b, Args& a) -> std::string {
         const std::string ad = a.word(), val = a.word();
         unsigned ai, vi;
         if (std::sscanf(ad.c_str(), "%x", &ai) != 1 || std::sscanf(val.c_str(), "%x", &vi) != 1) return "err reg wants A V";
         b.regs_[static_cast<int>(ai)] = static_cast<uint8_t>(vi);
         return "ok";
       }},
      {"getreg", "AA", "answers ok VV, the value of register AA", true,
       [](BoardSim& b, Args& a) -> std::string {
         unsigned ai;
         if (std::sscanf(a.word().c_str(), "%x", &ai) != 1) return "err getreg wants A";
         const int k = static_cast<int>(ai);
         return "ok " + hex2(b.regs_.count(k) ? b.regs_[k] : 0);
       }},
      {"frame", "", "sends a frame", false,
       [](BoardSim& b, Args&) -> std::string {
         // The frame is measured now, but its line goes through the queue: it obeys split and
         // leaves with the next flushDue, behind lines that are already due.
         b.sendLine(b.frame(), simNowMs(), "frame (control)");
         return "ok";
       }},
      {"frame_now", "", "writes a frame at once; answers ok and the monotonic time of the write in ns", false,
       [](BoardSim& b, Args&) -> std::string {
         // Written at once (behind anything the line has not taken yet); the
         // answer is the monotonic time of the write in ns, for latency
         // measurements on the same machine.
         const std::string bytes = b.frame() + (b.k_.crlf ? "\r\n" : "\r");
         // Taken after the frame is built and just before the write, so the cost of building it is
         // not part of the measured latency. put goes round the queue, so scheduled lines and
         // split do not affect this frame.
         const int64_t ns = nowNs();
         b.put(bytes, "frame (frame_now)");
         return "ok " + std::to_string(static_cast<long long>(ns));
       }},
      {"send", "HEX [MS]", "writes these raw bytes, MS later", false,
       [](BoardSim& b, Args& a) -> std::string {
         std::string bytes;
         const std::string h = a.word();
         int delay = 0;
         a.num(&delay);
         // An empty word passes as no bytes, and put then writes nothing.
         if (!fromHex(h, &bytes)) return "err send wants hex";
         b.schedule(simNowMs() + delay, bytes, "raw bytes (send)");
         return "ok";
       }},
      {"rx", "", "answers ok and the bytes received from the host, in hex", false,
       [](BoardSim& b, Args&) { return "ok " + linerec::hex(b.rxLog_); }},
      {"rxclear", "", "forgets the bytes received", false,
       [](BoardSim& b, Args&) -> std::string {
         b.rxLog_.clear();
         return "ok";
       }},
      {"hangup", "", "closes the board's end and removes its link until restore: the host sees a hang-up", false,
       [](BoardSim& b, Args&) -> std::string {
         b.hangUp();
         return "ok";
       }},
      {"restore", "", "a new line behind the same link (or the tty opened again)", false,
       [](BoardSim& b, Args&) -> std::string { return b.restore() ? "ok" : "err restore failed"; }},
      {"stats", "", "answers ok frames=N commands=N", false,
       [](BoardSim& b, Args&) {
         return "ok frames=" + std::to_string(b.framesSent_) + " commands=" + std::to_string(b.commands_);
       }},
      {"replay", "", "while replaying: answers ok answered=N missing=N unasked_left=N", false,
       [](BoardSim& b, Args&) -> std::string {
         if (!b.rec_) return "err not replaying a recording";
         return "ok answered=" + std::to_string(b.replayAnswered_) + " missing=" + std::to_string(b.replayMissing_) +
                " unasked_left=" + std::to_string(b.rec_->unasked.size() - b.replayNext_);
       }},
  };
  return table;
}

std::string BoardSim::helpAnswer(const std::string& name) {
  if (name.empty()) {
    std::string out = "ok commands:";
    for (const Command& c : commands()) {
      out += ' ';
      out += c.name;
      if (*c.args) out += std::string(" ") + c.args;
      out += ';';
    }
    // Each entry ends in a semicolon, so this turns the last one into the full stop of the list.
    out.back() = '.';
    return out + " help NAME says what one does";
  }
  for (const Command& c : commands())
    if (name == c.name) return std::string("ok ") + c.name + (*c.args ? " " : "") + c.args + ": " + c.text;
  return "err help: no command '" + name + "'; help lists them";
}

std::string BoardSim::control(const std::string& line) {
  Args a(line);
  // Taking the name moves the stream on, so the handler's first read yields its first argument.
  const std::string name = a.word();
  for (const Command& c : commands()) {
    if (name != c.name) continue;
    // Tested before the handler runs, so a refused knob changes nothing. Rows not marked as knobs,
    // such as hangup and rx, work while replaying too.
    if (rec_ && c.knob) return "err " + name + " does not apply while replaying a recording";
    const std::string answer = c.run(*this, a);
    if (!answer.empty()) return answer;
    return "err " + name + (*c.args ? std::string(" takes ") + c.args : std::string(" takes no arguments")) +
           ", not: " + line;
  }
  return "err unknown command: " + line;
}
