// What hosts and boards do around the contract: callbacks that block inside
// an export or call back in while the device goes down, replies that come
// late or twice, frames at full rate, and calls that must be refused.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {
namespace {

// What the next callback does, once.
enum Action { kNone, kReadE1x6, kDeinit, kCreateTimer, kDestroyAll, kInit, kSleep1500, kDeinitThenInit, kReadE1 };

struct Plan {
  std::atomic<int> action{kNone};
  std::atomic<int> calls{0};     // every call of the callback
  std::atomic<int> entered{0};   // calls that ran an action
  std::atomic<int> returned{0};  // ... and came back from it
  std::atomic<int> result{0};
  uint8_t buf[6] = {0};
};
Plan g_plan;
std::atomic<int> g_ticks{0};
void QXD_CALL tick() { ++g_ticks; }

void QXD_CALL planned() {
  ++g_plan.calls;
  const int a = g_plan.action.exchange(kNone);
  if (a == kNone) return;
  ++g_plan.entered;
  int r = 0;
  switch (a) {
    case kReadE1x6: QXD_RxData(0xE1, g_plan.buf, 6); break;
    case kReadE1: QXD_RxData(0xE1, g_plan.buf, 1); break;
    case kDeinit: QXD_DeinitDevice(); break;
    case kCreateTimer: r = QXD_CreateTimer(5, tick); break;
    case kDestroyAll: r = QXD_DestroyTimer(-1); break;
    case kInit: r = QXD_InitDevice(boardPort().c_str()); break;
    case kSleep1500: sleepMs(1500); break;
    case kDeinitThenInit:
      QXD_DeinitDevice();
      r = QXD_InitDevice(boardPort().c_str());
      break;
  }
  g_plan.result = r;
  ++g_plan.returned;
}

// A measurement frame sent straight to the host, whatever the board's knobs.
const char kFrame[] = "$1101020304000100020003\r";

enum class Source { kInterrupt, kTimer };

class CallbackTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_plan.action = kNone;
    g_plan.calls = g_plan.entered = g_plan.returned = g_plan.result = 0;
    std::memset(g_plan.buf, 0, sizeof g_plan.buf);
    g_ticks = 0;
    up();
    for (int i = 1; i <= 6; ++i) sim().setReg(static_cast<uint8_t>(0xE0 + i), static_cast<uint8_t>(i * 0x11));
  }
  void TearDown() override {
    // A callback left running must be back before the next test.
    EXPECT_TRUE(waitFor([] { return g_plan.returned.load() == g_plan.entered.load(); }, 8000));
    DeviceTest::TearDown();
  }

  // Runs the action on the callback of the given kind; returns when it began.
  void runInCallback(Action a, Source src) {
    g_plan.action = a;
    if (src == Source::kInterrupt) {
      QXD_RegisterCallback_INT(planned);
      sim().send(kFrame);
    } else {
      ASSERT_GE(QXD_CreateTimer(10, planned), 1) << reports().dump();
    }
    ASSERT_TRUE(waitFor([] { return g_plan.entered.load() == 1; })) << reports().dump();
  }
  static bool callbackReturned() { return waitFor([] { return g_plan.returned.load() == 1; }); }

  // The board's value of 0xE<i> as set up above.
  static uint8_t boardValue(int i) { return static_cast<uint8_t>(i * 0x11); }
  static uint8_t readE(int i) {
    uint8_t b = 0;
    QXD_RxData(static_cast<uint8_t>(0xE0 + i), &b, 1);
    return b;
  }
};

class ReliabilityTest : public CallbackTest, public ::testing::WithParamInterface<Source> {};

// A callback blocked inside QXD_RxData when QXD_DeinitDevice gives up on it
// holds the device lock. The next start-up must still work at once, and the
// callback must send nothing on the line brought up again.
TEST_P(ReliabilityTest, CallbackInsideAnExportDoesNotOutliveDeinit) {
  sim().silent(true);
  runInCallback(kReadE1x6, GetParam());
  ASSERT_TRUE(waitFor([] { return sim().rx().find("02E1\r") != std::string::npos; }));
  QXD_DeinitDevice();
  sim().silent(false);
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
  sim().rxClear();
  // The first read may fail (with a report) while replies owed from before
  // the shut-down are sorted out; it never gives another register's value.
  const uint8_t first = readE(2);
  EXPECT_TRUE(first == boardValue(2) || first == QXD_NO_REPLY_BYTE) << int(first);
  ASSERT_TRUE(callbackReturned());
  // The callback's transfer stopped: its bytes failed or were never read,
  // none holds a board value.
  EXPECT_EQ(g_plan.buf[0], QXD_NO_REPLY_BYTE);
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(g_plan.buf[i] == 0 || g_plan.buf[i] == QXD_NO_REPLY_BYTE) << i;
  // A round trip after the callback has left: what went over the new line
  // is our own, none of the callback's reads (it would go on at 0xE2).
  const uint8_t v = 0x5A;
  QXD_TxData(0xE5, &v, 1);
  EXPECT_EQ(readE(3), boardValue(3));
  const std::string rx = sim().rx();
  auto count = [&rx](const std::string& what) {
    int n = 0;
    for (size_t p = rx.find(what); p != std::string::npos; p = rx.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("01E55A\r"), 1) << hex(rx);
  EXPECT_LE(count("02E2\r"), 1) << hex(rx);
  EXPECT_EQ(count("02E3\r"), 1) << hex(rx);
  for (const char* r : {"02E1\r", "02E4\r", "02E5\r", "02E6\r"}) EXPECT_EQ(count(r), 0) << r << " in " << hex(rx);
}

// QXD_DeinitDevice from inside a callback brings the device down without
// waiting for its own thread, which ends once the callback returns.
TEST_P(ReliabilityTest, DeinitFromInsideACallback) {
  runInCallback(kDeinit, GetParam());
  ASSERT_TRUE(callbackReturned());
  EXPECT_FALSE(reports().hasReport(qxmsg::kTimerThreadTerminated)) << reports().dump();
  EXPECT_FALSE(reports().hasReport(qxmsg::kTimerRequestTimedOut)) << reports().dump();
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
  // The timer table is empty, and the old timer stays gone: the new timer
  // fires on the same thread while the old one does not.
  const int oldCalls = g_plan.calls;
  EXPECT_EQ(QXD_CreateTimer(5, tick), 1);
  EXPECT_TRUE(waitFor([] { return g_ticks.load() >= 5; }));
  EXPECT_EQ(g_plan.calls.load(), oldCalls);
  QXD_RegisterCallback_INT(countInterrupt);
  sim().send(kFrame);
  EXPECT_TRUE(waitInterrupts(1));
  EXPECT_EQ(readE(4), boardValue(4));
}

struct CallInCallback {
  Action action;
  Source source;
  int result;
  const char* report;  // the start of a report that must come, or ""
};

class CallInCallbackTest : public CallbackTest, public ::testing::WithParamInterface<CallInCallback> {};

// Every start-up and timer export from either kind of callback returns: it
// works, or it refuses with a report.
TEST_P(CallInCallbackTest, ReturnsWithAResultOrAReport) {
  const CallInCallback& c = GetParam();
  runInCallback(c.action, c.source);
  ASSERT_TRUE(callbackReturned());
  EXPECT_EQ(g_plan.result.load(), c.result) << reports().dump();
  if (*c.report) {
    EXPECT_TRUE(reports().hasPrefix(c.report)) << reports().dump();
  }
  // The device still works.
  if (c.action == kDeinitThenInit) {
    EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), -1);
  }
  EXPECT_EQ(readE(5), boardValue(5));
}

const char* const kTimedOut = qxmsg::kTimerRequestTimedOut;
INSTANTIATE_TEST_SUITE_P(
    Calls, CallInCallbackTest,
    ::testing::Values(CallInCallback{kCreateTimer, Source::kInterrupt, 1, ""},
                      CallInCallback{kDestroyAll, Source::kInterrupt, 1, ""},
                      CallInCallback{kInit, Source::kInterrupt, -1, ""},
                      CallInCallback{kDeinitThenInit, Source::kInterrupt, 1, ""},
                      // The timer thread cannot serve a request while it runs the callback.
                      CallInCallback{kCreateTimer, Source::kTimer, 0, kTimedOut},
                      CallInCallback{kDestroyAll, Source::kTimer, 0, kTimedOut},
                      CallInCallback{kInit, Source::kTimer, -1, ""},
                      CallInCallback{kDeinitThenInit, Source::kTimer, 1, ""}));

// A timer export made by a timer callback while QXD_DeinitDevice ends the
// timer thread: later timer calls and the next shut-down still work.
TEST_F(CallbackTest, TimerCallInsideATimerCallbackDuringDeinit) {
  runInCallback(kCreateTimer, Source::kTimer);
  QXD_DeinitDevice();
  ASSERT_TRUE(callbackReturned());
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
  EXPECT_EQ(QXD_CreateTimer(5, tick), 1);
  EXPECT_TRUE(waitFor([] { return g_ticks.load() >= 3; }));
  EXPECT_EQ(QXD_DestroyTimer(1), 1);
  QXD_DeinitDevice();
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
}

// QXD_DeinitDevice while a timer callback runs longer than a second: no
// timer made before it fires again, and the table starts empty.
TEST_F(CallbackTest, TimersDoNotOutliveDeinit) {
  runInCallback(kSleep1500, Source::kTimer);
  QXD_DeinitDevice();
  const int oldCalls = g_plan.calls;
  ASSERT_TRUE(callbackReturned());
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
  EXPECT_EQ(QXD_CreateTimer(5, tick), 1);
  EXPECT_TRUE(waitFor([] { return g_ticks.load() >= 10; }));
  EXPECT_EQ(g_plan.calls.load(), oldCalls);
}

// A request that timed out is withdrawn; the next requests get true
// answers: an id means the timer exists, 1 from a destroy means its
// callback is not entered again.
TEST_F(CallbackTest, TimerResultsAreTrueAfterAWithdrawnRequest) {
  runInCallback(kSleep1500, Source::kTimer);
  EXPECT_EQ(QXD_CreateTimer(5, tick), 0);
  EXPECT_TRUE(reports().hasReport(kTimedOut)) << reports().dump();
  ASSERT_TRUE(callbackReturned());
  reports().clear();
  const int id = QXD_CreateTimer(5, tick);
  ASSERT_EQ(id, 2) << reports().dump();
  EXPECT_TRUE(waitFor([] { return g_ticks.load() >= 3; }));
  ASSERT_EQ(QXD_DestroyTimer(static_cast<int16_t>(id)), 1);
  const int ticks = g_ticks;
  // Timer 1 fires on the same thread: a round trip after the destroy.
  const int calls = g_plan.calls;
  EXPECT_TRUE(waitFor([calls] { return g_plan.calls.load() >= calls + 5; }));
  EXPECT_EQ(g_ticks.load(), ticks);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
}

INSTANTIATE_TEST_SUITE_P(Sources, ReliabilityTest, ::testing::Values(Source::kInterrupt, Source::kTimer),
                         [](const ::testing::TestParamInfo<Source>& i) {
                           return i.param == Source::kInterrupt ? std::string("Interrupt") : std::string("Timer");
                         });

// ---- Replies that come late or twice

class StepTest : public CallbackTest {
 protected:
  // Reads 0xE1-0xE6 n times in 6-byte transfers; counts the bytes that are
  // another register's value (never allowed) and those that failed.
  void readAll(int n, int* wrong, int* failed) {
    for (int k = 0; k < n; ++k) {
      uint8_t b[6];
      QXD_RxData(0xE1, b, 6);
      for (int i = 0; i < 6; ++i) {
        if (b[i] == QXD_NO_REPLY_BYTE) ++*failed;
        else if (b[i] != boardValue(i + 1)) ++*wrong;
      }
    }
  }
};

TEST_F(StepTest, LateReplyFailsItsReadAndTheLinkComesBackInStep) {
  sim().delayOnce(1100);
  uint8_t b[6];
  QXD_RxData(0xE1, b, 6);
  EXPECT_EQ(b[0], QXD_NO_REPLY_BYTE);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(b[i], boardValue(i + 1)) << i;
  EXPECT_EQ(reports().all().size(), 1u) << reports().dump();
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply));
  // One fence, before the first command after the missed reply.
  EXPECT_EQ(sim().rx().substr(0, 13), "02E1\r21\r02E2\r");
  reports().clear();
  int wrong = 0, failed = 0;
  readAll(10, &wrong, &failed);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
}

// A board that answers twice, the copy right behind the reply (one stream)
// or 30 ms later, read in transfers of six bytes and of one: a copy taken
// by the next command is caught (the reply nobody waits for comes in the
// same read, or during the transfer) and that read fails instead of showing
// another register's value; from the report on, the link fences and every
// read is right. Not injected here, because nothing on the line can tell
// it: a copy that arrives on its own after its transfer returned, while the
// next command of the same code waits (a reply carries no address).
TEST_F(StepTest, ADoubledReplyNeverShiftsAValue) {
  for (int width : {6, 1}) {
    for (int gap : {0, 30}) {
      sim().reset();
      for (int i = 1; i <= 6; ++i) sim().setReg(static_cast<uint8_t>(0xE0 + i), static_cast<uint8_t>(i * 0x11));
      QXD_DeinitDevice();
      up();
      sim().doubled(gap);
      int wrong = 0, failed = 0, reads = 0;
      for (int k = 0; k < 10; ++k) {
        uint8_t b[6];
        for (int i = 0; i < 6; i += width) QXD_RxData(static_cast<uint8_t>(0xE1 + i), b + i, static_cast<uint16_t>(width));
        for (int i = 0; i < 6; ++i, ++reads) {
          if (b[i] == QXD_NO_REPLY_BYTE) ++failed;
          else if (b[i] != boardValue(i + 1)) ++wrong;
        }
      }
      EXPECT_TRUE(reports().hasReport(qxmsg::kReaderStrayReply)) << reports().dump();
      EXPECT_EQ(wrong, 0) << "width " << width << ", gap " << gap;
      std::printf("double %d ms, %d-byte reads: %d of %d failed, %d wrong\n", gap, width, failed, reads, wrong);
    }
  }
  sim().doubled(-1);
  // The board answers in order, so the copy of the last reply is out before
  // the answer to one more read: nothing is left on the line for whatever
  // opens the port next.
  uint8_t b = 0;
  QXD_RxData(0xE1, &b, 1);
  EXPECT_EQ(b, boardValue(1));
}

// A fence that QXD_DeinitDevice cuts short, from a callback's read or a
// host thread's, while the board is silent: once the board answers again,
// the next session's first read is right at once.
TEST_F(StepTest, AFenceCutShortByDeinitLeavesTheNextSessionInStep) {
  for (bool inCallback : {true, false}) {
    SCOPED_TRACE(inCallback ? "a callback's read" : "a host thread's read");
    QXD_DeinitDevice();
    g_plan.entered = g_plan.returned = 0;
    up();
    sim().silent(true);
    std::thread host;
    if (inCallback) {
      runInCallback(kReadE1x6, Source::kInterrupt);
    } else {
      host = std::thread([] { QXD_RxData(0xE1, g_plan.buf, 6); });
    }
    // The first byte went unanswered; the fence before the second waits.
    ASSERT_TRUE(waitFor([&] { return sim().rx() == "02E1\r21\r"; })) << hex(sim().rx());
    QXD_DeinitDevice();
    if (host.joinable()) host.join();
    ASSERT_TRUE(waitFor([] { return g_plan.returned.load() == g_plan.entered.load(); }));
    QXD_RegisterCallback_INT(nullptr);
    sim().silent(false);
    reports().clear();
    ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
    uint8_t b[6] = {0};
    QXD_RxData(0xE1, b, 1);
    EXPECT_EQ(b[0], boardValue(1));
    QXD_RxData(0xE1, b, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], boardValue(i + 1)) << i;
    EXPECT_FALSE(reports().hasPrefix("QXDB")) << reports().dump();
  }
}

// A missed poll reply, then a board that sends the next reply twice, 30 ms
// apart: whatever command's reply it is (a fence's included), no register
// value is another's.
TEST_F(StepTest, ADoubledReplyAfterAMissedOneNeverBecomesARegisterValue) {
  for (int width : {6, 1}) {
    SCOPED_TRACE("width " + std::to_string(width));
    sim().drop(1);
    QXD_GetAccelerationData();
    EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply));
    sim().doubledOnce(30);
    // Back to back for longer than the copy takes, so that it lands while a
    // read waits.
    int wrong = 0, failed = 0, reads = 0;
    for (const int64_t start = nowMs(); nowMs() - start < 150; reads += 6) {
      uint8_t b[6];
      for (int i = 0; i < 6; i += width) QXD_RxData(static_cast<uint8_t>(0xE1 + i), b + i, static_cast<uint16_t>(width));
      for (int i = 0; i < 6; ++i) {
        if (b[i] == QXD_NO_REPLY_BYTE) ++failed;
        else if (b[i] != boardValue(i + 1)) ++wrong;
      }
    }
    std::printf("missed reply, then one doubled, %d-byte reads: %d of %d failed, %d wrong\n", width, failed, reads,
                wrong);
    // One-byte reads back to back: a copy taken by the next read cannot be
    // told from its reply until the next check, so only wider reads are
    // held to no wrong value here; the bound is in the board's docs.
    if (width > 1) {
      EXPECT_EQ(wrong, 0);
    }
    sleepMs(100);
    reports().clear();
  }
}

// A board that answers every command twice, its replies late: with pauses
// between the six-byte transfers, and back to back as a host reading its
// configuration does. Once the fault is reported no value is another
// register's; it is reported while the reads go on, at the end of the first
// transfer when the board keeps its lines in order, before which no value
// is wrong either.
TEST_F(StepTest, ABoardThatAnswersEveryCommandTwice) {
  // Delays that vary by up to the jitter, as on a real line; a copy holds
  // back the next reply, or (copy_free) a later reply may overtake it. The
  // last rows answer at once and send each copy 20-80 ms behind, so that
  // several later replies overtake it, in six-byte transfers and in
  // one-byte reads back to back; in the last, copies come up to 120 ms
  // behind, past the usual window, which follows them.
  struct Case {
    int replyMs, copyMs, jitterMs, pauseMs;
    bool copyFree;
    int width = 6, transfers = 4;
  } cases[] = {{40, 15, 10, 100, false}, {20, 10, 4, 100, false}, {100, 60, 10, 200, false}, {40, 15, 10, 0, false},
               {40, 15, 10, 100, true},  {20, 10, 4, 100, true},  {100, 60, 10, 200, true},  {40, 15, 10, 0, true},
               {0, 20, 60, 0, true, 6, 8},  {0, 20, 60, 0, true, 1, 8},  {0, 20, 100, 0, true, 6, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("reply " + std::to_string(c.replyMs) + " ms, copy " + std::to_string(c.copyMs) + " ms behind, jitter " +
                 std::to_string(c.jitterMs) + " ms, pause " + std::to_string(c.pauseMs) + " ms" +
                 (c.copyFree ? ", copy_free" : "") + ", " + std::to_string(c.width) + "-byte reads");
    QXD_DeinitDevice();
    up();
    sim().replyDelay(c.replyMs);
    sim().doubled(c.copyMs);
    sim().jitter(c.jitterMs);
    sim().copyFree(c.copyFree);
    // Wrong values in reads begun before the link reported the fault, and
    // after.
    // Wrong values from reads during which it was reported are counted
    // apart: a copy that comes just after the last check of a read shows
    // the fault as the read returns.
    int wrongBefore = 0, wrongDuring = 0, wrongAfter = 0, failed = 0, reads = 0, seenAfter = -1;
    for (int k = 0; k < c.transfers; ++k) {
      uint8_t b[6];
      for (int i = 0; i < 6; i += c.width) {
        const bool seen = reports().hasReport(qxmsg::kReaderStrayReply);
        QXD_RxData(static_cast<uint8_t>(0xE1 + i), b + i, static_cast<uint16_t>(c.width));
        const bool seenBy = reports().hasReport(qxmsg::kReaderStrayReply);
        for (int j = i; j < i + c.width; ++j, ++reads) {
          if (b[j] == QXD_NO_REPLY_BYTE) ++failed;
          else if (b[j] != boardValue(j + 1)) ++(seen ? wrongAfter : seenBy ? wrongDuring : wrongBefore);
        }
      }
      if (seenAfter < 0 && reports().hasReport(qxmsg::kReaderStrayReply)) seenAfter = k + 1;
      if (c.pauseMs) sleepMs(c.pauseMs);
    }
    std::printf("every reply twice (%d/%d ms +%d%s, pause %d ms, %d-byte reads): reported after transfer %d; %d of %d "
                "failed, %d wrong before the report, %d in the read it came in, %d after\n",
                c.replyMs, c.copyMs, c.jitterMs, c.copyFree ? ", copy_free" : "", c.pauseMs, c.width, seenAfter, failed,
                reads, wrongBefore, wrongDuring, wrongAfter);
    EXPECT_EQ(wrongAfter, 0);
    ASSERT_GE(seenAfter, 1) << reports().dump();
    if (!c.copyFree) {
      // The check after the first transfer shows the fault before its bytes
      // go to the host.
      EXPECT_EQ(wrongBefore + wrongDuring, 0);
      EXPECT_EQ(seenAfter, 1);
      EXPECT_LE(failed, 6) << "only the first transfer may fail";
    } else if (c.width > 1) {
      // A copy that later replies overtake can come after the check's reply:
      // the fault may show one transfer later.
      EXPECT_LE(seenAfter, 2);
    }
    sim().doubled(-1);
    sim().replyDelay(0);
    sim().jitter(0);
    sim().copyFree(false);
    sleepMs(c.replyMs + c.copyMs + c.jitterMs * 2 + 50);
  }
}

// One reply that no command waits for fences exactly the next 32 commands.
TEST_F(StepTest, OneUnexpectedReplyFencesTheNext32Commands) {
  sim().send("$0299\r");
  ASSERT_TRUE(waitFor([] { return reports().hasReport(qxmsg::kReaderStrayReply); }));
  for (int i = 0; i < 33; ++i) EXPECT_EQ(readE(1), boardValue(1)) << i;
  const std::string rx = sim().rx();
  std::string want;
  for (int i = 0; i < 32; ++i) want += "21\r02E1\r";
  EXPECT_EQ(rx, want + "02E1\r");
}

// ---- The register file

class RegisterFileTest : public CallbackTest {
 protected:
  // Reads 0xE0 from a board that answers with the given bytes.
  uint8_t readE0Answered(const std::string& answer) {
    sim().silent(true);
    uint8_t b = 0;
    std::thread t([&] { QXD_RxData(0xE0, &b, 1); });
    EXPECT_TRUE(waitFor([&] { return sim().rx() == "02E0\r"; }));
    sim().send(answer);
    t.join();
    sim().silent(false);
    sim().rxClear();
    return b;
  }
  // Whether writing 0 to 0xE0 now starts a measurement: the status bit is
  // cleared first; a poll round trip after the write shows what went out.
  bool writeZeroStarts() {
    QXD_GetAccelerationData();  // no fresh reading left over
    sim().rxClear();
    uint8_t d = 0;
    QXD_RxData(0xC1, &d, 1);
    sim().measureDelay(600000);
    const uint8_t zero = 0;
    QXD_TxData(0xE0, &zero, 1);
    QXD_GetAccelerationData();
    const std::string rx = sim().rx();
    EXPECT_TRUE(rx == "1100\r21\r" || rx == "21\r") << hex(rx);
    return rx == "1100\r21\r";
  }
};

TEST_F(RegisterFileTest, FrameRightBehindTheModeReplyLeavesMode3) {
  EXPECT_EQ(readE0Answered(std::string("$0200\r") + kFrame), 0x00);
  EXPECT_TRUE(writeZeroStarts());
}

TEST_F(RegisterFileTest, FrameBeforeTheModeReplyLeavesTheBoardsMode) {
  EXPECT_EQ(readE0Answered(std::string(kFrame) + "$0200\r"), 0x00);
  EXPECT_FALSE(writeZeroStarts());
}

TEST_F(RegisterFileTest, UnansweredModeReadLeavesTheMode) {
  sim().silent(true);
  EXPECT_EQ(readE(0), QXD_NO_REPLY_BYTE);
  sim().silent(false);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply));
  EXPECT_EQ(readE(1), boardValue(1));  // mode 3: still forwarded
  sim().rxClear();
  EXPECT_TRUE(writeZeroStarts());
}

TEST_F(RegisterFileTest, ResetNeverLandsInsideAnotherTransfer) {
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop) QXD_ResetQX5120();
  });
  int wrong = 0, reads = 0;
  for (; reads < 200; ++reads) {
    uint8_t b[6];
    QXD_RxData(0xE1, b, 6);
    for (int i = 0; i < 6; ++i) wrong += b[i] != boardValue(i + 1);
  }
  stop = true;
  resetter.join();
  EXPECT_EQ(wrong, 0) << "of " << reads * 6;
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
}

TEST_F(RegisterFileTest, OneReadOfTheServedRegistersShowsOneFrame) {
  sim().frameCounter(true);
  sim().periodic(1);
  int mixed = 0, reads = 0;
  const int64_t end = nowMs() + 1500;
  while (nowMs() < end) {
    uint8_t r[5];
    QXD_RxData(0xC0, r, 5);
    ++reads;
    mixed += !(r[1] == r[2] && r[2] == r[3] && r[3] == r[4]);
  }
  sim().periodic(0);
  EXPECT_EQ(mixed, 0) << "of " << reads;
}

TEST_F(RegisterFileTest, NullBuffersAreRefusedAndTouchNothing) {
  QXD_RxData(0xE1, nullptr, 3);
  QXD_TxData(0xE1, nullptr, 2);
  EXPECT_TRUE(reports().has("QXD_RxData : The buffer is NULL.\r\n")) << reports().dump();
  EXPECT_TRUE(reports().has("QXD_TxData : The buffer is NULL.\r\n")) << reports().dump();
  // The pointer did not move and nothing went to the board: the next read
  // at the pointer is the status byte, then a round trip.
  uint8_t b = 0xEE;
  QXD_RxData(0, &b, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(readE(1), boardValue(1));
  EXPECT_EQ(sim().rx(), "02E1\r");
}

}  // namespace
}  // namespace qxtest
