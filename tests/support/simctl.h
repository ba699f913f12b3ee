// A control connection to the simulated board's loopback TCP port
// (QX_SIM_CONTROL, or the board in this process: boardInProcessPort): one
// text command a line, one answer a line. The typed helpers send the
// board's commands by name and say whether it took them.
#pragma once

#include <cstdint>
#include <string>

namespace qxtest {

// With QX_SIM_LISTEN_FILE set (the simulation build's board in this
// process): true, and *port the control port of this process's board, or 0
// if it did not come up. Otherwise false: QX_SIM_CONTROL names qxsim's port.
bool boardInProcessPort(int* port);

class SimControl {
 public:
  SimControl();
  virtual ~SimControl() = default;
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;
  bool connected() const { return sock_ != -1; }
  // The answer's whole line ("ok ..." or "err ..."); "" when the
  // connection is gone.
  std::string roundTrip(const std::string& line);

  // Whether the board answered "ok"; *value gets what followed "ok ".
  bool ok(const std::string& line, std::string* value = nullptr);

  bool reset() { return ok("reset"); }
  // A knob that takes one whole number: reply_delay, delay_once, drop,
  // double, noise, measure_delay, periodic; the switches below as 0 or 1.
  bool knob(const char* name, long value);
  bool replyDelay(int ms) { return knob("reply_delay", ms); }
  bool delayOnce(int ms) { return knob("delay_once", ms); }
  bool drop(int replies) { return knob("drop", replies); }
  // Each reply twice, the copy gapMs behind (0: in the same write); -1 ends it.
  bool doubled(int gapMs) { return knob("double", gapMs); }
  bool doubledOnce(int gapMs) { return knob("double_once", gapMs); }
  bool jitter(int ms) { return knob("jitter", ms); }
  bool copyFree(bool on) { return knob("copy_free", on); }
  bool noise(int bytes) { return knob("noise", bytes); }
  bool frameBeforeReply(bool on) { return knob("frame_before_reply", on); }
  bool frameCounter(bool on) { return knob("frame_counter", on); }
  // The four data bytes of the next frames, as eight hex digits.
  bool data(const std::string& hex) { return ok("data " + hex); }
  bool hangup() { return ok("hangup"); }
  bool restore() { return ok("restore"); }
  bool measureDelay(int ms) { return knob("measure_delay", ms); }
  bool periodic(int ms) { return knob("periodic", ms); }
  bool silent(bool on) { return knob("silent", on); }
  bool crlf(bool on) { return knob("crlf", on); }
  bool split(int bytes, int gapMs = 0);
  bool accel(int x, int y, int z) { return three("accel", x, y, z); }
  bool setReg(uint8_t address, uint8_t value);
  bool frame() { return ok("frame"); }
  // The monotonic time in ns at which the frame went out, or -1.
  int64_t frameNow();
  // The bytes the board received from the host (decoded), and a clear.
  bool rx(std::string* bytes);
  bool rxClear() { return ok("rxclear"); }

 protected:
  // Called when the board refuses a command (its answer is not "ok").
  virtual void refused(const std::string& line, const std::string& answer) {
    (void)line;
    (void)answer;
  }

 private:
  bool three(const char* name, int x, int y, int z);
  intptr_t sock_ = -1;
};

}  // namespace qxtest
