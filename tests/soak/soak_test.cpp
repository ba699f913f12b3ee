// Soak and stress: thousands of measurement cycles against a board that
// misbehaves at random, with every value read checked, and every export
// from many threads with timers, frames and restarts in between. Sizes come
// from QX_SOAK_CYCLES and QX_STRESS_SECONDS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  char line[16];
  for (uint8_t r = 0xE1; r <= 0xE6; ++r) {
    std::snprintf(line, sizeof line, "reg %02X %02X", r, boardValue(r));
    Sim::get().cmd(line);
  }
}

std::string hex4(const uint8_t* b) {
  char s[9];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
  return s;
}

class SoakTest : public DeviceTest {};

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
      case kDelay: sim().cmd("reply_delay 1100"); break;
      case kDrop: sim().cmd("drop 1"); break;
      case kDelayOnce: sim().cmd("delay_once 1100"); break;
      case kNoise: sim().cmd("noise 40"); break;
      case kSplit: sim().cmd("split 3 1"); break;
      case kFrameFirst: sim().cmd("frame_before_reply 1"); break;
      case kOverlong: sim().send(std::string(300, 'x') + "\r"); break;
      case kGarbage: sim().send(std::string("\0\xFF\n$0", 5) + "\r"); break;
      case kCrlf: sim().cmd("crlf 1"); break;
      case kDouble0:
      case kDouble30:
        sim().cmd(f == kDouble0 ? "double 0" : "double 30");
        doubleLeft = 1 + static_cast<int>(rng() % 3);
        break;
      case kHangup:
        sim().cmd("hangup");
        boardRead(faultReg, 1, "hung up", false);
        timed([&] { QXD_DeinitDevice(); }, 3500);
        sim().cmd("restore");
        ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
        QXD_RegisterCallback_INT(countInterrupt);
        break;
      default: break;
    }
    const bool faulty = f != kNone || doubling;

    // One measurement with data the board is told to send.
    char data[9];
    std::snprintf(data, sizeof data, "%08X", static_cast<unsigned>(rng()));
    sim().cmd(std::string("data ") + data);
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
      const std::string got = hex4(regs + 1);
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
      case kDelay: sim().cmd("reply_delay 0"); break;
      case kNoise: sim().cmd("noise 0"); break;
      case kSplit: sim().cmd("split 0 0"); break;
      case kFrameFirst: sim().cmd("frame_before_reply 0"); break;
      case kCrlf: sim().cmd("crlf 0"); break;
      default: break;
    }
    const bool doublingEnds = (doubling || f == kDouble0 || f == kDouble30) && doubleLeft == 0;
    if (doublingEnds) sim().cmd("double -1");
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

void QXD_CALL stressTick() { ++g_interrupts; }

TEST_F(SoakTest, StressEveryExportTimersFramesAndRestarts) {
  const int seconds = envInt("QX_STRESS_SECONDS", 3);
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().cmd("periodic 1");
  std::atomic<bool> stop{false};
  std::atomic<long> ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      uint8_t buf[8];
      while (!stop) {
        switch (rng() % 8) {
          case 0: QXD_RxData(0xC0, buf, 5); break;
          case 1: QXD_RxData(0xE1, buf, 2); break;
          case 2: {
            const uint8_t v[2] = {0x00, 0x34};
            QXD_TxData(0xE0, v, 2);
            break;
          }
          case 3: QXD_GetAccelerationData(); break;
          case 4: QXD_GetAccelerationDataF(); break;
          case 5: {
            int32_t id = QXD_CreateTimer(1 + static_cast<int32_t>(rng() % 3), stressTick);
            if (id) QXD_DestroyTimer(static_cast<int16_t>(id));
            break;
          }
          case 6: QXD_ResetQX5120(); break;
          case 7: QXD_RegisterCallback_INT(countInterrupt); break;
        }
        ++ops;
      }
    });
  }
  // 32 timers and restarts of the whole device meanwhile.
  const int64_t end = nowMs() + seconds * 1000;
  int restarts = 0;
  while (nowMs() < end) {
    for (int i = 0; i < 32; ++i) QXD_CreateTimer(1, stressTick);
    sleepMs(200);
    QXD_DeinitDevice();
    EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
    ++restarts;
  }
  stop = true;
  for (auto& t : threads) t.join();
  sim().cmd("periodic 0");
  std::printf("stress: %d s, %ld calls from 6 threads, %d restarts\n", seconds, ops.load(), restarts);
  // Still in working order.
  QXD_RegisterCallback_INT(countInterrupt);
  QXD_ResetQX5120();
  sleepMs(50);
  g_interrupts = 0;
  sim().cmd("frame");
  EXPECT_TRUE(waitInterrupts(1));
}

}  // namespace
}  // namespace qxtest
