// A simulated sensor board on one end of a line. It speaks
// the board's side of the command set, keeps the board's registers, answers
// the acceleration poll, sends a measurement frame after the
// start-measurement command, and can be told to misbehave. It can also play
// back a recording of a board instead (see linerecord.h).
//
// The model (this class, boardsim.cpp) is portable; its line is a terminal
// for qxsim (boardsim_linux.cpp: a pseudo-terminal pair or a tty) or, in the
// library's simulation build, the port inside the host's process
// (attachLine). One thread at a time: the caller serialises every call.
//
// Nothing here blocks: what the line cannot take yet waits in a bounded
// buffer, so a host that does not read never stalls the board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "linerecord.h"

class BoardSim {
 public:
  struct Knobs {
    int replyDelayMs = 0;
    int dropReplies = 0;        // the next N replies are not sent
    bool crlf = false;          // end lines with CR LF
    int noiseBytes = 0;         // a garbage line of N bytes before each reply
    int splitBytes = 0;         // write replies in pieces of N bytes...
    int splitGapMs = 0;         // ...this far apart
    bool silent = false;        // answer nothing, send no frames
    bool frameBeforeReply = false;
    int measureDelayMs = 2;
    int periodicFrameMs = 0;    // frames unasked, 0 for none
    bool model = false;         // data from the field and gravity model
    int delayOnceMs = 0;        // the next reply only comes this much later
    bool frameCounter = false; // each frame's four data bytes all hold its number
    int doubleGapMs = -1;       // each reply twice, the copy this far behind; -1 off
    int doubleOnceMs = -1;      // the next reply only twice, the copy this far behind
    int jitterMs = 0;           // up to this much more on each reply's delay and copy's gap
    bool copyFree = false;      // a copy holds back no later reply (a later reply may overtake it)
  };

  BoardSim();
  ~BoardSim();
  BoardSim(const BoardSim&) = delete;
  BoardSim& operator=(const BoardSim&) = delete;

  // The board's end of the line: where the board's bytes go, and what the
  // control commands hangup and restore do to it.
  class Line {
   public:
    virtual ~Line() = default;
    // Bytes the board writes: taken at once, or as the line can take them.
    virtual void write(const std::string& bytes, const std::string& what) = 0;
    virtual void hangUp() = 0;
    virtual bool restore() = 0;
    // The line's own due work (opening a lost line again), and when it is next due.
    virtual void flushDue(int64_t nowMs) { (void)nowMs; }
    virtual int64_t nextDueMs() const { return -1; }
  };
  // A line of the caller's instead of a terminal.
  void attachLine(std::unique_ptr<Line> line) { line_ = std::move(line); }
  // Bytes from the host, in the order the line delivered them.
  void receive(const char* p, size_t n) { onBytes(p, n); }

  // Setting up a terminal line (qxsim); each returns "" or why it refused,
  // as the end of a sentence that names the path.
  //
  // Makes a pty pair, keeps the master and points link at the slave. An
  // existing link is replaced only if it points at a pseudo-terminal (an
  // earlier run's link): anything else is refused.
  std::string createPty(const std::string& link);
  // Attaches to an existing terminal instead (a real port or a socat end).
  std::string attachTty(const std::string& path);
  // Answers from a recording instead of the board model.
  std::string loadReplay(const std::string& path);
  // Writes every command and every write to the line to a record file.
  std::string startRecord(const std::string& path);

  // The terminal device the host opens (the pty's slave, or the tty).
  const std::string& deviceName() const { return device_; }
  size_t replayCommands() const { return rec_ ? rec_->commands : 0; }
  size_t replayLines() const { return rec_ ? rec_->lines : 0; }

  // Closes the board's end: the other side sees a hang-up.
  void hangUp();
  // The line back: a new pty behind the same link, the tty opened again, or
  // what the caller's line does.
  bool restore();

  // The control commands the command line applied at start, which a reset
  // applies again.
  void keepAsStart(const std::vector<std::string>& commands) { start_ = commands; }

  // Control commands as text ("reply_delay 1500"); returns the answer line.
  // They are the rows of one table (name, arguments, help text, handler).
  std::string control(const std::string& line);
  struct Args;     // a command's arguments, read one at a time
  struct Command;  // one row of the table

  // The codes of the board's commands that the model answers, one handler
  // each, keyed on the rows of the library's command set.
  static std::vector<std::string> answeredCodes();

  // A terminal as the board's line: raw, 115200 baud (the paced relay's too).
  static void setupTermios(int fd);
  // Removes the link while it still points at target: a link that another
  // run has pointed elsewhere since stays.
  static void removeLinkTo(const std::string& link, const std::string& target);
  struct Handler;  // the model's answer to one command of the set

  // The event loop's pieces: a terminal line's descriptor (-1 while hung
  // up) and the events to wait for on it, the wait until the next scheduled
  // write, the terminal's events, due writes.
  int fd() const { return master_; }
  short pollEvents() const;
  int nextTimeoutMs() const;
  void onLineEvents(short revents);
  void flushDue();

  // The trace of the line (to standard error), in the record's layout.
  bool trace = false;

 private:
  struct Action {
    int64_t due;
    std::string bytes;
    std::string what;
    bool measure;  // a frame, measured only when it is due
  };
  struct Out {
    std::string bytes;
    std::string what;
  };

  friend class TermLine;
  void onBytes(const char* p, size_t n);
  void onCommand(const std::string& cmd, const std::string& raw);
  void replayCommand(const std::string& cmd, const std::string& raw, const std::string& kind);
  void reply(const std::string& cmd, const std::string& body);
  void sendLine(const std::string& line, int64_t due, const std::string& what);
  void schedule(int64_t due, const std::string& bytes, const std::string& what, bool measure = false);
  void put(const std::string& bytes, const std::string& what);
  // The terminal line's part (boardsim_linux.cpp).
  void putTerminal(const std::string& bytes, const std::string& what);
  bool restoreTerminal();
  void writeOut();
  void lineLost(const char* why);
  void tryReopen();
  void closeLine();
  void useTerminal();
  std::string frame();
  void resetKnobs();
  static const std::vector<Command>& commands();
  static const std::vector<Handler>& handlers();
  static std::string helpAnswer(const std::string& name);
  // "+x" .. "-z" as 0 .. 5 (axis times two, plus one for down), and back.
  static bool parseOrient(const std::string& s, int* out);
  static std::string orientName(int o);
  uint32_t nextNoise();
  void readModelAccel();
  void log(const char* dir, const std::string& bytes, const std::string& what);
  void note(const std::string& text);
  int64_t sinceStartUs() const;

  std::unique_ptr<Line> line_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up of its own
  std::string link_, ttyPath_, device_;
  Knobs k_;
  std::vector<std::string> start_;  // see keepAsStart
  std::map<int, uint8_t> regs_;
  uint8_t data_[4] = {0x1A, 0x2B, 0x3C, 0x4D};
  int accel_[3] = {0, 0, 64};
  // The model's accelerometer (model 1): per-axis bias and scale, noise,
  // and how the board lies.
  struct Accel {
    int bias[3] = {0, 0, 0};     // counts at zero g
    int scale[3] = {64, 64, 64};  // counts per g
    int noise = 2;               // each reading off by up to this many counts
    int orient = -1;             // 0..5 for +x..-z up; -1: held in a hand
    int moveAfter = 0;           // readings until the board turns to moveTo; 0: none
    int moveTo = 0;
  } a_;
  std::string cmd_, rawCmd_;
  std::string rxLog_;
  std::deque<Action> queue_;  // kept in due order
  std::deque<Out> out_;       // handed to the line, not yet taken by it
  size_t outBytes_ = 0;
  uint64_t droppedBytes_ = 0;  // while the line was full
  int64_t nextPeriodic_ = 0;
  int64_t lastReplyDue_ = 0;  // replies go out in the order of their commands
  uint64_t framesSent_ = 0, commands_ = 0;
  uint32_t noiseSeed_ = 12345;
  static constexpr uint32_t kJitterSeed = 777;
  uint32_t jitterSeed_ = kJitterSeed;
  // 0 to jitterMs, from a fixed sequence.
  int jitter();

  // A line that hung up by itself is opened again every so often.
  bool lost_ = false;
  int64_t nextReopenMs_ = 0;

  int64_t startUs_ = 0;
  std::FILE* record_ = nullptr;
  std::string recordPath_;

  std::unique_ptr<linerec::Recording> rec_;
  std::map<std::string, size_t> replaySeen_;
  std::set<std::string> replayWarned_;
  bool replayStarted_ = false;
  int64_t replayStartMs_ = 0;
  size_t replayNext_ = 0;
  uint64_t replayAnswered_ = 0, replayMissing_ = 0;
};

int64_t simNowMs();
