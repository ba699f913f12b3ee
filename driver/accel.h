// The board's LIS302DL accelerometer: counts from frames or a poll, and the
// conversion to metres per second squared with the file's calibration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/qx5120.h"

namespace qxaccel {

// The 32-bit float nearest to 9.80665 (5141509 * 2^-19), used as a double.
constexpr double kStandardGravity = 5141509.0 / 524288.0;

struct Counts {
  int32_t x, y, z;
};

// Makes the acceleration state, at the library's load.
void touch();
// The offsets and sensitivities that convert uses.
void setCalibration(const int32_t offset[3], const int32_t sensitivity[3]);

Counts loadCounts();
// Reads the three fields at pos[] of a line into the counts; a field that
// gives no value leaves its count as it was.
void storeFields(const char* line, const size_t pos[3]);

// The counts for either acceleration export: a measurement frame's that
// nobody has taken yet, or else a poll's.
Counts takeCounts();
// The counts of a measurement frame, fresh until taken.
void applyMeasurementFrame(const char* line);
AccelerationDataF convert(const Counts& c);
// Reads the calibration from the parameter file; false when there is none
// (reported).
bool loadCalibration();

}  // namespace qxaccel
