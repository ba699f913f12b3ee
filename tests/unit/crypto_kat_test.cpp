// Known-answer tests of the POSIX cryptography backend: SHA-1 from its
// standard and RC2 with 128 effective key bits from its RFC.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "params/fileio.h"

namespace {

std::string hexOf(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(CryptoKat, Sha1) {
  qxcrypt::Handles h;
  unsigned char d[20];
  ASSERT_TRUE(qxcrypt::sha1(&h, "abc", 3, d));
  EXPECT_EQ(hexOf(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  ASSERT_TRUE(qxcrypt::sha1(&h, two, std::strlen(two), d));
  EXPECT_EQ(hexOf(d, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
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
  EXPECT_EQ(hexOf(block, 8), "0000000000000000");
  qxcrypt::release(&h);
}

}  // namespace
#endif
