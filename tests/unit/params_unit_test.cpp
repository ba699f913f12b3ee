// The plain-or-encrypted reader, the parameter table and file name patterns.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "params/textfile.h"
#include "params/fng.h"
#include "params/paramfile.h"
#include "common/qxreports.h"

namespace {

using qxtest::Reports;

std::string dataPath(const std::string& name) { return qxtest::testDataPath("params/" + name); }

// What ReadLine must deliver for these bytes: 0 dropped, CR stored as 0,
// LF ends a line, at most size - 1 bytes a line, the end reported with the
// last byte.
std::vector<std::string> referenceLines(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  size_t i = 0;
  bool eof = false;
  while (!eof) {
    std::string stored;
    do {
      char c = 0;
      if (i < bytes.size()) c = bytes[i++];
      eof = i >= bytes.size();
      if (c == 0) continue;
      if (c == '\n') break;
      stored.push_back(c == '\r' ? '\0' : c);
    } while (!eof && stored.size() < size - 1);
    out.push_back(std::string(stored.c_str()));
  }
  return out;
}

std::vector<std::string> readLines(const std::string& path, size_t size, bool* failed = nullptr) {
  TextFileReader r(ParameterPassPhrase());
  std::vector<std::string> out;
  if (!r.Open(path.c_str())) {
    if (failed) *failed = true;
    return out;
  }
  std::vector<char> line(size + 1);
  int32_t eof = 0;
  while (eof == 0) {
    if (!r.ReadLine(line.data(), static_cast<uint32_t>(size), &eof)) {
      if (failed) *failed = true;
      break;
    }
    out.push_back(line.data());
  }
  return out;
}

std::string readAll(const std::string& path, bool* encrypted) {
  TextFileReader r(ParameterPassPhrase());
  EXPECT_TRUE(r.Open(path.c_str())) << path;
  *encrypted = r.encrypted();
  std::string out;
  int32_t eof = 0;
  while (eof == 0) {
    char c = 0;
    if (!r.Read(&c, 1, &eof)) break;
    if (!eof || c) out.push_back(c);
  }
  return out;
}

class FixtureTest : public ::testing::TestWithParam<int> {};

TEST_P(FixtureTest, EncryptedAndPlainReadTheSame) {
  Reports::get().clear();
  const std::string n = std::to_string(GetParam());
  const std::string plain = qxtest::readTestData("params/plain_" + n + ".txt");
  bool enc = false;
  EXPECT_EQ(readAll(dataPath("plain_" + n + ".txt"), &enc), plain);
  EXPECT_FALSE(enc);
  EXPECT_EQ(readAll(dataPath("enc_" + n + ".bin"), &enc), plain);
  EXPECT_TRUE(enc);
  const auto want = referenceLines(plain, 256);
  EXPECT_EQ(readLines(dataPath("plain_" + n + ".txt"), 256), want);
  EXPECT_EQ(readLines(dataPath("enc_" + n + ".bin"), 256), want);
  EXPECT_TRUE(Reports::get().all().empty()) << Reports::get().dump();
}
INSTANTIATE_TEST_SUITE_P(Sizes, FixtureTest, ::testing::Values(0, 7, 8, 9, 511, 512, 513, 1016, 1024, 5000));

#ifndef _WIN32
TEST(EncryptedReader, OnlyAnEncryptedFileLoadsTheCipherAndOnce) {
  // The cipher's provider is megabytes: a plain file, or a reader that
  // opens nothing, must not load it.
  qxcrypt::shutdown();
  bool enc = false;
  { TextFileReader unused(ParameterPassPhrase()); }
  readAll(dataPath("plain_511.txt"), &enc);
  EXPECT_FALSE(qxcrypt::contextMade());
  readAll(dataPath("enc_511.bin"), &enc);
  ASSERT_TRUE(enc);
  EXPECT_TRUE(qxcrypt::contextMade());
  const void* first = qxcrypt::libraryContext();
  readAll(dataPath("enc_7.bin"), &enc);
  EXPECT_EQ(qxcrypt::libraryContext(), first);
}
#endif

TEST(EncryptedReader, DamagedFilesFailAtTheirFinalPiece) {
  for (const char* name : {"enc_truncated.bin", "enc_badpad.bin", "enc_wrongkey.bin"}) {
    Reports::get().clear();
    bool failed = false;
    readLines(dataPath(name), 256, &failed);
    EXPECT_TRUE(failed) << name;
    EXPECT_TRUE(Reports::get().hasSystemError(qxmsg::kFileRead)) << name << Reports::get().dump();
  }
}

TEST(EncryptedReader, EdgeCasesOfReadAndReadLine) {
  qxtest::TempDir dir;
  dir.write("a.txt", "abc\r\nabc\rdef\nlast");
  EXPECT_EQ(readLines("a.txt", 256), (std::vector<std::string>{"abc", "abc", "last"}));
  dir.write("b.txt", std::string(300, 'x') + "\n");
  auto lines = readLines("b.txt", 256);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(lines[1].size(), 45u);
  dir.write("c.txt", std::string(255, 'y') + "\nz");
  lines = readLines("c.txt", 256);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "");
  // Classification looks at bytes 2 to 511 only.
  bool enc = false;
  dir.write("d.txt", "\xFF\xFE" "abc");
  readAll("d.txt", &enc);
  EXPECT_FALSE(enc);
  dir.write("e.txt", std::string(512, 'a') + "\xC3");
  readAll("e.txt", &enc);
  EXPECT_FALSE(enc);
  // ReadLine with size 1 gives an empty string without reading.
  TextFileReader r(ParameterPassPhrase());
  ASSERT_TRUE(r.Open("a.txt"));
  char one[1] = {'q'};
  int32_t eof = 7;
  EXPECT_EQ(r.ReadLine(one, 1, &eof), 1);
  EXPECT_EQ(one[0], 0);
  char buf[8];
  EXPECT_EQ(r.ReadLine(buf, sizeof buf, &eof), 1);
  EXPECT_STREQ(buf, "abc");
}

TEST(EncryptedReader, ReadBeforeOpenAndMissingFilesFail) {
  Reports::get().clear();
  TextFileReader r(ParameterPassPhrase());
  char c;
  int32_t eof = 0;
  EXPECT_EQ(r.Read(&c, 1, &eof), 0);
  EXPECT_TRUE(Reports::get().hasSystemError(qxmsg::kFileRead)) << Reports::get().dump();
  Reports::get().clear();
  EXPECT_EQ(r.Open("no-such-file.ini"), 0);
  EXPECT_TRUE(Reports::get().hasPrefix("EncFRead::Open (0x2): ")) << Reports::get().dump();
  qxtest::TempDir dir;
  Reports::get().clear();
  TextFileReader folder(ParameterPassPhrase());
  EXPECT_EQ(folder.Open("."), 0);
  EXPECT_TRUE(Reports::get().hasSystemError(qxmsg::kFileOpen)) << Reports::get().dump();
}

// A line of a parameter file and where its value lands: the table ('i'
// integers, 'r' reals, 't' texts, '-' in none of them), the key and the
// value as the table holds it. The lines make one file, in order; a row with
// no line checks the line before it again.
struct ParseRow {
  std::string line;
  char table;
  std::string key;
  std::string value;
};

TEST(ParameterFileTest, ParsingRules) {
  const std::string longKey(250, 'k');
  const std::vector<ParseRow> rows = {
      {"AO.x = 5\n", 'i', "AO.x ", "5"},  // the key keeps its blanks
      {"a=b=3\n", 'i', "a=b", "3"},
      {"//c=1\n", '-', "//c", ""},
      {" //d=2\n", 'i', " //d", "2"},
      {"t=$12 34\n", 't', "t", "12 34"},
      {"r=&1.5\n", 'r', "r", "1.5"},
      {"r=&-2e3\n", 'r', "r", "1.5"},  // the first value of a key stays
      {"e=\n", 'i', "e", "0"},
      {"i1=12abc\n", 'i', "i1", "12"},
      {"i2=0x10\n", 'i', "i2", "0"},
      {"i3=-7\n", 'i', "i3", "-7"},
      {"i4=  +8\n", 'i', "i4", "8"},
      {"dup=1\n", 'i', "dup", "1"},
      {"dup=2\n", 'i', "dup", "1"},
      {"crlf=9\r\n", 'i', "crlf", "9"},
      {"cut=4\rjunk=5\n", 'i', "cut", "4"},  // a CR ends the line's text
      {"", '-', "junk", ""},
      {"[section]\n", '-', "[section]", ""},
      {"\n", '-', "", ""},
      {"big=99999999999\n", 'i', "big", "2147483647"},
      // 300 bytes: the first 255 make one line, the other 45 another.
      {longKey + "=1" + std::string(48, ' ') + "tail=6\n", 'i', longKey, "1"},
      {"", 'i', std::string(45, ' ') + "tail", "6"},
  };
  std::string file;
  for (const auto& r : rows) file += r.line;
  qxtest::TempDir dir;
  dir.write("p.ini", file);
  ParameterFile p;
  ASSERT_EQ(p.Load("p.ini"), 1);
  for (const auto& r : rows) {
    SCOPED_TRACE("key [" + r.key + "]");
    switch (r.table) {
      case 'i':
        ASSERT_EQ(p.ints().count(r.key), 1u);
        EXPECT_EQ(p.ints().at(r.key), std::stol(r.value));
        break;
      case 'r':
        ASSERT_EQ(p.reals().count(r.key), 1u);
        EXPECT_EQ(p.reals().at(r.key), std::stod(r.value));
        break;
      case 't':
        ASSERT_EQ(p.texts().count(r.key), 1u);
        EXPECT_EQ(p.texts().at(r.key), r.value);
        break;
      default:
        EXPECT_EQ(p.ints().count(r.key) + p.reals().count(r.key) + p.texts().count(r.key), 0u);
    }
  }
  // Keys are looked up as they are written: "AO.x" is not "AO.x ".
  int32_t v = -1;
  Reports::get().clear();
  EXPECT_EQ(p.GetInt("AO.x", &v), 0);
  EXPECT_TRUE(Reports::get().has("Parameter \"AO.x\" is not found.\r\n"));
  EXPECT_EQ(v, -1);
  EXPECT_EQ(p.GetInt("i3", &v), 1);
  EXPECT_EQ(v, -7);
}

TEST(ParameterFileTest, EncryptedAndPlainFilesGiveTheSameTables) {
  ParameterFile plain, enc;
  ASSERT_EQ(plain.Load(dataPath("plain_5000.txt").c_str()), 1);
  ASSERT_EQ(enc.Load(dataPath("enc_5000.bin").c_str()), 1);
  EXPECT_EQ(plain.ints(), enc.ints());
  EXPECT_EQ(enc.ints().at("AO.x"), 12);
  EXPECT_EQ(enc.ints().at("AO.y"), -3);
  EXPECT_EQ(enc.ints().at("AS.z"), 66);
  EXPECT_GT(enc.ints().size(), 400u);
}

TEST(ParameterFileTest, EmptyMissingBinaryAndUtf16Files) {
  qxtest::TempDir dir;
  ParameterFile p;
  dir.write("empty.ini", "");
  EXPECT_EQ(p.Load("empty.ini"), 1);
  EXPECT_TRUE(p.ints().empty());
  Reports::get().clear();
  EXPECT_EQ(p.Load("missing.ini"), 0);
  EXPECT_TRUE(Reports::get().hasPrefix("EncFRead::Open (0x2): "));
  // Little-endian UTF-16 text below 0x80 reads like 8-bit text.
  const std::string text = "AS.x=42\r\n";
  std::string utf16;
  for (char c : text) {
    utf16.push_back(c);
    utf16.push_back(0);
  }
  dir.write("u16.ini", utf16);
  ParameterFile u;
  EXPECT_EQ(u.Load("u16.ini"), 1);
  EXPECT_EQ(u.ints().at("AS.x"), 42);
  // A non-ASCII comment makes a plain file count as encrypted.
  dir.write("latin.ini", "// caf\xE9\nAO.x=1\n");
  ParameterFile l;
  Reports::get().clear();
  EXPECT_EQ(l.Load("latin.ini"), 1);
  EXPECT_EQ(l.ints().count("AO.x"), 0u);
  // Binary garbage: no crash, nothing sensible.
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xFF));
  dir.write("junk.ini", junk);
  ParameterFile j;
  EXPECT_EQ(j.Load("junk.ini"), 1);
}

// A file of the given size whose bytes are never written (sparse where the
// file system allows), so that huge sizes cost nothing.
void makeSizedFile(const std::string& name, uint64_t size) {
#ifdef _WIN32
  HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h));
  CloseHandle(h);
#else
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
#endif
}

#ifdef _WIN32
const char* const kNotAFileCode = "(0x57): ";  // ERROR_INVALID_PARAMETER
const char* const kTooLargeCode = "(0xDF): ";  // ERROR_FILE_TOO_LARGE
#else
const char* const kNotAFileCode = "(0x16): ";  // EINVAL
const char* const kTooLargeCode = "(0x1B): ";  // EFBIG
#endif

TEST(ParameterFileTest, FileAtTheSizeLimitReads) {
  qxtest::TempDir dir;
  std::string text;
  while (text.size() < qxfile::kMaxFileSize) text += "// a comment line that is skipped =\n";
  text.resize(qxfile::kMaxFileSize - 8);
  text += "\nAO.z=5\n";
  ASSERT_EQ(text.size(), 1048576u);
  dir.write("big.ini", text);
  ParameterFile p;
  Reports::get().clear();
  EXPECT_EQ(p.Load("big.ini"), 1);
  EXPECT_EQ(p.ints().at("AO.z"), 5);
  EXPECT_TRUE(Reports::get().all().empty()) << Reports::get().dump();
}

TEST(ParameterFileTest, LargerFilesAreRefusedAtOpen) {
  qxtest::TempDir dir;
  // One byte over the limit; and one whose size wraps to 16 in 32 bits.
  for (uint64_t size : {uint64_t{1048577}, (uint64_t{1} << 32) + 16}) {
    makeSizedFile("huge.ini", size);
    ParameterFile p;
    Reports::get().clear();
    EXPECT_EQ(p.Load("huge.ini"), 0) << size;
    EXPECT_TRUE(Reports::get().hasPrefix(std::string("EncFRead::Open ") + kTooLargeCode)) << size << Reports::get().dump();
    EXPECT_EQ(Reports::get().all().size(), 1u) << Reports::get().dump();
    dir.remove("huge.ini");
  }
}

#ifndef _WIN32
TEST(ParameterFileTest, AFileThatGrowsWhileReadEndsAtTheLimit) {
  qxtest::TempDir dir;
  dir.write("grow.ini", std::string(qxfile::kMaxFileSize, 'a'));
  TextFileReader r(ParameterPassPhrase());
  ASSERT_TRUE(r.Open("grow.ini"));
  {
    std::ofstream more("grow.ini", std::ios::binary | std::ios::app);
    more << std::string(1000, 'b');
  }
  std::vector<char> buf(qxfile::kMaxFileSize + 2000);
  int32_t eof = 0;
  ASSERT_EQ(r.Read(buf.data(), static_cast<uint32_t>(buf.size()), &eof), 1);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(std::string(buf.data(), qxfile::kMaxFileSize), std::string(qxfile::kMaxFileSize, 'a'));
  EXPECT_EQ(buf[qxfile::kMaxFileSize], 0);  // Read stores 0 where no byte came
}
#endif

// Opens `name` on another thread, so that an open that blocks fails the test
// instead of hanging it; release() must let such an open finish.
int openWithin5s(const std::string& name, const std::function<void()>& release) {
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    TextFileReader r(ParameterPassPhrase());
    rc = r.Open(name.c_str());
    done = true;
  });
  const bool prompt = qxtest::waitFor([&] { return done.load(); }, 5000);
  if (!prompt) release();
  t.join();
  EXPECT_TRUE(prompt) << name << " held up the open";
  return rc;
}

TEST(EncryptedReader, OnlyRegularFilesAreRead) {
  qxtest::TempDir dir;
  struct Case {
    std::string name;
    std::function<void()> release;
  };
  std::vector<Case> cases;
#ifdef _WIN32
  // A pipe whose server never writes: reading it would wait for good.
  HANDLE server = CreateNamedPipeA("\\\\.\\pipe\\qx-params-test", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096,
                                   0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({"\\\\.\\pipe\\qx-params-test", [&] {
                     CloseHandle(server);
                     server = INVALID_HANDLE_VALUE;
                   }});
  cases.push_back({"NUL", [] {}});
#else
  // A FIFO with no writer: a blocking open would wait for one.
  ASSERT_EQ(::mkfifo("fifo.ini", 0644), 0);
  cases.push_back({"fifo.ini", [] {
                     // A writer lets the open go on; closing it ends the reading.
                     int w = ::open("fifo.ini", O_WRONLY | O_NONBLOCK);
                     if (w >= 0) ::close(w);
                   }});
  cases.push_back({"/dev/null", [] {}});
#endif
  for (const auto& c : cases) {
    Reports::get().clear();
    EXPECT_EQ(openWithin5s(c.name, c.release), 0) << c.name;
    EXPECT_TRUE(Reports::get().hasPrefix(std::string("EncFRead::Open ") + kNotAFileCode)) << c.name << Reports::get().dump();
  }
#ifdef _WIN32
  if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
#endif
}

TEST(FileNames, PatternsExpand) {
  char out[260];
  Reports::get().clear();
  ASSERT_EQ(qxfng::expand(".\\QX5120Prms.ini", out), 1);
  EXPECT_STREQ(out, ".\\QX5120Prms.ini");
  ASSERT_EQ(qxfng::expand("", out), 1);
  EXPECT_STREQ(out, "");
  ASSERT_EQ(qxfng::expand("%Y-%M-%d %h:%m:%s", out), 1);
  EXPECT_EQ(std::strlen(out), 19u);
  ASSERT_EQ(qxfng::expand("%n %n", out), 1);
  const int a = std::atoi(out), b = std::atoi(out + 5);
  EXPECT_EQ((a + 1) % 10000, b);
  ASSERT_EQ(qxfng::expand("%r", out), 1);
  EXPECT_EQ(std::strlen(out), 4u);
  ASSERT_EQ(qxfng::expand("%F\\x.ini", out), 1);
  EXPECT_GT(std::strlen(out), 6u);
  ASSERT_EQ(qxfng::expand("%a", out), 1);
  EXPECT_STREQ(out, "unit_tests");
  ASSERT_EQ(qxfng::expand("%A\\x.ini", out), 1);
  EXPECT_NE(std::strstr(out, "Zandrell"), nullptr);
  EXPECT_TRUE(Reports::get().all().empty()) << Reports::get().dump();
}

TEST(FileNames, InvalidPatternsFailWithTheirReports) {
  struct {
    const char* pattern;
    const char* report;
  } cases[] = {
      {"x%", "FNG::GetFName : Invalid format string .\r\n"},
      {"%%", "FNG::GetFName : Invalid format string %.\r\n"},
      {"%q", "FNG::GetFName : Invalid format string q.\r\n"},
      {"x%A", "FNG::GetFName : %A must be the first.\r\n"},
      {"%a%A", "FNG::GetFName : %A must be the first.\r\n"},
      {"%Y%D", "FNG::GetFName : %D must be the first.\r\n"},
      {"-%F", "FNG::GetFName : %F must be the first.\r\n"},
  };
  for (const auto& c : cases) {
    Reports::get().clear();
    char out[260];
    EXPECT_EQ(qxfng::expand(c.pattern, out), 0) << c.pattern;
    auto all = Reports::get().all();
    ASSERT_FALSE(all.empty()) << c.pattern;
    std::string want = std::string("QX Error Report : ") + c.report;
    if (c.pattern[1] == 0 || std::strcmp(c.pattern, "x%") == 0) {
      // The code character is the NUL that ends the pattern.
      EXPECT_EQ(all.back().substr(0, 56), want.substr(0, 56)) << c.pattern;
    } else {
      EXPECT_EQ(all.back(), want) << c.pattern;
    }
  }
}

TEST(FileNames, LongExpansionsAreCutAt259) {
  char out[260];
  for (size_t n : {259u, 260u, 1000u}) {
    std::string p(n, 'p');
    if (n > 259) p += "%q";  // never looked at once the output is full
    ASSERT_EQ(qxfng::expand(p.c_str(), out), 1) << n;
    EXPECT_EQ(std::strlen(out), 259u) << n;
  }
  std::string p(258, 'p');
  ASSERT_EQ(qxfng::expand(p.c_str(), out), 1);
  EXPECT_EQ(std::strlen(out), 258u);
}

// A pass-phrase setting too short to make a key is reported, and the
// default is used.
TEST(PassPhrase, ASettingShorterThanFourBytesIsReported) {
  Reports::get().clear();
#ifdef _WIN32
  _putenv_s("QX_PARAM_PASSPHRASE", "abc");
#else
  setenv("QX_PARAM_PASSPHRASE", "abc", 1);
#endif
  const std::string used = ParameterPassPhrase();
#ifdef _WIN32
  _putenv_s("QX_PARAM_PASSPHRASE", "");
#else
  unsetenv("QX_PARAM_PASSPHRASE");
#endif
  EXPECT_NE(used, "abc");
  EXPECT_TRUE(Reports::get().hasReport(qxmsg::kPassphraseTooShort))
      << Reports::get().dump();
  Reports::get().clear();
  EXPECT_EQ(std::string(ParameterPassPhrase()), used);
  EXPECT_TRUE(Reports::get().all().empty()) << Reports::get().dump();
}

}  // namespace
