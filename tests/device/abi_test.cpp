// The record-returning exports as a 32-bit MSVC-built host calls them: the
// caller passes a hidden pointer to the record, the callee fills it, returns
// it in EAX and leaves the pointer on the stack for the caller to pop.
#if defined(QX_TEST_USES_DLL) && defined(__i386__)
#include <windows.h>

#include <cstring>
#include <vector>

#include "device_fixture.h"

namespace qxtest {
namespace {

// Absolute addresses, so the assembly below never refers to the stack that
// it moves itself.
volatile uintptr_t g_espBefore, g_espAfter, g_eax;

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

TEST_F(DeviceTest, RecordsReturnThroughAHiddenPointerThatTheCallerPops) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().send("$110102030400FD0004007E\r");
  ASSERT_TRUE(waitInterrupts(1));
  AccelerationData a;
  std::memset(&a, 0x55, sizeof a);
  callAsMsvcDoes("QXD_GetAccelerationData", &a);
  EXPECT_EQ(g_espAfter, g_espBefore - 4) << "the callee must not pop the hidden pointer";
  EXPECT_EQ(g_eax, reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(a.x, -3);
  EXPECT_EQ(a.y, 4);
  EXPECT_EQ(a.z, 126);

  AccelerationDataF f;
  std::memset(&f, 0x55, sizeof f);
  callAsMsvcDoes("QXD_GetAccelerationDataF", &f);
  EXPECT_EQ(g_espAfter, g_espBefore - 4);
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
}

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
