// qxmon: brings the device up through the library, as a host program does
// (loaded at run time), starts measurements at a steady rate and shows each
// frame live; reads and writes registers for bring-up; records every frame
// to CSV as it comes. A lost frame is counted and the next measurement
// starts; a lost board is brought down and up again until it answers.
//
// Every call into the library is made on the main thread. The interrupt
// callback only notes that a frame came, so the monitor's own calls never
// meet inside the library (where a second caller is refused).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/qx5120.h"
#include "tools/common/param_text.h"
#include "tools/common/version.h"
#include "tools/monitor/calibrate.h"
#include "tools/monitor/host_session.h"
#include "tools/monitor/linetrace.h"
#include "tools/monitor/options.h"
#include "tools/monitor/paraminfo.h"
#include "tools/monitor/platform.h"
#include "tools/monitor/ports.h"
#include "tools/monitor/recorder.h"
#include "tools/monitor/reports.h"
#include "tools/monitor/stats.h"
#include "tools/monitor/web.h"
#include "driver/regmap.h"

namespace qxmon {
namespace {

int64_t nowUs() { return steadyUs(); }
double seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

std::atomic<bool> g_stop{false};

// Waits until a frame is noted, the live view has work or the time has come.
void waitUntil(int64_t us) {
  Wake& w = wake();
  std::unique_lock<std::mutex> g(w.lock);
  const int64_t left = us - nowUs();
  if (left > 0 && !w.frameCame && !w.poked)
    w.cv.wait_for(g, std::chrono::microseconds(left), [&w] { return w.frameCame || w.poked; });
  w.poked = false;
}

// The live view, while there is one; it sees every report as it comes.
std::atomic<web::View*> g_webView{nullptr};
void webReport(const std::string& text) {
  if (web::View* v = g_webView.load()) v->addReport(seconds(nowUs()), text);
}

// ---- output: the display is standard output, or standard error while the
// recording goes to standard output.
std::mutex g_outLock;
bool g_displayOnStderr = false;
std::FILE* display() { return g_displayOnStderr ? reports::errorStream() : stdout; }

void vsay(bool stamped, const char* fmt, va_list ap) {
  char text[2048];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::lock_guard<std::mutex> g(g_outLock);
  if (stamped)
    std::fprintf(display(), "%8.3f  %s\n", seconds(nowUs()), text);
  else
    std::fprintf(display(), "%s\n", text);
  // A reader that went away (qxmon | head) ends the run, as it would end a
  // program that does not catch the broken pipe.
  if (std::fflush(display()) != 0 && errno == EPIPE) g_stop = true;
}

// A line stamped with the seconds since the start.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* fmt, ...);
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(true, fmt, ap);
  va_end(ap);
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void sayPlain(const char* fmt, ...);
void sayPlain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(false, fmt, ap);
  va_end(ap);
}

// The monitor's own error lines, on standard error.
void complain(const std::string& what) {
  std::lock_guard<std::mutex> g(g_outLock);
  std::fprintf(reports::errorStream(), "qxmon: %s\n", what.c_str());
  std::fflush(reports::errorStream());
}

void showReport(const std::string& text) { say("report: %s", text.c_str()); }

std::string plural(long n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, v < 10 ? "%.2f ms" : v < 100 ? "%.1f ms" : "%.0f ms", v);
  return b;
}

// ---- the run

class Monitor {
 public:
  Monitor(const Options& o, HostSession& host, Recorder& rec, const Calibration& cal)
      : o_(o), host_(host), api_(host.api()), rec_(rec), cal_(cal) {
    timeoutMs_ = std::max<long>(1000, 2 * o.rateMs);
  }

  // Registers the callback, brings the device up and resets the board. False
  // when the device did not come up (*reports says why); *answered is whether
  // the board answered the reset.
  HostSession::BringUp bringUp() {
    HostSession::BringUp b = host_.bringUp();
    lineWorked_ = b.up && b.answered;
    // The device is up; what the start-up reported (the parameter file,
    // say) is shown as it is.
    if (b.up)
      for (const auto& t : b.startReports) showReport(t);
    shownKinds_.clear();
    return b;
  }

  int runTransfers() {
    int failed = 0;
    const long framesBefore = wake().frames.load();
    for (const Transfer& t : o_.transfers) {
      if (g_stop) break;
      uint8_t buf[256] = {0};
      std::string hint;
      const std::vector<std::string> r =
          t.write ? host_.transfer(true, t.address, t.bytes.data(), static_cast<uint16_t>(t.bytes.size()), nullptr, &hint)
                  : host_.transfer(false, t.address, nullptr, t.count, buf, &hint);
      if (!r.empty()) {
        ++failed;
        sayPlain("%s %s: failed: %s", t.write ? "write" : "read", t.spec.c_str(), firstOf(r).c_str());
        showLineFault();
        continue;
      }
      if (t.write) {
        sayPlain("wrote %lu byte(s) at %02X", static_cast<unsigned long>(t.bytes.size()), t.address);
      } else {
        std::string line;
        char b[8];
        for (uint16_t i = 0; i < t.count; ++i) {
          std::snprintf(b, sizeof b, " %02X", buf[i]);
          line += b;
        }
        sayPlain("read %02X:%s%s%s", t.address, line.c_str(), hint.empty() ? "" : "  (", hint.empty() ? "" : (hint + ")").c_str());
      }
    }
    // Frames that came meanwhile are counted; with no measuring after the
    // transfers they are not read.
    transferFrames_ = wake().frames.load() - framesBefore;
    return failed;
  }

  // A run of transfers only: the frames that came during it are its
  // unasked frames.
  void countTransferFrames() { unasked_ += transferFrames_; }

  // Measures (or listens) until stopped, the time is up or there is nothing
  // left to do.
  void run(int64_t endUs) {
    const int64_t start = nowUs();
    nextTick_ = start;
    nextPoll_ = start;
    lastDataUs_ = start;
    nextStatus_ = o_.statusS > 0 ? start + o_.statusS * 1000000LL : -1;
    if (o_.rateMs > 0)
      say("measuring every %ld ms; a measurement is lost when its frame has not come within %ld ms", o_.rateMs,
          timeoutMs_);
    else if (o_.pollMs == 0)
      say("no measurements (--rate 0): showing the frames the board sends by itself");
    if (o_.pollMs > 0) say("polling the accelerometer every %ld ms", o_.pollMs);

    while (!g_stop && (endUs < 0 || nowUs() < endUs)) {
      std::string loss;
      if (reports::takeLineLoss(&loss)) {
        loss = reports::lineLossText(loss, reports::kReaderEndWaitMs);
        // Under Wine a line that hangs up ends the library's reader with the
        // same report as a pseudo-terminal without the modem-line preload;
        // on a line that has worked since the bring-up it is the hang-up.
        if (lineWorked_ && loss.find("EventMask is empty") != std::string::npos)
          reconnect("the line was lost (hung up); the library reports: " + loss, endUs);
        else
          reconnect("the library reports: " + loss, endUs);
        continue;
      }
      if (failuresInARow_ >= 3) {
        reconnect(std::to_string(failuresInARow_) + " " + (o_.rateMs > 0 ? "measurements" : "polls") +
                      " in a row got nothing from the board", endUs);
        continue;
      }
      if (takeFrameNote()) onFrame();
      int64_t now = nowUs();
      if (pending_ && now >= deadline_) onLost();
      // Between measurements only: one under way has the chip in mode 0,
      // where writes to E1-E6 go nowhere and reads of them give 0.
      if (!pending_) webTurn();
      else publish();
      if (o_.rateMs > 0 && now >= nextTick_) {
        // A measurement still waiting is late once, however many periods
        // it waits.
        if (!pending_) startMeasurement();
        else if (!pendingLate_) {
          ++late_;
          pendingLate_ = true;
        }
        long skipped = 0;
        nextTick_ = catchUp(nextTick_, o_.rateMs, &skipped);
      }
      if (o_.pollMs > 0 && now >= nextPoll_) {
        poll();
        long skipped = 0;
        nextPoll_ = catchUp(nextPoll_, o_.pollMs, &skipped);
      }
      noDataStatus();
      // What the line shows is named as soon as it is seen.
      if (nowUs() - faultCheckedUs_ >= 100000) {
        faultCheckedUs_ = nowUs();
        showLineFault();
      }
      if (nextStatus_ >= 0 && nowUs() >= nextStatus_) {
        say("status: %s", counts().c_str());
        showLineFault();
        nextStatus_ += o_.statusS * 1000000LL;
      }
      waitUntil(nextWake(endUs));
    }
  }

  std::string counts() const {
    std::string s = plural(started_, "measurement") + " started, " + std::to_string(completed_) + " completed, " +
                    std::to_string(lost_) + " lost, " + std::to_string(late_) + " late, " +
                    plural(unasked_, "unasked frame") + ", ";
    if (o_.pollMs > 0) s += plural(polls_, "poll") + " (" + std::to_string(pollsFailed_) + " failed), ";
    s += plural(reconnects_, "reconnect") + ", reply time ";
    s += replies_.count() ? "median " + ms(replies_.median()) + " worst " + ms(replies_.worst()) : std::string("-");
    s += ", " + plural(reports::total(), "error report");
    return s;
  }

  long completed() const { return completed_; }
  // What the line trace showed to be wrong and was not said yet.
  void finalLineFault() { showLineFault(); }
  // A fault said another way (with the reset that failed): not said again.
  void faultShown(const std::string& f) {
    if (!f.empty()) shownKinds_.insert(LineWatch::faultKind(f));
  }
  bool recordingFailed() const { return recordFailed_; }

  void setWeb(web::View* w) { web_ = w; }
  // A sentence on what the line shows, said elsewhere, for the live view.
  void diagnosisToWeb(const std::string& text) {
    if (web_) web_->addDiagnosis(seconds(nowUs()), text);
  }
  // The counters, and what the line is doing, for the live view: at most
  // ten times a second, and at once when the line's state changes.
  void publish(const std::string& link = std::string()) {
    if (!web_) return;
    const int64_t now = nowUs();
    if (link.empty() && now - publishedUs_ < 100000) return;
    publishedUs_ = now;
    if (!link.empty()) {
      link_ = link;
      linkSetUs_ = now;
    }
    // "up: reconnected after ..." is news for a while, then the line is up.
    if (linkUp_ && link_ != "up" && link_.rfind("up: ", 0) == 0 && now - linkSetUs_ > kLinkNewsUs) link_ = "up";
    // The lines the library traced since, for the line panel.
    host_.pollTrace();
    web::Counters c;
    c.started = started_, c.completed = completed_, c.lost = lost_, c.late = late_, c.unasked = unasked_;
    c.polls = polls_, c.pollsFailed = pollsFailed_, c.reconnects = reconnects_, c.reports = reports::total();
    c.replies = static_cast<long>(replies_.count());
    c.replyMedianMs = replies_.median(), c.replyWorstMs = replies_.worst(), c.replyLastMs = lastReplyMs_;
    c.linkUp = linkUp_, c.link = link_, c.now = seconds(now), c.lastDataT = seconds(lastDataUs_);
    web_->setCounters(c);
  }

 private:
  // The next due time after one that has come; periods missed meanwhile
  // are counted.
  static int64_t catchUp(int64_t due, long periodMs, long* missed) {
    const int64_t period = periodMs * 1000LL;
    due += period;
    const int64_t now = nowUs();
    if (due <= now) {
      const int64_t behind = (now - due) / period + 1;
      *missed += static_cast<long>(behind);
      due += behind * period;
    }
    return due;
  }

  int64_t nextWake(int64_t endUs) const {
    int64_t w = nowUs() + 200000;  // a Ctrl-C is seen within this
    auto consider = [&](int64_t t) {
      if (t >= 0 && t < w) w = t;
    };
    if (o_.rateMs > 0) consider(nextTick_);
    if (o_.pollMs > 0) consider(nextPoll_);
    if (pending_) consider(deadline_);
    consider(nextStatus_);
    consider(endUs);
    consider(lastDataUs_ + noDataShown_ * 1000000LL + (noDataShown_ < 10 ? 1000000LL : 10000000LL));
    return w;
  }

  // A row, its wall-clock time that of its t.
  void record(Row& r) {
    r.wall = platform::wallClock(nowUs() - static_cast<int64_t>(r.t * 1e6));
    // The live view shows the line's events in its header.
    if (web_ && r.event.empty()) web_->addRow(r);
    if (!rec_.isOpen() || recordFailed_) return;
    std::string why;
    if (!rec_.write(r, &why)) {
      recordFailed_ = true;
      complain("cannot write the recording " + std::string(rec_.toStdout() ? "to standard output" : o_.csv) + ": " +
               why + "; stopping (the rows written so far are kept)");
      g_stop = true;
    }
  }

  // An event of the line, as a row of its own.
  void recordEvent(const std::string& what) {
    Row row;
    row.t = seconds(nowUs());
    row.kind = "event";
    row.event = what;
    record(row);
  }

  // What the line trace shows to be wrong, once for each kind of fault seen.
  void showLineFault() {
    for (const std::string& f : host_.lineFaults()) {
      if (!shownKinds_.insert(LineWatch::faultKind(f)).second) continue;
      say("line: %s", f.c_str());
      if (web_) web_->addDiagnosis(seconds(nowUs()), "line: " + f);
    }
  }

  void startMeasurement() {
    ++started_;
    startUs_ = nowUs();
    const std::vector<std::string> r = host_.startMeasurement();
    if (!r.empty()) {
      ++lost_;
      ++failuresInARow_;
      say("#%-6ld not started: %s", started_, firstOf(r).c_str());
      host_.returnToMode3();
      showLineFault();
      Row row;
      row.t = seconds(startUs_);
      row.kind = "lost";
      record(row);
      return;
    }
    pending_ = true;
    pendingLate_ = false;
    deadline_ = nowUs() + timeoutMs_ * 1000LL;
  }

  void onLost() {
    pending_ = false;
    ++lost_;
    ++failuresInARow_;
    // The chip stays in measuring mode until a frame comes; back in mode 3
    // the next start is taken.
    const std::vector<std::string> r = host_.returnToMode3();
    say("#%-6ld lost: no frame within %ld ms%s%s", started_, timeoutMs_,
        r.empty() ? "" : "; the return to mode 3 failed too: ", firstOf(r).c_str());
    showLineFault();
    Row row;
    row.t = seconds(startUs_);
    row.kind = "lost";
    record(row);
  }

  void onFrame() {
    uint8_t regs[5] = {0, 0, 0, 0, 0};
    AccelerationData c{};
    host_.readFrame(regs, &c, nullptr);
    // Bit 0 clear: this frame's data was read with an earlier one.
    if (!(regs[0] & qxreg::kNewData)) return;
    const AccelerationDataF f = toMs2(cal_, c);
    const int64_t at = wake().frameUs.load();
    gotData(at);
    lineWorked_ = true;
    Row row;
    row.t = seconds(at);
    row.hasData = row.hasAccel = true;
    std::memcpy(row.regs, regs, 5);
    row.counts[0] = c.x, row.counts[1] = c.y, row.counts[2] = c.z;
    row.ms2[0] = f.x, row.ms2[1] = f.y, row.ms2[2] = f.z;
    char label[16];
    std::string tail;
    if (pending_) {
      pending_ = false;
      ++completed_;
      failuresInARow_ = 0;
      row.replyMs = static_cast<double>(at - startUs_) / 1000.0;
      replies_.add(row.replyMs);
      lastReplyMs_ = row.replyMs;
      std::snprintf(label, sizeof label, "#%-6ld", started_);
      tail = "  reply " + ms(row.replyMs);
      row.kind = "frame";
    } else {
      ++unasked_;
      if (o_.rateMs == 0 && o_.pollMs == 0) failuresInARow_ = 0;
      std::snprintf(label, sizeof label, "unasked");
      row.kind = "unasked";
    }
    say("%s status=%02X data=%02X %02X %02X %02X  accel=(%4d %4d %4d) = (%7.3f %7.3f %7.3f) m/s^2%s", label,
        regs[0], regs[1], regs[2], regs[3], regs[4], c.x, c.y, c.z, f.x, f.y, f.z, tail.c_str());
    record(row);
  }

  void poll() {
    // A frame noted but not yet read would make this call take the frame's
    // counts instead of polling.
    if (takeFrameNote()) onFrame();
    ++polls_;
    const int64_t t = nowUs();
    reports::Scope s(true);
    const AccelerationData c = api_.GetAccelerationData();
    const std::vector<std::string> r = s.finish();
    const double took = static_cast<double>(nowUs() - t) / 1000.0;
    if (!r.empty()) {
      ++pollsFailed_;
      ++failuresInARow_;
      say("poll    failed: %s", firstOf(r).c_str());
      showLineFault();
      return;
    }
    if (o_.rateMs == 0) failuresInARow_ = 0;
    gotData(t);
    const AccelerationDataF f = toMs2(cal_, c);
    say("poll    accel=(%4d %4d %4d) = (%7.3f %7.3f %7.3f) m/s^2  reply %s", c.x, c.y, c.z, f.x, f.y, f.z,
        ms(took).c_str());
    Row row;
    row.t = seconds(t);
    row.kind = "poll";
    row.hasAccel = true;
    row.counts[0] = c.x, row.counts[1] = c.y, row.counts[2] = c.z;
    row.ms2[0] = f.x, row.ms2[1] = f.y, row.ms2[2] = f.z;
    row.replyMs = took;
    record(row);
  }

  void gotData(int64_t at) {
    lastDataUs_ = at;
    noDataShown_ = 0;
  }

  // "no data for N s" while nothing comes: each second up to 10 s, then
  // every 10 s.
  void noDataStatus() {
    const long quietS = static_cast<long>((nowUs() - lastDataUs_) / 1000000LL);
    const long next = noDataShown_ < 10 ? noDataShown_ + 1 : noDataShown_ + 10;
    if (quietS < next) return;
    noDataShown_ = quietS < 10 ? quietS : quietS - quietS % 10;
    say("no data for %ld s: %s", noDataShown_, counts().c_str());
    showLineFault();
  }

  // The page's transfers, carried out on this thread like --read and
  // --write, with no measurement under way; a frame noted before is read
  // first, so that none is lost.
  void webTurn() {
    if (!web_) return;
    web_->serve([this](web::Transfer& t) {
      if (takeFrameNote()) onFrame();
      uint8_t buf[256] = {0};
      std::string hint;
      const std::vector<std::string> r =
          t.write ? host_.transfer(true, t.address, t.bytes.data(), static_cast<uint16_t>(t.bytes.size()), nullptr, &hint)
                  : host_.transfer(false, t.address, nullptr, t.count, buf, &hint);
      std::string bytes;
      char b[8];
      for (size_t i = 0; i < (t.write ? t.bytes.size() : t.count); ++i) {
        std::snprintf(b, sizeof b, " %02X", t.write ? t.bytes[i] : buf[i]);
        bytes += b;
      }
      t.ok = r.empty();
      if (!t.ok) {
        t.error = firstOf(r);
        say("web: %s %02X: failed: %s", t.write ? "write" : "read", t.address, t.error.c_str());
        return;
      }
      if (!t.write) t.data.assign(buf, buf + t.count);
      t.note = hint;
      say("web: %s %02X:%s%s%s", t.write ? "wrote" : "read", t.address, bytes.c_str(), hint.empty() ? "" : "  (",
          hint.empty() ? "" : (hint + ")").c_str());
    });
    publish();
  }

  void sleepFor(int64_t us) {
    const int64_t until = nowUs() + us;
    while (!g_stop && nowUs() < until) {
      if (web_) {
        web_->refuse("the device is down: the monitor is bringing it up again");
        publish();
      }
      noDataStatus();
      const int64_t step = std::min<int64_t>(until, nowUs() + 200000);
      Wake& w = wake();
      std::unique_lock<std::mutex> g(w.lock);
      w.cv.wait_for(g, std::chrono::microseconds(std::max<int64_t>(0, step - nowUs())));
    }
  }

  // Brings the device down and up again, with a pause that doubles from
  // 0.5 s to 2 s between attempts, until the board answers its reset.
  void reconnect(const std::string& reason, int64_t endUs) {
    const int64_t lostAt = nowUs();
    say("line lost on %s: %s; bringing the device down and up again", host_.portText().c_str(), reason.c_str());
    recordEvent("line lost: " + reason);
    linkUp_ = false;
    publish("line lost: " + reason + "; bringing the device down and up again");
    host_.bringDown();
    pending_ = false;
    failuresInARow_ = 0;
    int64_t pause = 500000;
    for (int attempt = 1; !g_stop && (endUs < 0 || nowUs() < endUs); ++attempt) {
      sleepFor(endUs < 0 ? pause : std::min<int64_t>(pause, std::max<int64_t>(0, endUs - nowUs())));
      if (g_stop || (endUs >= 0 && nowUs() >= endUs)) break;
      const HostSession::BringUp b = bringUp();
      if (b.up && b.answered) {
        ++reconnects_;
        char up[96];
        std::snprintf(up, sizeof up, "reconnected after %.1f s (attempt %d)", seconds(nowUs() - lostAt), attempt);
        say("reconnected on %s after %.1f s (attempt %d)", host_.portText().c_str(), seconds(nowUs() - lostAt), attempt);
        recordEvent(up);
        linkUp_ = true;
        publish(std::string("up: ") + up);
        nextTick_ = nextPoll_ = nowUs();
        return;
      }
      std::string what = b.up ? "the board did not answer: " + firstOf(b.resetReports)
                               : (b.startReports.empty() ? b.why : firstOf(b.startReports));
      if (b.up) {
        const std::string seen = host_.lineFault();
        if (!seen.empty()) what += "; " + seen;
        host_.bringDown();
      }
      pause = std::min<int64_t>(pause * 2, kMaxReconnectPauseUs);
      say("reconnect attempt %d failed: %s; next attempt in %.1f s", attempt, what.c_str(), seconds(pause));
      publish("line lost; reconnect attempt " + std::to_string(attempt) + " failed: " + what);
    }
    // Stopped while the board was away: nothing is up to bring down.
    down_ = true;
  }

 public:
  bool isDown() const { return down_; }

 private:
  static constexpr int64_t kMaxReconnectPauseUs = 2000000;

  const Options& o_;
  HostSession& host_;
  const LibraryApi& api_;
  Recorder& rec_;
  const Calibration& cal_;
  long timeoutMs_;
  bool pending_ = false;
  bool down_ = false;
  int64_t startUs_ = 0, deadline_ = 0, nextTick_ = 0, nextPoll_ = 0, nextStatus_ = -1, lastDataUs_ = 0;
  long noDataShown_ = 0;
  long started_ = 0, completed_ = 0, lost_ = 0, late_ = 0, unasked_ = 0, reconnects_ = 0;
  long polls_ = 0, pollsFailed_ = 0;
  int failuresInARow_ = 0;
  long transferFrames_ = 0;
  std::set<std::string> shownKinds_;  // the kinds of line fault said since the bring-up
  int64_t faultCheckedUs_ = 0;
  bool pendingLate_ = false;  // the waiting measurement was counted late
  bool lineWorked_ = false;   // the board answered or sent a frame since the bring-up
  bool recordFailed_ = false;
  ReplyTimes replies_;
  web::View* web_ = nullptr;
  double lastReplyMs_ = -1;
  bool linkUp_ = true;
  std::string link_ = "up";
  int64_t linkSetUs_ = 0;
  static constexpr int64_t kLinkNewsUs = 5000000;
  int64_t publishedUs_ = -1000000;
};

int usageError(const std::string& what) {
  std::fprintf(stderr, "qxmon: %s\n%s", what.c_str(), usageLine());
  return 2;
}

int monitor(int argc, char** argv) {
  Options o;
  const std::string bad = parseOptions(argc, argv, &o);
  if (!bad.empty()) return usageError(bad);
  if (o.help) {
    std::fputs(helpText(), stdout);
    return 0;
  }
  if (o.listPorts) {
    listPorts(stdout);
    return 0;
  }
  // The live view outlives the session, whose capture thread shows it the
  // reports.
  web::View view;
  HostSession host("qxmon");
  const std::string startBad = host.checkPort(o.port);
  if (!startBad.empty()) return usageError(startBad);

  // Everything the user named is tried before the library is loaded.
  Recorder rec;
  if (!o.csv.empty()) {
    // A device or a FIFO would take the rows for something else: the
    // serial line itself would get the header as commands.
    if (o.csv != "-") {
      const std::string kind = platform::deviceKind(o.csv);
      if (!kind.empty()) {
        std::fprintf(stderr, "qxmon: --csv %s is %s, not a file: give the name of a file to record into, or - for "
                     "standard output\n", o.csv.c_str(), kind.c_str());
        return 2;
      }
    }
    std::string why;
    if (!rec.open(o.csv, &why)) {
      complain("cannot write the recording " + o.csv + ": " + why +
               " (check that the folder exists and is writable, or give --csv - for standard output)");
      return 1;
    }
    g_displayOnStderr = rec.toStdout();
  }
  std::string trace = o.trace;
  if (!trace.empty()) {
    std::FILE* t = std::fopen(trace.c_str(), "a");
    if (!t) {
      complain("cannot write the line trace " + trace + ": " + std::strerror(errno) +
               " (check that the folder exists and is writable)");
      return 1;
    }
    std::fclose(t);
    trace = platform::fullPath(trace);
  }
  // The live view listens from here on; a port in use is found now.
  std::string webUrl;
  if (!o.web.empty()) {
    web::Listen l;
    web::parseListen(o.web, &l);
    std::string why;
    if (!view.start(l, poke, &webUrl, &why)) {
      complain(why);
      return 1;
    }
    if (!web::isLoopback(l.host))
      complain("warning: --web " + o.web + " listens beyond this machine: whoever reaches it with the URL and its "
               "token can read and write the board's registers (127.0.0.1, the default, keeps it to this machine)");
    g_webView = &view;
    reports::setObserver(webReport);
  }
  const std::string portTrouble = host.preparePort();
  if (!portTrouble.empty()) {
    complain(portTrouble);
    return 1;
  }

  const std::string lib = o.lib.empty() ? platform::defaultLibrary() : o.lib;
  Calibration cal;
  const std::vector<std::string> paramLines = inspectParameterFile(&cal);

  const char* userTrace = platform::getEnv("QX_TRACE");
  const std::string presetTrace = trace.empty() && userTrace ? userTrace : "";
  reports::setPrinter(showReport);
  const std::string loadBad = host.load(lib, trace);
  if (!loadBad.empty()) {
    complain(loadBad);
    return 1;
  }

  sayPlain("library %s", lib.c_str());
  for (const auto& l : paramLines) sayPlain("%s", l.c_str());
  if (!trace.empty())
    sayPlain("line trace: the library appends every byte on the line to %s", trace.c_str());
  else if (!presetTrace.empty())
    sayPlain("line trace: QX_TRACE=%s is set, so the library appends every byte on the line to it", presetTrace.c_str());

  platform::onStopRequest(&g_stop);
  Monitor m(o, host, rec, cal);
  web::Setup ws;
  if (!o.web.empty()) {
    ws.port = host.portText(), ws.library = lib, ws.rateMs = o.rateMs, ws.pollMs = o.pollMs;
    for (int i = 0; i < 3; ++i) ws.offset[i] = cal.offset[i], ws.sensitivity[i] = cal.sensitivity[i];
    ws.paramLines = paramLines;
    if (rec.isOpen() && !rec.toStdout()) ws.csvFile = o.csv;
    view.setSetup(ws);
    m.setWeb(&view);
    m.publish();
    sayPlain("live view: %s", webUrl.c_str());
    // The line panel: the library's trace as the session reads it back.
    host.setTraceSink([&view](const std::vector<linetrace::Line>& l) { view.addLines(l); });
  }
  const HostSession::BringUp up = m.bringUp();
  if (!up.up) {
    for (const auto& t : up.startReports) showReport(t);
    complain(up.why);
    return 1;
  }
  sayPlain("device up on %s", host.portText().c_str());
  if (!o.web.empty() && ws.port != host.portText()) {
    // Known now: the library's board is the simulated one.
    ws.port = host.portText();
    view.setSetup(ws);
  }
  if (!up.answered) {
    const std::string why = host.noAnswer(up.resetReports);
    complain(why);
    m.diagnosisToWeb(why);
    m.faultShown(host.lineFault());
    if (platform::underWine() && reports::seen("EventMask is empty")) {
      const std::string hint = "under Wine a pseudo-terminal needs the modem-line preload: run with "
                               "LD_PRELOAD=/path/to/libfakemodem32.so, or use qxmon-wine (see docs/monitor.md)";
      complain(hint);
      m.diagnosisToWeb(hint);
    }
  }
  const int failedTransfers = m.runTransfers();

  const bool onlyTransfers = o.rateMs == 0 && o.pollMs == 0 && !o.transfers.empty() && o.seconds < 0 && o.web.empty();
  if (onlyTransfers) m.countTransferFrames();
  else if (!g_stop) m.run(o.seconds >= 0 ? o.seconds * 1000000LL : -1);
  if (!m.isDown()) host.bringDown();
  m.finalLineFault();
  reports::sync();
  if (!o.web.empty()) {
    m.publish("stopped: the monitor has ended");
    view.stop();
  }
  sayPlain("stopped after %.1f s: %s", seconds(nowUs()), m.counts().c_str());
  if (rec.isOpen() && !rec.toStdout()) sayPlain("recorded %ld rows to %s", rec.rows(), o.csv.c_str());
  rec.close();
  if (failedTransfers > 0) {
    complain(std::to_string(failedTransfers) + " register transfer(s) failed; see above");
    return 1;
  }
  if (m.recordingFailed()) return 1;
  if (o.rateMs > 0 && m.completed() == 0) return 3;
  return 0;
}

}  // namespace
}  // namespace qxmon

int main(int argc, char** argv) {
  if (qxtools::printedVersion(argc, argv, "qxmon")) return 0;
  if (argc > 1 && std::strcmp(argv[1], "calibrate") == 0) return qxcal::calibrateMain(argc - 1, argv + 1);
  return qxmon::monitor(argc, argv);
}
