// Benchmarks of the library against bare loops on the same line, each
// figure printed beside its baseline. Needs the simulated board
// (QX_SIM_CONTROL) on COM5 (QX_BENCH_PORT).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_os.h"
#include "driver/qx5120.h"
#include "resident.h"
#include "simctl.h"

namespace {

using qxbench::BareLine;
using qxbench::BareTimer;
using qxbench::processCpuSeconds;
using qxbench::wineserverCounted;
using qxbench::wineserverCpuSeconds;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

qxtest::SimControl* g_sim;
std::string port() {
  const char* p = std::getenv("QX_BENCH_PORT");
  return p ? p : "COM5";
}

// ---- Measurements

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// A row: one figure per block, printed as the median with the lowest and
// highest in brackets; the baseline likewise, and the ratio of each block
// to the baseline's block of the same turn.
// Small figures (a share of a core) get more places.
std::string fig(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, std::fabs(x) < 1 && x != 0 ? "%9.4f" : "%9.2f", x);
  return buf;
}
void row(const char* name, const std::vector<double>& v, const char* unit, const std::vector<double>& base,
         const char* target) {
  std::printf("%-52s %s %-4s [%s %s]", name, fig(median(v)).c_str(), unit, fig(lowest(v)).c_str(),
              fig(highest(v)).c_str());
  if (!base.empty()) {
    std::vector<double> r;
    for (size_t i = 0; i < v.size() && i < base.size(); ++i)
      if (base[i] > 0) r.push_back(v[i] / base[i]);
    std::printf("  baseline %s [%s %s]", fig(median(base)).c_str(), fig(lowest(base)).c_str(),
                fig(highest(base)).c_str());
    if (!r.empty()) std::printf("  ratio %5.2f [%5.2f %5.2f]", median(r), lowest(r), highest(r));
  }
  if (target && *target) std::printf("  target %s", target);
  std::printf("\n");
  std::fflush(stdout);
}

// Adds the microseconds of n runs of fn to t.
template <typename F>
void timeUs(std::vector<double>& t, int n, F fn) {
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    fn();
    t.push_back(secondsSince(s) * 1e6);
  }
}
// Median microseconds of n runs of fn, as one block's figure.
template <typename F>
double blockUs(int n, F fn) {
  std::vector<double> t;
  t.reserve(static_cast<size_t>(n));
  timeUs(t, n, fn);
  return median(t);
}
template <typename F>
double blockMeanUs(int n, F fn) {
  std::vector<double> t;
  timeUs(t, n, fn);
  return mean(t);
}

// The CPU this program costs: its own, and the Wine server's under Wine.
double hostCpuSeconds() { return processCpuSeconds() + wineserverCpuSeconds(); }

std::mutex g_m;
std::condition_variable g_cv;
int g_irq = 0;
int64_t g_irqNs = 0;
void QXD_CALL onIrq() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> g(g_m);
  ++g_irq;
  g_irqNs = ns;
  g_cv.notify_all();
}
void bareIrq() { onIrq(); }
int irqs() {
  std::lock_guard<std::mutex> g(g_m);
  return g_irq;
}
bool waitIrq(int n) {
  std::unique_lock<std::mutex> l(g_m);
  return g_cv.wait_for(l, std::chrono::seconds(5), [n] { return g_irq >= n; });
}

// Ticks of a timer: when each came, in seconds of Clock.
std::mutex g_tickLock;
std::vector<double> g_tickTimes;
std::atomic<int> g_ticks{0};
void QXD_CALL onTick() { ++g_ticks; }
void QXD_CALL onTimedTick() {
  const double t = secondsSince(Clock::time_point());
  std::lock_guard<std::mutex> g(g_tickLock);
  g_tickTimes.push_back(t);
}
std::vector<double> takeTicks() {
  std::lock_guard<std::mutex> g(g_tickLock);
  std::vector<double> v;
  v.swap(g_tickTimes);
  return v;
}

// One block of a 10 ms timer's ticks, armed at t0: the mean period (ms)
// and the lateness of each tick against the grid t0 + 10 ms, t0 + 20 ms, ...
struct TickBlock {
  double periodMs = 0, lateP50 = 0, lateP99 = 0;
  int ticks = 0;
};
TickBlock tickBlock(double t0, const std::vector<double>& ticks) {
  TickBlock b;
  b.ticks = static_cast<int>(ticks.size());
  if (ticks.size() < 10) return b;
  std::vector<double> late;
  for (size_t i = 0; i < ticks.size(); ++i) late.push_back((ticks[i] - t0 - (i + 1) * 0.010) * 1e6);
  b.periodMs = (ticks.back() - ticks.front()) / (ticks.size() - 1) * 1e3;
  b.lateP50 = percentile(late, 0.5);
  b.lateP99 = percentile(late, 0.99);
  return b;
}

bool deviceUp() {
  // Bringing the device down forgets the callback.
  QXD_RegisterCallback_INT(onIrq);
  if (QXD_InitDevice(port().c_str()) != 1) {
    std::fprintf(stderr, "qxbench: the device did not come up\n");
    return false;
  }
  QXD_ResetQX5120();
  return true;
}
bool lineOpen(BareLine& bare) {
  if (bare.open(port())) return true;
  std::fprintf(stderr, "qxbench: cannot open the line\n");
  return false;
}

// One measurement as the host makes it: write 0 to 0xE0, wait for the
// interrupt callback, read 0xC0-0xC4.
void libMeasurement() {
  const int before = irqs();
  const uint8_t zero = 0;
  QXD_TxData(0xE0, &zero, 1);
  waitIrq(before + 1);
  uint8_t b[5];
  QXD_RxData(0xC0, b, 5);
}
// The same on the bare line: the start command out, the frame through a
// reader thread and a dispatch thread to the host's wait.
void bareMeasurement(BareLine& bare) {
  const int before = irqs();
  bare.writeCommand("1100\r");
  waitIrq(before + 1);
}

// ---- The sections

// The line at the speed of a real port (the board started with --baud):
// measurements a second, the library against the bare loop of the same
// shape, each against the wire's limit; host CPU per measurement; and
// where the bare loop's time beyond the wire goes, from the relay's view.
int pacedSection(qxtest::SimControl& sim, bool native) {
  std::string pace;
  if (!sim.ok("pace", &pace)) {
    std::fprintf(stderr, "qxbench: --paced wants a board started with --baud\n");
    return 1;
  }
  const int baud = std::atoi(pace.substr(pace.find("baud=") + 5).c_str());
  // 8N1: ten bits a byte; "1100\r" and the 24-byte frame.
  const double wireUs = 29 * 10 * 1e6 / baud, limit = 1e6 / wireUs;
  std::printf("== paced line, %d baud: one measurement is 29 byte times, %.0f us, at most %.1f a second\n", baud,
              wireUs, limit);
  sim.measureDelay(0);
  const int kBlocks = 10, n = native ? 200 : 100;
  std::vector<double> libRate, bareRate, libCpu, bareCpu, libShare, bareShare;
  // The relay's means: how late it handed bytes on, each side's turn,
  // how much longer than the wire each side took to write what it sent.
  struct Pace {
    std::vector<double> late, boardTurn, hostTurn, hostStretch, boardStretch;
  } barePace, libPace;
  auto paceFigures = [&](Pace& p) {
    std::string v;
    sim.ok("pace", &v);
    auto mean = [&](const char* key) {
      const size_t at = v.find(key);
      return at == std::string::npos ? 0.0 : std::atof(v.c_str() + at + std::strlen(key));
    };
    p.late.push_back(mean("late_us="));
    p.boardTurn.push_back(mean("board_turn_us="));
    p.hostTurn.push_back(mean("host_turn_us="));
    p.hostStretch.push_back(mean("host_stretch_us="));
    p.boardStretch.push_back(mean("board_stretch_us="));
  };
  std::vector<double> gap, libGap;
  for (int block = 0; block < kBlocks; ++block) {
    BareLine bare;
    if (!lineOpen(bare)) return 1;
    bare.startReader(bareIrq);
    for (int i = 0; i < 10; ++i) bareMeasurement(bare);
    sim.ok("pace reset");
    double c0 = hostCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) bareMeasurement(bare);
    double secs = secondsSince(t0);
    bareCpu.push_back((hostCpuSeconds() - c0) / n * 1e6);
    paceFigures(barePace);
    bare.stopReader();
    bare.close();
    bareRate.push_back(n / secs);
    bareShare.push_back(n / secs / limit);
    gap.push_back(secs / n * 1e6 - wireUs);

    if (!deviceUp()) return 1;
    for (int i = 0; i < 10; ++i) libMeasurement();
    sim.ok("pace reset");
    c0 = hostCpuSeconds();
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) libMeasurement();
    secs = secondsSince(t0);
    libCpu.push_back((hostCpuSeconds() - c0) / n * 1e6);
    paceFigures(libPace);
    QXD_DeinitDevice();
    libRate.push_back(n / secs);
    libShare.push_back(n / secs / limit);
    libGap.push_back(secs / n * 1e6 - wireUs);
  }
  row("paced: measurements a second", libRate, "/s", bareRate, native ? ">= 0.97" : "");
  row("  the library, share of the wire's limit", libShare, "", {}, "");
  row("  the bare loop, share of the wire's limit", bareShare, "", {}, "");
  row(wineserverCounted() ? "  host CPU a measurement (with wineserver)" : "  host CPU a measurement", libCpu, "us",
      bareCpu, "");
  auto beyond = [&](const char* name, const std::vector<double>& g, const Pace& p) {
    row(name, g, "us", {}, "");
    row("    the relay handing bytes on late (twice)", p.late, "us", {}, "");
    row("    the host writing the command beyond its 5 bytes", p.hostStretch, "us", {}, "");
    row("    the board's turn (command in to frame out)", p.boardTurn, "us", {}, "");
    row("    the board writing the frame beyond its 24", p.boardStretch, "us", {}, "");
    row("    the host's turn (frame in to next command)", p.hostTurn, "us", {}, "");
  };
  std::printf("  where the time beyond the wire goes, as the relay saw it (means a measurement):\n");
  beyond("  the bare loop's time beyond the wire", gap, barePace);
  beyond("  the library's time beyond the wire", libGap, libPace);
  return 0;
}

// Resident memory a fresh process gains from QXD_InitDevice, with no
// parameter file, a plain one and an encrypted one (QX_BENCH_PARAMS holds
// the folders none, plain and encrypted): each in a process of its own,
// since what a first Init loads stays.
// The Linux build's rows.
int rssChild(const char* folder) {
  if (!qxbench::enterFolder(folder)) return 1;
  const long before = qxtest::residentKiB();
  if (QXD_InitDevice(port().c_str()) != 1) return 1;
  const long after = qxtest::residentKiB();
  QXD_DeinitDevice();
  std::printf("%ld %ld\n", before, after);
  return 0;
}
void rssSection() {
  const char* dir = std::getenv("QX_BENCH_PARAMS");
  if (!dir) {
    std::printf("resident memory after Init: QX_BENCH_PARAMS not set, not measured\n");
    return;
  }
  for (const char* kind : {"none", "plain", "encrypted"}) {
    std::vector<double> grown, total;
    for (int i = 0; i < 3; ++i) {
      std::string out;
      long before = -1, after = -1;
      if (qxbench::runSelf(std::string("--rss '") + dir + "/" + kind + "'", &out) &&
          std::sscanf(out.c_str(), "%ld %ld", &before, &after) != 2)
        before = after = -1;
      if (before < 0 || after < 0) {
        std::printf("resident memory after Init, %s: the child failed\n", kind);
        return;
      }
      grown.push_back((after - before) / 1024.0);
      total.push_back(after / 1024.0);
    }
    const std::string name = std::string("resident memory Init adds, ") +
                             (std::strcmp(kind, "none") == 0 ? "no parameter file" : std::string(kind) + " file");
    row(name.c_str(), grown, "MiB", {}, "");
    row("  resident after Init", total, "MiB", {}, "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool native = qxbench::kNative;
  if (native && argc == 3 && std::strcmp(argv[1], "--rss") == 0) return rssChild(argv[2]);
  const bool paced = argc == 2 && std::strcmp(argv[1], "--paced") == 0;
  if (argc > 1 && !paced) {
    std::fprintf(stderr, "usage: qxbench [--paced]\n");
    return 2;
  }
  qxtest::SimControl sim;
  g_sim = &sim;
  if (!sim.connected()) {
    std::fprintf(stderr, "qxbench: no simulated board (QX_SIM_CONTROL)\n");
    return 1;
  }
  if (paced) return pacedSection(sim, native);

  const int rounds = native ? 3000 : 200;
  std::printf("== %s build, %d round trips per figure, in 6 blocks; each row: median [lowest highest] of the blocks\n",
              native ? "native" : "Windows (under Wine)", rounds);
  if (!native) std::printf("== CPU figures %s the Wine server's\n", wineserverCounted() ? "include" : "do not include");
  sim.setReg(0xE1, 0x5A);
  sim.measureDelay(0);

  // The bare loops and the library take turns on the port, a block each at
  // a time, so that a change in the machine's load during the run weighs
  // on all of them alike.
  const int kBlocks = 6;
  const int perBlock = rounds / kBlocks;
  static const char* const kSix[] = {"02E1\r", "02E2\r", "02E3\r", "02E4\r", "02E5\r", "02E6\r"};
  // The library's six-byte read ends with a check of the board (one poll),
  // so its like is six reads and a poll.
  static const char* const kSixAndCheck[] = {"02E1\r", "02E2\r", "02E3\r", "02E4\r", "02E5\r", "02E6\r", "21\r"};
  std::vector<double> bareRt, bareSix, bareSeven, bareRt2, bareSix2, bareSeven2, libRt, libSix, bareRtMean, libRtMean;
  std::vector<double> bareMeasure, libMeasure, bareLat, bareLat99, libLat, libLat99, served;
  uint8_t b[8];
  // Frame to callback: the board's write of an unasked frame to the callback.
  auto frameLatencies = [&](std::vector<double>& p50, std::vector<double>& p99) {
    std::vector<double> lat;
    for (int i = 0; i < 150; ++i) {
      const int before = irqs();
      const long long sent = sim.frameNow();
      waitIrq(before + 1);
      std::lock_guard<std::mutex> g(g_m);
      lat.push_back((g_irqNs - sent) / 1000.0);
    }
    p50.push_back(median(lat));
    p99.push_back(percentile(lat, 0.99));
  };
  for (int block = 0; block < kBlocks; ++block) {
    BareLine bare;
    if (!lineOpen(bare)) return 1;
    for (int i = 0; i < 20; ++i) bare.exchange("02E1\r");
    {
      std::vector<double> t;
      timeUs(t, perBlock, [&] { bare.exchange("02E1\r"); });
      bareRt.push_back(median(t));
      bareRtMean.push_back(mean(t));
    }
    bareSix.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSix) bare.exchange(c);
    }));
    bareSeven.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSixAndCheck) bare.exchange(c);
    }));
    bare.startReader();
    for (int i = 0; i < 20; ++i) bare.exchangeViaReader("02E1\r");
    bareRt2.push_back(blockUs(perBlock, [&] { bare.exchangeViaReader("02E1\r"); }));
    bareSix2.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSix) bare.exchangeViaReader(c);
    }));
    bareSeven2.push_back(blockUs(perBlock / 6 + 1, [&] {
      for (const char* c : kSixAndCheck) bare.exchangeViaReader(c);
    }));
    bare.stopReader();
    // The library's shape of a measurement: reader, hand-off, callback.
    bare.startReader(bareIrq);
    for (int i = 0; i < 20; ++i) bareMeasurement(bare);
    bareMeasure.push_back(blockUs(perBlock, [&] { bareMeasurement(bare); }));
    if (native) frameLatencies(bareLat, bareLat99);
    bare.stopReader();
    bare.close();

    if (!deviceUp()) return 1;
    for (int i = 0; i < 20; ++i) QXD_RxData(0xE1, b, 1);
    {
      std::vector<double> t;
      timeUs(t, perBlock, [&] { QXD_RxData(0xE1, b, 1); });
      libRt.push_back(median(t));
      libRtMean.push_back(mean(t));
    }
    libSix.push_back(blockUs(perBlock / 6 + 1, [&] { QXD_RxData(0xE1, b, 6); }));
    for (int i = 0; i < 20; ++i) libMeasurement();
    libMeasure.push_back(blockUs(perBlock, libMeasurement));
    if (native) frameLatencies(libLat, libLat99);
    // Served from the emulated state.
    const int n = native ? 40000 : 10000;
    served.push_back(blockMeanUs(1, [&] {
      for (int i = 0; i < n; ++i) QXD_RxData(0xC0, b, 5);
    }) / n);
    QXD_DeinitDevice();
  }
  row("register read round trip (qxlink::send)", libRt, "us", bareRt, native ? "<= 1.2" : "<= 1.1");
  row("  against a bare two-thread loop", libRt, "us", bareRt2, "");
  row("register read, mean (each 17th behind a fence)", libRtMean, "us", bareRtMean, "");
  row("QXD_RxData 0xE1-0xE6, mode 3 (6 forwarded, 1 check)", libSix, "us", bareSeven, native ? "<= 1.2" : "<= 1.1");
  row("  against a bare two-thread loop", libSix, "us", bareSeven2, "");
  row("  against six bare reads (the check's cost)", libSix, "us", bareSix, "");
  row("bare two-thread loop against the one-thread", bareRt2, "us", bareRt, "the design's hand-off");
  row("QXD_RxData 0xC0-0xC4 (no board traffic)", served, "us", {}, native ? "< 2 us" : "");
  row("one measurement (E0 write to C0-C4 read)", libMeasure, "us", bareMeasure, "");
  if (native) {
    row("frame to callback, median", libLat, "us", bareLat, "<= 100 us");
    row("frame to callback, 99th percentile", libLat99, "us", bareLat99, "");
  }

  // Idle: device up, silent board, no timers; the bare loop waits on the
  // open line for a character.
  const int idleBlocks = 3, idleSeconds = native ? 3 : 2;
  std::vector<double> bareIdle, libIdle, noneIdle, bareIdleWs, libIdleWs;
  auto idleCpu = [&](std::vector<double>* server) {
    const double c0 = hostCpuSeconds(), w0 = wineserverCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    if (server) server->push_back((wineserverCpuSeconds() - w0) / idleSeconds * 100.0);
    return (hostCpuSeconds() - c0) / idleSeconds * 100.0;
  };
  for (int block = 0; block < idleBlocks; ++block) {
    // The control: nothing open, what the process (and Wine) cost anyway.
    noneIdle.push_back(idleCpu(nullptr));
    BareLine bare;
    if (!lineOpen(bare)) return 1;
    const double w0 = wineserverCpuSeconds();
    const double own = bare.idleCpuPercent(idleSeconds);
    bareIdleWs.push_back((wineserverCpuSeconds() - w0) / idleSeconds * 100.0);
    bareIdle.push_back(own + bareIdleWs.back());
    bare.close();
    if (!deviceUp()) return 1;
    libIdle.push_back(idleCpu(&libIdleWs));
    QXD_DeinitDevice();
  }
  row(wineserverCounted() ? "idle CPU, device up, no traffic (with wineserver)" : "idle CPU, device up, no traffic",
      libIdle, "%", bareIdle, "< 0.1 % of a core");
  if (wineserverCounted()) row("  of which the Wine server", libIdleWs, "%", bareIdleWs, "");
  row("  the control: nothing open, no device", noneIdle, "%", {}, "");

  if (!deviceUp()) return 1;
  // Timers: 32 at 1 ms, the library's CPU against a bare loop, where this
  // build has one.
  std::vector<double> bareTimerCpu, libTimerCpu, bareTicks, libTicks;
  for (int block = 0; block < 3; ++block) {
    double c1 = processCpuSeconds();
    if (!qxbench::spreadTimerLoop([] { onTick(); })) break;
    bareTimerCpu.push_back(processCpuSeconds() - c1);
    bareTicks.push_back(g_ticks.exchange(0));
    int ids[32];
    for (int& id : ids) id = QXD_CreateTimer(1, onTick);
    c1 = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    libTimerCpu.push_back(processCpuSeconds() - c1);
    QXD_DestroyTimer(-1);
    libTicks.push_back(g_ticks.exchange(0));
    (void)ids;
  }
  if (!bareTimerCpu.empty()) {
    row("32 timers at 1 ms, CPU seconds a second", libTimerCpu, "s", bareTimerCpu, "<= 1.2");
    row("32 timers at 1 ms, callbacks a second", libTicks, "", bareTicks, "");
  }

  // A 10 ms timer against a bare system timer, both on the 10 ms grid from
  // the moment each was asked for.
  std::vector<double> libPeriod, barePeriod, libLate50, bareLate50, libLate99, bareLate99;
  for (int block = 0; block < 3; ++block) {
    takeTicks();
    double t0 = secondsSince(Clock::time_point());
    {
      BareTimer bt(10, [] { onTimedTick(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1005));
    }
    TickBlock bb = tickBlock(t0, takeTicks());
    t0 = secondsSince(Clock::time_point());
    const int id = QXD_CreateTimer(10, onTimedTick);
    std::this_thread::sleep_for(std::chrono::milliseconds(1005));
    QXD_DestroyTimer(static_cast<int16_t>(id));
    TickBlock lb = tickBlock(t0, takeTicks());
    barePeriod.push_back(bb.periodMs);
    bareLate50.push_back(bb.lateP50);
    bareLate99.push_back(bb.lateP99);
    libPeriod.push_back(lb.periodMs);
    libLate50.push_back(lb.lateP50);
    libLate99.push_back(lb.lateP99);
  }
  row("10 ms timer, mean period", libPeriod, "ms", barePeriod, "within 1 %");
  row("10 ms timer, lateness against the grid, median", libLate50, "us", bareLate50, "");
  row("10 ms timer, lateness against the grid, p99", libLate99, "us", bareLate99, "");
  QXD_DeinitDevice();
  if (native) rssSection();
  return 0;
}
