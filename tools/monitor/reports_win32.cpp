// Windows: the DLL's import of OutputDebugStringA is pointed at the monitor,
// as a debug-output viewer would see the text; the text still goes on to the
// real call, for a debugger. The calls come on the reporting thread, so a
// report is handled before the call that drew it returns.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "tools/common/win_import_hook.h"
#include "tools/monitor/reports.h"

namespace qxmon {
namespace reports {

void handleSyncMark(unsigned long) {}
void flushPending();

namespace {
using OutputFn = void(WINAPI*)(LPCSTR);
std::atomic<OutputFn> g_original{nullptr};

void WINAPI caught(LPCSTR text) {
  if (OutputFn original = g_original.load()) original(text);
  if (text) feed(text, std::strlen(text));
}
}  // namespace

bool startCapture(std::string*) { return true; }

bool attach(void* library, std::string* why) {
  g_original = reinterpret_cast<OutputFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "OutputDebugStringA")));
  if (!hookImport(static_cast<HMODULE>(library), "KERNEL32.dll", "OutputDebugStringA",
                  reinterpret_cast<void*>(caught))) {
    *why = "the library does not import OutputDebugStringA from KERNEL32.dll, so its reports cannot be shown";
    return false;
  }
  return true;
}

void stopCapture() { flushPending(); }

std::FILE* errorStream() { return stderr; }

void passOn(const char* text, size_t n) { std::fwrite(text, 1, n, stderr); }

void sync() {}

}  // namespace reports
}  // namespace qxmon
