// The timer table and the platform wait, without the timer thread.
#include <gtest/gtest.h>

#include "harness.h"
#include "timer/multitimer.h"
#include "common/qxreports.h"

namespace {

using qxtimer::TimerRequest;
using qxtimer::TimerTable;

void nothing() {}

// The timer is created but never armed, so the callback cannot run; once added, the table owns the
// handle and closes it on removal or destruction.
TimerRequest addRequest() { return TimerRequest::add(qxtimer::create(), 1000, nothing); }

TEST(TimerTable, FreedIdIsReusedAndItsRecordGoesLast) {
  TimerTable t;
  for (int i = 1; i <= 3; ++i) {
    TimerRequest r = addRequest();
    ASSERT_EQ(t.apply(r), TimerTable::kDone);
    EXPECT_EQ(r.entry.id, i);
  }
  // Removing 2 closes the gap and leaves ids 1, 3; the next add takes the lowest free id, 2, but
  // appends its record, giving 1, 3, 2.
  TimerRequest d = TimerRequest::remove(2);
  ASSERT_EQ(t.apply(d), TimerTable::kDone);
  TimerRequest r = addRequest();
  ASSERT_EQ(t.apply(r), TimerTable::kDone);
  EXPECT_EQ(r.entry.id, 2);
  ASSERT_EQ(t.size(), 3);
  EXPECT_EQ(t.idAt(0), 1);
  EXPECT_EQ(t.idAt(1), 3);
  EXPECT_EQ(t.idAt(2), 2);
  // An id that is not in the table matches no record, so all three are kept and the delete still
  // counts as done.
  TimerRequest none = TimerRequest::remove(33);
  EXPECT_EQ(t.apply(none), TimerTable::kDone);
  EXPECT_EQ(t.size(), 3);
  TimerRequest all = TimerRequest::remove(qxtimer::kAllTimers);
  EXPECT_EQ(t.apply(all), TimerTable::kDone);
  EXPECT_EQ(t.size(), 0);
}

TEST(TimerTable, FullTableRefusesWithoutFailing) {
  // Cleared first, so that a report left by an earlier test cannot satisfy the last check.
  qxtest::Reports::get().clear();
  TimerTable t;
  for (int i = 1; i <= 32; ++i) {
    TimerRequest r = addRequest();
    ASSERT_EQ(t.apply(r), TimerTable::kDone);
  }
  TimerRequest r = addRequest();
  EXPECT_EQ(t.apply(r), TimerTable::kRefused);
  EXPECT_EQ(r.entry.id, 0);
  // A refused add leaves the handle with the caller, as the table never stored it.
  qxtimer::close(r.entry.timer);
  EXPECT_TRUE(qxtest::Reports::get().hasReport(qxmsg::kTimerTableFull));
}

TEST(TimerWait, PendingRequestIsServedBeforeADueTimer) {
  qx::Event request = qx::Event::create(false, false);
  qxtimer::Handle timer = qxtimer::create();
  ASSERT_TRUE(qxtimer::arm(timer, 1));
  // Many 1 ms periods pass here, so the timer is already due when the request is set.
  qxtest::sleepMs(30);
  request.set();
  // The request comes first, as in the timer thread's wait list, because the lowest signalled
  // position wins.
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
