// Known-answer tests of the POSIX cryptography backend: SHA-1 from its
// standard and RC2 with 128 effective key bits from its RFC; the shared
// OpenSSL context's making and freeing.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "params/fileio.h"

namespace {

TEST(CryptoKat, Sha1) {
  qxcrypt::Handles h;
  unsigned char d[20];
  ASSERT_TRUE(qxcrypt::sha1(&h, "abc", 3, d));
  EXPECT_EQ(qxtest::hex(d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  ASSERT_TRUE(qxcrypt::sha1(&h, two, std::strlen(two), d));
  EXPECT_EQ(qxtest::hex(d, 20), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  qxcrypt::release(&h);
}

TEST(CryptoKat, Rc2With128EffectiveBits) {
  // Key 88bca90e90875a7f0f79c384627bafb2, 128 effective bits: the block
  // 0000000000000000 encrypts to 2269552ab0f85ca6. With a zero IV the first
  // CBC block decrypts to the plain block itself.
  const unsigned char key[16] = {0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f,
                                 0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2};
  unsigned char block[8] = {0x22, 0x69, 0x55, 0x2a, 0xb0, 0xf8, 0x5c, 0xa6};
  qxcrypt::Handles h;
  ASSERT_TRUE(qxcrypt::makeKeyFromBytes(&h, key));
  uint32_t len = 8;
  ASSERT_TRUE(qxcrypt::decrypt(&h, false, block, &len));
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(qxtest::hex(block, 8), "0000000000000000");
  qxcrypt::release(&h);
}

// Resident memory in KiB.
long residentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

TEST(CryptoShared, ShutdownFreesTheContextAndALaterUseMakesItAfresh) {
  unsigned char d[20];
  qxcrypt::shutdown();  // harmless with nothing made
  for (int round = 0; round < 3; ++round) {
    qxcrypt::Handles h;
    ASSERT_TRUE(qxcrypt::sha1(&h, "abc", 3, d)) << round;
    EXPECT_NE(h.provider, 0u);
    EXPECT_EQ(qxtest::hex(d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    qxcrypt::release(&h);
    qxcrypt::shutdown();
    qxcrypt::shutdown();
  }
}

TEST(CryptoShared, ThreadsThatRaceToMakeTheContextShareOne) {
  for (int round = 0; round < 5; ++round) {
    qxcrypt::shutdown();
    std::vector<qxcrypt::Handles> hs(8);
    std::vector<std::thread> threads;
    for (auto& h : hs) threads.emplace_back([&h] { EXPECT_TRUE(qxcrypt::makeKey("abcd", &h)); });
    for (auto& t : threads) t.join();
    const uintptr_t first = hs[0].provider;
    EXPECT_NE(first, 0u);
    for (auto& h : hs) {
      EXPECT_EQ(h.provider, first) << round;
      qxcrypt::release(&h);
    }
  }
  qxcrypt::shutdown();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (Sanitizers hold freed memory back, so resident memory says nothing there.)
TEST(CryptoShared, MakingAndShuttingDownDoesNotGrowMemory) {
  auto cycle = [] {
    qxcrypt::Handles h;
    ASSERT_TRUE(qxcrypt::makeKey("abcd", &h));
    qxcrypt::release(&h);
    qxcrypt::shutdown();
  };
  for (int i = 0; i < 20; ++i) cycle();
  const long before = residentKiB();
  for (int i = 0; i < 200; ++i) cycle();
  const long after = residentKiB();
  std::printf("resident memory: %ld KiB after 20 contexts, %ld KiB after 220\n", before, after);
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 4096);
}
#endif

}  // namespace
#endif
