// qxmon calibrate: the guided six-position calibration of the accelerometer
// that writes the parameter file.
#pragma once

namespace qxcal {

// argv[0] is "calibrate"; returns the exit code.
int calibrateMain(int argc, char** argv);

}  // namespace qxcal
