// Commands and replies over the line: matching, time-outs, the line rules
// and a board that misbehaves or hangs up.
#include <thread>

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {
namespace {

// Reads register 0xE1 in mode 3: one "02E1\r" exchange.
uint8_t readE1() {
  uint8_t v = 0;
  QXD_RxData(0xE1, &v, 1);
  return v;
}

TEST_F(DeviceTest, RegisterReadIsOneExchange) {
  up();
  sim().setReg(0xE1, 0x5A);
  EXPECT_EQ(readE1(), 0x5A);
  EXPECT_EQ(sim().rx(), "02E1\r");
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
}

TEST_F(DeviceTest, SilentBoardGivesCantGetAckAfterTheWait) {
  up();
  sim().silent(true);
  const int64_t start = nowMs();
  EXPECT_EQ(readE1(), QXD_NO_REPLY_BYTE);
  const int64_t took = nowMs() - start;
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply)) << reports().dump();
  // The link is idle again.
  sim().silent(false);
  sim().setReg(0xE1, 0x33);
  EXPECT_EQ(readE1(), 0x33);
}

TEST_F(DeviceTest, ReplySplitOverSeveralWritesIsAssembled) {
  up();
  sim().setReg(0xE1, 0x7C);
  sim().split(2, 20);
  EXPECT_EQ(readE1(), 0x7C) << reports().dump();
}

TEST_F(DeviceTest, CrLfLineEndsAreNeverMatched) {
  up();
  sim().crlf(true);
  sim().setReg(0xE1, 0x11);
  // The first reply ends with CR; its LF then starts the next reply, whose
  // characters 1 and 2 are "$0": no reply is ever matched.
  EXPECT_EQ(readE1(), 0x11);
  EXPECT_EQ(readE1(), QXD_NO_REPLY_BYTE);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply)) << reports().dump();
}

TEST_F(DeviceTest, FrameBeforeTheReplyIsAppliedAndTheReplyMatched) {
  up();
  sim().setReg(0xE1, 0x42);
  sim().data("A1B2C3D4");
  sim().frameBeforeReply(true);
  EXPECT_EQ(readE1(), 0x42);
  uint8_t regs[5] = {0};
  QXD_RxData(0xC0, regs, 5);
  EXPECT_EQ(regs[0], 1);
  EXPECT_EQ(regs[1], 0xA1);
  EXPECT_EQ(regs[4], 0xD4);
}

TEST_F(DeviceTest, ReplyAfterItsSenderGaveUpGoesToTheLineHandler) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().replyDelay(1300);
  sim().setReg(0xE1, 0x21);
  EXPECT_EQ(readE1(), QXD_NO_REPLY_BYTE);
  sim().replyDelay(0);
  sleepMs(500);  // the late reply arrives meanwhile and changes nothing
  sim().setReg(0xE1, 0x22);
  EXPECT_EQ(readE1(), 0x22);
  EXPECT_EQ(g_interrupts.load(), 0);
}

TEST_F(DeviceTest, SecondSenderIsRefusedAndTheFirstStillGetsItsReply) {
  up();
  sim().setReg(0xE1, 0x66);
  sim().replyDelay(400);
  uint8_t first = 0;
  std::thread t([&] { QXD_RxData(0xE1, &first, 1); });
  ASSERT_TRUE(waitFor([&] { return sim().rx() == "02E1\r"; }));
  QXD_GetAccelerationData();  // the poll does not wait for the device lock
  t.join();
  EXPECT_EQ(first, 0x66);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendBusy)) << reports().dump();
  EXPECT_FALSE(reports().hasReport(qxmsg::kSendNoReply)) << reports().dump();
}

struct LineCase {
  const char* name;
  std::string bytes;  // sent before a frame "$11..." whose data is 01020304
};

class LineRulesTest : public DeviceTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineRulesTest, OddLinesNeitherCrashNorDisturbTheNextFrame) {
  up();
  sim().send(GetParam().bytes + "\r$1101020304000100020003\r");
  // Some of the odd lines are short frames themselves; the last frame's
  // data must come through.
  uint8_t regs[5] = {0};
  EXPECT_TRUE(waitFor([&] {
    QXD_RxData(0xC0, regs, 5);
    return regs[1] == 1 && regs[2] == 2 && regs[3] == 3 && regs[4] == 4;
  }));
  // The link still matches replies.
  sim().setReg(0xE1, 0x5C);
  EXPECT_EQ(readE1(), 0x5C);
}

const LineCase kLines[] = {
    {"NulBytes", std::string("$0\0\0zz", 6)},
    {"LineFeeds", "\n\n$02\n"},
    {"HighBytes", "\x80\xFF\xC3\xA9$\x90"},
    {"Line127", std::string(127, 'x')},
    {"Line128", std::string(128, 'y')},
    {"Line130", std::string(130, 'z')},
    {"Line1000", std::string(1000, 'w')},
    {"EmptyLines", "\r\r"},
    {"ShortFrames", "$11\r$1\r$11A\r$11ZZZZ"},
};
INSTANTIATE_TEST_SUITE_P(Lines, LineRulesTest, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

TEST_F(DeviceTest, OverlongLineIsDeliveredAsItsLastCharacters) {
  up();
  // 128 + 23 characters: the receiver sees only the last 23, a whole frame.
  sim().send(std::string(128, 'q') + "$11CAFEBABE000100020003\r");
  ASSERT_TRUE(waitForFrame());
  uint8_t regs[5] = {0};
  QXD_RxData(0xC0, regs, 5);
  EXPECT_EQ(regs[1], 0xCA);
  EXPECT_EQ(regs[4], 0xBE);
}

TEST_F(DeviceTest, HangUpWhileIdleAndBackAgain) {
  up();
  sim().hangup();
  ASSERT_TRUE(waitFor([&] { return !reports().all().empty(); })) << "the reader should report the lost line";
  const int64_t start = nowMs();
  EXPECT_EQ(readE1(), QXD_NO_REPLY_BYTE);
  EXPECT_LT(nowMs() - start, 3000);
  QXD_DeinitDevice();
  sim().restore();
  reports().clear();
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
  sim().setReg(0xE1, 0x44);
  EXPECT_EQ(readE1(), 0x44) << reports().dump();
}

TEST_F(DeviceTest, HangUpWhileACommandWaits) {
  up();
  sim().replyDelay(800);
  uint8_t v = 0;
  int64_t took = 0;
  std::thread t([&] {
    const int64_t start = nowMs();
    QXD_RxData(0xE1, &v, 1);
    took = nowMs() - start;
  });
  ASSERT_TRUE(waitFor([&] { return sim().rx() == "02E1\r"; }));
  sim().hangup();
  t.join();
  EXPECT_EQ(v, QXD_NO_REPLY_BYTE);
  EXPECT_LT(took, 3000);
  QXD_DeinitDevice();
  sim().restore();
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
}

}  // namespace
}  // namespace qxtest
