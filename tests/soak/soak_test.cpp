// Soak and stress: thousands of measurement cycles against a board that
// misbehaves at random, and every export from many threads with timers,
// frames and restarts in between. Sizes come from QX_SOAK_CYCLES and
// QX_STRESS_SECONDS.
#include <algorithm>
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

class SoakTest : public DeviceTest {};

struct Stats {
  long cycles = 0, completed = 0, lost = 0, wrong = 0, faults = 0, calls = 0, hangups = 0;
  int64_t slowestCallMs = 0;
};

TEST_F(SoakTest, MeasurementCyclesWithRandomFaults) {
  const int cycles = envInt("QX_SOAK_CYCLES", 2000);
  std::mt19937 rng(20261222);
  Stats st;
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().cmd("reg E1 5A");
  auto timed = [&](auto&& fn, int64_t limitMs) {
    const int64_t t0 = nowMs();
    fn();
    const int64_t took = nowMs() - t0;
    ++st.calls;
    st.slowestCallMs = std::max(st.slowestCallMs, took);
    EXPECT_LE(took, limitMs) << "a call took longer than its time-outs allow";
  };
  const uint8_t zero = 0, three = 3;
  for (int c = 0; c < cycles && !HasFailure(); ++c) {
    ++st.cycles;
    // A fault now and then: most cost little, some outlast the link's wait.
    const int dice = static_cast<int>(rng() % 100);
    bool fault = true;
    if (dice == 0) sim().cmd("reply_delay 1100");
    else if (dice == 1) sim().cmd("drop 1");
    else if (dice == 2) sim().cmd("noise 40");
    else if (dice == 3) sim().cmd("split 3 1");
    else if (dice == 4) sim().cmd("frame_before_reply 1");
    else if (dice == 5) sim().send(std::string(300, 'x') + "\r");
    else if (dice == 6) sim().send(std::string("\0\xFF\n$0", 5) + "\r");
    else if (dice == 7) sim().cmd("crlf 1");
    else if (dice == 8) {
      // Hang-up and return.
      ++st.hangups;
      sim().cmd("hangup");
      uint8_t v;
      timed([&] { QXD_RxData(0xE1, &v, 1); }, 2500);
      timed([&] { QXD_DeinitDevice(); }, 3500);
      sim().cmd("restore");
      ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
      QXD_RegisterCallback_INT(countInterrupt);
    } else {
      fault = false;
    }
    st.faults += fault;

    // One measurement with data the board is told to send.
    char data[9];
    std::snprintf(data, sizeof data, "%08X", static_cast<unsigned>(rng()));
    sim().cmd(std::string("data ") + data);
    const int before = g_interrupts;
    timed([&] { QXD_TxData(0xE0, &zero, 1); }, 2500);
    const bool arrived = waitFor([&] { return g_interrupts > before; }, fault ? 300 : 3000);
    uint8_t regs[5] = {0};
    timed([&] { QXD_RxData(0xC0, regs, 5); }, 100);
    if (arrived && !fault) {
      ++st.completed;
      char got[9];
      std::snprintf(got, sizeof got, "%02X%02X%02X%02X", regs[1], regs[2], regs[3], regs[4]);
      if (std::string(got) != data) {
        ++st.wrong;
        ADD_FAILURE() << "cycle " << c << ": registers " << got << ", frame " << data;
      }
    } else if (!arrived) {
      ++st.lost;
      EXPECT_TRUE(fault) << "cycle " << c << ": a clean measurement got no interrupt\n" << reports().dump();
    }
    // A board read and a poll now and then.
    if (c % 7 == 0) {
      uint8_t v = 0;
      timed([&] { QXD_RxData(0xE1, &v, 1); }, 2500);
      if (!fault) EXPECT_EQ(v, 0x5A) << "cycle " << c;
      timed([&] { QXD_GetAccelerationData(); }, 2500);
    }
    if (fault) {
      // Back to a clean board and mode 3; let late lines settle.
      sim().cmd("reset");
      sim().cmd("reg E1 5A");
      sleepMs(30);
      timed([&] { QXD_TxData(0xE0, &three, 1); }, 2500);
      timed([&] { QXD_RxData(0xC0, regs, 5); }, 100);
      g_interrupts = 0;
    }
  }
  // Every report is one the faults explain.
  for (const auto& r : reports().all()) {
    static const char* const kExplained[] = {
        "QX Error Report : QXDB::Send : Can't get ack.\r\n",
        "QX Error Report : QXDB::Send : Another thread waiting for other message.\r\n",
        "QX Error Report : QXDB::ThreadProc : ",
        "QX Error Report : QXCOM_Tx : ",
        "QX Error Report : EncFRead::Open (0x2)",
    };
    bool ok = false;
    for (const char* k : kExplained) ok = ok || r.compare(0, std::strlen(k), k) == 0;
    EXPECT_TRUE(ok) << r;
  }
  std::printf("soak: %ld cycles, %ld measurements checked, %ld lost to faults, %ld wrong registers, %ld faults "
              "injected (%ld hang-ups), %ld calls, slowest call %lld ms\n",
              st.cycles, st.completed, st.lost, st.wrong, st.faults, st.hangups, st.calls,
              static_cast<long long>(st.slowestCallMs));
  EXPECT_EQ(st.wrong, 0);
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
