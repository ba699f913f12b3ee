// The recording: one CSV row per frame, poll, lost measurement or event of
// the line (lost, reconnected), written
// and flushed as it comes, so that a file being written can be followed
// (tail -f) and what was measured up to a fault or a kill is on disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qxmon {

struct Row {
  double t = 0;       // seconds since the monitor started
  std::string wall;   // ISO 8601 local time with milliseconds
  const char* kind = "frame";  // frame, unasked, poll, lost, event
  bool hasData = false;
  uint8_t regs[5] = {0, 0, 0, 0, 0};
  bool hasAccel = false;
  int counts[3] = {0, 0, 0};
  float ms2[3] = {0, 0, 0};
  double replyMs = -1;  // < 0: none
  std::string event;    // kind event: what happened to the line ("line lost: ...", "reconnected after ...")
};

class Recorder {
 public:
  ~Recorder();
  // "-" is standard output. False with *why set.
  bool open(const std::string& path, std::string* why);
  bool isOpen() const { return f_ != nullptr; }
  bool toStdout() const { return toStdout_; }
  // False with *why set when the row could not be written.
  bool write(const Row& r, std::string* why);
  void close();
  long rows() const { return rows_; }

  // The header line and one row, as the file holds them (also for the
  // live view's download).
  static const char* header();
  static std::string format(const Row& r);

 private:
  std::FILE* f_ = nullptr;
  bool toStdout_ = false;
  long rows_ = 0;
};

}  // namespace qxmon
