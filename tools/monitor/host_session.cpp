/*
 * Runs one session with the device library, from choosing a trace file to explaining why a board
 * stayed mute. The order is checkPort, preparePort, load, bringUp and at last bringDown: load sets
 * QX_TRACE before the port opens and binds the table that bringUp calls through. A reports::Scope
 * around the calls collects what the library reported, and an empty list stands for success. Trace
 * bytes go from readTrace through the splitter into watch_, which transfer, lineFault and noAnswer
 * consult. The callback shares just the process-wide Wake with the thread that waits in measure.
 */
#include "tools/monitor/host_session.h"

#include <chrono>
#include <cstring>

#include "common/qxreports.h"
#include "driver/regmap.h"
#include "tools/monitor/platform.h"
#include "tools/monitor/reports.h"

namespace qxmon {

namespace {

// The session's own trace is cut back to nothing once it holds this much,
// after it was read: a run of days does not fill the disk.
constexpr long long kOwnTraceMax = 4 << 20;

// The flag is set under the lock so that a waiter which has tested it and is about to sleep cannot
// miss the notify.
void QXD_CALL onInterrupt() {
  Wake& w = wake();
  w.frameUs = steadyUs();
  w.frames.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.frameCame = true;
  }
  w.cv.notify_all();
}

}  // namespace

// Three reports give "A (and 2 more reports)", two give "A (and 1 more report)".
std::string firstOf(const std::vector<std::string>& r) {
  if (r.empty()) return "";
  return r.size() == 1 ? r[0]
                       : r[0] + " (and " + std::to_string(r.size() - 1) +
                             (r.size() == 2 ? " more report)" : " more reports)");
}

Wake& wake() {
  static Wake* const w = new Wake;
  return *w;
}

// Time 0 is the first call, and changes to the wall clock do not move it.
int64_t steadyUs() {
  static const auto t0 = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Reads and clears under one lock, so a frame noted in between is not lost.
bool takeFrameNote() {
  Wake& w = wake();
  std::lock_guard<std::mutex> g(w.lock);
  const bool came = w.frameCame;
  w.frameCame = false;
  return came;
}

void poke() {
  Wake& w = wake();
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.poked = true;
  }
  w.cv.notify_all();
}

// Closes the trace before removing it, because Windows may refuse to delete an open file. Taking
// the device down is left to bringDown.
HostSession::~HostSession() {
  if (captureStarted_) reports::stopCapture();
  if (trace_) std::fclose(trace_);
  // The library may hold its end open until the program ends; what it
  // cannot remove it empties.
  if (ownTrace_ && !platform::removeFile(tracePath_)) platform::truncateFile(tracePath_);
  if (portPrepared_) releasePort(&port_);
}

std::string HostSession::checkPort(const std::string& given) { return checkStartUp(given, &port_); }

// portPrepared_ is set first, so the destructor releases the port even after a failed preparation.
// An empty result can also mean that the trouble was put aside in portTrouble_.
std::string HostSession::preparePort() {
  portPrepared_ = true;
  std::string trouble = qxmon::preparePort(&port_);
  if (trouble.empty() || !isolatePort(&port_)) return trouble;
  portTrouble_ = std::move(trouble);
  return "";
}

// The trace is the user's file, else the one QX_TRACE names, else a temporary one. A failed
// capture or attach is only printed; a library that does not load or lacks an export ends the call
// with the reason.
std::string HostSession::load(const std::string& lib, const std::string& userTrace) {
  // The library reads its trace setting when it opens the port.
  if (!userTrace.empty()) {
    tracePath_ = userTrace;
    platform::setEnv("QX_TRACE", userTrace);
  } else if (const char* t = platform::getEnv("QX_TRACE"); t && *t) {
    tracePath_ = t;
  } else {
    platform::removeLeftovers("qxmon-trace");
    tracePath_ = platform::tempFile("qxmon-trace");
    if (!tracePath_.empty()) {
      // Creating the file now lets the open for reading below succeed before the library has
      // written a line.
      if (std::FILE* f = std::fopen(tracePath_.c_str(), "wb")) {
        std::fclose(f);
        // Set in this branch alone, so a trace named by the user or the environment is never
        // truncated or removed here.
        ownTrace_ = true;
        platform::setEnv("QX_TRACE", tracePath_);
      } else {
        tracePath_.clear();
      }
    }
  }
  if (!tracePath_.empty()) {
    trace_ = std::fopen(tracePath_.c_str(), "rb");
    // A file that exists already is read from where it ends now.
    if (trace_ && std::fseek(trace_, 0, SEEK_END) == 0) traceAt_ = std::ftell(trace_);
  }

  std::string why;
  captureStarted_ = true;
  if (!reports::startCapture(&why))
    std::fprintf(reports::errorStream(), "%s: %s; the library's reports are not counted\n", who_, why.c_str());
  void* h = platform::loadLibrary(lib, &why);
  if (!h) return why;
  if (!reports::attach(h, &why)) std::fprintf(reports::errorStream(), "%s: %s\n", who_, why.c_str());
  return bindExports(h, &api_);
}

HostSession::BringUp HostSession::bringUp() {
  BringUp b;
  takeFrameNote();
  reports::clearLineLoss();
  // Old trace lines are drained before mark, or they would count towards the new window.
  readTrace();
  watch_.mark();
  api_.RegisterCallback_INT(onInterrupt);
  {
    reports::Scope s(true);
    const int16_t up = api_.InitDevice(port_.libName.c_str());
    b.startReports = s.finish();
    simulated_ = false;
    for (const auto& r : b.startReports)
      if (r.find(qxmsg::kOpenSimulated) != std::string::npos) simulated_ = true;
    // up_ is not set on this path, so bringDown would not close the device; it has to be closed
    // here.
    if (!portTrouble_.empty() && !simulated_) {
      // A library on real ports, kept off them: the port's checks say why.
      if (up == 1) api_.DeinitDevice();
      b.startReports.clear();
      b.why = portTrouble_;
      return b;
    }
    if (up != 1) {
      if (b.startReports.empty())
        b.startReports.push_back(up == -1 ? "the port is already open" : "QXD_InitDevice failed without a report");
      b.why = diagnoseOpenFailure(port_, b.startReports);
      return b;
    }
  }
  // Set before the reset: a board that does not answer still leaves the device open, and bringDown
  // must close it.
  up_ = b.up = true;
  mode_ = qxreg::kModeReady;
  reports::Scope s(true);
  api_.ResetQX5120();
  b.resetReports = s.finish();
  b.answered = b.resetReports.empty();
  return b;
}

void HostSession::bringDown() {
  if (up_) api_.DeinitDevice();
  up_ = false;
}

std::vector<std::string> HostSession::startMeasurement() {
  const uint8_t zero = qxreg::kModeMeasuring;
  reports::Scope s(true);
  api_.TxData(qxreg::kMode, &zero, 1);
  return s.finish();
}

std::vector<std::string> HostSession::returnToMode3() {
  const uint8_t three = qxreg::kModeReady;
  reports::Scope s(true);
  api_.TxData(qxreg::kMode, &three, 1);
  mode_ = qxreg::kModeReady;
  return s.finish();
}

// c and f may be null. Both stay unwritten when the bit is clear, so a caller looks at regs[0]
// before using them.
std::vector<std::string> HostSession::readFrame(uint8_t regs[5], AccelerationData* c, AccelerationDataF* f) {
  reports::Scope s(true);
  api_.RxData(qxreg::kStatus, regs, 5);
  // Bit 0 set: the frame is fresh, and either export serves its counts
  // without a poll.
  if (regs[0] & qxreg::kNewData) {
    if (c) *c = api_.GetAccelerationData();
    if (f) *f = api_.GetAccelerationDataF();
  }
  return s.finish();
}

int HostSession::measure(int waitMs, const std::atomic<bool>& stop, uint8_t regs[5], AccelerationData* c,
                         AccelerationDataF* f, std::string* why) {
  std::string loss;
  // Checked before anything is sent, so that a lost line is reported as a fault and not as a frame
  // that failed to come.
  if (reports::takeLineLoss(&loss)) {
    *why = "the line to the board was lost: " + reports::lineLossText(loss, reports::kReaderEndWaitMs);
    return -1;
  }
  // A note left by an earlier frame would end the wait below at once.
  takeFrameNote();
  std::vector<std::string> r = startMeasurement();
  if (!r.empty()) {
    *why = "the measurement did not start: " + firstOf(r);
    return -1;
  }
  Wake& w = wake();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool came = false;
  {
    std::unique_lock<std::mutex> g(w.lock);
    // Setting stop need not notify, so sleeps are cut to 200 ms: with waitMs 500 and no wake-up,
    // the loop looks again at about 200, 400 and 500 ms.
    while (!w.frameCame && !stop && std::chrono::steady_clock::now() < until)
      w.cv.wait_until(g, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    came = w.frameCame;
    w.frameCame = false;
  }
  // The frame is tested before stop, so one that came just as the stop was asked for is still
  // read.
  if (!came) {
    returnToMode3();
    if (stop) {
      *why = "stopped";
      return -1;
    }
    return 0;
  }
  r = readFrame(regs, c, f);
  if (!r.empty()) {
    *why = "reading the frame failed: " + firstOf(r);
    return -1;
  }
  return 1;
}

std::vector<std::string> HostSession::transfer(bool write, uint8_t address, const uint8_t* bytes, uint16_t count,
                                               uint8_t* out, std::string* hint) {
  readTrace();
  // Taken after the trace was drained, so a higher total later means that this transfer sent
  // something.
  const long sentBefore = watch_.totalSent();
  reports::Scope s(true);
  if (write)
    api_.TxData(address, bytes, count);
  else
    api_.RxData(address, out, count);
  std::vector<std::string> r = s.finish();
  hint->clear();
  // The last byte written counts: 00 03 leaves mode_ at 3. The count test keeps the index from
  // going below zero.
  if (write && address == qxreg::kMode && count > 0 && r.empty()) mode_ = bytes[count - 1];
  const qxreg::Ring* ring = qxreg::ringOf(address);
  // A total of 0 may mean that no trace is being read, and then an unchanged total would prove
  // nothing.
  if (!write && r.empty() && ring && ring->source == qxreg::Source::kBoard && sentBefore > 0) {
    readTrace();
    if (watch_.totalSent() == sentBefore) {
      char b[200];
      std::snprintf(b, sizeof b,
                    "nothing was sent to the board: %02X-%02X are read from the board in mode %d only (write "
                    "E0=%02X first); in mode %d the library gives 00 without asking it",
                    ring->first, ring->last, ring->liveMode, ring->liveMode, mode_);
      *hint = b;
    }
  }
  return r;
}

// Reads on from traceAt_ to the current end. A line cut off there waits in the splitter for its
// rest, and clearerr drops the end-of-file mark so that later reads see new text.
void HostSession::readTrace() {
  if (!trace_) return;
  if (std::fseek(trace_, static_cast<long>(traceAt_), SEEK_SET) != 0) return;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, trace_)) > 0) {
    traceAt_ += static_cast<long long>(n);
    splitter_.feed(buf, n);
  }
  std::clearerr(trace_);
  // The position goes back to 0 only if the truncation worked; otherwise reading goes on from the
  // old place.
  if (ownTrace_ && traceAt_ > kOwnTraceMax && platform::truncateFile(tracePath_)) traceAt_ = 0;
}

// Reads the trace first, so the verdict includes the newest lines.
std::string HostSession::lineFault() {
  readTrace();
  return watch_.fault(reports::seen(qxmsg::kReaderStrayReply));
}

std::vector<std::string> HostSession::lineFaults() {
  readTrace();
  return watch_.faults(reports::seen(qxmsg::kReaderStrayReply));
}

std::string HostSession::noAnswer(const std::vector<std::string>& reports) {
  const std::string head = "the board on " + describePort(port_) + " did not answer the reset (" + firstOf(reports) + ")";
  // A slow board answers after the library has given up: up to a second
  // more tells it from a silent one before the line is called unwired.
  readTrace();
  // Ends as soon as one line is received. Without a trace nothing counts as sent, silent() is
  // false and the loop is skipped.
  for (const int64_t until = steadyUs() + 1000000; watch_.silent() && steadyUs() < until; readTrace()) {
    Wake& w = wake();
    std::unique_lock<std::mutex> g(w.lock);
    // No condition is needed: an early wake-up only shortens this slice, and the loop tests again.
    w.cv.wait_for(g, std::chrono::milliseconds(50));
  }
  const std::string seen = lineFault();
  if (!seen.empty()) return head + ": " + seen;
  // Lines came but fit none of the known faults, so the message gives their number and points to
  // the trace.
  if (watch_.received() > 0)
    return head + ": " + std::to_string(watch_.received()) +
           " line(s) came from it, none of them the reply; the line trace (--trace FILE) shows them";
  // No trace to go by.
  return head + ": check that it is powered and wired (TX and RX crossed, 115200 8N1)";
}

}  // namespace qxmon
