// Several threads on the exports at once, against the board.
#include <sstream>
#include <thread>
#include <vector>

#include "device_fixture.h"

namespace qxtest {
namespace {

// Splits the received bytes at each CR and drops the CR. A tail without one is kept as a last
// entry, so a cut-off command is checked too: "41\r11" gives "41" and "11".
std::vector<std::string> commandsOf(const std::string& wire) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : wire) {
    if (c == '\r') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST_F(DeviceTest, TransmissionsFromTwoThreadsNeverInterleave) {
  up();
  sim().measureDelay(600000);  // no frame comes back: status stays clear
  std::atomic<bool> stop{false};
  std::thread resets([&] {
    while (!stop) QXD_ResetQX5120();
  });
  const uint8_t three = 3, zero = 0;
  for (int i = 0; i < 100; ++i) {
    QXD_TxData(0xE0, &three, 1);  // "41\r" through the link
    QXD_TxData(0xE0, &zero, 1);   // "1100\r" straight to the port
  }
  stop = true;
  resets.join();
  // The start command has no reply to wait for, so the board gets time to take in the last one.
  sleepMs(50);
  int starts = 0;
  for (const std::string& c : commandsOf(sim().rx())) {
    // 21: the poll the link sends now and then as a fence.
    EXPECT_TRUE(c == "41" || c == "1100" || c == "03" || c == "21") << "interleaved: " << hex(c);
    starts += c == "1100";
  }
  // Keeps the test from passing when no start went out at all.
  EXPECT_GT(starts, 0);
}

TEST_F(DeviceTest, FramesDuringInitAndDeinitCycles) {
  QXD_RegisterCallback_INT(countInterrupt);
  sim().periodic(1);
  for (int i = 0; i < 30; ++i) {
    QXD_RegisterCallback_INT(countInterrupt);
    ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
    // Waits 0 to 4 ms, so that deinit meets the stream of frames at different points.
    sleepMs(i % 5);
    QXD_DeinitDevice();
  }
  sim().periodic(0);
  QXD_RegisterCallback_INT(countInterrupt);
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  // Callbacks from the cycles above must not satisfy the wait for this one frame.
  g_interrupts = 0;
  sim().frame();
  EXPECT_TRUE(waitInterrupts(1));
}

void QXD_CALL noop() {}

TEST_F(DeviceTest, EveryExportFromManyThreadsAtOnce) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().periodic(2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it. It gives each thread its own
    // repeatable sequence of calls.
    threads.emplace_back([&, t] {
      unsigned seed = 1234u + static_cast<unsigned>(t);
      uint8_t buf[8];
      while (!stop) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so the choice is made from
        // bit 16 up.
        switch ((seed >> 16) % 7) {
          case 0: QXD_RxData(0xC0, buf, 5); break;
          case 1: QXD_RxData(0xE1, buf, 2); break;
          case 2: {
            const uint8_t v[2] = {0x12, 0x34};
            QXD_TxData(0xE1, v, 2);
            break;
          }
          case 3: QXD_GetAccelerationData(); break;
          case 4: QXD_GetAccelerationDataF(); break;
          case 5: {
            int32_t id = QXD_CreateTimer(3, noop);
            // An id of 0 means no timer was created, so there is nothing to destroy.
            if (id) QXD_DestroyTimer(static_cast<int16_t>(id));
            break;
          }
          case 6: QXD_ResetQX5120(); break;
        }
      }
    });
  }
  sleepMs(1500);
  stop = true;
  for (auto& t : threads) t.join();
  sim().periodic(0);
  // Frames must still reach the callback while six threads keep the exports busy.
  EXPECT_GT(g_interrupts.load(), 0);
  // Only the refusals and time-outs that concurrent senders cause.
  for (const auto& r : reports().all()) {
    const bool expected = r == "QX Error Report : QXDB::Send : Another thread waiting for other message.\r\n" ||
                          r == "QX Error Report : QXDB::Send : Can't get ack.\r\n";
    EXPECT_TRUE(expected) << r;
  }
  // Everything still works afterwards.
  sleepMs(50);
  // The threads wrote 0x12 to this register, so 0x3C can't be a leftover. The reset brings back
  // mode 3, the mode in which a read of 0xE1 asks the board.
  sim().setReg(0xE1, 0x3C);
  QXD_ResetQX5120();
  uint8_t v = 0;
  QXD_RxData(0xE1, &v, 1);
  EXPECT_EQ(v, 0x3C);
}

}  // namespace
}  // namespace qxtest
