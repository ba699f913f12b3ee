// Line assembly and routing of what the board sends, without a port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/link_hooks.h"

namespace {

// Global because the handler is a plain function with no object to write into. Each line is copied
// into a string, up to its first NUL.
std::vector<std::string> g_lines;
void collect(const char* line, uint64_t) { g_lines.push_back(line); }

class LineAssemblyTest : public ::testing::Test {
 protected:
  // The list outlives a test and must be emptied; the assembler is a member of the fixture, which
  // is made anew for each test, so no half line carries over.
  void SetUp() override {
    g_lines.clear();
    qxlink::setLineHandler(collect);
  }
  void feed(const std::string& s) { a_.feed(s.data(), s.size()); }
  qxlink::LineAssembler a_;
};

// A line feed stays inside its line, and two carriage returns in a row deliver an empty line
// instead of nothing.
TEST_F(LineAssemblyTest, LinesEndAtCarriageReturnsOnly) {
  feed("$11AB\r$02\n5A\r\r");
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "$11AB");
  EXPECT_EQ(g_lines[1], "$02\n5A");
  EXPECT_EQ(g_lines[2], "");
}

// The "$1" after the carriage return stays in the assembler and is not delivered.
TEST_F(LineAssemblyTest, PiecesAcrossReadsMakeOneLine) {
  feed("$0");
  feed("2");
  EXPECT_TRUE(g_lines.empty());
  feed("5A\r$1");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "$025A");
}

// What is delivered is the length modulo 128: the gathered text is dropped whenever it reaches 128
// characters and gathering starts over. So 127 arrive whole, 128 give an empty line, 129 give the
// last one and 1000 give the last 104.
TEST_F(LineAssemblyTest, LongLinesKeepTheirLastCharacters) {
  struct {
    size_t length;
    size_t delivered;
  } cases[] = {{127, 127}, {128, 0}, {129, 1}, {130, 2}, {255, 127}, {256, 0}, {1000, 1000 % 128}};
  for (const auto& c : cases) {
    g_lines.clear();
    std::string line;
    for (size_t i = 0; i < c.length; ++i) line.push_back(static_cast<char>('a' + i % 26));
    feed(line + "\r");
    ASSERT_EQ(g_lines.size(), 1u) << c.length;
    EXPECT_EQ(g_lines[0], line.substr(c.length - c.delivered)) << c.length;
  }
}

TEST_F(LineAssemblyTest, NulAndHighBytesAreOrdinaryCharacters) {
  // The explicit length of 9 is needed, since a string made from the literal alone would end at
  // the NUL.
  feed(std::string("ab\0cd\r\x80\xFF\r", 9));
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "ab");  // as a C string the line ends at its NUL
  EXPECT_EQ(g_lines[1], "\x80\xFF");
}

TEST_F(LineAssemblyTest, WithoutAWaitingSenderEveryLineGoesToTheHandler) {
  feed("$02E1\r$0355\r");
  EXPECT_EQ(g_lines.size(), 2u);
}

// Each exchange has its own completion: the sender that took the link keeps
// it until it has seen its reply, and a reply reaches only that sender.
TEST_F(LineAssemblyTest, AReplyCompletesItsOwnExchangeOnly) {
  char a[qxlink::kLineSize], b[qxlink::kLineSize];
  qxlink::Exchange first, second;
  first.dest = a;
  second.dest = b;
  first.wake = qx::Event::create(true, false);
  // The command's first two characters, 02, are the code its reply must carry after the $.
  ASSERT_TRUE(qxlink::takeLink("02E1\r", &first));
  feed("$025A\r");
  EXPECT_EQ(first.wake.wait(0), 0);  // woken at the end of the read
  EXPECT_FALSE(qxlink::takeLink("21\r", &second)) << "the link is free only once the first sender is done";
  // endWait both tells whether the reply came and gives the link back, which is why the next
  // takeLink succeeds.
  EXPECT_TRUE(qxlink::endWait(&first, true));
  EXPECT_STREQ(a, "$025A");
  ASSERT_TRUE(qxlink::takeLink("21\r", &second));
  // Code 02 while 21 is awaited: the line goes to the handler instead, leaving both the wait
  // unfulfilled and the first sender's buffer untouched. It is the only line there, as the first
  // reply went to its sender alone.
  feed("$025B\r");  // not the second's code
  EXPECT_FALSE(qxlink::endWait(&second, true));
  EXPECT_STREQ(a, "$025A");
  EXPECT_EQ(g_lines.size(), 1u);
}

// A reply nobody waits for in the same read as a reply shows a board that
// answers twice: the reply taken may be an earlier command's, and its
// sender is told so. One in a later read does not reach back.
TEST_F(LineAssemblyTest, AReplyNobodyWaitsForInTheSameReadMakesTheReplySuspect) {
  // Codes that no other test here leaves held; 01 is never sent.
  struct {
    const char* command;
    const char* reads[2];
    bool suspect;
  } cases[] = {{"03\r", {"$03\r$01\r", ""}, true}, {"41\r", {"$41\r", "$01\r"}, false}};
  for (const auto& c : cases) {
    char line[qxlink::kLineSize];
    qxlink::Exchange ex;
    ex.dest = line;
    ex.wake = qx::Event::create(true, false);
    ASSERT_TRUE(qxlink::takeLink(c.command, &ex));
    feed(c.reads[0]);
    feed(c.reads[1]);
    ASSERT_TRUE(qxlink::endWait(&ex, true)) << c.reads[0];
    EXPECT_EQ(std::string(line), std::string("$") + std::string(c.command, 2));
    EXPECT_EQ(ex.suspect, c.suspect) << c.reads[0];
  }
}

// The prefix must be exactly "COM"; blanks, a tab or a sign may precede the digits, and what
// follows them is ignored. The number must fit a signed 32-bit integer, else the result is 0.
// COM4294967297 must therefore not wrap to 1, nor COM-4294967291 to 5, while COM-1 is in range and
// becomes 0xFFFFFFFF.
TEST(PortName, ReadAsComAndANumber) {
  struct {
    const char* name;
    uint32_t n;
  } cases[] = {{"COM5", 5},     {"COM128", 128}, {"COM 5", 5},  {"COM+7", 7},     {"COM-1", 0xFFFFFFFFu},
               {"COM3x", 3},    {"COM0", 0},     {"COM", 0},    {"com3", 0},      {"", 0},
               {" COM5", 0},    {"COMx5", 0},    {"COM\t12", 12}, {"COM4294967297", 0},
               {"COM-4294967291", 0}, {"COM2147483647", 2147483647u}, {"COM2147483648", 0},
               {"COM-2147483648", 0x80000000u}, {"COM99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(qxlink::portNumberFromName(c.name), c.n) << c.name;
  EXPECT_EQ(qxlink::portNumberFromName(nullptr), 0u);
}

}  // namespace
