/*
 * Provides the platform functions through the Win32 ANSI calls, so paths and messages travel as
 * char strings. Calls that fill a fixed buffer with a path have their returned length checked,
 * since that is what tells a result that did not fit; the fallback is a plain name, the input or
 * an empty string. The stop flag's address is the only variable kept between calls. winsock2.h has
 * to come before windows.h, which could otherwise bring in the older, clashing winsock.h.
 */
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/monitor/platform.h"

namespace qxmon {
namespace platform {

namespace {
std::atomic<std::atomic<bool>*> g_stopFlag{nullptr};
// Windows calls this on a thread of its own, hence the atomic pointer and flag. Returning TRUE
// marks the event as handled, so that Ctrl-C does not reach the default handler, which would end
// the process at once.
BOOL WINAPI onConsoleEvent(DWORD) {
  if (std::atomic<bool>* f = g_stopFlag.load()) f->store(true);
  return TRUE;
}

std::string systemText(DWORD code) {
  // Zeroed so that a code without a text gives an empty string; socketError relies on that.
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
  // A path cut to fit returns the full buffer size, so a length equal to sizeof exe counts as
  // failure too.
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

std::string wallClock(long long agoUs) {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  ULARGE_INTEGER now;
  now.LowPart = utc.dwLowDateTime;
  now.HighPart = utc.dwHighDateTime;
  // FILETIME counts 100 ns steps, ten to a microsecond: 1500000 us ago takes off 15000000.
  now.QuadPart -= static_cast<ULONGLONG>(agoUs * 10);
  utc.dwLowDateTime = now.LowPart;
  utc.dwHighDateTime = now.HighPart;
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
  // 600000000 steps of 100 ns make a minute: two hours ahead is 72000000000, which gives 120 and
  // prints as +02:00.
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
  // Wine's ntdll exports this name and the one of Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string tempFile(const char* prefix) {
  char dir[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir) return "";
  return std::string(dir) + prefix + "-" + std::to_string(GetCurrentProcessId()) + ".txt";
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

void removeLeftovers(const char* prefix) {
  char dir[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir) return;
  WIN32_FIND_DATAA f;
  HANDLE h = FindFirstFileA((std::string(dir) + prefix + "-*.txt").c_str(), &f);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    // cFileName has no folder in front, so it is put back. The result is ignored: a file that
    // cannot be deleted stays for a later run to try.
    DeleteFileA((std::string(dir) + f.cFileName).c_str());
  } while (FindNextFileA(h, &f));
  FindClose(h);
}

bool truncateFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The file pointer of a fresh handle is at 0, so the end is set there. With OPEN_EXISTING a
  // missing file is a failure and is not created.
  const bool ok = SetEndOfFile(h) != 0;
  CloseHandle(h);
  return ok;
}

std::string deviceKind(const std::string& path) {
  // The device namespaces, and the names that stand for a device in any
  // folder and with any extension (COM3, nul.csv).
  if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0 || path.rfind("//./", 0) == 0)
    return "a device path";
  // C:\data\com3.csv becomes com3.csv, then com3, then COM3 for the comparison. The colon counts
  // as a separator too, so C:nul is recognised.
  std::string base = path.substr(path.find_last_of("\\/:") == std::string::npos ? 0 : path.find_last_of("\\/:") + 1);
  base = base.substr(0, base.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // An upper-case copy is compared, while the message keeps the name as typed. The number test
  // below needs digits after the three letters, so COM alone and COMMON are no device names.
  std::string up;
  for (char c : base) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* k : kNames)
    if (up == k) return "the device name " + base;
  // COM1-COM9 are device names everywhere; COM10 and up reach the port too
  // under some systems (Wine), so none of them is taken for a file.
  if (up.size() >= 4 && (up.rfind("COM", 0) == 0 || up.rfind("LPT", 0) == 0) &&
      up.find_first_not_of("0123456789", 3) == std::string::npos)
    return "the device name " + base;
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return "a folder";
  return "";
}

std::string currentDir() {
  char cwd[MAX_PATH * 2];
  const DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  return n > 0 && n < sizeof cwd ? std::string(cwd) : std::string();
}

bool changeDir(const std::string& dir) { return SetCurrentDirectoryA(dir.c_str()) != 0; }

// Compares byte by byte without case; slash and backslash stay different, as do a relative and a
// full path to one file.
bool sameFileName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void onStopRequest(std::atomic<bool>* flag) {
  // Set before the handler is installed, so an event that comes at once finds it.
  g_stopFlag = flag;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool randomBytes(unsigned char* buf, size_t n, std::string* why) {
  const LONG st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // An NTSTATUS is negative for an error; it is printed unsigned, as in 0xC0000001.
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
  // Read first, since later calls may overwrite it.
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
