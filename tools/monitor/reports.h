// The library's error reports, as the monitor sees them: caught from its
// debugger output (Windows: the DLL's OutputDebugStringA calls; Linux: its
// standard error, which is then a pipe read here), counted, shown, and tied
// to the call that drew them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qxmon {
namespace reports {

// Shows a report that no quiet scope takes (text without prefix or line end).
using Printer = void (*)(const std::string& text);
void setPrinter(Printer p);
// Sees every report as it comes, shown or taken by a scope (the live view).
void setObserver(Printer p);

// Linux: makes standard error a pipe read by a thread of the monitor; call
// it before the library is loaded. Windows: nothing to do.
bool startCapture(std::string* why);
// Windows: catches the loaded DLL's debugger output. Linux: nothing to do.
bool attach(void* library, std::string* why);
// Gives standard error back and ends the reading thread.
void stopCapture();
// Where the monitor's own messages for standard error go.
std::FILE* errorStream();

// Returns once every report written before the call has been handled.
void sync();

int total();
// A report that says the line is gone (the library's reader ended, a write
// failed); taken once.
bool takeLineLoss(std::string* text);
void clearLineLoss();
// What names a loss taken with takeLineLoss. A write that fails on a line
// that hung up may be reported before the library's reader, whose report
// says what the line did: after a failed write the reader is given up to
// waitMs, and its report (with the write's after it) names the loss.
std::string lineLossText(const std::string& taken, int waitMs);
// How long the monitor gives the reader after a failed write.
constexpr int kReaderEndWaitMs = 300;
// Whether any report so far contained the text.
bool seen(const char* text);

// The reports drawn by the calls made while it is open. A quiet scope does
// not show them: its owner does, with what it was doing.
class Scope {
 public:
  explicit Scope(bool quiet);
  ~Scope();
  std::vector<std::string> finish();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool open_ = true;
};

// For the capture: a sync mark is this byte, a number and a line feed.
constexpr char kSyncMark = '\x1e';
// For the capture: text as the library wrote it.
void feed(const char* text, size_t n);
// For the capture: text that is not a report, passed on unchanged.
void passOn(const char* text, size_t n);

}  // namespace reports
}  // namespace qxmon
