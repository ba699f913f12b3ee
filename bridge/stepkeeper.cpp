#include "bridge/stepkeeper.h"

#include <cstring>

#include "bridge/commands.h"

namespace qxstep {
namespace {
bool same(const char* a, const char* b) { return a[0] == b[0] && a[1] == b[1]; }
}  // namespace

bool StepKeeper::owes(const char* code) const {
  for (int i = 0; i < n_; ++i)
    if (!held_[i].answered && same(held_[i].code, code)) return true;
  return false;
}

int StepKeeper::firstWith(const char* code) const {
  for (int i = 0; i < n_; ++i)
    if (same(held_[i].code, code)) return i;
  return -1;
}

int StepKeeper::dropUnansweredBefore(int i) {
  int kept = 0;
  for (int k = 0; k < i; ++k)
    if (held_[k].answered) held_[kept++] = held_[k];
  std::memmove(held_ + kept, held_ + i, static_cast<size_t>(n_ - i) * sizeof held_[0]);
  n_ -= i - kept;
  return kept;
}

void StepKeeper::noteLine(const char* code, int64_t nowMs) {
  for (int i = 0; i < nLastLines_; ++i) {
    if (same(lastLines_[i].code, code)) {
      if (nowMs > lastLines_[i].atMs) lastLines_[i].atMs = nowMs;
      return;
    }
  }
  if (nLastLines_ == kMaxCodes) return;
  lastLines_[nLastLines_++] = LastLine{{code[0], code[1]}, nowMs};
}

void StepKeeper::sawCopyLag(int64_t lagMs) {
  if (lagMs + kCopyMarginMs <= windowMs_) return;
  windowMs_ = static_cast<int>(lagMs + kCopyMarginMs < kMaxCopyWindowMs ? lagMs + kCopyMarginMs : kMaxCopyWindowMs);
}

bool StepKeeper::lastLine(const char* code, int64_t* atMs) const {
  for (int i = 0; i < nLastLines_; ++i) {
    if (same(lastLines_[i].code, code)) {
      *atMs = lastLines_[i].atMs;
      return true;
    }
  }
  return false;
}

int StepKeeper::copyWait(const char* command, int64_t nowMs) {
  int wait = 0;
  // The commands answered before the board was found answering twice were
  // let go at their reply, and a copy of theirs may be overtaken by later
  // replies: while it answers twice, nothing of the code goes out until the
  // window after the latest line of the code has passed. Counting the
  // copies of the held commands alone would take one such copy for a held
  // command's and let the held one's copy through as a reply.
  int64_t last;
  if (fencedCommandsLeft_ > 0 && lastLine(command, &last) && last + windowMs_ - nowMs > 0)
    wait = static_cast<int>(last + windowMs_ - nowMs);
  int kept = 0;
  for (int k = 0; k < n_; ++k) {
    const Held& h = held_[k];
    const int64_t left = h.answeredAtMs + windowMs_ - nowMs;
    // The awaited command is never let go here.
    if (h.answered && left <= 0 && !(awaiting_ != Awaiting::kNothing && k == n_ - 1)) continue;
    if (h.answered && same(h.code, command) && left > wait) wait = static_cast<int>(left);
    held_[kept++] = h;
  }
  n_ = kept;
  return wait;
}

void StepKeeper::dropAt(int i) {
  std::memmove(held_ + i, held_ + i + 1, static_cast<size_t>(n_ - i - 1) * sizeof held_[0]);
  --n_;
}

void StepKeeper::markAnswered(int i, int64_t nowMs) {
  held_[i].answered = true;
  held_[i].answeredAtMs = nowMs;
}

void StepKeeper::push(const char* command) {
  // Full: the oldest is taken as lost.
  if (n_ == kMaxHeld) dropAt(0);
  held_[n_].code[0] = command[0];
  held_[n_].code[1] = command[0] ? command[1] : '\0';
  held_[n_].answered = false;
  held_[n_].lines = 1;
  held_[n_].answeredAtMs = 0;
  ++n_;
}

const char* StepKeeper::fenceOtherThan(const char* code) const {
  const char* other = nullptr;
  for (const char* f : qxcmd::kFences) {
    if (same(f, code)) continue;
    if (!owes(f)) return f;
    if (!other) other = f;
  }
  return other;
}

const char* StepKeeper::fenceFor(const char* command) const {
  if (!owes(command) && fencedCommandsLeft_ == 0 && unfencedInARow_ < kCheckEvery) return nullptr;
  return fenceOtherThan(command);
}

const char* StepKeeper::check() const {
  if (unfencedInARow_ == 0 || fencedCommandsLeft_ > 0) return nullptr;
  return fenceOtherThan(lastCode_);
}

void StepKeeper::sent(const char* command) {
  push(command);
  lastCode_[0] = held_[n_ - 1].code[0];
  lastCode_[1] = held_[n_ - 1].code[1];
  awaiting_ = Awaiting::kCommand;
  // The command right behind a fence is a fenced one.
  awaitedBehindFence_ = nextBehindFence_;
  if (!nextBehindFence_) ++unfencedInARow_;
  nextBehindFence_ = false;
}

void StepKeeper::sentFence(const char* fence, const char* before) {
  push(fence);
  awaiting_ = Awaiting::kFence;
  fenceCommand_[0] = before[0];
  fenceCommand_[1] = before[0] ? before[1] : '\0';
  unfencedInARow_ = 0;
  nextBehindFence_ = true;
}

void StepKeeper::sentCheck(const char* check) {
  push(check);
  awaiting_ = Awaiting::kCheck;
  unfencedInARow_ = 0;
  nextBehindFence_ = false;
}

void StepKeeper::gaveUp() {
  // What it was waiting for may still come: it stays held, one with the
  // given-up command of the same code right before it, if any (what settles
  // one settles both, and a silent board fills nothing).
  if (awaiting_ != Awaiting::kNothing && n_ >= 2) {
    Held& prev = held_[n_ - 2];
    if (same(prev.code, held_[n_ - 1].code) && !prev.answered) {
      prev.lines += held_[n_ - 1].lines;
      --n_;
    }
  }
  awaiting_ = Awaiting::kNothing;
  nextBehindFence_ = false;
}

void StepKeeper::released() { nextBehindFence_ = false; }

void StepKeeper::opened() {
  fencedCommandsLeft_ = 0;
  windowMs_ = kCopyWindowMs;
  unfencedInARow_ = 0;
  awaiting_ = Awaiting::kNothing;
  nextBehindFence_ = false;
}

void StepKeeper::readBegins() {
  inRead_ = true;
  doubtInRead_ = false;
}

void StepKeeper::readEnds() {
  inRead_ = false;
  doubtInRead_ = false;
}

Verdict StepKeeper::received(const char* line, size_t len, int64_t nowMs) {
  Verdict seen;
  if (len < 3 || !qxcmd::isAwaitedCode(line[1], line[2])) return seen;
  const char code[2] = {line[1], line[2]};
  int first = firstWith(code);
  // While the board answers twice, a command that answered stays held for
  // its copy.
  const bool keepForCopy = fencedCommandsLeft_ > 0;
  if (first < 0) {
    // No command can have sent it: the board answers twice, or it sent a
    // reply nobody asked for.
    seen.line = Line::kStray;
    // While the board is known to answer twice, a line no command can have
    // sent is a copy that came past the window.
    int64_t last;
    if (fencedCommandsLeft_ > 0 && lastLine(code, &last)) sawCopyLag(nowMs - last);
    noteLine(code, nowMs);
    seen.outOfStep = fencedCommandsLeft_ == 0;
    fencedCommandsLeft_ = kFencedCommands;
    // In the read of a reply taken, a line nobody can have sent shows the
    // board answering twice: that reply may be an earlier command's copy.
    seen.suspectsInDoubt = doubtInRead_;
  } else {
    // Everything held before the first command of this code has sent its
    // reply, or never will: the board's replies keep their order. A copy
    // may still trail its reply, so the answered stay.
    first = dropUnansweredBefore(first);
    bool alone = true;
    for (int i = first + 1; i < n_; ++i) alone = alone && !same(held_[i].code, code);
    Held& h = held_[first];
    // Every line but the copy of a held command may be a reply whose copy
    // is still to come.
    if (!h.answered) noteLine(code, nowMs);
    if (awaiting_ != Awaiting::kNothing && first == n_ - 1) {
      // The awaited command's own reply.
      const bool fence = awaiting_ != Awaiting::kCommand;
      seen.line = fence ? Line::kFenceReply : Line::kReply;
      seen.fenceDone = fence;
      if (fence && fencedCommandsLeft_ > 0) --fencedCommandsLeft_;
      // A command behind a fence takes its own reply, whatever else the
      // read brings.
      seen.inDoubt = !fence && inRead_ && !awaitedBehindFence_;
      doubtInRead_ = doubtInRead_ || seen.inDoubt;
      awaiting_ = Awaiting::kNothing;
      if (keepForCopy) {
        markAnswered(first, nowMs);
      } else {
        dropAt(first);
      }
      return seen;
    }
    seen.line = Line::kLate;
    if (h.answered) {
      // A copy: the board still answers twice. A command sends no more
      // than two lines.
      fencedCommandsLeft_ = kFencedCommands;
      sawCopyLag(nowMs - h.answeredAtMs);
      dropAt(first);
    } else if (alone && keepForCopy && h.lines == 1) {
      // A late reply of the one held command of its code, which owes a
      // single line, while the board answers twice: it is answered now and
      // stays held for its copy, as a reply taken does. With other held
      // commands of the code after it, the line may be theirs; with more
      // lines owed (given-up commands taken as one), more replies may come.
      markAnswered(first, nowMs);
    } else if (--h.lines == 0) {
      // With several held commands of the code, the line is taken as the
      // first one's: if it was a later one's, the first sends nothing more
      // either.
      dropAt(first);
    }
  }
  if (awaiting_ == Awaiting::kFence && seen.line == Line::kLate && same(held_[n_ - 1].code, code)) {
    // A fence whose code an earlier command has too: done at a line of its
    // code once no reply of the command's code is owed before it (a copy
    // that may still come the command waits out before it goes). Only a
    // line of its own code settles it: the lines that come before the
    // fence's reply may include copies nobody can place.
    bool clear = true;
    for (int i = 0; i + 1 < n_; ++i) clear = clear && (held_[i].answered || !same(held_[i].code, fenceCommand_));
    if (clear) {
      seen.fenceDone = true;
      awaiting_ = Awaiting::kNothing;
      if (fencedCommandsLeft_ > 0) --fencedCommandsLeft_;
    }
  }
  return seen;
}

}  // namespace qxstep
