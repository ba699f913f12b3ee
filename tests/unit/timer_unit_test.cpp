// The timer table and the platform wait, without the timer thread.
#include <gtest/gtest.h>

#include "harness.h"
#include "timer/multitimer.h"
#include "common/qxreports.h"

namespace {

void QXD_CALL nothing() {}

TimerEntry addRequest() { return TimerEntry{qxtimer::create(), 0, 1000, nothing}; }
TimerEntry deleteRequest(int32_t id) { return TimerEntry{qxtimer::invalidHandle(), id, 0, nullptr}; }

TEST(TimerTable, FreedIdIsReusedAndItsRecordGoesLast) {
  QXTimerArray t;
  for (int i = 1; i <= 3; ++i) {
    TimerEntry r = addRequest();
    ASSERT_EQ(t.AddDelTimer(r), QXTimerArray::kDone);
    EXPECT_EQ(r.id, i);
  }
  TimerEntry d = deleteRequest(2);
  ASSERT_EQ(t.AddDelTimer(d), QXTimerArray::kDone);
  TimerEntry r = addRequest();
  ASSERT_EQ(t.AddDelTimer(r), QXTimerArray::kDone);
  EXPECT_EQ(r.id, 2);
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(t.items[0].id, 1);
  EXPECT_EQ(t.items[1].id, 3);
  EXPECT_EQ(t.items[2].id, 2);
  TimerEntry none = deleteRequest(33);
  EXPECT_EQ(t.AddDelTimer(none), QXTimerArray::kDone);
  EXPECT_EQ(t.count, 3);
  TimerEntry all = deleteRequest(-1);
  EXPECT_EQ(t.AddDelTimer(all), QXTimerArray::kDone);
  EXPECT_EQ(t.count, 0);
}

TEST(TimerTable, FullTableRefusesWithoutFailing) {
  qxtest::Reports::get().clear();
  QXTimerArray t;
  for (int i = 1; i <= 32; ++i) {
    TimerEntry r = addRequest();
    ASSERT_EQ(t.AddDelTimer(r), QXTimerArray::kDone);
  }
  TimerEntry r = addRequest();
  EXPECT_EQ(t.AddDelTimer(r), QXTimerArray::kRefused);
  EXPECT_EQ(r.id, 0);
  qxtimer::close(r.timer);
  EXPECT_TRUE(qxtest::Reports::get().hasReport(qxmsg::kTimerTableFull));
}

TEST(TimerWait, PendingRequestIsServedBeforeADueTimer) {
  qx::Event request = qx::Event::create(false, false);
  qxtimer::Handle timer = qxtimer::create();
  ASSERT_TRUE(qxtimer::arm(timer, 1));
  qxtest::sleepMs(30);
  request.set();
  qxtimer::Handle waits[2] = {request.native(), timer};
  EXPECT_EQ(qxtimer::waitAny(waits, 2), 0);
  // The request's signal was taken; the timer's is next, and once only for
  // all the expiries that passed.
  EXPECT_EQ(qxtimer::waitAny(waits, 2), 1);
  qxtimer::close(timer);
}

TEST(TimerWait, NegativePeriodIsRefused) {
  qxtimer::Handle timer = qxtimer::create();
  EXPECT_FALSE(qxtimer::arm(timer, -1));
  qxtimer::close(timer);
}

}  // namespace
