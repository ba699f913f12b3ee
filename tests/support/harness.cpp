/*
 * Supports the tests around the library: it gathers the error reports the library emits, talks to
 * the simulated board and provides temporary folders and data files. Reports and Sim are each
 * built on first use through get(); a failed hook of the DLL or an unreachable board aborts the
 * process. Report strings pass through captureOutput into Reports::add, and one mutex guards the
 * list, the counter and the held prefix they share. Board commands go through SimControl::ok,
 * which calls Sim::refused to fail the running test.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef QX_TEST_USES_DLL
#include "tools/common/win_import_hook.h"
#else
#include "common/qxos.h"
#endif

namespace qxtest {

namespace {
std::mutex g_reportMutex;
std::vector<std::string> g_reports;
// The prefix of a report whose text has not come yet; empty when none is held.
std::string g_pendingPrefix;
const char kPrefix[] = "QX Error Report : ";
const char kSimulatedBoard[] = "QXCOM_Open : The simulated board is in use.\r\n";
int g_simulatedBoard = 0;

void captureOutput(const char* s) { Reports::get().add(s); }

#ifdef QX_TEST_USES_DLL
// The library writes its reports with OutputDebugStringA; the tests catch
// them by pointing the DLL's import of that function at their own.
void WINAPI hookedOutputDebugStringA(LPCSTR s) { captureOutput(s); }

#endif

void installCapture() {
#ifdef QX_TEST_USES_DLL
  // GetModuleHandleA finds a module that is already loaded and does not load one, so the DLL must
  // be in the process before the first Reports::get().
  HMODULE mod = GetModuleHandleA("QX5120.dll");
  if (!mod || !hookImport(mod, "KERNEL32.dll", "OutputDebugStringA", reinterpret_cast<void*>(hookedOutputDebugStringA))) {
    std::fprintf(stderr, "cannot hook the DLL's debugger output\n");
    std::abort();
  }
#else
  qx::setDebugSink(captureOutput);
#endif
}
}  // namespace

Reports::Reports() { installCapture(); }

// The first call installs the capture, so reports made before it are not recorded.
Reports& Reports::get() {
  static Reports r;
  return r;
}

// A report comes as two strings, the prefix and then its text, which are joined here into one
// entry. A string that comes with no prefix held is stored as it is, and a second prefix in a row
// is taken as the text of the first.
void Reports::add(const char* s) {
  std::lock_guard<std::mutex> g(g_reportMutex);
  if (std::strcmp(s, kPrefix) == 0 && g_pendingPrefix.empty()) {
    g_pendingPrefix = s;
    return;
  }
  // The notice is dropped together with its prefix, so all() and has() never show it.
  if (!g_pendingPrefix.empty() && std::strcmp(s, kSimulatedBoard) == 0) {
    ++g_simulatedBoard;
    g_pendingPrefix.clear();
    return;
  }
  g_reports.push_back(g_pendingPrefix + s);
  g_pendingPrefix.clear();
}

int Reports::simulatedBoardReports() {
  std::lock_guard<std::mutex> g(g_reportMutex);
  return g_simulatedBoard;
}

void Reports::clear() {
  std::lock_guard<std::mutex> g(g_reportMutex);
  g_simulatedBoard = 0;
  g_reports.clear();
  g_pendingPrefix.clear();
}

std::vector<std::string> Reports::all() {
  std::lock_guard<std::mutex> g(g_reportMutex);
  return g_reports;
}

// all() locks the mutex and returns a copy, so this must not hold the lock itself: std::mutex is
// not recursive.
bool Reports::has(const std::string& text) {
  for (const auto& r : all())
    if (r == kPrefix + text) return true;
  return false;
}

bool Reports::hasPrefix(const std::string& start) {
  for (const auto& r : all())
    if (r.compare(0, std::strlen(kPrefix) + start.size(), kPrefix + start) == 0) return true;
  return false;
}

std::string Reports::dump() {
  std::string out;
  for (const auto& r : all()) out += "  [" + r + "]\n";
  return out.empty() ? "  (no reports)\n" : out;
}

std::string boardPort() {
  const char* p = std::getenv("QX_TEST_PORT");
  return p && *p ? p : "COM5";
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep.
bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  const int64_t end = nowMs() + timeoutMs;
  for (;;) {
    if (pred()) return true;
    if (nowMs() >= end) return false;
    sleepMs(2);
  }
}

std::string hex(const void* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes keep the shift within 0 to 15: 0xE1 gives 14 and 1, hence "E1".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

// ---- Sim

Sim::Sim() {
  if (!connected()) {
    std::fprintf(stderr, "cannot reach the simulated board's control port (QX_SIM_CONTROL)\n");
    std::abort();
  }
}

Sim& Sim::get() {
  static Sim s;
  return s;
}

void Sim::refused(const std::string& line, const std::string& answer) {
  ADD_FAILURE() << "board control '" << line << "' answered '" << answer << "'";
}

std::string Sim::cmd(const std::string& line) {
  std::string value;
  return ok(line, &value) ? value : "";
}

std::string Sim::rx() {
  std::string out;
  SimControl::rx(&out);
  return out;
}

// On a timeout the last bytes read come back, so the caller's comparison can show what arrived
// instead.
std::string Sim::waitRx(const std::string& want, int timeoutMs) {
  std::string got;
  waitFor([&] { return (got = rx()) == want; }, timeoutMs);
  return got;
}

// For example, "A\r" with a delay of 5 becomes "send 410D 5".
void Sim::send(const std::string& bytes, int delayMs) { cmd("send " + hex(bytes) + " " + std::to_string(delayMs)); }

// ---- TempDir

TempDir::TempDir() {
  char buf[4096];
#ifdef _WIN32
  _getcwd(buf, sizeof buf);
  old_ = buf;
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  static int counter = 0;
  path_ = std::string(tmp) + "qxtest" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
  CreateDirectoryA(path_.c_str(), nullptr);
  _chdir(path_.c_str());
#else
  if (!getcwd(buf, sizeof buf)) buf[0] = 0;
  old_ = buf;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/qxtestXXXXXX";
  path_ = mkdtemp(tmpl);
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir";
#endif
}

TempDir::~TempDir() {
#ifdef _WIN32
  // Leave the folder first: Windows does not remove a directory that is a process's current one.
  _chdir(old_.c_str());
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((path_ + "\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string f = path_ + "\\" + fd.cFileName;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (std::strcmp(fd.cFileName, ".") && std::strcmp(fd.cFileName, "..")) RemoveDirectoryA(f.c_str());
      } else {
        DeleteFileA(f.c_str());
      }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryA(path_.c_str());
#else
  if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
#endif
}

void TempDir::write(const std::string& name, const std::string& bytes) {
  // Binary mode keeps the bytes as given; text mode on Windows would turn LF into CR LF.
  std::ofstream f(path_ + "/" + name, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::remove(const std::string& name) { std::remove((path_ + "/" + name).c_str()); }

std::string testDataPath(const std::string& name) {
  const char* dir = std::getenv("QX_TEST_DATA");
  return std::string(dir && *dir ? dir : QX_TEST_DATA_DIR) + "/" + name;
}

std::string readTestData(const std::string& name) {
  const std::string path = testDataPath(name);
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "missing test data " << path;
    return "";
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace qxtest
