// The hexadecimal field parser and the command texts.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/commands.h"

namespace {

// Only the first two characters count: "7F3" gives 0x7F, 127, and its 3 is passed over.
TEST(ParseHex2, ReadsTwoDigitsOfEitherCase) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {{"7f", 127}, {"FF", 255}, {"0a", 10}, {"7F3", 0x7F}, {"00", 0}, {"aB", 0xAB}};
  for (const auto& c : cases) {
    // No two hex digits can give -5, so a parser that returned 1 without storing a value would
    // show.
    int32_t v = -5;
    EXPECT_EQ(qxcmd::parseHex2(c.text, &v), 1) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(ParseHex2, NoValueLeavesTheResultUntouched) {
  // " 1" and "-1" are texts that strtol would take, so the parser has to check both characters
  // itself. "\x80" "1" is written in two pieces because a hex escape would otherwise swallow the 1
  // as another digit.
  const char* cases[] = {"A", "G1", "1G", "", " 1", "\x80" "1", "1\x80", "-1", "g0"};
  for (const char* c : cases) {
    int32_t v = 77;
    EXPECT_EQ(qxcmd::parseHex2(c, &v), 0) << c;
    EXPECT_EQ(v, 77) << c;
  }
}

TEST(ParseField, FieldMustLieInsideTheLine) {
  const char line[] = "$11AB";
  int32_t v = 9;
  // The arguments are the line's length, then the field's offset. Digits at offsets 3 and 4 need a
  // length of at least 5; with 4 the B is still in memory but must not be read as part of the
  // line.
  EXPECT_TRUE(qxcmd::parseField(line, 5, 3, &v));
  EXPECT_EQ(v, 0xAB);
  v = 9;
  EXPECT_FALSE(qxcmd::parseField(line, 4, 3, &v));  // cut after the first digit
  EXPECT_FALSE(qxcmd::parseField(line, 5, 5, &v));
  EXPECT_EQ(v, 9);
}

TEST(Commands, RegisterCommandsAreUppercaseWithCarriageReturn) {
  char buf[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterRead(buf, 0xE1);
  EXPECT_STREQ(buf, "02E1\r");
  qxcmd::formatRegisterRead(buf, 0x62);
  EXPECT_STREQ(buf, "0262\r");
  qxcmd::formatRegisterWrite(buf, 0xE1, 0xAB);
  EXPECT_STREQ(buf, "01E1AB\r");
  qxcmd::formatRegisterWrite(buf, 0xE0, 5);
  EXPECT_STREQ(buf, "01E005\r");
  EXPECT_STREQ(qxcmd::kReset, "03\r");
  EXPECT_STREQ(qxcmd::kStartMeasurement, "1100\r");
  EXPECT_STREQ(qxcmd::kMode3, "41\r");
  EXPECT_STREQ(qxcmd::kAccelPoll, "21\r");
}

// The awaited codes and the fences come from the command set's rows.
TEST(Commands, AwaitedCodesAndFencesFollowTheTable) {
  struct {
    const char* code;
    bool awaited;
  } cases[] = {{"03", true}, {"41", true}, {"02", true}, {"01", true}, {"21", true},
               {"11", false}, {"12", false}, {"20", false}, {"$0", false}, {"\0\0", false}};
  for (const auto& c : cases) EXPECT_EQ(qxcmd::isAwaitedCode(c.code[0], c.code[1]), c.awaited) << c.code;
  ASSERT_EQ(qxcmd::kFences.size(), 2u);
  EXPECT_STREQ(qxcmd::kFences[0], "21\r");
  EXPECT_STREQ(qxcmd::kFences[1], "02E0\r");
  for (const qxcmd::Command& c : qxcmd::kCommands) {
    // A row without a text has nothing to compare, and strlen must not be given a null pointer.
    if (!c.text) continue;
    EXPECT_EQ(c.text[0], c.code[0]) << c.name;
    EXPECT_EQ(c.text[1], c.code[1]) << c.name;
    // Two code characters, two hex digits for each argument and the carriage return: a text with
    // one argument, such as "02E0\r", has 2 + 2 + 1 = 5.
    EXPECT_EQ(std::strlen(c.text), 2u + 2u * static_cast<size_t>(c.args) + 1u) << c.name;
  }
}

}  // namespace
