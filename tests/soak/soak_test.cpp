// Soak and stress: thousands of measurement cycles against a board that
// misbehaves at random, with every value read checked; then every export
// from many threads, callbacks that block or shut down inside exports, resets
// during transfers and frames at full rate, each mix followed by a clean
// start. Sizes come from QX_SOAK_CYCLES and QX_STRESS_SECONDS.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "device_fixture.h"

namespace qxtest {
namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The board's registers 0xE0-0xE6 as the tests set them: 0xE0 holds the
// mode (3), the others values distinct from each other and from 0x00, 0x03
// and 0xFF, so a byte read for one register that belongs to another shows.
constexpr uint8_t kBoardValue[7] = {0x03, 0x5A, 0x6B, 0x7C, 0x8D, 0x9E, 0xAF};
uint8_t boardValue(uint8_t reg) { return kBoardValue[reg - 0xE0]; }
// The register a read from `start` reaches at byte i: 0xE6 wraps to 0xE0.
uint8_t boardRegAt(uint8_t start, int i) { return static_cast<uint8_t>(0xE0 + (start - 0xE0 + i) % 7); }

void setBoardRegisters() {
  for (uint8_t r = 0xE1; r <= 0xE6; ++r) Sim::get().setReg(r, boardValue(r));
}

// Ends the test program when a phase does not finish in time: a thread
// stuck for good inside the library can be neither joined nor freed, and the
// runner's own time-out would say nothing of where it stuck.
class Watchdog {
 public:
  Watchdog(std::string what, int seconds) : what_(std::move(what)) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> l(m_);
      if (cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) return;
      std::fprintf(stdout, "stress: HANG: %s still blocked after %d s\n", what_.c_str(), seconds);
      std::fprintf(stderr, "stress: HANG: %s still blocked after %d s\n", what_.c_str(), seconds);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(3);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void step(const std::string& what) {
    std::lock_guard<std::mutex> l(m_);
    what_ = what;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string what_;
  std::thread thread_;
};

class SoakTest : public DeviceTest {
 protected:
  // After a mix: the device shuts down and comes up again, and after a reset
  // a plain read gets its own register's value without waiting out a reply
  // time-out. Up to that read's reply the board gets nothing but the two
  // (and fences), so no thread left behind by the mix acted on the new device.
  void comesUpAgain(const std::string& after) {
    Watchdog dog("shutting down after " + after, 30);
    int64_t t0 = nowMs();
    QXD_DeinitDevice();
    EXPECT_LE(nowMs() - t0, 5000) << "shut-down after " << after;
    // A reset drops the replies the board still holds back and clears its
    // log; the registers get their values again.
    sim().reset();
    setBoardRegisters();
    dog.step("starting up after " + after);
    ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << after << "\n" << reports().dump();
    QXD_RegisterCallback_INT(countInterrupt);
    dog.step("a reset and a plain read after " + after);
    EXPECT_EQ(QXD_ResetQX5120(), 0);  // mode 3 again, whatever the mix left
    uint8_t v = 0;
    t0 = nowMs();
    QXD_RxData(0xE5, &v, 1);
    const int64_t took = nowMs() - t0;
    EXPECT_EQ(v, boardValue(0xE5)) << "plain read after " << after << "\n" << reports().dump();
    EXPECT_LT(took, 1000) << "the plain read after " << after << " waited out a reply time-out";
    std::string rx, wire = sim().rx();
    for (size_t at = 0; at < wire.size();) {
      const size_t end = wire.find('\r', at);
      const std::string cmd = wire.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      if (cmd != "21\r" && cmd != "02E0\r") rx += cmd;  // fences
      at = end == std::string::npos ? wire.size() : end + 1;
    }
    EXPECT_EQ(rx, "03\r02E5\r") << "the board got more than the reset and the plain read after " << after << ": "
                                << hex(wire);
    g_interrupts = 0;
    sim().frame();
    EXPECT_TRUE(waitInterrupts(1)) << "no interrupt after " << after;
  }
};

// ---- The soak

enum Fault {
  kNone,
  kDelay,       // replies later than the link waits, for one read
  kDrop,        // one reply never comes
  kDelayOnce,   // the next reply only, later than the link waits
  kNoise,       // a garbage line before each reply
  kSplit,       // replies in pieces
  kFrameFirst,  // a frame before each reply
  kOverlong,    // a line longer than the line buffer
  kGarbage,     // bytes that make no line
  kCrlf,        // lines end in CR LF
  kHangup,      // the line hangs up and comes back
  kDouble0,     // every reply twice, back to back, for a few cycles
  kDouble30,    // every reply twice, the copy 30 ms behind, for a few cycles
  kFaultKinds
};
const char* const kFaultName[kFaultKinds] = {"none",   "reply_delay", "drop",     "delay_once", "noise",
                                             "split",  "frame_first", "overlong", "garbage",    "crlf",
                                             "hangup", "double0",     "double30"};
// Chances in thousandths; the rest of the cycles are clean. The faults that
// outlast the link's 1000 ms wait cost a second each, which sets the budget.
struct Die {
  int perMille;
  Fault kind;
};
const Die kDice[] = {{1, kDelay},    {2, kDrop},    {4, kDelayOnce}, {8, kNoise},  {8, kSplit},   {8, kFrameFirst},
                     {6, kOverlong}, {6, kGarbage}, {2, kCrlf},      {6, kHangup}, {3, kDouble0}, {3, kDouble30}};

struct SoakStats {
  long cycles = 0, measured = 0, lost = 0, boardReads = 0, failed = 0, failedClean = 0, unreported = 0, calls = 0;
  long wrongBoard = 0, wrongData = 0, wrongAccel = 0;
  long faults[kFaultKinds] = {};
  int64_t slowestCallMs = 0;
  long wrong() const { return wrongBoard + wrongData + wrongAccel; }
};

bool explainedReport(const std::string& r) {
  static const char* const kExplained[] = {
      "QX Error Report : QXDB::Send : Can't get ack.\r\n",
      "QX Error Report : QXDB::Send : Another thread waiting for other message.\r\n",
      // A board that answers twice: a reply, or the bytes of a transfer, not used.
      "QX Error Report : QXDB::Send : The reply may belong to another command.\r\n",
      "QX Error Report : QXD_RxData : A byte read from the board while it was out of step is not used.\r\n",
      "QX Error Report : QXDB::ThreadProc : ",
      "QX Error Report : QXCOM_Tx : ",
      "QX Error Report : EncFRead::Open (0x2)",
  };
  for (const char* k : kExplained)
    if (r.compare(0, std::strlen(k), k) == 0) return true;
  return false;
}

// QX_SOAK_FAULTS (names, comma-separated) limits the dice to those faults,
// to chase one of them; by default every fault is rolled.
bool faultWanted(Fault k) {
  const char* only = std::getenv("QX_SOAK_FAULTS");
  if (!only || !*only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + kFaultName[k] + ",") != std::string::npos;
}

TEST_F(SoakTest, MeasurementCyclesWithRandomFaults) {
  const int cycles = envInt("QX_SOAK_CYCLES", 2000);
  std::mt19937 rng(20261222);
  SoakStats st;
  int messages = 0;  // detailed failures are given for the first few only
  auto fail = [&](const std::string& what) {
    if (++messages <= 20) ADD_FAILURE() << what;
  };
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  setBoardRegisters();
  auto timed = [&](auto&& fn, int64_t limitMs) {
    const int64_t t0 = nowMs();
    fn();
    const int64_t took = nowMs() - t0;
    ++st.calls;
    st.slowestCallMs = std::max(st.slowestCallMs, took);
    if (took > limitMs) fail("a call took " + std::to_string(took) + " ms, longer than its time-outs allow");
  };
  // The emulated mode as the reads have set it: 0xE1-0xE6 come from the
  // board in mode 3 only, and the value read from 0xE0 becomes the mode. A
  // failed 0xE0 read may leave the mode or set it to 0xFF (kModeUnknown).
  constexpr int kModeUnknown = -1;
  int mode = 3;
  int cycle = 0, lastFault = -1;
  Fault lastKind = kNone;
  // One read of n board registers from `start`: each byte is that register's
  // value on the board, or 0xFF with a report of its own. On a clean cycle
  // (neither a fault's own nor the one after it) every read succeeds.
  auto boardRead = [&](uint8_t start, int n, const char* why, bool clean) {
    uint8_t buf[8] = {};
    const size_t r0 = reports().all().size();
    timed([&] { QXD_RxData(start, buf, static_cast<uint16_t>(n)); }, 1000 * (n + 1) + 1500);
    size_t gained = reports().all().size() - r0;
    size_t failedHere = 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t reg = boardRegAt(start, i);
      const uint8_t got = buf[i];
      bool forwarded = reg == 0xE0 || mode == 3;
      if (mode == kModeUnknown && reg != 0xE0) forwarded = got != 0;  // 0: the mode was set aside
      bool ok;
      if (forwarded) {
        ++st.boardReads;
        ok = got == boardValue(reg) || got == QXD_NO_REPLY_BYTE;
        if (got == QXD_NO_REPLY_BYTE) ++failedHere;
      } else {
        ok = got == 0;  // not forwarded outside mode 3
      }
      if (!ok) {
        ++st.wrongBoard;
        char b[160];
        std::snprintf(b, sizeof b, "cycle %d (%s): register %02X read %02X, the board holds %02X (mode %02X)", cycle,
                      why, reg, got, boardValue(reg), mode & 0xFF);
        fail(b);
      }
      if (reg == 0xE0) mode = got == QXD_NO_REPLY_BYTE ? kModeUnknown : got;
    }
    st.failed += static_cast<long>(failedHere);
    // A report from the reader thread may trail the call by a moment.
    if (failedHere > gained && waitFor([&] { return reports().all().size() - r0 >= failedHere; }, 1000))
      gained = failedHere;
    if (failedHere > gained) {
      st.unreported += static_cast<long>(failedHere - gained);
      fail("cycle " + std::to_string(cycle) + " (" + why + "): " + std::to_string(failedHere) + " failed reads with " +
           std::to_string(gained) + " reports");
    }
    if (clean && failedHere > 0) {
      st.failedClean += static_cast<long>(failedHere);
      fail("cycle " + std::to_string(cycle) + ": " + std::to_string(failedHere) + " reads failed on a clean cycle, " +
           std::to_string(cycle - lastFault) + " cycles after a fault (" + kFaultName[lastKind] + ")\n" +
           reports().dump());
    }
  };
  auto accelCheck = [&] {
    for (int i = 0; i < 2; ++i) {  // the frame's counts, then a poll
      AccelerationData a{};
      timed([&] { a = QXD_GetAccelerationData(); }, 2500);
      if (a.x != 0 || a.y != 0 || a.z != 64) {
        ++st.wrongAccel;
        fail("cycle " + std::to_string(cycle) + ": acceleration " + std::to_string(a.x) + " " + std::to_string(a.y) +
             " " + std::to_string(a.z) + ", the board has 0 0 64");
      }
    }
  };
  std::string lastData = "00000000";  // the registers after the reset of up()
  int doubleLeft = 0;                 // further cycles of a doubling episode
  bool aftermath = false;             // the cycle after a fault reads the board too
  size_t seenReports = 0;
  const uint8_t zero = 0, three = 3;
  for (cycle = 0; cycle < cycles; ++cycle) {
    ++st.cycles;
    Fault f = kNone;
    const bool doubling = doubleLeft > 0;
    if (doubling) {
      --doubleLeft;
    } else {
      int dice = static_cast<int>(rng() % 1000);
      for (const Die& d : kDice) {
        if (dice < d.perMille) {
          if (faultWanted(d.kind)) f = d.kind;
          break;
        }
        dice -= d.perMille;
      }
    }
    ++st.faults[f];
    if (f != kNone || doubling) {
      lastFault = cycle;
      if (f != kNone) lastKind = f;
    }
    const uint8_t faultReg = static_cast<uint8_t>(0xE1 + rng() % 6);
    switch (f) {
      case kDelay: sim().replyDelay(1100); break;
      case kDrop: sim().drop(1); break;
      case kDelayOnce: sim().delayOnce(1100); break;
      case kNoise: sim().noise(40); break;
      case kSplit: sim().split(3, 1); break;
      case kFrameFirst: sim().frameBeforeReply(true); break;
      case kOverlong: sim().send(std::string(300, 'x') + "\r"); break;
      case kGarbage: sim().send(std::string("\0\xFF\n$0", 5) + "\r"); break;
      case kCrlf: sim().crlf(true); break;
      case kDouble0:
      case kDouble30:
        sim().doubled(f == kDouble0 ? 0 : 30);
        doubleLeft = 1 + static_cast<int>(rng() % 3);
        break;
      case kHangup:
        sim().hangup();
        boardRead(faultReg, 1, "hung up", false);
        timed([&] { QXD_DeinitDevice(); }, 3500);
        sim().restore();
        ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
        QXD_RegisterCallback_INT(countInterrupt);
        break;
      default: break;
    }
    const bool faulty = f != kNone || doubling;

    // One measurement with data the board is told to send.
    char data[9];
    std::snprintf(data, sizeof data, "%08X", static_cast<unsigned>(rng()));
    sim().data(data);
    const int before = g_interrupts;
    timed([&] { QXD_TxData(0xE0, &zero, 1); }, 2500);
    // The interrupt, with the status bit of a new frame; polled finely, as
    // the wait is most of a clean cycle.
    bool arrived = false;
    for (const int64_t end = nowMs() + (faulty ? 300 : 3000); !arrived && nowMs() < end;) {
      uint8_t status = 0;
      if (g_interrupts.load() > before) QXD_RxData(0xC0, &status, 1);
      arrived = (status & 1) != 0;
      if (!arrived) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The frame of this cycle, or (when it did not come) the one before.
    auto checkData = [&](const uint8_t* regs, const char* when) {
      const std::string got = hex(regs + 1, 4);
      if (got == data || (!arrived && got == lastData)) return;
      ++st.wrongData;
      fail("cycle " + std::to_string(cycle) + " (" + when + "): registers " + got + ", frame " + data +
           (arrived ? "" : ", or before it " + lastData));
    };
    uint8_t regs[5] = {0};
    timed([&] { QXD_RxData(0xC0, regs, 5); }, 100);
    ++st.measured;
    checkData(regs, "measurement");
    if (arrived) {
      lastData = data;
    } else {
      ++st.lost;
      if (!faulty) fail("cycle " + std::to_string(cycle) + ": a clean measurement got no frame\n" + reports().dump());
      // A measurement without its frame leaves the mode at 0.
      timed([&] { QXD_TxData(0xE0, &three, 1); }, 2500);
    }
    mode = 3;

    // Board reads: one that meets the fault, then the knob goes off, then a
    // run of the registers after it, where a reply taken by the wrong read
    // shows as its neighbour's value.
    if (faulty && f != kHangup) boardRead(faultReg, 1, doubling ? "doubled replies" : kFaultName[f], false);
    switch (f) {
      case kDelay: sim().replyDelay(0); break;
      case kNoise: sim().noise(0); break;
      case kSplit: sim().split(0, 0); break;
      case kFrameFirst: sim().frameBeforeReply(false); break;
      case kCrlf: sim().crlf(false); break;
      default: break;
    }
    const bool doublingEnds = (doubling || f == kDouble0 || f == kDouble30) && doubleLeft == 0;
    if (doublingEnds) sim().doubled(-1);
    // A run of registers in one transfer, or one transfer a register, as
    // hosts mostly read: a wrong reply taken late in a transfer can still be
    // noticed within it, one taken by a transfer of its own cannot.
    auto boardRun = [&](int n, const char* why, bool clean) {
      const uint8_t next = boardRegAt(faultReg, 1);
      if (rng() % 2) {
        boardRead(next, n, why, clean);
      } else {
        for (int i = 0; i < n; ++i) boardRead(boardRegAt(next, i), 1, why, clean);
      }
    };
    if (doubleLeft > 0) {
      boardRun(3, "doubled replies", false);
    } else if (faulty || aftermath) {
      boardRun(faulty ? 4 : 2, faulty ? "after a fault" : "the cycle after a fault", !faulty);
    } else if (cycle % 8 == 0) {
      boardRead(faultReg, 1 + static_cast<int>(rng() % 2), "clean", true);
    }
    aftermath = faulty && doubleLeft == 0;
    if (faulty || cycle % 16 == 0) accelCheck();
    if (faulty) {
      // Frames sent before replies set the status again: clear it.
      timed([&] { QXD_RxData(0xC0, regs, 5); }, 100);
      checkData(regs, "after the fault");
    }
    if (mode != 3) {
      timed([&] { QXD_TxData(0xE0, &three, 1); }, 2500);
      mode = 3;
    }
    // Every report is one the faults explain.
    const std::vector<std::string> all = reports().all();
    for (size_t i = seenReports; i < all.size(); ++i)
      if (!explainedReport(all[i])) fail("cycle " + std::to_string(cycle) + ": unexplained report " + all[i]);
    seenReports = all.size();
    if (st.failedClean > 20) {
      ADD_FAILURE() << "the link does not recover from faults: the soak stops at cycle " << cycle;
      break;
    }
  }
  std::string kinds;
  for (int k = kDelay; k < kFaultKinds; ++k)
    kinds += std::string(k == kDelay ? "" : ", ") + std::to_string(st.faults[k]) + " " + kFaultName[k];
  std::printf(
      "soak: %ld cycles, %ld measurements checked, %ld lost to faults, %ld board reads checked, %ld wrong "
      "values (%ld board registers, %ld measurement data, %ld acceleration), %ld failed reads (%ld on clean "
      "cycles, %ld without a report), faults injected: %s; %ld calls, slowest call %lld ms\n",
      st.cycles, st.measured, st.lost, st.boardReads, st.wrong(), st.wrongBoard, st.wrongData, st.wrongAccel, st.failed,
      st.failedClean, st.unreported, kinds.c_str(), st.calls, static_cast<long long>(st.slowestCallMs));
  EXPECT_EQ(st.wrong(), 0);
  EXPECT_EQ(st.unreported, 0);
  EXPECT_EQ(st.failedClean, 0);
}

// ---- Stress

// Value checks shared by the threads of a mix.
struct Tally {
  std::atomic<long> reads{0}, wrong{0}, failed{0};
  std::mutex m;
  std::vector<std::string> samples;  // the first few wrong values
  void bad(const std::string& what) {
    ++wrong;
    std::lock_guard<std::mutex> l(m);
    if (samples.size() < 8) samples.push_back(what);
  }
  void clear() {
    reads = wrong = failed = 0;
    std::lock_guard<std::mutex> l(m);
    samples.clear();
  }
  std::string dump() {
    std::lock_guard<std::mutex> l(m);
    std::string out;
    for (const auto& s : samples) out += "  " + s + "\n";
    return out;
  }
  // n board registers from `start` in mode 3: each its own value or 0xFF;
  // with zeroOk also 0, as while a measurement is under way (mode 0).
  void board(uint8_t start, const uint8_t* buf, int n, const char* who, bool zeroOk = false) {
    for (int i = 0; i < n; ++i) {
      const uint8_t reg = boardRegAt(start, i);
      ++reads;
      if (buf[i] == QXD_NO_REPLY_BYTE) {
        ++failed;
      } else if (buf[i] != boardValue(reg) && !(zeroOk && buf[i] == 0)) {
        char b[128];
        std::snprintf(b, sizeof b, "%s: register %02X read %02X, the board holds %02X", who, reg, buf[i],
                      boardValue(reg));
        bad(b);
      }
    }
  }
};

// Every report of a failed read is there: at least one report per 0xFF.
void expectReported(Tally& t, size_t reportsBefore) {
  const size_t gained = Reports::get().all().size() - reportsBefore;
  EXPECT_LE(static_cast<size_t>(t.failed.load()), gained) << "failed reads without a report";
}

void QXD_CALL stressTick() { ++g_interrupts; }

// An interrupt callback that reads two board registers. Its tally outlives
// the test: a callback left behind by a shut-down may still finish later.
Tally g_callbackTally;
void QXD_CALL readingInterrupt() {
  ++g_interrupts;
  uint8_t b[2] = {0, 0};
  QXD_RxData(0xE2, b, 2);
  g_callbackTally.board(0xE2, b, 2, "interrupt callback", true);
}

TEST_F(SoakTest, StressEveryExportTimersFramesAndRestarts) {
  const int seconds = envInt("QX_STRESS_SECONDS", 3);
  Tally& tally = g_callbackTally;  // the threads' checks and the callback's
  tally.clear();
  setBoardRegisters();
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  const size_t reports0 = reports().all().size();
  sim().periodic(1);
  std::atomic<bool> stop{false};
  std::atomic<long> ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      uint8_t buf[8];
      while (!stop) {
        switch (rng() % 8) {
          case 0: {
            // One frame's data, or the zeros of a reset.
            QXD_RxData(0xC0, buf, 5);
            const std::string d = hex(buf + 1, 4);
            ++tally.reads;
            if (buf[0] > 1 || (d != "1A2B3C4D" && d != "00000000"))
              tally.bad("status and data " + hex(buf, 5));
            break;
          }
          case 1:
            // Case 2 writes 0xE1, so the check starts at 0xE2. While a
            // measurement is under way (mode 0) the board is not asked and
            // the bytes read 0.
            QXD_RxData(0xE2, buf, 2);
            tally.board(0xE2, buf, 2, "read of E2 x2", true);
            break;
          case 2: {
            const uint8_t v[2] = {0x00, 0x34};
            QXD_TxData(0xE0, v, 2);
            break;
          }
          case 3: {
            const AccelerationData a = QXD_GetAccelerationData();
            ++tally.reads;
            if (a.x != 0 || a.y != 0 || a.z != 64)
              tally.bad("acceleration " + std::to_string(a.x) + " " + std::to_string(a.y) + " " + std::to_string(a.z));
            break;
          }
          case 4: QXD_GetAccelerationDataF(); break;
          case 5: {
            int32_t id = QXD_CreateTimer(1 + static_cast<int32_t>(rng() % 3), stressTick);
            if (id) QXD_DestroyTimer(static_cast<int16_t>(id));
            break;
          }
          case 6: QXD_ResetQX5120(); break;
          case 7: QXD_RegisterCallback_INT(rng() % 2 ? countInterrupt : readingInterrupt); break;
        }
        ++ops;
      }
    });
  }
  // 32 timers and restarts of the whole device meanwhile.
  int restarts = 0;
  {
    Watchdog dog("the mix of every export", 60);
    const int64_t end = nowMs() + seconds * 1000 / 2;
    while (nowMs() < end) {
      for (int i = 0; i < 32; ++i) QXD_CreateTimer(1, stressTick);
      sleepMs(100);
      QXD_DeinitDevice();
      EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
      ++restarts;
    }
    stop = true;
    for (auto& t : threads) t.join();
    QXD_RegisterCallback_INT(countInterrupt);
  }
  sim().periodic(0);
  std::printf(
      "stress: every export: %.1f s, %ld calls from 6 threads, %d restarts, %ld values checked, %ld wrong, "
      "%ld failed reads\n",
      seconds / 2.0, ops.load(), restarts, tally.reads.load(), tally.wrong.load(), tally.failed.load());
  EXPECT_EQ(tally.wrong.load(), 0) << tally.dump();
  expectReported(tally, reports0);
  comesUpAgain("the mix of every export");
}

TEST_F(SoakTest, StressResetDuringMultiByteBoardReads) {
  const int seconds = envInt("QX_STRESS_SECONDS", 3);
  setBoardRegisters();
  up();
  const size_t reports0 = reports().all().size();
  Tally tally;
  std::atomic<bool> stop{false};
  std::atomic<long> resets{0}, transfers{0};
  {
    Watchdog dog("resets during board reads", 60);
    std::thread resetter([&] {
      while (!stop) {
        QXD_ResetQX5120();
        ++resets;
      }
    });
    std::thread reader([&] {
      uint8_t buf[6];
      while (!stop) {
        std::memset(buf, 0x11, sizeof buf);
        QXD_RxData(0xE1, buf, 6);
        tally.board(0xE1, buf, 6, "read of E1 x6");
        ++transfers;
      }
    });
    sleepMs(std::max(500, seconds * 1000 / 4));
    stop = true;
    resetter.join();
    reader.join();
  }
  std::printf("stress: resets during reads: %ld resets, %ld six-byte reads, %ld bytes checked, %ld wrong, %ld failed\n",
              resets.load(), transfers.load(), tally.reads.load(), tally.wrong.load(), tally.failed.load());
  EXPECT_GT(transfers.load(), 0);
  EXPECT_EQ(tally.wrong.load(), 0) << tally.dump();
  expectReported(tally, reports0);
  comesUpAgain("resets during board reads");
}

TEST_F(SoakTest, StressFullRateFramesAgainstFiveByteReads) {
  const int seconds = envInt("QX_STRESS_SECONDS", 3);
  up();
  // A second control line changes the frame's data all the time; every frame
  // carries four equal bytes, so a read that mixes two frames shows.
  SimControl changer;
  ASSERT_TRUE(changer.connected());
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  auto setData = [&](unsigned k) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", k & 0xFF, k & 0xFF, k & 0xFF, k & 0xFF);
    return changer.data(hex);
  };
  ASSERT_TRUE(setData(0));
  Tally tally;
  std::atomic<long> fresh{0}, told{0};
  {
    Watchdog dog("full-rate frames against five-byte reads", 60);
    std::thread changing([&] {
      for (unsigned k = 1; !stop; ++k) {
        if (!setData(k)) tally.bad("board control 'data' refused");
        ++changes;
      }
    });
    sim().periodic(1);
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
      readers.emplace_back([&] {
        uint8_t buf[5], last = 0;
        while (!stop) {
          QXD_RxData(0xC0, buf, 5);
          ++tally.reads;
          if (buf[0] & 1) ++fresh;
          if (buf[1] != buf[2] || buf[2] != buf[3] || buf[3] != buf[4])
            tally.bad("data " + hex(buf + 1, 4) + " mixes frames");
          if (buf[1] != last) ++told;
          last = buf[1];
        }
      });
    }
    sleepMs(std::max(500, seconds * 1000 / 4));
    stop = true;
    for (auto& t : readers) t.join();
    changing.join();
    sim().periodic(0);
  }
  const std::string stats = sim().cmd("stats");
  std::printf(
      "stress: full-rate frames: %ld five-byte reads, %ld with a new frame, %ld frames told apart, %ld data "
      "changes, %ld mixed (board %s)\n",
      tally.reads.load(), fresh.load(), told.load(), changes.load(), tally.wrong.load(), stats.c_str());
  EXPECT_GT(told.load(), 10) << "too few distinct frames for the check to mean anything";
  EXPECT_EQ(tally.wrong.load(), 0) << tally.dump();
  comesUpAgain("full-rate frames");
}

// An interrupt callback that reads board registers while the board is slow.
struct BlockingRead {
  std::atomic<int> bytes{1};
  std::atomic<int> entered{0}, returned{0};
  Tally tally;
} g_block;
void QXD_CALL blockingReadInterrupt() {
  ++g_block.entered;
  const int n = g_block.bytes;
  uint8_t buf[6];
  std::memset(buf, 0x11, sizeof buf);
  QXD_RxData(0xE1, buf, static_cast<uint16_t>(n));
  g_block.tally.board(0xE1, buf, n, "blocked interrupt callback");
  ++g_block.returned;
}

TEST_F(SoakTest, StressCallbackBlockedInAReadAcrossShutDown) {
  setBoardRegisters();
  up();
  const size_t reports0 = reports().all().size();
  Tally mine;
  g_block.tally.clear();
  g_block.entered = 0;
  g_block.returned = 0;
  g_block.bytes = 1;
  QXD_RegisterCallback_INT(blockingReadInterrupt);
  sim().replyDelay(300);
  {
    Watchdog dog("reads beside an interrupt callback blocked in a read", 60);
    // The host's reads wait behind the callback's and still get their own
    // values; frames meanwhile merge into later calls.
    sim().frame();
    ASSERT_TRUE(waitFor([] { return g_block.entered > 0; }));
    for (int i = 0; i < 2; ++i) {
      sim().frame();
      uint8_t v = 0;
      QXD_RxData(0xE5, &v, 1);
      mine.board(0xE5, &v, 1, "host read beside the callback");
    }
    EXPECT_TRUE(waitFor([] { return g_block.returned == g_block.entered; }));
  }
  {
    // Shut-down while the callback is inside a read of four registers, which
    // takes longer than the shut-down waits for the dispatch thread.
    Watchdog dog("shutting down while the interrupt callback blocks in a read", 30);
    g_block.bytes = 4;
    const int entered = g_block.entered, returned = g_block.returned;
    sim().frame();
    ASSERT_TRUE(waitFor([&] { return g_block.entered > entered; }));
    const int64_t t0 = nowMs();
    QXD_DeinitDevice();
    EXPECT_LE(nowMs() - t0, 5000);
    EXPECT_TRUE(waitFor([&] { return g_block.returned > returned; }))
        << "the callback never returned from its read: its thread was ended inside the library";
  }
  std::printf(
      "stress: callback blocked in reads: %d callbacks, %ld values checked in them, %ld wrong, %ld failed; "
      "%ld host values, %ld wrong\n",
      g_block.entered.load(), g_block.tally.reads.load(), g_block.tally.wrong.load(), g_block.tally.failed.load(),
      mine.reads.load(), mine.wrong.load());
  EXPECT_EQ(g_block.tally.wrong.load(), 0) << g_block.tally.dump();
  expectReported(g_block.tally, reports0);
  EXPECT_EQ(mine.wrong.load(), 0) << mine.dump();
  EXPECT_EQ(mine.failed.load(), 0) << "a host read beside a slow callback timed out";
  comesUpAgain("an interrupt callback blocked in a read across the shut-down");
}

// Callbacks that shut the device down or manage timers from inside.
struct FromCallback {
  std::atomic<int> calls{0}, done{0};
  std::atomic<int64_t> tookMs{0};
  std::atomic<int32_t> target{0}, result{-7}, created{-7};
  std::atomic<int64_t> createTookMs{0};
} g_fc;
std::atomic<int> g_selfTicks{0}, g_probeTicks{0}, g_createdTicks{0}, g_victimTicks{0};

void QXD_CALL deinitFromCallback() {
  if (++g_fc.calls != 1) return;
  const int64_t t0 = nowMs();
  QXD_DeinitDevice();
  g_fc.tookMs = nowMs() - t0;
  g_fc.done = 1;
}
void QXD_CALL probeTick() { ++g_probeTicks; }
void QXD_CALL createdTick() { ++g_createdTicks; }
void QXD_CALL victimTick() { ++g_victimTicks; }
void QXD_CALL selfDestroyingTimer() {
  ++g_selfTicks;
  const int32_t self = g_fc.target;
  if (self == 0 || ++g_fc.calls != 1) return;
  int64_t t0 = nowMs();
  g_fc.result = QXD_DestroyTimer(static_cast<int16_t>(self));
  g_fc.tookMs = nowMs() - t0;
  t0 = nowMs();
  g_fc.created = QXD_CreateTimer(3, createdTick);
  g_fc.createTookMs = nowMs() - t0;
  g_fc.done = 1;
}
void QXD_CALL destroyFromInterrupt() {
  if (++g_fc.calls != 1) return;
  g_fc.result = QXD_DestroyTimer(static_cast<int16_t>(g_fc.target.load()));
  g_fc.done = 1;
}
void resetFromCallback() {
  g_fc.calls = 0;
  g_fc.done = 0;
  g_fc.tookMs = 0;
  g_fc.createTookMs = 0;
  g_fc.target = 0;
  g_fc.result = -7;
  g_fc.created = -7;
}

// A destroyed timer stays silent: after another timer fired a few times on
// the same thread, which runs one callback at a time, its count is final.
void expectSilentAfterRoundTrip(std::atomic<int>& ticks, const char* what) {
  const int settled = ticks;
  g_probeTicks = 0;
  const int32_t probe = QXD_CreateTimer(1, probeTick);
  ASSERT_NE(probe, 0);
  EXPECT_TRUE(waitFor([] { return g_probeTicks >= 3; })) << "the probe timer never fired";
  EXPECT_EQ(QXD_DestroyTimer(static_cast<int16_t>(probe)), 1);
  EXPECT_EQ(ticks.load(), settled) << what << " fired after it was destroyed";
}

TEST_F(SoakTest, StressShutDownAndTimerCallsFromCallbacks) {
  setBoardRegisters();
  up();
  {
    Watchdog dog("QXD_DeinitDevice from the interrupt callback", 30);
    resetFromCallback();
    QXD_RegisterCallback_INT(deinitFromCallback);
    sim().frame();
    EXPECT_TRUE(waitFor([] { return g_fc.done == 1; })) << "QXD_DeinitDevice did not return in the interrupt callback";
    EXPECT_LE(g_fc.tookMs.load(), 5000);
  }
  comesUpAgain("QXD_DeinitDevice from the interrupt callback");
  {
    Watchdog dog("QXD_DeinitDevice from a timer callback", 30);
    resetFromCallback();
    ASSERT_NE(QXD_CreateTimer(5, deinitFromCallback), 0);
    EXPECT_TRUE(waitFor([] { return g_fc.done == 1; })) << "QXD_DeinitDevice did not return in the timer callback";
    EXPECT_LE(g_fc.tookMs.load(), 5000);
  }
  comesUpAgain("QXD_DeinitDevice from a timer callback");
  {
    // A timer that destroys itself and creates another from its callback:
    // whatever the calls return, they return, and the table stays true to it.
    Watchdog dog("QXD_DestroyTimer and QXD_CreateTimer from a timer callback", 30);
    resetFromCallback();
    g_selfTicks = 0;
    g_createdTicks = 0;
    const int32_t self = QXD_CreateTimer(2, selfDestroyingTimer);
    ASSERT_NE(self, 0);
    g_fc.target = self;
    EXPECT_TRUE(waitFor([] { return g_fc.done == 1; }, 10000)) << "the timer callback's calls did not return";
    EXPECT_LE(g_fc.tookMs.load(), 5000);
    EXPECT_LE(g_fc.createTookMs.load(), 5000);
    if (g_fc.result != 1) {
      EXPECT_EQ(QXD_DestroyTimer(static_cast<int16_t>(self)), 1);
    }
    expectSilentAfterRoundTrip(g_selfTicks, "the timer that destroyed itself");
    const int32_t created = g_fc.created;
    if (created != 0) {
      EXPECT_TRUE(waitFor([] { return g_createdTicks > 0; })) << "the timer made in a callback never fired";
      EXPECT_EQ(QXD_DestroyTimer(static_cast<int16_t>(created)), 1);
      expectSilentAfterRoundTrip(g_createdTicks, "the timer made in a callback");
    }
    std::printf("stress: timer calls from a timer callback: destroy gave %d in %lld ms, create gave %d in %lld ms\n",
                g_fc.result.load(), static_cast<long long>(g_fc.tookMs.load()), created,
                static_cast<long long>(g_fc.createTookMs.load()));
  }
  {
    Watchdog dog("QXD_DestroyTimer from the interrupt callback", 30);
    resetFromCallback();
    g_victimTicks = 0;
    const int32_t victim = QXD_CreateTimer(1, victimTick);
    ASSERT_NE(victim, 0);
    ASSERT_TRUE(waitFor([] { return g_victimTicks > 0; }));
    g_fc.target = victim;
    QXD_RegisterCallback_INT(destroyFromInterrupt);
    sim().frame();
    EXPECT_TRUE(waitFor([] { return g_fc.done == 1; })) << "QXD_DestroyTimer did not return in the interrupt callback";
    EXPECT_EQ(g_fc.result.load(), 1);
    expectSilentAfterRoundTrip(g_victimTicks, "the timer destroyed from the interrupt callback");
  }
  comesUpAgain("timer calls from callbacks");
}

}  // namespace
}  // namespace qxtest
