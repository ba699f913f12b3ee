// The cryptography of parameter files: encryption against the fixtures made
// with the OpenSSL command line, on both builds; known-answer tests of the
// POSIX backend (SHA-1 from its standard, RC2 with 128 effective key bits
// from its RFC); the shared OpenSSL context's making and freeing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "resident.h"
#include "params/crypto.h"

namespace {

TEST(Crypto, EncryptionGivesTheFixturesBytes) {
  // Zero IV and a key from the first four bytes only: the cipher text of a
  // text is fixed, so it must equal the fixture byte for byte.
  struct Case {
    const char* plain;
    const char* phrase;
    const char* cipher;
  };
  const Case cases[] = {
      {"plain_0.txt", "pel-nodra", "enc_0.bin"},        // padding only
      {"plain_7.txt", "pel-nodra", "enc_7.bin"},
      {"plain_8.txt", "pel-nodra", "enc_8.bin"},        // a whole block of padding
      {"plain_511.txt", "pel-nodra", "enc_511.bin"},
      {"plain_1016.txt", "pel-nodra", "enc_1016.bin"},  // padded to 1024 bytes
      {"plain_5000.txt", "pel-nodra", "enc_5000.bin"},
      {"plain_1024.txt", "pel-other", "enc_1024.bin"},  // only four bytes count
      {"plain_1024.txt", "other-phrase", "enc_wrongkey.bin"},
  };
  for (const Case& c : cases) {
    const std::string plain = qxtest::readTestData(std::string("params/") + c.plain);
    std::string cipher;
    ASSERT_TRUE(qxcrypt::encrypt(c.phrase, plain, &cipher)) << c.plain;
    EXPECT_TRUE(cipher == qxtest::readTestData(std::string("params/") + c.cipher)) << c.plain << " " << c.phrase;
  }
}

TEST(Crypto, EncryptedTextDecryptsInPiecesWithTheFinalOneUnpadded) {
  // 1016 bytes of text become 1024: two pieces of 512, the second final.
  std::string plain(1016, 'q');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  std::string cipher;
  ASSERT_TRUE(qxcrypt::encrypt("abcd", plain, &cipher));
  ASSERT_EQ(cipher.size(), 1024u);
  qxcrypt::Key k;
  ASSERT_TRUE(qxcrypt::makeKey("abcd-longer", &k));
  auto* p = reinterpret_cast<unsigned char*>(&cipher[0]);
  uint32_t first = 512, second = 512;
  ASSERT_TRUE(qxcrypt::decrypt(&k, false, p, &first));
  ASSERT_TRUE(qxcrypt::decrypt(&k, true, p + 512, &second));
  qxcrypt::release(&k);
  EXPECT_EQ(first, 512u);
  EXPECT_EQ(second, 504u);
  EXPECT_TRUE(cipher.substr(0, 1016) == plain);
}

#ifndef _WIN32

TEST(CryptoKat, Sha1) {
  unsigned char d[20];
  ASSERT_TRUE(qxcrypt::sha1("abc", 3, d));
  EXPECT_EQ(qxtest::hex(d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  ASSERT_TRUE(qxcrypt::sha1(two, std::strlen(two), d));
  EXPECT_EQ(qxtest::hex(d, 20), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
}

TEST(CryptoKat, Rc2With128EffectiveBits) {
  // Key 88bca90e90875a7f0f79c384627bafb2, 128 effective bits: the block
  // 0000000000000000 encrypts to 2269552ab0f85ca6. With a zero IV the first
  // CBC block decrypts to the plain block itself.
  const unsigned char key[16] = {0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f,
                                 0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2};
  unsigned char block[8] = {0x22, 0x69, 0x55, 0x2a, 0xb0, 0xf8, 0x5c, 0xa6};
  qxcrypt::Key k;
  ASSERT_TRUE(qxcrypt::makeKeyFromBytes(key, &k));
  uint32_t len = 8;
  ASSERT_TRUE(qxcrypt::decrypt(&k, false, block, &len));
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(qxtest::hex(block, 8), "0000000000000000");
  qxcrypt::release(&k);
  EXPECT_EQ(k.key, 0u);
}

TEST(CryptoShared, ShutdownFreesTheContextAndALaterUseMakesItAfresh) {
  unsigned char d[20];
  qxcrypt::shutdown();  // harmless with nothing made
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(qxcrypt::sha1("abc", 3, d)) << round;
    EXPECT_NE(qxcrypt::libraryContext(), nullptr);
    EXPECT_EQ(qxtest::hex(d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    std::string cipher;
    EXPECT_TRUE(qxcrypt::encrypt("abcd", "text", &cipher)) << round;
    qxcrypt::shutdown();
    qxcrypt::shutdown();
  }
}

TEST(CryptoShared, ThreadsThatRaceToMakeTheContextShareOne) {
  for (int round = 0; round < 5; ++round) {
    qxcrypt::shutdown();
    std::vector<qxcrypt::Key> keys(8);
    std::vector<const void*> seen(keys.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i)
      threads.emplace_back([&keys, &seen, i] {
        EXPECT_TRUE(qxcrypt::makeKey("abcd", &keys[i]));
        seen[i] = qxcrypt::libraryContext();
      });
    for (auto& t : threads) t.join();
    EXPECT_NE(seen[0], nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(seen[i], seen[0]) << round;
      qxcrypt::release(&keys[i]);
    }
  }
  qxcrypt::shutdown();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (Sanitizers hold freed memory back, so resident memory says nothing there.)
TEST(CryptoShared, MakingAndShuttingDownDoesNotGrowMemory) {
  auto cycle = [] {
    qxcrypt::Key k;
    ASSERT_TRUE(qxcrypt::makeKey("abcd", &k));
    qxcrypt::release(&k);
    qxcrypt::shutdown();
  };
  for (int i = 0; i < 20; ++i) cycle();
  const long before = qxtest::residentKiB();
  for (int i = 0; i < 200; ++i) cycle();
  const long after = qxtest::residentKiB();
  std::printf("resident memory: %ld KiB after 20 contexts, %ld KiB after 220\n", before, after);
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 4096);
}
#endif
#endif

}  // namespace
