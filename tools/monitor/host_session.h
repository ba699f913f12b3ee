// What the monitor and the calibration share as hosts of the library: the
// start-up checks, loading the library and binding its exports, the capture
// of its reports and the reading of its line trace, bringing the device up
// and down, one measurement, and the register transfers. Each tool keeps
// only its own policy.
//
// Every call into the library is made on the thread that owns the session;
// the interrupt callback only notes that a frame came.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/qx5120.h"
#include "tools/monitor/library_api.h"
#include "tools/monitor/line_watch.h"
#include "tools/monitor/linetrace.h"
#include "tools/monitor/ports.h"

namespace qxmon {

// The first report, and how many more came.
std::string firstOf(const std::vector<std::string>& r);

// The callback's note of a frame and the owner's wake-up, which the owner
// also uses for what else it waits for (typed lines, the live view's work).
struct Wake {
  std::mutex lock;
  std::condition_variable cv;
  bool frameCame = false;      // under lock
  bool poked = false;          // under lock
  std::atomic<int64_t> frameUs{0};   // when the last callback ran (steady clock, us)
  std::atomic<long> frames{0};       // callbacks so far
};
// Never destroyed: a callback may still run while the program ends.
Wake& wake();
int64_t steadyUs();
inline double steadySeconds() { return static_cast<double>(steadyUs()) / 1e6; }
bool takeFrameNote();
void poke();

class HostSession {
 public:
  // who: "qxmon" or "qxmon calibrate", for messages.
  explicit HostSession(const char* who) : who_(who) {}
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // The pass-phrase setting and the port as given: "" or the usage error.
  std::string checkPort(const std::string& given);
  // Linux: the links for a device path; "" or what to do. A port that
  // fails the checks is held against the library at bring-up instead, when
  // the library can be kept off every real port: the simulation build,
  // which serves any port name, then comes up; any other library gets the
  // checks' line as the reason it did not.
  std::string preparePort();
  // The library's settings (the user's line trace, or one of the session's
  // own that it reads back), the capture of its reports, the library loaded
  // and its exports bound: "" or why not. Call once, after preparePort.
  std::string load(const std::string& lib, const std::string& userTrace);

  const LibraryApi& api() const { return api_; }
  const Port& port() const { return port_; }
  std::string portText() const { return simulated_ ? port_.libName + " (the simulated board)" : describePort(port_); }

  struct BringUp {
    bool up = false;        // QXD_InitDevice gave 1
    bool answered = false;  // the board answered the reset
    std::vector<std::string> startReports;  // what the start-up reported (the parameter file, say)
    std::vector<std::string> resetReports;
    std::string why;        // when not up: the one line after the open failed
  };
  // Registers the callback, brings the device up and resets the board.
  BringUp bringUp();
  void bringDown();
  bool isUp() const { return up_; }

  // One measurement's steps: the start (E0 <- 0), the return to mode 3 after
  // a frame that did not come, and the reading of a frame (C0-C4 and its
  // counts; the frame is fresh, so no poll is made). Each returns the
  // reports its calls drew.
  std::vector<std::string> startMeasurement();
  std::vector<std::string> returnToMode3();
  std::vector<std::string> readFrame(uint8_t regs[5], AccelerationData* c, AccelerationDataF* f);
  // A whole measurement: 1 with the frame read, 0 when no frame came within
  // waitMs (the chip is back in mode 3), -1 on a fault or a stop (*why).
  int measure(int waitMs, const std::atomic<bool>& stop, uint8_t regs[5], AccelerationData* c,
              AccelerationDataF* f, std::string* why);

  // A register transfer; the reports it drew. A read that reached no board
  // although its registers live there gets *hint: which mode serves them.
  std::vector<std::string> transfer(bool write, uint8_t address, const uint8_t* bytes, uint16_t count,
                                    uint8_t* out, std::string* hint);

  // What the line shows to be wrong since the last bring-up, in one
  // sentence; "" when it shows nothing wrong.
  std::string lineFault();
  // Every fault it shows, the weightiest first.
  std::vector<std::string> lineFaults();
  // The one line for a board that did not answer the reset.
  std::string noAnswer(const std::vector<std::string>& reports);
  // Reads what the library traced since the last read; the sink, if any,
  // gets the lines (the live view's line panel).
  void pollTrace() { readTrace(); }
  void setTraceSink(std::function<void(const std::vector<linetrace::Line>&)> sink) { traceSink_ = std::move(sink); }

 private:
  void readTrace();

  const char* who_;
  LibraryApi api_;
  Port port_;
  bool portPrepared_ = false, captureStarted_ = false, up_ = false;
  std::string portTrouble_;  // what the port's checks found, held for bring-up
  bool simulated_ = false;   // the library's board is the simulated one
  uint8_t mode_ = 3;  // the mode the session last put the chip in
  // The trace read back.
  std::string tracePath_;
  bool ownTrace_ = false;
  std::FILE* trace_ = nullptr;
  long long traceAt_ = 0;
  LineWatch watch_;
  std::function<void(const std::vector<linetrace::Line>&)> traceSink_;
  linetrace::Splitter splitter_{steadySeconds, [this](const std::vector<linetrace::Line>& lines) {
                                  for (const auto& l : lines) watch_.feed(l);
                                  if (traceSink_) traceSink_(lines);
                                }};
};

}  // namespace qxmon
