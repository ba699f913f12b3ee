// The board model and the library's command set agree: the model has a
// handler for each row and none for a code the set lacks, and it answers
// each row's command as the row says, with every field the library reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bridge/commands.h"
#include "simboard/boardsim.h"

namespace {

// The board's end of the line, keeping what the board writes.
class Capture : public BoardSim::Line {
 public:
  explicit Capture(std::string* out) : out_(out) {}
  void write(const std::string& bytes, const std::string&) override { *out_ += bytes; }
  void hangUp() override {}
  bool restore() override { return true; }

 private:
  std::string* out_;
};

TEST(BoardCommands, EveryRowHasAHandlerAndEveryHandlerARow) {
  const std::vector<std::string> codes = BoardSim::answeredCodes();
  for (const qxcmd::Command& c : qxcmd::kCommands)
    EXPECT_EQ(std::count(codes.begin(), codes.end(), c.code), 1) << c.code << " (" << c.name << ")";
  for (const std::string& code : codes) {
    ASSERT_EQ(code.size(), 2u) << code;
    EXPECT_NE(qxcmd::commandWithCode(code[0], code[1]), nullptr) << "the model answers " << code;
  }
}

TEST(BoardCommands, EachRowIsAnsweredWithOneLineOfItsCodeAndItsFields) {
  BoardSim board;
  std::string out;
  board.attachLine(std::make_unique<Capture>(&out));
  ASSERT_EQ(board.control("measure_delay 0"), "ok");
  for (const qxcmd::Command& c : qxcmd::kCommands) {
    SCOPED_TRACE(c.name);
    // A row's whole command, or its code with arguments: E1 (and AB).
    std::string command = c.text ? c.text : std::string(c.code) + (c.args == 2 ? "E1AB" : "E1") + "\r";
    out.clear();
    board.receive(command.data(), command.size());
    board.flushDue();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\r'), 1) << out;
    ASSERT_EQ(out.back(), '\r') << out;
    const std::string line = out.substr(0, out.size() - 1);
    // An awaited command gets its reply; the start of a measurement, its frame.
    EXPECT_EQ(line.compare(0, 3, std::string("$") + c.code), 0) << line;
    EXPECT_EQ(qxcmd::isMeasurementFrame(line.c_str()), !c.awaited) << line;
    for (size_t i = 0; i < c.nFields; ++i) {
      int32_t v = -1;
      EXPECT_TRUE(qxcmd::parseField(line.c_str(), line.size(), c.fields[i], &v)) << line << " at " << c.fields[i];
    }
  }
}

}  // namespace
