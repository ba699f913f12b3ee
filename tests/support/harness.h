// Test support: the simulated board's control line, the captured error
// reports and small helpers shared by the tests of both builds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "simctl.h"

namespace qxtest {

// The port the board is on (QX_TEST_PORT, default COM5).
std::string boardPort();

// The tests' control connection to the simulated board (QX_SIM_CONTROL is
// its loopback TCP port), with the typed commands of SimControl. A command
// the board refuses fails the current test.
class Sim : public SimControl {
 public:
  static Sim& get();
  // A command by its text; the answer's text after "ok".
  std::string cmd(const std::string& line);
  // The bytes the board received since the last clear, as text.
  std::string rx();
  void rxClear() { cmd("rxclear"); }
  // Waits (up to timeoutMs) until the board received exactly `want`.
  std::string waitRx(const std::string& want, int timeoutMs = 5000);
  // Raw bytes to the host.
  void send(const std::string& bytes, int delayMs = 0);

 protected:
  void refused(const std::string& line, const std::string& answer) override;

 private:
  Sim();
};

// Every error report of the library, as "QX Error Report : " + text.
class Reports {
 public:
  static Reports& get();
  void clear();
  std::vector<std::string> all();
  bool has(const std::string& text);  // the exact text after the prefix
  bool hasPrefix(const std::string& start);
  // A text of common/qxreports.h, reported without a system error (the text
  // and CR LF), or with one (the text, then " (0x" and the code).
  bool hasReport(const char* text) { return has(std::string(text) + "\r\n"); }
  bool hasSystemError(const char* text) { return hasPrefix(std::string(text) + " (0x"); }
  std::string dump();
  void add(const char* s);
  // The simulation build's report at each Init that the board is simulated,
  // counted apart from the others (cleared with them), so that the device
  // tests read the same against both builds.
  int simulatedBoardReports();

 private:
  Reports();
};

// Waits until pred() holds, up to timeoutMs; whether it did.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000);
void sleepMs(int ms);
int64_t nowMs();

// Upper-case hex text of bytes, two digits a byte: the board's control
// lines take it, and messages show bytes with it.
std::string hex(const void* bytes, size_t n);
inline std::string hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }
inline std::string hex(uint8_t byte) { return hex(&byte, 1); }

// A fresh folder to work in; the previous working folder comes back after.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path() const { return path_; }
  void write(const std::string& name, const std::string& bytes);
  void remove(const std::string& name);

 private:
  std::string path_, old_;
};

// The path of a file of the test data folder: QX_TEST_DATA, else the
// source tree's tests/data.
std::string testDataPath(const std::string& name);
// Reads a file of the test data folder.
std::string readTestData(const std::string& name);

}  // namespace qxtest
