// The process's resident memory, for the tests and the bench that watch it.
#pragma once

namespace qxtest {

// Resident memory in KiB (the working set on Windows); -1 where it cannot
// be read.
long residentKiB();

}  // namespace qxtest
