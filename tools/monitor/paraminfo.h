// The parameter file that the library will read at start-up: where it is,
// whether it is there, plain or encrypted, which calibration keys it lacks,
// read with the library's own reader; and the conversion to m/s^2 that the
// library makes with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/qx5120.h"

namespace qxmon {

struct Calibration {
  int32_t offset[3] = {0, 0, 0};
  int32_t sensitivity[3] = {0, 0, 0};
};

// The lines to show at start-up, and the calibration read.
std::vector<std::string> inspectParameterFile(Calibration* cal);

// The counts in m/s^2, as QXD_GetAccelerationDataF gives them.
AccelerationDataF toMs2(const Calibration& cal, const AccelerationData& counts);

}  // namespace qxmon
