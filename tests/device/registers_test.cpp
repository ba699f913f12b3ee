// The emulated register file: the whole map in every mode, the pointer
// rings and the mode machine, with the exact bytes the board received.
#include <cstring>
#include <thread>

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {
namespace {

// The wire of one transfer: the commands it needs, after one poll the link
// may send first as a fence (it checks now and then that the board still
// answers each command once).
bool wireIs(const std::string& rx, const std::string& want) {
  return rx == want || (!want.empty() && rx == "21\r" + want);
}

enum class Mode { k3, k2, k0, kOther };

class RegistersTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    up();
    // Board registers with recognisable values.
    for (int a = 0xE1; a <= 0xE6; ++a) sim().setReg(static_cast<uint8_t>(a), static_cast<uint8_t>(0xB0 + (a - 0xE0)));
    // A measurement that is started is never answered during these tests.
    sim().measureDelay(600000);
  }

  void enter(Mode m) {
    QXD_ResetQX5120();
    const uint8_t two = 2, zero = 0;
    uint8_t v = 0;
    switch (m) {
      case Mode::k3: break;
      case Mode::k2: QXD_TxData(0xE0, &two, 1); break;
      case Mode::k0:
        QXD_TxData(0xE0, &zero, 1);
        // The start has no reply: the board may not have taken all of it
        // in yet, and its tail would count as the next read's bytes.
        ASSERT_TRUE(waitFor([] { return sim().rx().find("1100\r") != std::string::npos; }));
        break;
      case Mode::kOther:
        sim().setReg(0xE0, 0x07);
        QXD_RxData(0xE0, &v, 1);
        ASSERT_EQ(v, 7);
        break;
    }
    sim().rxClear();
  }

  // The value of address a read in mode m, and what the board received.
  struct Expect {
    int value;
    std::string wire;
  };
  Expect readExpect(int a, Mode m) {
    for (const ReadRow& r : kReadRows) {
      if (a < r.first || a > r.last || !std::strchr(r.modes, modeLetter(m))) continue;
      const int v = r.value == kAddr ? a : r.value == kBoardValue ? 0xB0 + (a - 0xE0) : r.value;
      std::string wire = r.wire;
      if (!wire.empty()) wire = "02" + hex(a) + "\r";
      return {v, wire};
    }
    ADD_FAILURE() << "no row for " << hex(a);
    return {0, ""};
  }
  std::string writeExpect(int a, Mode m, int v) {
    if (m == Mode::k3 && a >= 0xE0 && a <= 0xE6) return "01" + hex(a) + hex(v) + "\r";
    return "";
  }
  static char modeLetter(Mode m) {
    return m == Mode::k3 ? '3' : m == Mode::k2 ? '2' : m == Mode::k0 ? '0' : 'x';
  }

  // One-byte reads by address range and mode ('3', '2', '0', and 'x' for a
  // mode that a read of 0xE0 stored, here 7): the byte the host gets, and
  // whether the board was asked (a read command for that address).
  static constexpr int kUntouched = 0xEE, kAddr = -1, kBoardValue = -2;
  struct ReadRow {
    int first, last;
    const char* modes;
    int value;
    const char* wire;  // "read" or ""
  };
  static constexpr ReadRow kReadRows[] = {
      {0x01, 0x61, "320x", kUntouched, ""},  // outside the map: the buffer is not touched
      {0x62, 0x68, "2", kAddr, "read"},      // the board's registers hold their addresses
      {0x62, 0x68, "30x", 0, ""},
      {0x69, 0xBF, "320x", kUntouched, ""},
      {0xC0, 0xC0, "320x", 0, ""},           // status, no frame yet
      {0xC1, 0xC4, "320x", 0, ""},           // data, no frame yet
      {0xC5, 0xDF, "320x", kUntouched, ""},
      {0xE0, 0xE0, "2", 0, ""},
      {0xE0, 0xE0, "30", 3, "read"},         // the board holds 3
      {0xE0, 0xE0, "x", 7, "read"},
      {0xE1, 0xE6, "3", kBoardValue, "read"},
      {0xE1, 0xE6, "20x", 0, ""},
      {0xE7, 0xFF, "320x", kUntouched, ""},
  };
};

TEST_F(RegistersTest, EveryAddressInEveryModeReadsAndWritesAsTheMapSays) {
  // In mode 3 the board keeps 0xE0 at 3, so a read there keeps mode 3.
  const Mode modes[] = {Mode::k3, Mode::k2, Mode::k0, Mode::kOther};
  const char* names[] = {"3", "2", "0", "other"};
  for (int mi = 0; mi < 4; ++mi) {
    const Mode m = modes[mi];
    if (m != Mode::kOther) sim().setReg(0xE0, 0x03);
    enter(m);
    // Address 0 means "go on at the pointer"; it has tests of its own.
    for (int a = 1; a <= 0xFF; ++a) {
      SCOPED_TRACE("mode " + std::string(names[mi]) + " address " + hex(a));
      const Expect e = readExpect(a, m);
      uint8_t buf[2] = {kUntouched, kUntouched};
      QXD_RxData(static_cast<uint8_t>(a), buf, 1);
      EXPECT_EQ(buf[0], e.value);
      EXPECT_EQ(buf[1], 0xEE);
      EXPECT_TRUE(wireIs(sim().rx(), e.wire)) << hex(sim().rx()) << " for " << hex(e.wire);
      if (a == 0xE0) enter(m);  // the read stored the board's value as the mode
      sim().rxClear();

      const uint8_t v = 0x5A;
      QXD_TxData(static_cast<uint8_t>(a), &v, 1);
      EXPECT_TRUE(wireIs(sim().rx(), writeExpect(a, m, v))) << hex(sim().rx());
      sim().rxClear();
      if (a == 0xE0) enter(m);
    }
  }
  EXPECT_FALSE(reports().hasPrefix("QXDB")) << reports().dump();
}

TEST_F(RegistersTest, FiveByteReadAfterAFrame) {
  sim().data("1A2B3C4D");
  sim().frame();
  ASSERT_TRUE(waitForFrame());
  uint8_t b[5] = {0};
  QXD_RxData(0xC0, b, 5);
  const uint8_t want[5] = {0x01, 0x1A, 0x2B, 0x3C, 0x4D};
  EXPECT_EQ(0, std::memcmp(b, want, 5));
  // status cleared, pointer back at 0xC0.
  QXD_RxData(0, b, 1);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(sim().rx(), "");
}

TEST_F(RegistersTest, RingsWrapAndReadsWithAddressZeroContinue) {
  uint8_t b[3] = {0};
  QXD_RxData(0, b, 1);  // pointer 0xC0 after reset: status
  EXPECT_EQ(b[0], 0);
  sim().data("11223344");
  sim().frame();
  ASSERT_TRUE(waitForFrame());
  QXD_RxData(0xC4, b, 2);  // the last data byte, then status
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[1], 0);
  // The 0x62 ring in mode 2: 0x68 is followed by 0x62.
  enter(Mode::k2);
  QXD_RxData(0x68, b, 2);
  EXPECT_EQ(b[0], 0x68);
  EXPECT_EQ(b[1], 0x62);
  EXPECT_EQ(sim().rx(), "0268\r0262\r21\r");  // two board bytes: the check after them
}

TEST_F(RegistersTest, UnmappedAddressStopsTheTransferAndKeepsThePointer) {
  for (int a : {0x01, 0x61, 0x69, 0xC5, 0xDF, 0xE7, 0xFF}) {
    uint8_t b[3] = {0xEE, 0xEE, 0xEE};
    QXD_RxData(static_cast<uint8_t>(a), b, 3);
    QXD_RxData(0, b, 3);
    EXPECT_EQ(b[0], 0xEE) << a;
    EXPECT_EQ(b[2], 0xEE) << a;
  }
  EXPECT_EQ(sim().rx(), "");
}

TEST_F(RegistersTest, CountZeroOnlyMovesThePointer) {
  QXD_RxData(0xE1, nullptr, 0);
  uint8_t b = 0;
  QXD_RxData(0, &b, 1);
  EXPECT_EQ(sim().rx(), "02E1\r");
  sim().rxClear();
  QXD_TxData(0xE2, nullptr, 0);
  const uint8_t v = 0x10;
  QXD_TxData(0, &v, 1);
  EXPECT_EQ(sim().rx(), "01E210\r");
  sim().rxClear();
  QXD_RxData(0, nullptr, 0);
  QXD_TxData(0, nullptr, 0);
  EXPECT_EQ(sim().rx(), "");
}

TEST_F(RegistersTest, ThreeByteReadAtE6FollowsTheModeTheBoardGives) {
  sim().setReg(0xE0, 0x03);
  uint8_t b[3] = {0};
  QXD_RxData(0xE6, b, 3);
  EXPECT_EQ(sim().rx(), "02E6\r02E0\r02E1\r21\r");
  EXPECT_EQ(b[0], 0xB6);
  EXPECT_EQ(b[1], 3);
  EXPECT_EQ(b[2], 0xB1);
  enter(Mode::k3);
  sim().setReg(0xE0, 0x05);
  QXD_RxData(0xE6, b, 3);
  EXPECT_EQ(sim().rx(), "02E6\r02E0\r21\r");
  EXPECT_EQ(b[1], 5);
  EXPECT_EQ(b[2], 0);
}

TEST_F(RegistersTest, WritingZeroThenAByteStartsOneMeasurement) {
  const uint8_t v[2] = {0x00, 0x55};
  QXD_TxData(0xE0, v, 2);
  EXPECT_EQ(sim().waitRx("1100\r"), "1100\r");
  // Pointer is at 0xE2 now: a one-byte write there goes nowhere in mode 0.
  QXD_TxData(0, v + 1, 1);
  sleepMs(50);
  EXPECT_EQ(sim().rx(), "1100\r");
}

TEST_F(RegistersTest, ZeroToE0WithAnUnreadFrameSendsNothing) {
  sim().frame();
  ASSERT_TRUE(waitForFrame());
  const uint8_t zero = 0;
  QXD_TxData(0xE0, &zero, 1);
  sleepMs(50);
  EXPECT_EQ(sim().rx(), "");
  // Still mode 3: a board register write goes out.
  const uint8_t v = 0xAB;
  QXD_TxData(0xE1, &v, 1);
  EXPECT_EQ(sim().rx(), "01E1AB\r");
}

TEST_F(RegistersTest, ModeControlCommands) {
  struct Case {
    Mode from;
    uint8_t value;
    const char* wire;
  } cases[] = {
      {Mode::k3, 3, "41\r"},     {Mode::k3, 5, "01E005\r"}, {Mode::k3, 2, "01E002\r"}, {Mode::k3, 1, "01E001\r"},
      {Mode::k3, 0xFF, "01E0FF\r"}, {Mode::k2, 3, "41\r"},  {Mode::k2, 0, ""},         {Mode::k2, 5, ""},
      {Mode::k0, 3, "41\r"},     {Mode::k0, 2, ""},         {Mode::kOther, 3, "41\r"}, {Mode::kOther, 0, ""},
  };
  for (const Case& c : cases) {
    sim().setReg(0xE0, 0x03);
    enter(c.from);
    QXD_TxData(0xE0, &c.value, 1);
    EXPECT_EQ(sim().rx(), c.wire) << static_cast<int>(c.from) << " " << int(c.value);
  }
}

TEST_F(RegistersTest, EightByteWriteAtE6GoesRoundTheRing) {
  const uint8_t v[8] = {0x16, 0x05, 0x11, 0x12, 0x13, 0x14, 0x15, 0x17};
  QXD_TxData(0xE6, v, 8);
  EXPECT_EQ(sim().rx(), "01E616\r01E005\r01E111\r01E212\r01E313\r01E414\r01E515\r01E617\r");
  // The same with 2 at 0xE0: mode 2 from there on, so nothing more goes out.
  enter(Mode::k3);
  const uint8_t w[8] = {0x16, 0x02, 0x11, 0x12, 0x13, 0x14, 0x15, 0x17};
  QXD_TxData(0xE6, w, 8);
  EXPECT_EQ(sim().rx(), "01E616\r01E002\r");
}

TEST_F(RegistersTest, WritesOutsideTheE0RingSendNothing) {
  const uint8_t v = 1;
  QXD_TxData(0xC1, &v, 1);
  QXD_TxData(0, &v, 1);  // pointer stayed at 0xC1
  enter(Mode::k2);
  QXD_TxData(0xE1, &v, 1);
  EXPECT_EQ(sim().rx(), "");
}

TEST_F(RegistersTest, ReadInModeTwoKeepsStatus) {
  sim().frame();
  ASSERT_TRUE(waitForFrame());
  uint8_t s = 0;
  const uint8_t two = 2;
  QXD_TxData(0xE0, &two, 1);
  uint8_t d = 0xEE;
  QXD_RxData(0xC1, &d, 1);
  EXPECT_EQ(d, 0);
  QXD_RxData(0xC0, &s, 1);
  EXPECT_EQ(s, 1);
}

TEST_F(RegistersTest, ResetRestoresTheStateAlsoWhenTheBoardIsSilent) {
  const uint8_t two = 2;
  QXD_TxData(0xE0, &two, 1);
  sim().silent(true);
  EXPECT_EQ(QXD_ResetQX5120(), 0);
  sim().silent(false);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply));
  // Mode 3 again, pointer 0xC0.
  uint8_t b = 0xEE;
  QXD_RxData(0, &b, 1);
  EXPECT_EQ(b, 0);
  // The reset went unanswered: the next reset is fenced by a poll, whose
  // reply shows that the first reset's will not come; a read, whose reply
  // a late reset reply could never be taken for, goes out unfenced.
  sim().rxClear();
  EXPECT_EQ(QXD_ResetQX5120(), 0);
  EXPECT_EQ(sim().rx(), "21\r03\r");
  sim().silent(true);
  EXPECT_EQ(QXD_ResetQX5120(), 0);
  sim().silent(false);
  sim().rxClear();
  QXD_RxData(0xE1, &b, 1);
  EXPECT_EQ(sim().rx(), "02E1\r");
}

// Reads 0xE1 from a silent board that, once the command is in, sends answer.
uint8_t readE1Answered(Sim& sim, const std::string& answer) {
  uint8_t b = 0;
  std::thread t([&] { QXD_RxData(0xE1, &b, 1); });
  EXPECT_TRUE(waitFor([&] { return sim.rx() == "02E1\r"; }));
  sim.send(answer);
  t.join();
  sim.rxClear();
  return b;
}

TEST_F(RegistersTest, BoardReadWithoutAUsableReplyGivesTheNoReplyByte) {
  // A reply whose value field is not hex, then an empty reply.
  sim().silent(true);
  EXPECT_EQ(readE1Answered(sim(), "$02ZZ\r"), QXD_NO_REPLY_BYTE);
  EXPECT_EQ(readE1Answered(sim(), "$02\r"), QXD_NO_REPLY_BYTE);
  EXPECT_FALSE(reports().hasReport(qxmsg::kSendNoReply)) << reports().dump();
}

TEST_F(RegistersTest, ReplyForAnotherCodeIsNotTaken) {
  sim().silent(true);
  EXPECT_EQ(readE1Answered(sim(), "$0155\r$2100010002\r"), QXD_NO_REPLY_BYTE);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply)) << reports().dump();
}

TEST_F(RegistersTest, FrameDuringAnE0ReadIsAppliedAndTheReplyStillArrives) {
  sim().data("5566778F");
  sim().frameBeforeReply(true);
  sim().setReg(0xE0, 0x03);
  uint8_t b = 0;
  QXD_RxData(0xE0, &b, 1);
  EXPECT_EQ(b, 3);
  uint8_t regs[5] = {0};
  QXD_RxData(0xC0, regs, 5);
  EXPECT_EQ(regs[0], 1);
  EXPECT_EQ(regs[1], 0x55);
  EXPECT_EQ(regs[4], 0x8F);
}

struct FrameCase {
  std::string line;
  uint8_t data[4];  // expected, starting from 11 22 33 44
};

TEST_F(RegistersTest, ShortAndOddFramesChangeOnlyWhatTheyCarry) {
  const FrameCase cases[] = {
      {"$11", {0x11, 0x22, 0x33, 0x44}},
      {"$11A", {0x11, 0x22, 0x33, 0x44}},
      {"$11AB", {0xAB, 0x22, 0x33, 0x44}},
      {"$11ABC", {0xAB, 0x22, 0x33, 0x44}},
      {"$11ABCDEF", {0xAB, 0xCD, 0xEF, 0x44}},
      {"$11ABCDEF0", {0xAB, 0xCD, 0xEF, 0x44}},
      {"$11abcdef01", {0xAB, 0xCD, 0xEF, 0x01}},
      {"$11ZZCDXX01", {0x11, 0xCD, 0x33, 0x01}},
      {"$11A1B2C3D4 trailing garbage", {0xA1, 0xB2, 0xC3, 0xD4}},
      {"$11" + std::string(124, 'F'), {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const FrameCase& c : cases) {
    // Known data first, then the frame under test.
    sim().send("$1111223344000000000000\r");
    sim().send(c.line + "\r");
    ASSERT_TRUE(waitForFrame());
    sleepMs(20);
    uint8_t regs[5] = {0};
    QXD_RxData(0xC0, regs, 5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(regs[1 + i], c.data[i]) << c.line << " byte " << i;
  }
}

}  // namespace
}  // namespace qxtest
