// The conversion to metres per second squared and the count folding.
#include <gtest/gtest.h>

#include "driver/accel.h"

namespace {

// The calibration is set without an object and outlasts the call, so each conversion test sets its
// own first.
void calibrate(int ox, int oy, int oz, int sx, int sy, int sz) {
  const int32_t o[3] = {ox, oy, oz}, k[3] = {sx, sy, sz};
  qxaccel::setCalibration(o, k);
}

// Each result is (count - offset) / sensitivity times gravity: (100 - 10) / 45 is 2 g, or 19.6133.
// The comparison is exact, so the expected values are written as the doubles that the float
// results widen to.
TEST(AccelConvert, ExactToTheBit) {
  EXPECT_EQ(qxaccel::kStandardGravity, 9.8066501617431640625);
  EXPECT_EQ(static_cast<double>(static_cast<float>(9.80665)), qxaccel::kStandardGravity);
  struct {
    int count, offset, sens;
    double want;
  } cases[] = {
      {64, 0, 64, 9.8066501617431640625},   {100, 10, 45, 19.613300323486328125},
      {-1, 3, -2, 19.613300323486328125},   {127, -128, 50, 50.013916015625},
      {0, 0, 1, 0.0},                        {-128, 0, 64, -19.613300323486328125},
  };
  for (const auto& c : cases) {
    calibrate(c.offset, c.offset, c.offset, c.sens, c.sens, c.sens);
    AccelerationDataF r = qxaccel::convert({c.count, c.count, c.count});
    EXPECT_EQ(static_cast<double>(r.x), c.want) << c.count << " " << c.offset << " " << c.sens;
    EXPECT_EQ(static_cast<double>(r.z), c.want);
  }
}

// Only y has a zero sensitivity here, yet x and z must come out as 0 too.
TEST(AccelConvert, AnyZeroSensitivityGivesZeroOnAllAxes) {
  calibrate(0, 0, 0, 100, 0, 100);
  AccelerationDataF r = qxaccel::convert({50, 60, 70});
  EXPECT_EQ(r.x, 0.0f);
  EXPECT_EQ(r.y, 0.0f);
  EXPECT_EQ(r.z, 0.0f);
  calibrate(0, 0, 0, 0, 0, 0);
}

// The counts persist from one frame to the next, so the order of the steps matters. Bytes from
// 0x80 up fold to negative: 0xFF is 255 - 256 = -1.
TEST(AccelFields, FoldsAndMissingFields) {
  qxaccel::applyMeasurementFrame("$11A1B2C3D400FF0001007F");
  qxaccel::Counts c = qxaccel::loadCounts();
  EXPECT_EQ(c.x, -1);
  EXPECT_EQ(c.y, 1);
  EXPECT_EQ(c.z, 127);
  // A short frame leaves what it does not carry.
  qxaccel::applyMeasurementFrame("$11A1B2C3D40080");
  c = qxaccel::loadCounts();
  EXPECT_EQ(c.x, -128);
  EXPECT_EQ(c.y, 1);
  EXPECT_EQ(c.z, 127);
  // "ZZ" is not hexadecimal and the last field has one digit, so x and z keep their values.
  qxaccel::applyMeasurementFrame("$11A1B2C3D400ZZ0001007");
  c = qxaccel::loadCounts();
  EXPECT_EQ(c.x, -128);
  EXPECT_EQ(c.y, 1);
  EXPECT_EQ(c.z, 127);
  // The three positions are where FE, 02 and 80 start in the line.
  const size_t poll[3] = {5, 9, 13};
  qxaccel::storeFields("$2100FE00020080", poll);
  c = qxaccel::loadCounts();
  EXPECT_EQ(c.x, -2);
  EXPECT_EQ(c.y, 2);
  EXPECT_EQ(c.z, -128);
}

}  // namespace
