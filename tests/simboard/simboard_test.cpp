// What only the simulation build does: every port name that names a port
// opens the board in the library, which says so once at each Init, and the
// board's model answers the control channel as qxsim's does.
#include "common/qxreports.h"
#include "device_fixture.h"

namespace qxtest {
namespace {

uint8_t readReg(uint8_t address) {
  uint8_t v = 0;
  QXD_RxData(address, &v, 1);
  return v;
}

// Starts a measurement and waits for its frame's callback; *regs gets the
// status and the four data bytes (which reading clears the status bit).
bool measure(uint8_t* regs) {
  const int before = g_interrupts.load();
  const uint8_t start = 0;
  QXD_TxData(0xE0, &start, 1);
  if (!waitFor([before] { return g_interrupts.load() > before; })) return false;
  QXD_RxData(0xC0, regs, 5);
  return true;
}

using SimBoardTest = DeviceTest;

TEST_F(SimBoardTest, EveryPortOpensTheBoardAndSaysItIsSimulated) {
  for (const char* name : {"COM3", "COM1", "COM99", "COM128", "COM 7"}) {
    reports().clear();
    ASSERT_EQ(QXD_InitDevice(name), 1) << name << "\n" << reports().dump();
    EXPECT_EQ(reports().simulatedBoardReports(), 1) << name;
    EXPECT_FALSE(reports().hasPrefix("QXCOM_")) << name << "\n" << reports().dump();
    EXPECT_EQ(readReg(0xE0), 0x03) << name;
    QXD_DeinitDevice();
  }
}

TEST_F(SimBoardTest, NamesWithNoPortNumberAreRefusedAsByTheReleaseBuild) {
  for (const char* name : {"COM0", "COM129", "com3", ""}) {
    reports().clear();
    EXPECT_EQ(QXD_InitDevice(name), 0) << name;
    EXPECT_EQ(reports().simulatedBoardReports(), 0) << name;
    EXPECT_TRUE(reports().hasPrefix("QXCOM_Open : The port number(")) << name << "\n" << reports().dump();
  }
}

TEST_F(SimBoardTest, MeasurementsWakeTheCallbackAndFillTheDataRegisters) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  ASSERT_TRUE(sim().data("A1B2C3D4"));
  uint8_t regs[5] = {0};
  ASSERT_TRUE(measure(regs));
  EXPECT_EQ(hex(regs, 5), "01A1B2C3D4");
  EXPECT_EQ(sim().rx(), "1100\r") << "the bytes on the line are a real line's";
}

TEST_F(SimBoardTest, AccelerationFollowsTheOrientationSetByTheControlChannel) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  ASSERT_TRUE(sim().ok("model 1"));
  ASSERT_TRUE(sim().ok("accel_noise 0"));
  ASSERT_TRUE(sim().ok("accel_bias 2 -1 3"));
  struct Case {
    const char* orient;
    int x, y, z;
  };
  for (const Case& c : {Case{"+z", 2, -1, 67}, Case{"-x", -62, -1, 3}, Case{"+y", 2, 63, 3}}) {
    ASSERT_TRUE(sim().ok(std::string("orient ") + c.orient));
    uint8_t regs[5];
    ASSERT_TRUE(measure(regs)) << c.orient;
    const AccelerationData a = QXD_GetAccelerationData();
    EXPECT_EQ(a.x, c.x) << c.orient;
    EXPECT_EQ(a.y, c.y) << c.orient;
    EXPECT_EQ(a.z, c.z) << c.orient;
  }
}

TEST_F(SimBoardTest, HungUpBoardCannotBeOpenedUntilRestored) {
  up();
  ASSERT_TRUE(sim().hangup());
  ASSERT_TRUE(waitFor([] { return reports().hasSystemError(qxmsg::kReaderReadFile); })) << reports().dump();
  QXD_DeinitDevice();
  reports().clear();
  EXPECT_EQ(QXD_InitDevice("COM3"), 0);
  EXPECT_TRUE(reports().hasSystemError(qxmsg::kOpenCreateFile)) << reports().dump();
  ASSERT_TRUE(sim().restore());
  EXPECT_EQ(QXD_InitDevice("COM3"), 1) << reports().dump();
}

}  // namespace
}  // namespace qxtest
