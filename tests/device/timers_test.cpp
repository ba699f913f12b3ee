// Periodic timers on the timer thread.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {
namespace {

// Drives the timer exports from the test thread and watches their effect through atomic counters
// that the callbacks bump on the timer thread. SetUp zeroes the tick counters, so a count belongs
// to the running test alone. Tests then call up() to start the device, except where they first
// probe the calls without it. A refused creation shows as id 0 together with a report.
std::atomic<int> g_ticks[4];
void QXD_CALL tick0() { ++g_ticks[0]; }
void QXD_CALL tick1() { ++g_ticks[1]; }
void QXD_CALL tick2() { ++g_ticks[2]; }

class TimersTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    for (auto& t : g_ticks) t = 0;
  }
};

TEST_F(TimersTest, IdsAreTheLowestFreeOnesAndTimersFire) {
  up();
  EXPECT_EQ(QXD_CreateTimer(5, tick0), 1);
  EXPECT_EQ(QXD_CreateTimer(5, tick1), 2);
  EXPECT_EQ(QXD_CreateTimer(5, tick2), 3);
  EXPECT_TRUE(waitFor([] { return g_ticks[0] > 3 && g_ticks[1] > 3 && g_ticks[2] > 3; }));
  EXPECT_EQ(QXD_DestroyTimer(2), 1);
  EXPECT_EQ(QXD_CreateTimer(5, tick1), 2);
  EXPECT_EQ(QXD_DestroyTimer(-1), 1);
  // A callback already under way when the timers go may still count once, hence the + 1 below. A
  // surviving 5 ms timer would add about 10 in the 50 ms.
  const int after = g_ticks[0];
  sleepMs(50);
  EXPECT_LE(g_ticks[0].load(), after + 1);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
}

TEST_F(TimersTest, BadArgumentsAreRefusedWithTheirMessages) {
  up();
  // Both arguments are bad, yet one report comes: the period is checked first and ends the call.
  EXPECT_EQ(QXD_CreateTimer(0, nullptr), 0);
  ASSERT_EQ(reports().all().size(), 1u);
  EXPECT_TRUE(reports().hasReport(qxmsg::kTimerZeroTick));
  reports().clear();
  EXPECT_EQ(QXD_CreateTimer(10, nullptr), 0);
  EXPECT_TRUE(reports().hasReport(qxmsg::kTimerNoCallback));
  reports().clear();
  // A negative period passes the zero check and is refused only when the system timer is set, so a
  // system error is expected.
  EXPECT_EQ(QXD_CreateTimer(-5, tick0), 0);
  EXPECT_TRUE(reports().hasSystemError(qxmsg::kTimerSetWaitableTimer)) << reports().dump();
}

TEST_F(TimersTest, ThirtyThirdTimerIsRefusedAndTheOthersGoOn) {
  up();
  // Periods of 1001 to 1032 ms keep these timers quiet, and they count in g_ticks[1], so
  // g_ticks[0] moves only through the timer that later takes id 7.
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(QXD_CreateTimer(1000 + i, tick1), i);
  EXPECT_EQ(QXD_CreateTimer(10, tick0), 0);
  EXPECT_TRUE(reports().hasReport(qxmsg::kTimerTableFull)) << reports().dump();
  // The thread still serves requests and timers.
  EXPECT_EQ(QXD_DestroyTimer(7), 1);
  EXPECT_EQ(QXD_CreateTimer(5, tick0), 7);
  EXPECT_TRUE(waitFor([] { return g_ticks[0] > 2; }));
  EXPECT_FALSE(reports().hasReport(qxmsg::kTimerRequestTimedOut));
}

TEST_F(TimersTest, DestroyOfUnknownIdsAndBeforeInit) {
  EXPECT_EQ(QXD_DestroyTimer(1), 1);
  EXPECT_EQ(QXD_DestroyTimer(-1), 1);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
  up();
  ASSERT_EQ(QXD_CreateTimer(5, tick0), 1);
  // 0 and 33 lie just outside the ids 1 to 32, -2 is not the remove-all value -1, and 2 is in
  // range but unused. Timer 1 must survive them all.
  for (int16_t id : {0, 33, -2, 2}) EXPECT_EQ(QXD_DestroyTimer(id), 1) << id;
  EXPECT_TRUE(waitFor([] { return g_ticks[0] > 2; }));
}

TEST_F(TimersTest, CreateWithoutATimerThreadTimesOutAndLeavesNoTimer) {
  EXPECT_EQ(QXD_CreateTimer(5, tick0), 0);
  EXPECT_TRUE(reports().hasReport(qxmsg::kTimerRequestTimedOut)) << reports().dump();
  // The withdrawn request never takes effect in a thread started later.
  up();
  sleepMs(100);
  EXPECT_EQ(g_ticks[0].load(), 0);
  // Getting id 1 shows that the timed-out request holds no slot.
  EXPECT_EQ(QXD_CreateTimer(5, tick1), 1);
}

TEST_F(TimersTest, DeinitRemovesTheTimersAndReinitServesNewOnes) {
  up();
  ASSERT_EQ(QXD_CreateTimer(5, tick0), 1);
  ASSERT_EQ(QXD_CreateTimer(5, tick0), 2);
  QXD_DeinitDevice();
  const int stopped = g_ticks[0];
  sleepMs(50);
  // No slack of one here: a callback may not finish after QXD_DeinitDevice has returned.
  EXPECT_EQ(g_ticks[0].load(), stopped);
  EXPECT_EQ(QXD_InitDevice("COM0"), 0);
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  EXPECT_EQ(QXD_CreateTimer(5, tick1), 1);  // the table was emptied
  EXPECT_TRUE(waitFor([] { return g_ticks[1] > 2; }));
}

std::atomic<int> g_slowCalls{0};
void QXD_CALL slowTick() {
  // The count rises before the sleep, so the test can see that the first call has begun while it
  // still blocks.
  if (++g_slowCalls == 1) sleepMs(500);
}

TEST_F(TimersTest, LongCallbackIsEnteredOnceAfterwardsNotPerMissedExpiry) {
  g_slowCalls = 0;
  up();
  ASSERT_EQ(QXD_CreateTimer(10, slowTick), 1);
  ASSERT_TRUE(waitFor([] { return g_slowCalls >= 1; }));
  sleepMs(200);  // still inside the first call while about 20 expiries pass
  EXPECT_EQ(g_slowCalls.load(), 1);
  ASSERT_TRUE(waitFor([] { return g_slowCalls >= 2; }));
  sleepMs(30);
  // About 50 expiries fell into the long call; they gave one call, and the
  // 30 ms since then about three more.
  EXPECT_LE(g_slowCalls.load(), 2 + 3 + 10);
  QXD_DestroyTimer(-1);
}

// -7 means no result yet; it can be neither an id nor the 0 of a refusal.
std::atomic<int32_t> g_innerResult{-7};
void QXD_CALL requestFromCallback() {
  if (g_innerResult != -7) return;
  // The timer thread is busy running this callback and cannot serve the request, so the call waits
  // until it gives up.
  g_innerResult = QXD_CreateTimer(50, tick2);
}

TEST_F(TimersTest, RequestFromInsideACallbackTimesOutAndNeverTakesEffect) {
  g_innerResult = -7;
  up();
  ASSERT_EQ(QXD_CreateTimer(10, requestFromCallback), 1);
  ASSERT_TRUE(waitFor([] { return g_innerResult != -7; }, 5000));
  EXPECT_EQ(g_innerResult.load(), 0);
  EXPECT_TRUE(reports().hasReport(qxmsg::kTimerRequestTimedOut)) << reports().dump();
  sleepMs(200);
  EXPECT_EQ(g_ticks[2].load(), 0);
  EXPECT_EQ(QXD_CreateTimer(5, tick0), 2);  // id 2 is still free
}

TEST_F(TimersTest, RequestsFromManyThreadsGetDistinctIds) {
  up();
  std::mutex m;
  std::vector<int32_t> ids;
  std::vector<std::thread> threads;
  // 8 threads times 4 requests fill the 32 ids exactly, so a duplicate or a refusal breaks the
  // sorted run 1 to 32.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        int32_t id = QXD_CreateTimer(1000, tick0);
        // The lock covers only the vector; the requests themselves overlap.
        std::lock_guard<std::mutex> g(m);
        ids.push_back(id);
      }
    });
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
}

}  // namespace
}  // namespace qxtest
