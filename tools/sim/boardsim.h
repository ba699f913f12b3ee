// A simulated sensor board on one end of a pseudo-terminal pair. It speaks
// the board's side of the command set, keeps the board's registers, answers
// the acceleration poll, sends a measurement frame after the
// start-measurement command, and can be told to misbehave.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
  };

  BoardSim();
  ~BoardSim();

  // Makes a pty pair, keeps the master, points link at the slave.
  bool createPty(const std::string& link);
  // Attaches to an existing tty instead (a real port or a socat end).
  bool attachTty(const std::string& path);
  // Closes the board's end: the other side sees a hang-up.
  void hangUp();
  // A new pty behind the same link.
  bool restore();

  // Control commands as text ("reply_delay 1500"); returns the answer line.
  std::string control(const std::string& line);

  // The event loop's pieces: the line's descriptor (-1 while hung up), the
  // wait until the next scheduled write, reading the line, due writes.
  int fd() const { return master_; }
  int nextTimeoutMs() const;
  void onReadable();
  void flushDue();
  bool trace = false;

 private:
  struct Action {
    int64_t due;
    std::string bytes;
  };

  void onBytes(const char* p, size_t n);
  void onCommand(const std::string& cmd);
  void reply(const std::string& body);
  void sendLine(const std::string& line, int64_t due);
  void schedule(int64_t due, const std::string& bytes);
  std::string frame();
  void resetKnobs();
  void setupTermios(int fd);

  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up of its own
  std::string link_;
  Knobs k_;
  std::map<int, uint8_t> regs_;
  uint8_t data_[4] = {0x1A, 0x2B, 0x3C, 0x4D};
  int accel_[3] = {0, 0, 64};
  std::string cmd_;
  std::string rxLog_;
  std::deque<Action> queue_;  // kept in due order
  int64_t nextPeriodic_ = 0;
  int64_t lastReplyDue_ = 0;  // replies go out in the order of their commands
  uint64_t framesSent_ = 0, commands_ = 0;
  uint32_t noiseSeed_ = 12345;
};

int64_t simNowMs();
