// The record-returning exports as an MSVC-built host calls them.
// x86: the caller passes a hidden pointer to the record on the stack, the
// callee fills it, returns it in EAX and leaves the pointer on the stack for
// the caller to pop. x64: a 6- or 12-byte record is returned the same way,
// the hidden pointer in RCX, returned in RAX, with the 32 bytes of shadow
// space the caller reserves and the callee may use; the callee pops nothing.
#if defined(QX_TEST_USES_DLL) && (defined(__i386__) || defined(__x86_64__))
#include <windows.h>

#include <cstring>
#include <vector>

#include "device_fixture.h"

namespace qxtest {
namespace {

// Absolute addresses, so the assembly below never refers to the stack that
// it moves itself.
volatile uintptr_t g_espBefore, g_espAfter, g_eax;

// What the caller finds after the call: the stack pointer moved by this
// many bytes (the pushed pointer, x86) or by none (x64).
#if defined(__i386__)
constexpr uintptr_t kLeftOnStack = 4;

template <typename Record>
void callAsMsvcDoes(const char* name, Record* out) {
  void* fn = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("QX5120.dll"), name));
  ASSERT_NE(fn, nullptr);
  asm volatile(
      "movl %%esp, %0\n\t"
      "pushl %3\n\t"
      "call *%4\n\t"
      "movl %%eax, %2\n\t"
      "movl %%esp, %1\n\t"
      "addl $4, %%esp\n\t"
      : "=m"(g_espBefore), "=m"(g_espAfter), "=m"(g_eax)
      : "r"(out), "r"(fn)
      : "eax", "ecx", "edx", "memory", "cc");
}
#else
constexpr uintptr_t kLeftOnStack = 0;
// The callee may write its shadow space, never above it: these words lie
// just above it and must come back as they were.
volatile uint64_t g_aboveShadow[2];

template <typename Record>
void callAsMsvcDoes(const char* name, Record* out) {
  void* fn = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("QX5120.dll"), name));
  ASSERT_NE(fn, nullptr);
  // R12 keeps the caller's stack pointer (callee-saved, so the callee must
  // give it back); the stack is 16-byte aligned at the call.
  asm volatile(
      "movq %%rsp, %%r12\n\t"
      "andq $-16, %%rsp\n\t"
      "pushq $0x5a5a5a5a\n\t"
      "pushq $0x3c3c3c3c\n\t"
      "subq $32, %%rsp\n\t"
      "movq %%rsp, %0\n\t"
      "movq %3, %%rcx\n\t"
      "call *%4\n\t"
      "movq %%rax, %2\n\t"
      "movq %%rsp, %1\n\t"
      "movq 32(%%rsp), %%rax\n\t"
      "movq %%rax, %5\n\t"
      "movq 40(%%rsp), %%rax\n\t"
      "movq %%rax, %6\n\t"
      "movq %%r12, %%rsp\n\t"
      : "=m"(g_espBefore), "=m"(g_espAfter), "=m"(g_eax), "+r"(out), "+r"(fn), "=m"(g_aboveShadow[0]),
        "=m"(g_aboveShadow[1])
      :
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
        "memory", "cc");
  EXPECT_EQ(g_aboveShadow[0], 0x3c3c3c3cu) << "the callee wrote above its shadow space";
  EXPECT_EQ(g_aboveShadow[1], 0x5a5a5a5au) << "the callee wrote above its shadow space";
}
#endif

TEST_F(DeviceTest, RecordsReturnThroughAHiddenPointerThatTheCallerPops) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().send("$110102030400FD0004007E\r");
  ASSERT_TRUE(waitInterrupts(1));
  AccelerationData a;
  std::memset(&a, 0x55, sizeof a);
  callAsMsvcDoes("QXD_GetAccelerationData", &a);
  EXPECT_EQ(g_espAfter, g_espBefore - kLeftOnStack) << "the callee must not pop the hidden pointer";
  EXPECT_EQ(g_eax, reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(a.x, -3);
  EXPECT_EQ(a.y, 4);
  EXPECT_EQ(a.z, 126);

  AccelerationDataF f;
  std::memset(&f, 0x55, sizeof f);
  callAsMsvcDoes("QXD_GetAccelerationDataF", &f);
  EXPECT_EQ(g_espAfter, g_espBefore - kLeftOnStack);
  EXPECT_EQ(g_eax, reinterpret_cast<uintptr_t>(&f));
  unsigned char untouched[sizeof f];
  std::memset(untouched, 0x55, sizeof untouched);
  EXPECT_NE(std::memcmp(&f, untouched, sizeof f), 0) << "the record was not filled in";
  static_assert(sizeof(AccelerationData) == 6, "6-byte record");
  static_assert(sizeof(AccelerationDataF) == 12, "12-byte record");
}

TEST_F(DeviceTest, ExportsAreCdeclUnderTheirPlainNames) {
  HMODULE m = GetModuleHandleA("QX5120.dll");
  const char* names[] = {"QXD_InitDevice",  "QXD_DeinitDevice",        "QXD_RegisterCallback_INT", "QXD_TxData",
                         "QXD_RxData",      "QXD_ResetQX5120",         "QXD_GetAccelerationData",  "QXD_GetAccelerationDataF",
                         "QXD_CreateTimer", "QXD_DestroyTimer",        "QXD_SetReportHandler"};
  for (const char* n : names) EXPECT_NE(GetProcAddress(m, n), nullptr) << n;
#if defined(__i386__)
  // A cdecl callee leaves its arguments to the caller.
  void* fn = reinterpret_cast<void*>(GetProcAddress(m, "QXD_DestroyTimer"));
  asm volatile(
      "movl %%esp, %0\n\t"
      "pushl $0\n\t"
      "call *%2\n\t"
      "movl %%esp, %1\n\t"
      "addl $4, %%esp\n\t"
      : "=m"(g_espBefore), "=m"(g_espAfter)
      : "r"(fn)
      : "eax", "ecx", "edx", "memory", "cc");
  EXPECT_EQ(g_espAfter, g_espBefore - 4);
#endif
}

// Pointer-sized values keep their width through the library: a 64-bit
// host's pointers above 4 GiB (a port name, register buffers)
// reach it whole. The buffers lie at the top of the address space Wine
// gives, where their upper half is not zero.
#if defined(__x86_64__)
TEST_F(DeviceTest, PointersAbove4GiBReachTheLibraryWhole) {
  auto* page = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  if (reinterpret_cast<uintptr_t>(page) >> 32 == 0) {
    VirtualFree(page, 0, MEM_RELEASE);
    GTEST_SKIP() << "SKIP_no_memory_above_4GiB";
  }
  char* port = reinterpret_cast<char*>(page);
  std::strcpy(port, boardPort().c_str());
  ASSERT_EQ(QXD_InitDevice(port), 1);
  unsigned char* out = page + 4096;
  unsigned char* back = page + 8192;
  out[0] = 0x5A;
  QXD_TxData(0xE1, out, 1);
  QXD_RxData(0xE1, back, 1);
  EXPECT_EQ(back[0], 0x5A);
  QXD_DeinitDevice();
  VirtualFree(page, 0, MEM_RELEASE);
}
#endif

TEST(DllVersion, HostsCanReadTheProductVersion) {
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(GetModuleHandleA("QX5120.dll"), path, MAX_PATH), 0u);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &len));
  EXPECT_EQ(HIWORD(info->dwProductVersionMS), 1);
  EXPECT_EQ(LOWORD(info->dwProductVersionMS), 0);
}

}  // namespace
}  // namespace qxtest
#endif
