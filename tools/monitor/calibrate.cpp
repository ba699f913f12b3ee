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
#include <getopt.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/qx5120.h"
#include "tools/common/param_text.h"
#include "tools/monitor/calibrate_file.h"
#include "tools/monitor/host_session.h"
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
// With --auto: how long a step waits for its position by default, and how
// often the reading is shown while it waits.
constexpr long kDefaultTimeoutS = 120;
constexpr int kShowEveryMs = 2000;

enum Exit { kDone = 0, kFault = 1, kUsage = 2, kRefused = 3, kStopped = 4 };

struct Options {
  std::string lib, port, out = "QX5120Prms.ini";
  long samples = 50;
  long still = 8;
  long timeoutS = kDefaultTimeoutS;  // with --auto, per step; 0: none
  bool autoRest = false, encrypt = false, help = false;
};

const char* usageText() {
  return "usage: qxmon calibrate [--lib LIBRARY] --port PORT [--samples N] [--still COUNTS] [--auto]\n"
         "                       [--timeout SECONDS] [--out PATH] [--encrypt]\n"
         "  --lib LIBRARY    the driver library (default: QX5120.dll / libqx5120.so beside the monitor)\n"
         "  --port PORT      COMn; on Linux also a device path such as /dev/ttyUSB0\n"
         "  --samples N      measurement frames averaged in each position (default 50; 5 to 1000)\n"
         "  --still COUNTS   the most the readings of a position may spread on any axis (default 8)\n"
         "  --auto           take each position once the board rests in it, instead of waiting for Enter\n"
         "  --timeout S      with --auto: give up a step after S seconds without its position (default 120;\n"
         "                   0: wait as long as it takes)\n"
         "  --out PATH       the parameter file to write (default QX5120Prms.ini in this folder)\n"
         "  --encrypt        write it encrypted under the pass phrase (QX_PARAM_PASSPHRASE, or the default);\n"
         "                   a file that is encrypted already stays encrypted\n"
         "exit codes: 0 written; 1 the board, the port, the library or the file failed; 2 a bad command line;\n"
         "            3 the results are not plausible, nothing written; 4 stopped (Ctrl-C, end of input,\n"
         "            --timeout), nothing written\n";
}

std::string parse(int argc, char** argv, Options* o) {
  enum { kAuto = 256, kEncrypt, kLib, kPort, kOut, kTimeout, kSamples, kStill };
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},           {"auto", no_argument, nullptr, kAuto},
      {"encrypt", no_argument, nullptr, kEncrypt},   {"lib", required_argument, nullptr, kLib},
      {"port", required_argument, nullptr, kPort},   {"out", required_argument, nullptr, kOut},
      {"timeout", required_argument, nullptr, kTimeout}, {"samples", required_argument, nullptr, kSamples},
      {"still", required_argument, nullptr, kStill}, {nullptr, 0, nullptr, 0}};
  optind = 0;  // a fresh scan
  std::string a, v, bad;
  for (int c; (c = nextOption(argc, argv, kLong, &a, &v, &bad)) != -1;) {
    if (c == 'h') {
      o->help = true;
    } else if (c == kAuto) {
      o->autoRest = true;
    } else if (c == kEncrypt) {
      o->encrypt = true;
    } else if (c == kLib || c == kPort || c == kOut) {
      if (v.empty()) return a + " needs a value";
      (c == kLib ? o->lib : c == kPort ? o->port : o->out) = v;
    } else if (c == kTimeout) {
      if (!parseNumber(v, 0, 86400, &o->timeoutS)) return "--timeout wants a number of seconds from 0 to 86400, not '" + v + "'";
    } else if (c == kSamples || c == kStill) {
      const bool s = c == kSamples;
      if (!parseNumber(v, s ? 5 : 1, s ? 1000 : 100, s ? &o->samples : &o->still))
        return a + (s ? " wants a number of frames from 5 to 1000" : " wants a number of counts from 1 to 100") +
               ", not '" + v + "'";
    } else {
      return "unknown option '" + a + "'";
    }
  }
  if (!bad.empty()) return bad;
  if (!o->help && o->port.empty()) return "--port is required (COM3, or on Linux a device such as /dev/ttyUSB0)";
  return "";
}

std::atomic<bool> g_stop{false};

// The lines typed on standard input, and the main thread's wake-up for them.
struct Typed {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::string> lines;  // under lock
  bool ended = false;             // under lock
};
// Never destroyed: the input thread may still be in its read, and wake up,
// while the program ends.
Typed& typed() {
  static Typed* const t = new Typed;
  return *t;
}

// Reads standard input line by line. It is left blocked in its read when
// the program ends; it touches nothing but the queue.
void readInput() {
  char b[256];
  for (;;) {
    const bool got = std::fgets(b, sizeof b, stdin) != nullptr;
    Typed& t = typed();
    {
      std::lock_guard<std::mutex> g(t.lock);
      if (got) t.lines.emplace_back(b);
      else t.ended = true;
    }
    t.wake.notify_all();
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

// ---- measuring

// N frames' counts. false on a fault or a stop; a lost frame is counted
// and another one taken, until kLostInARow are lost in a row.
bool collect(HostSession& host, std::vector<Vec>* out, long n, long* lost, std::string* why) {
  out->clear();
  int inARow = 0;
  while (static_cast<long>(out->size()) < n) {
    if (g_stop) {
      *why = "stopped";
      return false;
    }
    uint8_t regs[5] = {0, 0, 0, 0, 0};
    AccelerationData c{};
    const int got = host.measure(kFrameWaitMs, g_stop, regs, &c, nullptr, why);
    if (got < 0) return false;
    if (got == 0) {
      ++*lost;
      if (++inARow >= kLostInARow) {
        *why = "the board sent no measurement frame for " + std::to_string(kLostInARow) +
               " measurements in a row (each waited " + std::to_string(kFrameWaitMs) + " ms)";
        const std::string seen = host.lineFault();
        *why += seen.empty() ? ": check the board and its cable" : ": " + seen;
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
  Typed& t = typed();
  std::unique_lock<std::mutex> g(t.lock);
  for (;;) {
    if (g_stop) return Wait::kStop;
    if (!t.lines.empty()) {
      t.lines.pop_front();
      return Wait::kGo;
    }
    if (t.ended) return Wait::kEnd;
    t.wake.wait_for(g, std::chrono::milliseconds(200));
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

int run(const Options& o) {
  HostSession s("qxmon calibrate");
  const std::string startBad = s.checkPort(o.port);
  if (!startBad.empty()) return usageError(startBad);

  // The file is checked before the board is touched.
  ParamOutput out;
  std::string why = out.prepare(o.out, o.encrypt);
  if (!why.empty()) {
    complain(why + "; nothing was measured or written");
    return kFault;
  }
  const std::string outFull = platform::fullPath(o.out);

  const std::string portTrouble = s.preparePort();
  if (!portTrouble.empty()) {
    complain(portTrouble);
    return kFault;
  }

  reports::setPrinter(showReport);
  const std::string lib = o.lib.empty() ? platform::defaultLibrary() : o.lib;
  why = s.load(lib, "");
  if (!why.empty()) {
    complain(why);
    return kFault;
  }

  platform::onStopRequest(&g_stop);
  if (!o.autoRest) std::thread(readInput).detach();

  say("calibrating the accelerometer: library %s", lib.c_str());
  say("the result goes to %s (%s%s)", outFull.c_str(), out.exists() ? "it exists: the six calibration keys are "
      "replaced, every other line is kept, and the old file is backed up" : "a new file",
      out.encrypted() ? "; written encrypted" : "; written as plain text");
  // Up and answering, or why not; the start-up's reports are shown when
  // it failed (the old file's, when it worked, do not matter: it is replaced).
  auto bringUp = [&s](std::vector<std::string>* startReports) -> std::string {
    const HostSession::BringUp b = s.bringUp();
    if (startReports && b.up) *startReports = b.startReports;
    if (!b.up) {
      for (const auto& t : b.startReports) showReport(t);
      return b.why;
    }
    if (!b.answered) return s.noAnswer(b.resetReports);
    return "";
  };
  why = bringUp(nullptr);
  if (!why.empty()) {
    s.bringDown();
    complain(why + "; nothing was written");
    return kFault;
  }
  say("device up on %s; %ld frames are averaged in each of the six positions", s.portText().c_str(), o.samples);
  say(o.autoRest ? "each position is taken once the board rests in it; Ctrl-C stops without writing anything"
                 : "put the board in each position, hold it still and press Enter; Ctrl-C stops without writing "
                   "anything");
  if (o.autoRest && o.timeoutS > 0)
    say("a step that does not see its position within %ld s ends the calibration (--timeout)", o.timeoutS);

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
    const auto stepStart = std::chrono::steady_clock::now();
    auto lastShown = stepStart;
    for (int attempt = 1;; ++attempt) {
      if (o.autoRest && o.timeoutS > 0 && std::chrono::steady_clock::now() - stepStart >= std::chrono::seconds(o.timeoutS)) {
        s.bringDown();
        complain("step " + std::to_string(k + 1) + " (" + name(want) + " up): the board did not rest " + name(want) +
                 " up within " + std::to_string(o.timeoutS) + " s (--timeout): nothing was written" +
                 (out.exists() ? "; " + outFull + " is as it was" : ""));
        return kStopped;
      }
      if (!o.autoRest) {
        say("  press Enter when it rests %s up", name(want).c_str());
        const Wait w = waitForEnter();
        if (w == Wait::kStop) return stopped("stopped by Ctrl-C");
        if (w == Wait::kEnd) return stopped("the input ended before the calibration was done");
        say("  measuring %ld frames; keep the board still", o.samples);
      }
      std::vector<Vec> got;
      long lost = 0;
      if (!collect(s, &got, o.samples, &lost, &why)) {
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
      // While it waits, the reading now: where the board rests and how still.
      if (o.autoRest && !restsAsWanted && std::chrono::steady_clock::now() - lastShown >= std::chrono::milliseconds(kShowEveryMs)) {
        lastShown = std::chrono::steady_clock::now();
        say("  now: %s (%s), spread %.0f counts (%s); waiting for %s up", show(m).c_str(),
            clear ? (name(p) + " up").c_str() : "no axis clearly up", sp,
            sp <= static_cast<double>(o.still) ? "still" : "moving", name(want).c_str());
      }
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
  if (!platform::sameFileName(baseName(o.out), "QX5120Prms.ini")) {
    say("verify: skipped; the library reads only a file named QX5120Prms.ini in its current folder, so it would "
        "not read %s",
        outFull.c_str());
    return kDone;
  }
  const std::string cwd = platform::currentDir();
  const std::string folder = outFull.substr(0, outFull.size() - baseName(outFull).size());
  if (cwd.empty() || !platform::changeDir(folder)) {
    say("verify: skipped; cannot change to the folder %s", folder.c_str());
    return kDone;
  }
  std::vector<std::string> startReports;
  why = bringUp(&startReports);
  if (!platform::changeDir(cwd)) complain("cannot change back to " + cwd);
  for (const auto& t : startReports) showReport(t);
  if (!why.empty()) return fault("verify: the device did not come up again: " + why);
  double m[3] = {0, 0, 0};
  int n = 0, lost = 0;
  while (n < kVerifyFrames && lost < kLostInARow && !g_stop) {
    AccelerationDataF f{};
    uint8_t regs[5] = {0, 0, 0, 0, 0};
    const int got = s.measure(kFrameWaitMs, g_stop, regs, nullptr, &f, &why);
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
