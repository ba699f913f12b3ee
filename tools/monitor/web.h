// The live view (qxmon --web): a small HTTP server on its own threads that
// serves a page (embedded in the monitor) and streams the monitor's rows,
// counters and the library's reports to it as Server-Sent Events.
//
// The server's threads never call into the library. A register transfer
// asked for by the page is queued here and carried out by the monitor's own
// thread (serve), the one thread that calls the library.
//
// Every request must carry the run's token (?token=...), made at start from
// the system's random source; any other request gets 403 and nothing else.
//
// Memory is bounded: the last kRowCap rows, kReportCap reports and kLineCap
// lines of the library's line trace are kept for pages that connect (or
// reload) later; older ones are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/monitor/linetrace.h"
#include "tools/monitor/listen.h"
#include "tools/monitor/recorder.h"

namespace qxmon {
namespace web {

constexpr size_t kRowCap = 100000;   // rows kept for the page and the download
constexpr size_t kReportCap = 1000;  // reports kept for the page
constexpr size_t kLineCap = 500;     // lines of the line trace kept for the page
constexpr size_t kDiagnosisCap = 100;  // the monitor's sentences on what the line shows
constexpr size_t kQueueCap = 16;     // register transfers waiting for the monitor
constexpr int kStreamCap = 4;        // live pages at once

// Whether this build carries the live view; *why says why not.
bool available(std::string* why);

// The monitor's counters as the page shows them.
struct Counters {
  long started = 0, completed = 0, lost = 0, late = 0, unasked = 0, polls = 0, pollsFailed = 0, reconnects = 0;
  long reports = 0;
  long replies = 0;
  double replyMedianMs = 0, replyWorstMs = 0, replyLastMs = -1;
  bool linkUp = true;
  std::string link;  // what the line is doing, in words
  double now = 0;        // the monitor's time (seconds since it started) when these were taken
  double lastDataT = 0;  // when data last came (a frame or a poll), or the run began
  bool operator==(const Counters& o) const;
};

// What the page shows of the run's set-up.
struct Setup {
  std::string port, library;
  long rateMs = 0, pollMs = 0;
  int32_t offset[3] = {0, 0, 0};
  int32_t sensitivity[3] = {0, 0, 0};
  std::vector<std::string> paramLines;
  std::string csvFile;  // the recording on disk, which the download serves; "" for none
};

// One register transfer asked for by the page, and its outcome.
struct Transfer {
  bool write = false;
  uint8_t address = 0;
  uint16_t count = 1;
  std::vector<uint8_t> bytes;  // to write
  bool ok = false;
  std::vector<uint8_t> data;  // read
  std::string error;          // the report that failed it
  std::string note;           // a read the library served without the board: which mode serves it
};

// The registers the page may read or write, and why not; "" when allowed.
std::string checkTransfer(const Transfer& t);
// The register each byte of a transfer of n bytes from address a lands in:
// the transfer runs through the register's ring.
std::vector<uint8_t> transferAddresses(uint8_t a, size_t n);

class View {
 public:
  View();
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Binds and starts serving; false with *why. *url is the address to open.
  // wake is called (on a server thread) when a transfer is queued.
  bool start(const Listen& l, std::function<void()> wake, std::string* url, std::string* why);
  void setSetup(const Setup& s);
  // Tells the pages that the monitor is stopping and ends the server.
  void stop();

  // From the monitor, on any thread.
  void addRow(const Row& r);
  void addReport(double t, const std::string& text);
  // The monitor's sentences on what the line shows, as the terminal has them.
  void addDiagnosis(double t, const std::string& text);
  // Lines of the library's line trace (from the thread that reads it).
  void addLines(const std::vector<linetrace::Line>& lines);
  void setCounters(const Counters& c);

  // On the monitor's thread: carries out the queued transfers with run.
  void serve(const std::function<void(Transfer&)>& run);
  // Fails the queued transfers with why (the device is down, say).
  void refuse(const std::string& why);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
}  // namespace qxmon
