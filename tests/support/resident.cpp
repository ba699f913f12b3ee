/*
 * Reads the process's resident memory from the system at each call and keeps no state.
 */
#include "resident.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>

#include <cstdio>
#endif

namespace qxtest {

long residentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<long>(pmc.WorkingSetSize / 1024);
#else
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  // The second field counts pages, so with 4096-byte pages 500 of them give 2000 KiB.
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
#endif
}

}  // namespace qxtest
