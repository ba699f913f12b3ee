/* A host built in the MSVC ABI (clang for i686- or x86_64-pc-windows-msvc,
 * linked by lld-link against QX5120.lib) with no C runtime: an entry point of its
 * own and kernel32 only. It calls every export against the board on COM5,
 * prints what each gave, and checks after each record-returning call that
 * the stack pointer is where it was: those two exports return their record
 * through a hidden pointer that the caller pops.
 * Expects the board's counts 32 -64 16, data bytes 11 22 33 44 and the demo
 * calibration (offsets 0, 64 counts per g) in the current folder. */
#include <qx5120.h>

#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* done,
                                              void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

/* The C runtime would define this when floating point is used. */
int _fltused = 1;
/* And this, which the compiler calls to zero a record where it does not
 * optimise (Debug); volatile, so that it never becomes a call to itself. */
void* memset(void* to, int c, __SIZE_TYPE__ n) {
  volatile unsigned char* p = (volatile unsigned char*)to;
  while (n--) *p++ = (unsigned char)c;
  return to;
}

static char line[256];
static unsigned len;

static void add(const char* s) {
  while (*s && len < sizeof line - 2) line[len++] = *s++;
}
static void addInt(long v) {
  char b[12];
  int n = 0;
  unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
  if (v < 0) add("-");
  do b[n++] = (char)('0' + u % 10); while ((u /= 10) && n < 11);
  while (n) {
    char c[2] = {b[--n], 0};
    add(c);
  }
}
static void addHex(unsigned v) {
  static const char digits[] = "0123456789ABCDEF";
  char c[3] = {digits[(v >> 4) & 15], digits[v & 15], 0};
  add(c);
}
static void endLine(void) {
  unsigned long done;
  line[len++] = '\n';
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, len, &done, 0);
  len = 0;
}
/* Thousandths, rounded half away from zero. */
static long milli(float f) { return (long)(f * 1000.0f + (f < 0 ? -0.5f : 0.5f)); }

#if defined(_M_X64) || defined(__x86_64__)
#define STACK_POINTER(v) __asm__ volatile("movq %%rsp, %0" : "=r"(v) : : "memory")
typedef unsigned long long stack_t_;
#else
#define STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")
typedef unsigned long stack_t_;
#endif

static volatile long interrupts, ticks;
static void QXD_CALL onInterrupt(void) { ++interrupts; }
static void QXD_CALL onTick(void) { ++ticks; }

/* Waits up to 5 s for *counter to reach at least want. */
static int waitFor(volatile long* counter, long want) {
  int i;
  for (i = 0; i < 500 && *counter < want; ++i) Sleep(10);
  return *counter >= want;
}

void __cdecl start(void) {
  unsigned char v = 0xAB, zero = 0, back = 0, regs[5] = {0, 0, 0, 0, 0};
  stack_t_ before, after;
  AccelerationData a;
  AccelerationDataF f;
  int32_t id;
  int i, failed = 0;

  QXD_RegisterCallback_INT(onInterrupt);
  add("init ");
  addInt(QXD_InitDevice("COM5"));
  endLine();

  QXD_TxData(0xE1, &v, 1);
  QXD_RxData(0xE1, &back, 1);
  add("register E1 ");
  addHex(back);
  endLine();

  QXD_TxData(0xE0, &zero, 1);
  add("interrupt ");
  add(waitFor(&interrupts, 1) ? "yes" : "no");
  QXD_RxData(0xC0, regs, 5);
  add(", registers");
  for (i = 0; i < 5; ++i) {
    add(" ");
    addHex(regs[i]);
  }
  endLine();

  STACK_POINTER(before);
  a = QXD_GetAccelerationData();
  STACK_POINTER(after);
  failed |= before != after;
  add("counts ");
  addInt(a.x);
  add(" ");
  addInt(a.y);
  add(" ");
  addInt(a.z);
  add(before == after ? ", stack kept" : ", stack moved by ");
  if (before != after) addInt((long)(after - before));
  endLine();

  STACK_POINTER(before);
  f = QXD_GetAccelerationDataF();
  STACK_POINTER(after);
  failed |= before != after;
  add("milli-m/s^2 ");
  addInt(milli(f.x));
  add(" ");
  addInt(milli(f.y));
  add(" ");
  addInt(milli(f.z));
  add(before == after ? ", stack kept" : ", stack moved by ");
  if (before != after) addInt((long)(after - before));
  endLine();

  id = QXD_CreateTimer(20, onTick);
  add("timer ");
  add(id >= 1 && id <= 32 ? "made" : "refused");
  add(waitFor(&ticks, 3) ? ", ticks" : ", no ticks");
  add(", destroyed ");
  addInt(QXD_DestroyTimer((int16_t)id));
  endLine();

  add("reset ");
  addInt(QXD_ResetQX5120());
  endLine();

  QXD_DeinitDevice();
  add("down");
  endLine();
  ExitProcess(failed ? 3 : 0);
}
