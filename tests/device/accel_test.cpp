// Acceleration through the exports: frames, polls and the calibration file.
#include <memory>

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {
namespace {

// A calibration file has to be in dir_ before the device comes up, because QXD_InitDevice is what
// reads it. TearDown takes the device down first, so the directory outlives it.
class AccelTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    dir_.reset(new TempDir);
  }
  void TearDown() override {
    DeviceTest::TearDown();
    dir_.reset();
  }
  // Needs the device up and countInterrupt registered. The count is zeroed before sending, so the
  // wait can't be met by an earlier frame. accelFields is three groups of four hex digits, x, y
  // and z, placed after the data bytes 01020304.
  void frameWith(const std::string& accelFields) {
    g_interrupts = 0;
    sim().send("$1101020304" + accelFields + "\r");
    ASSERT_TRUE(waitInterrupts(1));
  }
  std::unique_ptr<TempDir> dir_;
};

TEST_F(AccelTest, FrameCountsAreServedOnceThenTheBoardIsPolled) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  // Each count is the low byte of its field read as signed: 00FF gives -1 and 007F gives 127.
  frameWith("00FF0001007F");
  AccelerationData a = QXD_GetAccelerationData();
  EXPECT_EQ(a.x, -1);
  EXPECT_EQ(a.y, 1);
  EXPECT_EQ(a.z, 127);
  EXPECT_EQ(sim().rx(), "");
  sim().accel(-2, 2, -128);
  a = QXD_GetAccelerationData();
  EXPECT_EQ(sim().rx(), "21\r");
  EXPECT_EQ(a.x, -2);
  EXPECT_EQ(a.y, 2);
  EXPECT_EQ(a.z, -128);
  // The two exports share the flag: a frame is served to whichever asks first.
  frameWith("000A000B000C");
  // Drops the "21\r" of the poll above, so the empty line below speaks for the F export alone.
  sim().rxClear();
  QXD_GetAccelerationDataF();
  EXPECT_EQ(sim().rx(), "");
  QXD_GetAccelerationData();
  EXPECT_EQ(sim().rx(), "21\r");
}

TEST_F(AccelTest, UnansweredPollLeavesTheCounts) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  frameWith("00050006FF07");
  // Uses up the frame's counts, which forces the next call to poll the silent board.
  QXD_GetAccelerationData();
  sim().silent(true);
  AccelerationData a = QXD_GetAccelerationData();
  EXPECT_EQ(a.x, 5);
  EXPECT_EQ(a.y, 6);
  EXPECT_EQ(a.z, 7);
  EXPECT_TRUE(reports().hasReport(qxmsg::kSendNoReply));
}

TEST_F(AccelTest, CalibrationFromThePlainFile) {
  dir_->write("QX5120Prms.ini", "AO.x=10\nAO.y=3\nAO.z=-128\nAS.x=45\nAS.y=-2\nAS.z=50\n");
  up();
  // Each value is (count - AO) * g / AS: x is 90 / 45 = 2 g, y is -4 / -2 = 2 g, z is 255 / 50 =
  // 5.1 g.
  sim().accel(100, -1, 127);
  AccelerationDataF f = QXD_GetAccelerationDataF();
  EXPECT_EQ(static_cast<double>(f.x), 19.613300323486328125);
  EXPECT_EQ(static_cast<double>(f.y), 19.613300323486328125);
  EXPECT_EQ(static_cast<double>(f.z), 50.013916015625);
}

TEST_F(AccelTest, CalibrationFromTheEncryptedFile) {
  dir_->write("QX5120Prms.ini", readTestData("params/enc_1024.bin"));
  up();
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
  sim().accel(76, 61, 2);  // AO 12/-3/7, AS 64/65/66
  AccelerationDataF f = QXD_GetAccelerationDataF();
  EXPECT_EQ(static_cast<double>(f.x), 9.8066501617431640625);
  // y is (61 + 3) / 65 g and z is (2 - 7) / 66 g, worked out in double and rounded to float once,
  // so the comparison can be exact.
  EXPECT_EQ(static_cast<double>(f.y), static_cast<double>(static_cast<float>(64.0 * 9.8066501617431640625 / 65.0)));
  EXPECT_EQ(static_cast<double>(f.z), static_cast<double>(static_cast<float>(-5.0 * 9.8066501617431640625 / 66.0)));
}

TEST_F(AccelTest, MissingParameterIsReportedAndTheRestStillLoads) {
  dir_->write("QX5120Prms.ini", "AO.x=1\nAO.z=2\nAS.x=64\nAS.y=64\nAS.z=64\n");
  // Not up(), which would clear the report this test looks for.
  QXD_InitDevice(boardPort().c_str());
  EXPECT_TRUE(reports().has("Parameter \"AO.y\" is not found.\r\n")) << reports().dump();
  sim().accel(65, 64, 66);
  AccelerationDataF f = QXD_GetAccelerationDataF();
  EXPECT_EQ(static_cast<double>(f.x), 9.8066501617431640625);
  // y reaches 1 g from 64 / 64 only if the missing offset counts as 0.
  EXPECT_EQ(static_cast<double>(f.y), 9.8066501617431640625);
  EXPECT_EQ(static_cast<double>(f.z), 9.8066501617431640625);
}

TEST_F(AccelTest, WithoutAFileTheCountsComeAndTheValuesAreZero) {
  // Calibration from an earlier test is replaced by a file without sensitivities.
  dir_->write("QX5120Prms.ini", "AO.x=0\n");
  up();
  QXD_DeinitDevice();
  dir_->remove("QX5120Prms.ini");
  reports().clear();
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  EXPECT_TRUE(reports().hasPrefix("EncFRead::Open (0x2): ")) << reports().dump();
  sim().accel(3, 4, 5);
  AccelerationData a = QXD_GetAccelerationData();
  EXPECT_EQ(a.x, 3);
  AccelerationDataF f = QXD_GetAccelerationDataF();
  // Without a sensitivity the count 3 must give 0, not the infinity of a division by zero.
  EXPECT_EQ(f.x, 0.0f);
  EXPECT_EQ(f.z, 0.0f);
}

TEST_F(AccelTest, SecondInitWithoutTheFileKeepsTheFirstCalibration) {
  dir_->write("QX5120Prms.ini", "AO.x=0\nAO.y=0\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n");
  up();
  QXD_DeinitDevice();
  dir_->remove("QX5120Prms.ini");
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  sim().accel(64, 64, 64);
  AccelerationDataF f = QXD_GetAccelerationDataF();
  // 64 / 64 = 1 g shows that the calibration outlives QXD_DeinitDevice.
  EXPECT_EQ(static_cast<double>(f.y), 9.8066501617431640625);
}

TEST_F(AccelTest, PassPhraseNeverAppearsInReports) {
  dir_->write("QX5120Prms.ini", readTestData("params/enc_wrongkey.bin"));
  up();
  // up() cleared the reports of its own init, and an init while the device is up returns -1
  // without any. Going down first lets the second init produce reports to search.
  QXD_DeinitDevice();
  reports().clear();
  QXD_InitDevice(boardPort().c_str());
  for (const auto& r : reports().all()) EXPECT_EQ(r.find("pel-"), std::string::npos) << r;
}

}  // namespace
}  // namespace qxtest
