// qxmon calibrate: brings the device up through the library, guides the
// user through six resting positions (each axis up, then down), averages
// the acceleration counts of measurement frames in each, works out the
// offsets and sensitivities, writes them to the parameter file and brings
// the device up once more so that the library reads the new file.
//
// Every call into the library is made on the main thread; the interrupt
// callback only notes that a frame came. Standard input is read on a thread
// of its own, so that waiting for Enter never stops Ctrl-C from being seen.
#include "tools/monitor/calibrate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <direct.h>
#define chdir _chdir
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

#include "driver/qx5120.h"
#include "tools/common/param_text.h"
#include "tools/monitor/calibrate_file.h"
#include "tools/monitor/library_api.h"
#include "tools/monitor/options.h"
#include "tools/monitor/platform.h"
#include "tools/monitor/ports.h"
#include "tools/monitor/reports.h"

namespace qxcal {
namespace {

using namespace qxmon;

constexpr double kStandardGravity = 9.80665;
// A sensitivity the 8-bit counts can hold: 1 g within 127 counts, and at
// least 8 counts per g (coarser than 0.125 g a count is no accelerometer
// setting to calibrate).
constexpr long kMinSensitivity = 8, kMaxSensitivity = 127;
constexpr int kLostInARow = 3;
constexpr int kFrameWaitMs = 1000;
constexpr int kVerifyFrames = 25;

enum Exit { kDone = 0, kFault = 1, kUsage = 2, kRefused = 3, kStopped = 4 };

struct Options {
  std::string lib, port, out = "QX5120Prms.ini";
  long samples = 50;
  long still = 8;
  bool autoRest = false, encrypt = false, help = false;
};

const char* usageText() {
  return "usage: qxmon calibrate [--lib LIBRARY] --port PORT [--samples N] [--still COUNTS] [--auto]\n"
         "                       [--out PATH] [--encrypt]\n"
         "  --lib LIBRARY    the driver library (default: QX5120.dll / libqx5120.so beside the monitor)\n"
         "  --port PORT      COMn; on Linux also a device path such as /dev/ttyUSB0\n"
         "  --samples N      measurement frames averaged in each position (default 50; 5 to 1000)\n"
         "  --still COUNTS   the most the readings of a position may spread on any axis (default 8)\n"
         "  --auto           take each position once the board rests in it, instead of waiting for Enter\n"
         "  --out PATH       the parameter file to write (default QX5120Prms.ini in this folder)\n"
         "  --encrypt        write it encrypted under the pass phrase (QX_PARAM_PASSPHRASE, or the default);\n"
         "                   a file that is encrypted already stays encrypted\n"
         "exit codes: 0 written; 1 the board, the port, the library or the file failed; 2 a bad command line;\n"
         "            3 the results are not plausible, nothing written; 4 stopped (Ctrl-C, end of input),\n"
         "            nothing written\n";
}

std::string parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    auto value = [&]() {
      if (i + 1 >= argc || !*argv[i + 1]) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      o->help = true;
    } else if (a == "--auto") {
      o->autoRest = true;
    } else if (a == "--encrypt") {
      o->encrypt = true;
    } else if (a == "--lib" || a == "--port" || a == "--out") {
      if (!value()) return a + " needs a value";
      (a == "--lib" ? o->lib : a == "--port" ? o->port : o->out) = v;
    } else if (a == "--samples" || a == "--still") {
      if (!value()) return a + " needs a value";
      const bool s = a == "--samples";
      if (!parseNumber(v, s ? 5 : 1, s ? 1000 : 100, s ? &o->samples : &o->still))
        return a + (s ? " wants a number of frames from 5 to 1000" : " wants a number of counts from 1 to 100") +
               ", not '" + v + "'";
    } else {
      return "unknown option '" + a + "'";
    }
  }
  if (!o->help && o->port.empty()) return "--port is required (COM3, or on Linux a device such as /dev/ttyUSB0)";
  return "";
}

qxmon::LibraryApi api;

std::atomic<bool> g_stop{false};

// The callback's note of a frame, and the main thread's wake-up; also the
// lines typed on standard input.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool frameCame = false;       // under lock
  std::deque<std::string> typed;  // under lock
  bool inputEnded = false;       // under lock
};
// Never destroyed: the input thread may still be in its read, and wake up,
// while the program ends.
Shared* const g_shared = new Shared;
std::mutex& g_lock = g_shared->lock;
std::condition_variable& g_wake = g_shared->wake;
bool& g_frameCame = g_shared->frameCame;
std::deque<std::string>& g_typed = g_shared->typed;
bool& g_inputEnded = g_shared->inputEnded;

void QXD_CALL onInterrupt() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_frameCame = true;
  }
  g_wake.notify_all();
}

// Reads standard input line by line. It is left blocked in its read when
// the program ends; it touches nothing but the queue.
void readInput() {
  char b[256];
  for (;;) {
    const bool got = std::fgets(b, sizeof b, stdin) != nullptr;
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (got) g_typed.emplace_back(b);
      else g_inputEnded = true;
    }
    g_wake.notify_all();
    if (!got) return;
  }
}

void say(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void complain(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(reports::errorStream(), "qxmon calibrate: %s\n", what.c_str());
  std::fflush(reports::errorStream());
}

void showReport(const std::string& text) { say("report: %s", text.c_str()); }

std::string firstOf(const std::vector<std::string>& r) {
  if (r.empty()) return "";
  return r.size() == 1 ? r[0] : r[0] + " (and " + std::to_string(r.size() - 1) + " more)";
}

// ---- positions

struct Position {
  int axis;  // 0 x, 1 y, 2 z
  int sign;  // +1 up, -1 down
};
const Position kSteps[6] = {{0, 1}, {0, -1}, {1, 1}, {1, -1}, {2, 1}, {2, -1}};

std::string name(const Position& p) { return std::string(p.sign > 0 ? "+" : "-") + static_cast<char>('x' + p.axis); }

std::string inWords(const Position& p) {
  const char axis = static_cast<char>('X' + p.axis);
  return std::string("its ") + axis + " axis points " + (p.sign > 0 ? "up, away from the ground" : "down, towards the ground");
}

struct Vec {
  double v[3] = {0, 0, 0};
};

std::string show(const Vec& a) {
  char b[96];
  std::snprintf(b, sizeof b, "x %.1f  y %.1f  z %.1f", a.v[0], a.v[1], a.v[2]);
  return b;
}

// The axis that clearly points up or down: its reading at least twice any
// other's. false when none does (the board is tilted).
bool restsWith(const Vec& a, Position* p) {
  int big = 0;
  for (int i = 1; i < 3; ++i)
    if (std::fabs(a.v[i]) > std::fabs(a.v[big])) big = i;
  for (int i = 0; i < 3; ++i)
    if (i != big && std::fabs(a.v[big]) < 2 * std::fabs(a.v[i])) return false;
  if (a.v[big] == 0) return false;
  p->axis = big;
  p->sign = a.v[big] > 0 ? 1 : -1;
  return true;
}

// ---- the session

class Session {
 public:
  explicit Session(Port& port) : port_(port) {}

  // Brings the device up and resets the board; "" or why not.
  std::string bringUp() {
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_frameCame = false;
    }
    reports::clearLineLoss();
    api.RegisterCallback_INT(onInterrupt);
    std::vector<std::string> r;
    {
      reports::Scope s(true);
      const int16_t up = api.InitDevice(port_.libName.c_str());
      r = s.finish();
      if (up != 1) {
        if (r.empty()) r.push_back(up == -1 ? "the port is already open" : "QXD_InitDevice failed without a report");
        for (const auto& t : r) showReport(t);
        return diagnoseOpenFailure(port_, r);
      }
      up_ = true;
      for (const auto& t : r) startReports_.push_back(t);
    }
    reports::Scope s(true);
    api.ResetQX5120();
    r = s.finish();
    if (!r.empty())
      return "the board on " + describePort(port_) + " did not answer the reset (" + firstOf(r) +
             "): check that it is powered and wired (TX and RX crossed, 115200 8N1)";
    return "";
  }

  void bringDown() {
    if (up_) api.DeinitDevice();
    up_ = false;
  }

  // What the start-up reported (the parameter file, say).
  std::vector<std::string> takeStartReports() {
    std::vector<std::string> r;
    r.swap(startReports_);
    return r;
  }

  // One measurement: starts it and waits for its frame. 1 with the frame's
  // counts in *c (or, when f is given, its m/s^2 in *f), 0 when the frame did not come, -1 on
  // a fault or a stop (*why says which).
  int measure(AccelerationData* c, AccelerationDataF* f, std::string* why) {
    std::string loss;
    if (reports::takeLineLoss(&loss)) {
      *why = "the line to the board was lost: " + loss;
      return -1;
    }
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_frameCame = false;
    }
    const uint8_t zero = 0;
    reports::Scope s(true);
    api.TxData(0xE0, &zero, 1);
    std::vector<std::string> r = s.finish();
    if (!r.empty()) {
      *why = "the measurement did not start: " + firstOf(r);
      return -1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
    bool came = false;
    {
      std::unique_lock<std::mutex> g(g_lock);
      while (!g_frameCame && !g_stop && std::chrono::steady_clock::now() < until)
        g_wake.wait_until(g, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
      came = g_frameCame;
      g_frameCame = false;
    }
    if (!came) {
      // Back to mode 3, where the next start is taken.
      const uint8_t three = 3;
      reports::Scope s3(true);
      api.TxData(0xE0, &three, 1);
      s3.finish();
      if (g_stop) {
        *why = "stopped";
        return -1;
      }
      return 0;
    }
    uint8_t regs[5] = {0, 0, 0, 0, 0};
    reports::Scope s2(true);
    api.RxData(0xC0, regs, 5);
    // The frame is fresh: either export serves its counts without a poll.
    if (f) *f = api.GetAccelerationDataF();
    else *c = api.GetAccelerationData();
    r = s2.finish();
    if (!r.empty()) {
      *why = "reading the frame failed: " + firstOf(r);
      return -1;
    }
    return 1;
  }

  // N frames' counts. false on a fault or a stop; a lost frame is counted
  // and another one taken, until kLostInARow are lost in a row.
  bool collect(std::vector<Vec>* out, long n, long* lost, std::string* why) {
    out->clear();
    int inARow = 0;
    while (static_cast<long>(out->size()) < n) {
      if (g_stop) {
        *why = "stopped";
        return false;
      }
      AccelerationData c{};
      const int got = measure(&c, nullptr, why);
      if (got < 0) return false;
      if (got == 0) {
        ++*lost;
        if (++inARow >= kLostInARow) {
          *why = "the board sent no measurement frame for " + std::to_string(kLostInARow) +
                 " measurements in a row (each waited " + std::to_string(kFrameWaitMs) +
                 " ms): check the board and its cable";
          return false;
        }
        continue;
      }
      inARow = 0;
      Vec v;
      v.v[0] = c.x, v.v[1] = c.y, v.v[2] = c.z;
      out->push_back(v);
    }
    return true;
  }

 private:
  Port& port_;
  bool up_ = false;
  std::vector<std::string> startReports_;
};

Vec mean(const std::vector<Vec>& s) {
  Vec m;
  for (const Vec& v : s)
    for (int i = 0; i < 3; ++i) m.v[i] += v.v[i];
  for (int i = 0; i < 3; ++i) m.v[i] /= static_cast<double>(s.size());
  return m;
}

// The widest spread of one axis over the readings, and that axis.
double spread(const std::vector<Vec>& s, int* axis) {
  double worst = 0;
  *axis = 0;
  for (int i = 0; i < 3; ++i) {
    double lo = s[0].v[i], hi = s[0].v[i];
    for (const Vec& v : s) lo = std::min(lo, v.v[i]), hi = std::max(hi, v.v[i]);
    if (hi - lo > worst) worst = hi - lo, *axis = i;
  }
  return worst;
}

enum class Wait { kGo, kStop, kEnd };

// Enter from the user, or a stop.
Wait waitForEnter() {
  std::unique_lock<std::mutex> g(g_lock);
  for (;;) {
    if (g_stop) return Wait::kStop;
    if (!g_typed.empty()) {
      g_typed.pop_front();
      return Wait::kGo;
    }
    if (g_inputEnded) return Wait::kEnd;
    g_wake.wait_for(g, std::chrono::milliseconds(200));
  }
}

int usageError(const std::string& what) {
  std::fprintf(stderr, "qxmon calibrate: %s\n%s", what.c_str(),
               "usage: qxmon calibrate [--lib LIBRARY] --port PORT [options]; qxmon calibrate --help lists them\n");
  return kUsage;
}

std::string baseName(const std::string& p) {
  const size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

bool sameName(const std::string& a, const char* b) {
#ifdef _WIN32
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
#else
  return a == b;
#endif
}

int run(const Options& o) {
  Port port;
  const std::string startBad = checkStartUp(o.port, &port);
  if (!startBad.empty()) return usageError(startBad);

  // The file is checked before the board is touched.
  ParamOutput out;
  std::string why = out.prepare(o.out, o.encrypt);
  if (!why.empty()) {
    complain(why + "; nothing was measured or written");
    return kFault;
  }
  const std::string outFull = platform::fullPath(o.out);

  const std::string portTrouble = preparePort(&port);
  if (!portTrouble.empty()) {
    complain(portTrouble);
    releasePort(&port);
    return kFault;
  }
  struct PortRelease {
    Port* p;
    ~PortRelease() { releasePort(p); }
  } release{&port};

#ifndef _WIN32
  platform::setEnv("QX_DEBUG_OUTPUT", "1");
#endif
  if (!reports::startCapture(&why)) complain(why + "; the library's reports are not counted");
  reports::setPrinter(showReport);
  struct CaptureEnd {
    ~CaptureEnd() { reports::stopCapture(); }
  } captureEnd;

  const std::string lib = o.lib.empty() ? platform::defaultLibrary() : o.lib;
  void* h = platform::loadLibrary(lib, &why);
  if (!h) {
    complain(why);
    return kFault;
  }
  if (!reports::attach(h, &why)) complain(why);
  const std::string missing = qxmon::bindExports(h, &api);
  if (!missing.empty()) {
    complain(missing);
    return kFault;
  }

  platform::onStopRequest(&g_stop);
  if (!o.autoRest) std::thread(readInput).detach();

  say("calibrating the accelerometer: library %s", lib.c_str());
  say("the result goes to %s (%s%s)", outFull.c_str(), out.exists() ? "it exists: the six calibration keys are "
      "replaced, every other line is kept, and the old file is backed up" : "a new file",
      out.encrypted() ? "; written encrypted" : "; written as plain text");
  Session s(port);
  why = s.bringUp();
  if (!why.empty()) {
    s.bringDown();
    complain(why + "; nothing was written");
    return kFault;
  }
  s.takeStartReports();  // the old file's reports: it is replaced anyway
  say("device up on %s; %ld frames are averaged in each of the six positions", describePort(port).c_str(), o.samples);
  say(o.autoRest ? "each position is taken once the board rests in it; Ctrl-C stops without writing anything"
                 : "put the board in each position, hold it still and press Enter; Ctrl-C stops without writing "
                   "anything");

  auto stopped = [&](const char* how) {
    s.bringDown();
    complain(std::string(how) + ": nothing was written" + (out.exists() ? "; " + outFull + " is as it was" : ""));
    return kStopped;
  };
  auto fault = [&](const std::string& what) {
    s.bringDown();
    complain(what + "; nothing was written");
    return kFault;
  };

  Vec avg[6];
  long lostTotal = 0;
  for (int k = 0; k < 6; ++k) {
    const Position& want = kSteps[k];
    say("%s", "");
    say("step %d of 6: %s up: turn the board so that %s", k + 1, name(want).c_str(), inWords(want).c_str());
    bool shownElsewhere = false, shownMoving = false;
    // With --auto, a position is taken from the second of two windows in a
    // row that rest in it: the first may have begun while the board was
    // still being turned, and a turn that ends early in a window leaves a
    // spread too small to see.
    bool settled = false;
    for (int attempt = 1;; ++attempt) {
      if (!o.autoRest) {
        say("  press Enter when it rests %s up", name(want).c_str());
        const Wait w = waitForEnter();
        if (w == Wait::kStop) return stopped("stopped by Ctrl-C");
        if (w == Wait::kEnd) return stopped("the input ended before the calibration was done");
        say("  measuring %ld frames; keep the board still", o.samples);
      }
      std::vector<Vec> got;
      long lost = 0;
      if (!s.collect(&got, o.samples, &lost, &why)) {
        if (g_stop) return stopped("stopped by Ctrl-C");
        return fault("step " + std::to_string(k + 1) + " (" + name(want) + " up): " + why);
      }
      lostTotal += lost;
      const std::string lostNote = lost ? " (" + std::to_string(lost) + " frame(s) lost and taken again)" : "";
      int axis = 0;
      const double sp = spread(got, &axis);
      const Vec m = mean(got);
      Position p{};
      const bool clear = restsWith(m, &p);
      const bool restsAsWanted = sp <= static_cast<double>(o.still) && clear && p.axis == want.axis && p.sign == want.sign;
      if (o.autoRest && restsAsWanted && !settled) {
        settled = true;
        continue;
      }
      if (!restsAsWanted) settled = false;
      if (sp > static_cast<double>(o.still)) {
        if (o.autoRest) {
          if (!shownMoving) say("  waiting for the board to come to rest %s up", name(want).c_str());
          shownMoving = true;
          continue;
        }
        say("  the board moved during the measurement: the readings of %c spread over %.0f counts, more than %ld "
            "(--still)%s; hold it still and try again",
            'x' + axis, sp, o.still, lostNote.c_str());
        continue;
      }
      if (!clear || p.axis != want.axis || p.sign != want.sign) {
        const std::string rests = clear ? "it rests with " + name(p) + " up" : "no axis points clearly up or down";
        if (o.autoRest) {
          // Still lying as in the step before: the user has not turned it yet.
          const bool asBefore = clear && k > 0 && p.axis == kSteps[k - 1].axis && p.sign == kSteps[k - 1].sign;
          if (!asBefore && !shownElsewhere) say("  not %s up: %s (%s); waiting for %s up", name(want).c_str(),
                                                rests.c_str(), show(m).c_str(), name(want).c_str());
          shownElsewhere = shownElsewhere || !asBefore;
          continue;
        }
        say("  the board is not %s up: %s (%s); turn it so that %s, and try again", name(want).c_str(),
            rests.c_str(), show(m).c_str(), inWords(want).c_str());
        continue;
      }
      avg[k] = m;
      say("  %s up: %s counts, spread %.0f%s", name(want).c_str(), show(m).c_str(), sp, lostNote.c_str());
      break;
    }
  }

  // Offset and sensitivity of each axis, rounded to whole counts (halves
  // away from zero), as the file holds them.
  int32_t values[6];
  std::string refuse;
  say("%s", "");
  say("results (counts; a sensitivity is counts per g):");
  for (int i = 0; i < 3; ++i) {
    const double up = avg[2 * i].v[i], down = avg[2 * i + 1].v[i];
    const double offset = (up + down) / 2, sens = (up - down) / 2;
    values[i] = static_cast<int32_t>(std::lround(offset));
    values[3 + i] = static_cast<int32_t>(std::lround(sens));
    int32_t a = 0, b = 0;
    const bool ha = out.oldValue(i, &a), hb = out.oldValue(3 + i, &b);
    const std::string old = ha || hb ? std::string("  (was ") + (ha ? std::to_string(a) : "none") + " and " +
                                           (hb ? std::to_string(b) : "none") + ")"
                                     : std::string();
    say("  %c: up %.2f, down %.2f: offset %.2f -> %d, sensitivity %.2f -> %d%s", 'x' + i, up, down, offset,
        values[i], sens, values[3 + i], old.c_str());
    const long sv = values[3 + i];
    if (sv == 0)
      refuse += std::string(refuse.empty() ? "" : "; ") + kKeys[3 + i] + " comes out 0: the " +
                static_cast<char>('x' + i) + " axis read the same up and down, so it does not sense gravity";
    else if (sv < kMinSensitivity || sv > kMaxSensitivity)
      refuse += std::string(refuse.empty() ? "" : "; ") + kKeys[3 + i] + " comes out " + std::to_string(sv) +
                " counts per g, outside " + std::to_string(kMinSensitivity) + " to " + std::to_string(kMaxSensitivity) +
                " (1 g must fit in the 8-bit counts, at no coarser than 1/8 g a count)";
  }
  if (!refuse.empty()) {
    s.bringDown();
    complain("not written: " + refuse + ". Check the accelerometer's range setting and that each position was "
             "held as asked; " + (out.exists() ? outFull + " is as it was" : "no file was made"));
    return kRefused;
  }

  // How far each position's magnitude is from 1 g under the new values.
  double worst = 0;
  int worstAt = 0;
  std::string res;
  for (int k = 0; k < 6; ++k) {
    double sq = 0;
    for (int i = 0; i < 3; ++i) {
      const double g = (avg[k].v[i] - values[i]) / values[3 + i];
      sq += g * g;
    }
    const double r = std::sqrt(sq) - 1.0;
    char b[48];
    std::snprintf(b, sizeof b, "%s%s %+.3f g", res.empty() ? "" : ", ", name(kSteps[k]).c_str(), r);
    res += b;
    if (std::fabs(r) > std::fabs(worst)) worst = r, worstAt = k;
  }
  say("residual (magnitude minus 1 g after calibration): %s", res.c_str());
  const double w = std::fabs(worst);
  say("verdict: %s (worst %+.3f g at %s up)%s", w <= 0.02 ? "good" : w <= 0.05 ? "usable" : "poor", worst,
      name(kSteps[worstAt]).c_str(),
      w <= 0.05 ? "" : ": the board was probably not still or not level in some position; calibrate again");
  if (lostTotal) say("%ld measurement frame(s) were lost during the calibration and taken again", lostTotal);

  if (g_stop) return stopped("stopped by Ctrl-C");
  std::string backup;
  why = out.commit(values, &backup);
  if (!why.empty()) return fault("cannot write " + outFull + ": " + why);
  say("wrote %s (%s): AO.x=%d AO.y=%d AO.z=%d AS.x=%d AS.y=%d AS.z=%d", outFull.c_str(),
      out.encrypted() ? "encrypted" : "plain text", values[0], values[1], values[2], values[3], values[4], values[5]);
  if (!backup.empty()) say("the old file is kept as %s", platform::fullPath(backup).c_str());

  // The library reads .\QX5120Prms.ini from its current folder when the
  // device comes up: brought up again there, it reads the new file.
  s.bringDown();
  if (!sameName(baseName(o.out), "QX5120Prms.ini")) {
    say("verify: skipped; the library reads only a file named QX5120Prms.ini in its current folder, so it would "
        "not read %s",
        outFull.c_str());
    return kDone;
  }
  char cwd[4096];
  const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
  const std::string folder = outFull.substr(0, outFull.size() - baseName(outFull).size());
  if (!haveCwd || chdir(folder.c_str()) != 0) {
    say("verify: skipped; cannot change to the folder %s", folder.c_str());
    return kDone;
  }
  why = s.bringUp();
  const std::vector<std::string> startReports = s.takeStartReports();
  if (chdir(cwd) != 0) complain(std::string("cannot change back to ") + cwd);
  for (const auto& t : startReports) showReport(t);
  if (!why.empty()) return fault("verify: the device did not come up again: " + why);
  double m[3] = {0, 0, 0};
  int n = 0, lost = 0;
  while (n < kVerifyFrames && lost < kLostInARow && !g_stop) {
    AccelerationDataF f{};
    const int got = s.measure(nullptr, &f, &why);
    if (got < 0) break;
    if (got == 0) {
      ++lost;
      continue;
    }
    m[0] += f.x, m[1] += f.y, m[2] += f.z;
    ++n;
  }
  s.bringDown();
  if (n < kVerifyFrames) {
    complain("verify: " + std::string(g_stop ? "stopped" : "no reading from the board: " + why) + " (the file is written)");
    return kFault;
  }
  for (double& v : m) v /= n;
  const double mag = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
  if (!startReports.empty()) {
    complain("verify: the library reported trouble reading the new file (above)");
    return kFault;
  }
  say("verify: the library reads (%.3f %.3f %.3f) m/s^2 at rest, magnitude %.3f m/s^2 (%+.3f from %.5f)", m[0], m[1],
      m[2], mag, mag - kStandardGravity, kStandardGravity);
  return kDone;
}

}  // namespace

int calibrateMain(int argc, char** argv) {
  Options o;
  const std::string bad = parse(argc, argv, &o);
  if (!bad.empty()) return usageError(bad);
  if (o.help) {
    std::fputs(usageText(), stdout);
    return kDone;
  }
  return run(o);
}

}  // namespace qxcal
