#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/monitor/platform.h"

namespace qxmon {
namespace platform {

namespace {
std::atomic<std::atomic<bool>*> g_stopFlag{nullptr};
BOOL WINAPI onConsoleEvent(DWORD) {
  if (std::atomic<bool>* f = g_stopFlag.load()) f->store(true);
  return TRUE;
}

std::string systemText(DWORD code) {
  char b[512] = {0};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, b, sizeof b, nullptr);
  std::string s(b);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}
}  // namespace

void* loadLibrary(const std::string& path, std::string* why) {
  HMODULE h = LoadLibraryA(path.c_str());
  if (!h) {
    const DWORD e = GetLastError();
    char code[32];
    std::snprintf(code, sizeof code, " (error %lu)", e);
    *why = "cannot load the library " + path + ": " + systemText(e) + code;
    if (e == ERROR_BAD_EXE_FORMAT)
      *why += "; this is not a 32-bit Windows DLL (a Linux libqx5120.so needs the Linux monitor)";
    else
      *why += "; give the path of QX5120.dll with --lib";
  }
  return h;
}

void* symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string defaultLibrary() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n > 0 && n < sizeof exe) {
    std::string dir(exe);
    const size_t sep = dir.find_last_of("\\/");
    if (sep != std::string::npos) return dir.substr(0, sep + 1) + "QX5120.dll";
  }
  return "QX5120.dll";
}

void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.c_str());
  _putenv_s(name, value.c_str());
}

const char* getEnv(const char* name) { return std::getenv(name); }

std::string wallClock() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  SYSTEMTIME t;
  FileTimeToSystemTime(&local, &t);
  ULARGE_INTEGER u, l;
  u.LowPart = utc.dwLowDateTime;
  u.HighPart = utc.dwHighDateTime;
  l.LowPart = local.dwLowDateTime;
  l.HighPart = local.dwHighDateTime;
  // 100 ns units; the offset in whole minutes.
  const long long diff = static_cast<long long>(l.QuadPart) - static_cast<long long>(u.QuadPart);
  const long off = static_cast<long>(diff / 600000000LL);
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02ld:%02ld", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds, off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60,
                (off < 0 ? -off : off) % 60);
  return b;
}

std::string fullPath(const std::string& relative) {
  char out[MAX_PATH * 2];
  const DWORD n = GetFullPathNameA(relative.c_str(), sizeof out, out, nullptr);
  return n > 0 && n < sizeof out ? std::string(out) : relative;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

void onStopRequest(std::atomic<bool>* flag) {
  g_stopFlag = flag;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool randomBytes(unsigned char* buf, size_t n, std::string* why) {
  const LONG st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) {
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(st));
    *why = std::string("BCryptGenRandom failed with status ") + code;
    return false;
  }
  return true;
}

// SO_EXCLUSIVEADDRUSE: with SO_REUSEADDR, Windows would let another program
// bind the same port and take its connections.
void exclusiveAddress(uintptr_t socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

// The failures a user can act on in the words the Linux monitor uses (Wine
// has no text for them); others in the system's words. A bind to a port
// that a wildcard socket holds exclusively fails with WSAEACCES, as does
// one to a port the system reserves.
std::string socketError() {
  const int e = WSAGetLastError();
  const char* known = e == WSAEADDRINUSE      ? "Address already in use"
                      : e == WSAEACCES        ? "Address already in use or reserved"
                      : e == WSAEADDRNOTAVAIL ? "Cannot assign requested address"
                                              : nullptr;
  if (known) return known;
  const std::string text = systemText(static_cast<DWORD>(e));
  return (text.empty() ? "socket error " : text + ", error ") + std::to_string(e);
}

}  // namespace platform
}  // namespace qxmon
