// The rules by which the link keeps the line in step with the board, as one
// unit without threads or locks: it is told each awaited command that goes
// out, each line that comes in, where each read of the port begins and
// ends, and each wait given up, and says what a line is and whether the
// next command must go behind a fence.
//
// The board answers in order: its replies keep the order of the commands,
// though any may come late or not at all. A copy of a reply (a board that
// answers twice) comes within the copy window of it (kCopyWindowMs, or the
// later lag seen of this board's copies), and a later reply may overtake
// it. A reply carries only its command's code, so a line is known
// by its code and its place in that order. The keeper holds the awaited
// commands that may still send a line, oldest first: one that was given up
// on (late or lost), and, while the board is found answering twice, one
// answered already (its copy may follow, for a while). A line of code x
// comes from one of the held commands of code x, so every command held
// before the first of them has sent its reply. With one such command the
// line is its; with several it is taken as the first one's, which forgets
// no command that may still send a line.
//
// A command goes out unfenced only when no held command has its code: its
// reply is then the first line of its code. Otherwise (and while the board
// is known to answer twice, and now and then to catch a board that starts
// to) a fence goes first: a command that changes nothing on the board, of a
// code other than the command's. The fence has done its work once no reply
// of the command's code is owed before it: at its own reply, or, when an
// earlier command of the fence's code is held too, after the lines that
// settle it. While the board answers twice, a command (a fence too) also
// waits out the copies that earlier commands of its code may still send:
// those of the commands it holds, and, since the commands answered before
// the board was found answering twice were let go at their reply and a
// copy may be placed on the wrong command, the copy window after the
// latest line of its code that is not a held command's copy.
//
// A reply taken for a command that went out unfenced is in doubt until its
// read ends: a reply that no command can have sent, later in the same read,
// shows the board answering twice, and the reply taken may have been an
// earlier command's copy. Its sender then gets none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxstep {

// What a received line is.
enum class Line {
  kReply,       // the awaited command's reply: it goes to that command's sender
  kFenceReply,  // the awaited fence's own reply: nothing in it is used
  kLate,        // an earlier command's late reply or copy: passed over
  kStray,       // reply-shaped, but no command can have sent it: out of step
  kOther,       // a frame or anything else that is not a reply
};

// The keeper's verdict on a received line.
struct Verdict {
  Line line = Line::kOther;
  // The awaited fence has done its work (at its own reply, or at a line
  // that settles the commands before it): the command may go out.
  bool fenceDone = false;
  // The link found itself out of step just now (after being in step):
  // replies taken since it was last known to be in step may be another
  // command's.
  bool outOfStep = false;
  // A reply taken in a read not yet ended, to a command that went out
  // with no fence before it: a reply that no command waits for later in
  // the same read makes it suspect.
  bool inDoubt = false;
  // This line makes the replies in doubt of this read suspect: the board
  // answers twice, and each of them may be an earlier command's.
  bool suspectsInDoubt = false;
};

class StepKeeper {
 public:
  // After an unexpected line, how many commands in a row go behind a fence
  // before the link trusts the board again.
  static constexpr int kFencedCommands = 32;
  // Unfenced commands in a row before one is fenced to see whether the
  // board still answers once.
  static constexpr int kCheckEvery = 16;
  static constexpr int kMaxHeld = 16;
  // How long after its reply a copy may come; a later reply may overtake it.
  // A board whose copies are seen to come later widens the window, to the
  // latest lag seen and a margin, up to kMaxCopyWindowMs.
  static constexpr int kCopyWindowMs = 100;
  static constexpr int kCopyMarginMs = 25;
  static constexpr int kMaxCopyWindowMs = 500;

  // The fence to send before command (with its CR), or null when it may go
  // out at once.
  const char* fenceFor(const char* command) const;
  // A fence that only checks that the board still answers once, sent after
  // a transfer; of a code other than the last command's. Null when none is
  // needed: every command since the last fence was fenced itself.
  const char* check() const;

  // An awaited command went out: a command, a fence before the command
  // named, or a check (done at its own reply only).
  void sent(const char* command);
  void sentFence(const char* fence, const char* before);
  void sentCheck(const char* check);
  // A line of len characters came, at nowMs of a steady clock; what it is.
  Verdict received(const char* line, size_t len, int64_t nowMs = 0);
  // The lines of one read of the port come between these two: a reply
  // nobody waits for in the read casts doubt on the replies taken before it
  // in the same read (see Verdict).
  void readBegins();
  void readEnds();
  bool inRead() const { return inRead_; }
  // How long command must wait before it goes out, in ms: while the board is
  // taken to answer twice, until no earlier command of its code may still
  // send a copy (its copy came, or kCopyWindowMs passed since its reply),
  // and kCopyWindowMs have passed since the latest line of its code that
  // was not a held command's copy. Lets go of the commands whose window
  // has passed.
  int copyWait(const char* command, int64_t nowMs);
  // The awaited command gets no reply from this wait (time-out, close).
  void gaveUp();
  // The sender let go of the link. A fence whose command was not sent (its
  // thread was given up on) fences nothing that another sender sends next.
  void released();
  // The port was opened again: the board may be another or restarted, so it
  // is trusted to answer once; commands of before that may still answer
  // stay held.
  void opened();

  // The board is taken to answer twice: every command is fenced.
  bool doubling() const { return fencedCommandsLeft_ > 0; }
  int held() const { return n_; }
  int copyWindowMs() const { return windowMs_; }

 private:
  struct Held {
    char code[2];
    bool answered;  // its reply came; only a copy can follow
    int lines;      // lines it may still send (given-up commands of one code in a row are one)
    int64_t answeredAtMs;  // when its reply came, if answered
  };
  // A held command of the code may still send its reply.
  bool owes(const char* code) const;
  int firstWith(const char* code) const;
  // Drops the commands before i that are not answered; i's new place.
  int dropUnansweredBefore(int i);
  void markAnswered(int i, int64_t nowMs);
  void dropAt(int i);
  void push(const char* code);
  // A copy came lagMs after its reply (or after the latest line of its code
  // that may be a reply): the window takes it in.
  void sawCopyLag(int64_t lagMs);
  // Keeps the time of the latest line of the code that may be a reply.
  void noteLine(const char* code, int64_t nowMs);
  // The time of the latest such line of the code; false when none came.
  bool lastLine(const char* code, int64_t* atMs) const;
  // The fence for a command of this code: one of another code, if it can
  // be one whose reply no held command owes (copies are waited out).
  const char* fenceOtherThan(const char* code) const;

  Held held_[kMaxHeld] = {};
  int n_ = 0;
  // What the last held command is, while it is awaited.
  enum class Awaiting { kNothing, kCommand, kFence, kCheck };
  Awaiting awaiting_ = Awaiting::kNothing;
  char lastCode_[2] = {0, 0};      // the code of the last command sent
  char fenceCommand_[2] = {0, 0};  // the code of the command a fence goes before
  bool nextBehindFence_ = false;   // a fence went out: the next command goes right behind it
  bool awaitedBehindFence_ = false;  // the awaited command went right behind a fence
  // Commands still to go behind a fence before the board is trusted to
  // answer once again.
  int fencedCommandsLeft_ = 0;
  int unfencedInARow_ = 0;  // commands sent unfenced since the last fence
  bool inRead_ = false;     // between readBegins and readEnds
  bool doubtInRead_ = false;  // a reply in doubt was taken in this read
  // The latest line of each awaited code that was not a held command's
  // copy: any such line may be a reply, whose copy comes within
  // kCopyWindowMs of it.
  struct LastLine {
    char code[2];
    int64_t atMs;
  };
  static constexpr int kMaxCodes = 8;
  LastLine lastLines_[kMaxCodes] = {};
  int nLastLines_ = 0;
  int windowMs_ = kCopyWindowMs;
};

}  // namespace qxstep
