// The board's LIS302DL accelerometer: counts from frames or a poll, and the
// conversion to metres per second squared with the file's calibration.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/qx5120.h"

namespace qxaccel {

// The 32-bit float nearest to 9.80665 (5141509 * 2^-19), used as a double.
constexpr double STANDARD_GRAVITY = 5141509.0 / 524288.0;

struct Counts {
  int32_t x, y, z;
};

struct State {
  std::atomic<int32_t> offset[3] = {{0}, {0}, {0}};
  std::atomic<int32_t> sensitivity[3] = {{0}, {0}, {0}};
  // The three counts of one frame or poll, packed so that a reader never
  // sees two readings mixed: a byte per axis.
  std::atomic<uint32_t> counts{0};
  // 1 once a measurement frame has delivered the counts, 0 once they are taken.
  std::atomic<int32_t> fresh{0};
};

State& state();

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
int loadCalibration();

}  // namespace qxaccel
