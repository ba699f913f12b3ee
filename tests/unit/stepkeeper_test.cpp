// The link's rules for keeping in step, as a table of line sequences: each
// row a sequence of commands sent, lines received, waits given up and
// openings, with what each line is and which fence goes before a command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/stepkeeper.h"

namespace {

using qxstep::Line;

// A step of a row:
//   "> 02E1"        the command goes out unfenced (no fence is due)
//   "> 02E1 | 21"   the fence 21 is due before 02E1 and goes out
//   "then 02E1"     the command goes out behind its fence
//   "check 21"      the check due after a transfer is 21 and goes out;
//   "check -"       no check is due
//   "LINE = WHAT"   a line comes: reply, fence (the fence's own reply),
//                   late, stray, other; "+done" when the awaited fence has
//                   done its work; "!" when the link finds itself out of step
//   "timeout"       the awaited command is given up on (time-out or close)
//   "open"          the port is opened again
//   "[" / "]"       a read of the port begins / ends; a reply taken in a
//                   read is "reply?" while a later line of the read may
//                   still make it suspect, and "+suspects" marks the line
//                   that makes the read's replies in doubt suspect
//   "doubling" / "trusting"  whether every command is fenced
//   "+MS"           time passes; "wait 02E1 = MS": the copies the command
//                   must wait out before it goes; "window = MS": the copy
//                   window
// Before a command or fence goes out, the time it must wait out passes, as
// the link waits it out; lines come at the time then.
struct Row {
  const char* name;
  std::vector<std::string> steps;
};

const char* kPoll = "$2100FE00020080";  // a poll's reply

std::string text(const char* command) { return command ? std::string(command, command[0] ? std::strlen(command) - 1 : 0) : "-"; }

std::string describe(const qxstep::Verdict& s) {
  static const char* const kNames[] = {"reply", "fence", "late", "stray", "other"};
  std::string d = kNames[static_cast<int>(s.line)];
  if (s.fenceDone && s.line != Line::kFenceReply) d += "+done";
  if (s.line == Line::kFenceReply && !s.fenceDone) d += "-notdone";
  if (s.outOfStep) d += "!";
  if (s.inDoubt) d += "?";
  if (s.suspectsInDoubt) d += "+suspects";
  return d;
}

void run(const Row& row) {
  qxstep::StepKeeper k;
  int64_t now = 1000;
  auto waitOut = [&](const std::string& cmd) {
    now += k.copyWait(cmd.c_str(), now);
    EXPECT_EQ(k.copyWait(cmd.c_str(), now), 0);
  };
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const std::string& st = row.steps[i];
    SCOPED_TRACE(std::string(row.name) + ", step " + std::to_string(i + 1) + ": " + st);
    if (st.rfind("> ", 0) == 0) {
      const size_t bar = st.find(" | ");
      const std::string cmd = st.substr(2, bar == std::string::npos ? std::string::npos : bar - 2) + "\r";
      const char* fence = k.fenceFor(cmd.c_str());
      if (bar == std::string::npos) {
        ASSERT_EQ(text(fence), "-");
        waitOut(cmd);
        k.sent(cmd.c_str());
      } else {
        ASSERT_EQ(text(fence), st.substr(bar + 3));
        waitOut(fence);
        k.sentFence(fence, cmd.c_str());
      }
    } else if (st.rfind("then ", 0) == 0) {
      const std::string cmd = st.substr(5) + "\r";
      waitOut(cmd);
      k.sent(cmd.c_str());
    } else if (st.rfind("check ", 0) == 0) {
      const char* check = k.check();
      ASSERT_EQ(text(check), st.substr(6));
      if (check) {
        waitOut(check);
        k.sentCheck(check);
      }
    } else if (st[0] == '+') {
      now += std::stoi(st.substr(1));
    } else if (st.rfind("wait ", 0) == 0) {
      const size_t eq = st.find(" = ");
      EXPECT_EQ(k.copyWait((st.substr(5, eq - 5) + "\r").c_str(), now), std::stoi(st.substr(eq + 3)));
    } else if (st.rfind("window = ", 0) == 0) {
      EXPECT_EQ(k.copyWindowMs(), std::stoi(st.substr(9)));
    } else if (st == "timeout") {
      k.gaveUp();
    } else if (st == "open") {
      k.opened();
    } else if (st == "[" || st == "]") {
      st == "[" ? k.readBegins() : k.readEnds();
      EXPECT_EQ(k.inRead(), st == "[");
    } else if (st == "doubling" || st == "trusting") {
      EXPECT_EQ(k.doubling(), st == "doubling");
    } else {
      const size_t eq = st.rfind(" = ");
      ASSERT_NE(eq, std::string::npos);
      const std::string line = st.substr(0, eq);
      EXPECT_EQ(describe(k.received(line.c_str(), line.size(), now)), st.substr(eq + 3));
    }
  }
}

// n commands of a 6-byte read each behind its fence, as while the board
// is taken to answer twice (no copies come).
std::vector<std::string> fencedReads(int n) {
  std::vector<std::string> s;
  for (int i = 0; i < n; ++i) {
    const std::string cmd = "02E" + std::to_string(1 + i % 6);
    s.insert(s.end(), {"> " + cmd + " | 21", std::string(kPoll) + " = fence", "then " + cmd, "$0211 = reply"});
  }
  return s;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"a healthy board: each line of the code is the reply, frames go on",
       {"> 02E1", "$0211 = reply", "> 21", "$11A1B2C3D400FF0001007F = other", std::string(kPoll) + " = reply",
        "> 02E2", "$0222 = reply", "trusting"}},
      {"lines that are never replies, while a command waits",
       {"> 02E1", "\n$0211 = other", "$0 = other", " = other", "$99AB = other", "$11 = other", "$0211 = reply"}},
      {"a late reply after its wait: passed over, the next read needs no fence",
       {"> 02E1", "timeout", "$0211 = late", "> 02E2", "$0222 = reply", "trusting"}},
      {"a late reply during the fence: the fence is done at its own reply",
       {"> 02E1", "timeout", "> 02E2 | 21", "$0211 = late", std::string(kPoll) + " = fence", "then 02E2",
        "$0222 = reply"}},
      // Copies of replies taken already, as from a board that starts to
      // answer twice: they come before the fence's reply, which alone ends
      // the fence.
      {"copies nobody can place do not end a fence",
       {"> 02E1", "$0211 = reply", "> 02E2", "$0211 = reply", "$0222 = stray!", "> 02E3 | 21", "$0222 = stray",
        "$0233 = stray", std::string(kPoll) + " = fence", std::string(kPoll) + " = late", "then 02E3",
        "$0233 = reply"}},
      {"a lost reply: the fence's reply puts the link back in step",
       {"> 02E1", "timeout", "> 02E2 | 21", std::string(kPoll) + " = fence", "then 02E2", "$0222 = reply"}},
      {"a lost poll reply: the next poll goes behind a read of the mode",
       {"> 21", "timeout", "> 21 | 02E0", "$0203 = fence", "then 21", std::string(kPoll) + " = reply"}},
      {"a late poll reply, then a read: different codes need no fence",
       {"> 21", "timeout", "> 02E1", std::string(kPoll) + " = late", "$0211 = reply"}},
      {"a fence cut short by the close: the next session's fence is answered at once",
       {"> 02E1", "timeout", "> 02E2 | 21", "timeout", "open", "> 02E1 | 21", std::string(kPoll) + " = late+done",
        "then 02E1", "$0211 = reply", "> 02E2", "$0222 = reply"}},
      {"a fence cut short by the close whose reply comes in the next session after all",
       {"> 02E1", "timeout", "> 02E2 | 21", "timeout", "open", "> 02E1 | 21", std::string(kPoll) + " = late+done",
        "then 02E1", std::string(kPoll) + " = late", "$0211 = reply"}},
      {"a hang-up mid-transfer: the read of before is held over the new opening",
       {"> 02E3", "timeout", "open", "> 02E4 | 21", "$0233 = late", std::string(kPoll) + " = fence", "then 02E4",
        "$0244 = reply"}},
      {"a doubled fence reply is never a register value",
       {"> 21", "timeout", "> 21 | 02E0", "$0203 = fence", "then 21", "$0203 = stray!",
        std::string(kPoll) + " = reply", "doubling", "> 02E3 | 21", std::string(kPoll) + " = fence",
        "then 02E3", "$0233 = reply", "> 02E4 | 21", std::string(kPoll) + " = fence", "then 02E4", "$0244 = reply"}},
      {"a doubled fence reply in one read with it",
       {"> 02E1", "timeout", "> 02E2 | 21", std::string(kPoll) + " = fence", std::string(kPoll) + " = stray!",
        "then 02E2", "$0222 = reply", "doubling"}},
      {"both fence codes held: the fence waits for the lines that settle the read of before",
       {"> 21", "timeout", "> 02E1", "timeout", "> 02E2 | 21", std::string(kPoll) + " = late", "timeout",
        "> 02E2 | 21", std::string(kPoll) + " = late+done", "then 02E2", "$0222 = reply"}},
      {"a write behind a fence whose code no reply is owed of; a poll's copy is waited out",
       {"$0211 = stray!", "> 21 | 02E0", "$0203 = fence", "then 21", std::string(kPoll) + " = reply",
        "wait 21 = 100", "> 01E1AB | 21", std::string(kPoll) + " = fence", "then 01E1AB", "$01 = reply"}},
      // A board that answers every command twice, its copy landing where the
      // next command's reply is awaited: six reads back to back take copies,
      // and no line shows it until the check after the transfer.
      {"every reply twice, back to back: the check after the transfer shows it",
       {"> 02E1", "$0211 = reply", "> 02E2", "$0211 = reply", "> 02E3", "$0222 = reply", "> 02E4", "$0222 = reply",
        "> 02E5", "$0233 = reply", "> 02E6", "$0233 = reply", "check 21", "$0244 = stray!", "$0244 = stray",
        "$0255 = stray", "$0255 = stray", "$0266 = stray", "$0266 = stray", std::string(kPoll) + " = fence",
        "doubling", "check -", std::string(kPoll) + " = late", "> 02E1 | 21", std::string(kPoll) + " = fence",
        "then 02E1", std::string(kPoll) + " = late", "$0211 = reply", "$0211 = late", "> 02E2 | 21",
        std::string(kPoll) + " = fence", "then 02E2", std::string(kPoll) + " = late", "$0222 = reply",
        "$0222 = late", "doubling"}},
      {"every reply twice, with pauses: the copy comes before the next command",
       {"> 02E1", "$0211 = reply", "$0211 = stray!", "> 02E2 | 21", std::string(kPoll) + " = fence",
        std::string(kPoll) + " = late", "then 02E2", "$0222 = reply", "$0222 = late", "> 02E3 | 21",
        std::string(kPoll) + " = fence", std::string(kPoll) + " = late", "then 02E3", "$0233 = reply"}},
      // A later reply may overtake a copy: the command waits out the copies
      // that earlier commands of its code may still send.
      // The window runs from the reply: a copy that comes does not shorten
      // it, since the line taken for the reply may have been a copy.
      {"a copy that the fence's reply overtakes is waited out",
       {"$0299 = stray!", "+100", "> 02E1 | 21", std::string(kPoll) + " = fence", "then 02E1",
        std::string(kPoll) + " = late", "+50", "$0211 = reply", "> 02E2 | 21", std::string(kPoll) + " = fence",
        "wait 02E2 = 50", "+20", "wait 02E2 = 30", "$0211 = late", "wait 02E2 = 30", "+30", "wait 02E2 = 0",
        "then 02E2", "$0222 = reply"}},
      // A board that answers at once and sends each copy 20-80 ms behind:
      // replies taken before the first stray were let go at once, and their
      // copies, overtaken by later replies, still come. The next read waits
      // out the window after the latest line of its code.
      {"copies of replies let go before the fault are waited out",
       {"> 02E1", "$0211 = reply", "> 02E2", "$0222 = reply", "> 02E3", "$0233 = reply", "> 02E4", "$0244 = reply",
        "> 02E5", "$0255 = reply", "+20", "$0211 = stray!", "> 02E6 | 21", std::string(kPoll) + " = fence",
        "wait 02E6 = 100", "+30", "$0233 = stray", "wait 02E6 = 100", "$0222 = stray", "$0255 = stray",
        "$0244 = stray", "+100", "wait 02E6 = 0", "then 02E6", "$0266 = reply", "doubling"}},
      // One-byte reads that took copies before the fault showed: the read
      // that shows it, and every read after it, waits for the copies still
      // owed by the reads of before.
      {"one-byte reads shifted before the fault: after it, each read waits out the copies",
       {"> 02E1", "$0211 = reply", "> 02E2", "$0211 = reply", "> 02E3", "$0222 = reply", "$0233 = stray!",
        "> 02E4 | 21", std::string(kPoll) + " = fence", "wait 02E4 = 100", "+60", "$0222 = stray",
        "wait 02E4 = 100", "$0233 = stray", "+100", "then 02E4", "$0244 = reply", "> 02E5 | 21",
        std::string(kPoll) + " = fence", "wait 02E5 = 100", "+40", "$0244 = late", "wait 02E5 = 60", "then 02E5",
        "$0255 = reply"}},
      {"a copy that never comes holds a command up for the copy window only",
       {"$0299 = stray!", "> 02E1 | 21", std::string(kPoll) + " = fence", "then 02E1", "$0211 = reply",
        "+100", "wait 02E2 = 0", "wait 21 = 0", "> 02E2 | 21", std::string(kPoll) + " = fence", "then 02E2",
        "$0222 = reply"}},
      // Copies that come later than the window: the lag seen, with a margin,
      // becomes the window, up to its most; the port opened again (maybe
      // to another board) starts from the usual window.
      {"a copy later than the window widens it",
       {"$0299 = stray!", "window = 100", "+100", "> 02E1 | 21", std::string(kPoll) + " = fence",
        std::string(kPoll) + " = late", "then 02E1", "$0211 = reply", "+130", "$0211 = late", "window = 155",
        "> 02E2 | 21", std::string(kPoll) + " = fence", "then 02E2", "$0222 = reply", "wait 02E3 = 155", "+700",
        "wait 02E3 = 0", "$0222 = stray", "window = 500", "open", "window = 100"}},
      // A reply nobody waits for in the read of a reply taken shows the
      // board answering twice: the reply taken may be an earlier one's copy.
      {"a reply nobody waits for after a reply in the same read makes it suspect",
       {"> 02E1", "[", "$0211 = reply?", "$0299 = stray!+suspects", "]", "doubling"}},
      {"one in a later read casts no doubt on a reply of before",
       {"> 02E1", "[", "$0211 = reply?", "]", "[", "$0299 = stray!", "]", "> 21 | 02E0", "[", "$0203 = fence",
        "]", "then 21", "[", std::string(kPoll) + " = reply", "$41 = stray", "]"}},
      {"a late reply or a frame in the read casts no doubt",
       {"> 02E1", "timeout", "> 21", "[", "$0211 = late", std::string(kPoll) + " = reply?",
        "$11A1B2C3D400FF0001007F = other", "]", "trusting"}},
      {"a fence's reply, and the reply of the command behind it, are never in doubt",
       {"> 02E1", "timeout", "> 02E2 | 21", "[", std::string(kPoll) + " = fence", "$41 = stray!", "]",
        "then 02E2", "[", "$0222 = reply", "$03 = stray", "]"}},
      {"a check's reply is never in doubt",
       {"> 02E1", "$0211 = reply", "check 21", "[", std::string(kPoll) + " = fence", "$41 = stray!", "]"}},
      {"no check after a transfer whose commands were all fenced",
       {"> 02E1", "timeout", "> 02E2 | 21", std::string(kPoll) + " = fence", "then 02E2", "$0222 = reply",
        "check -", "> 02E3", "$0233 = reply", "check 21", std::string(kPoll) + " = fence", "check -"}},
      {"one unexpected reply fences exactly the next 32 commands",
       join(join({"$0211 = stray!"}, fencedReads(32)), {"trusting", "> 02E1", "$0211 = reply"})},
      {"the 17th command in a row unfenced goes behind a fence",
       join(join([] {
              std::vector<std::string> s;
              for (int i = 0; i < 16; ++i) s.insert(s.end(), {"> 02E1", "$0211 = reply"});
              return s;
            }(),
                 {"> 02E1 | 21", std::string(kPoll) + " = fence", "then 02E1", "$0211 = reply"}),
            {"> 02E1", "$0211 = reply"})},
      {"a board that keeps answering twice keeps every command fenced",
       join(join({"$0211 = stray!"}, [] {
              std::vector<std::string> s;
              for (int i = 0; i < 40; ++i)
                s.insert(s.end(), {"> 02E1 | 21", std::string(kPoll) + " = fence", std::string(kPoll) + " = late",
                                   "then 02E1", "$0211 = reply", "$0211 = late"});
              return s;
            }()),
            {"doubling"})},
  };
  return r;
}

TEST(StepKeeper, LineSequences) {
  for (const Row& row : rows()) run(row);
}

// A silent board: every read's fence is given up on, and the board that
// comes back is read right at once (nothing piles up meanwhile).
TEST(StepKeeper, ASilentBoardThatComesBack) {
  qxstep::StepKeeper k;
  k.sent("02E1\r");
  k.gaveUp();
  for (int i = 0; i < 100; ++i) {
    ASSERT_STREQ(k.fenceFor("02E2\r"), "21\r") << i;
    k.sentFence("21\r", "02E2\r");
    k.gaveUp();
  }
  EXPECT_EQ(k.held(), 2);
  ASSERT_STREQ(k.fenceFor("02E2\r"), "21\r");
  k.sentFence("21\r", "02E2\r");
  EXPECT_TRUE(k.received(kPoll, std::strlen(kPoll)).fenceDone);
  k.sent("02E2\r");
  EXPECT_EQ(k.received("$0222", 5).line, Line::kReply);
  EXPECT_EQ(k.held(), 0);
}

// A fence whose command never went out (its sender was given up on)
// fences nothing: the next sender's command is unfenced, so its reply is in
// doubt for the rest of its read.
TEST(StepKeeper, AFenceWhoseCommandNeverWentOutFencesNothingAfter) {
  qxstep::StepKeeper k;
  k.sent("02E1\r");
  k.gaveUp();
  ASSERT_STREQ(k.fenceFor("02E2\r"), "21\r");
  k.sentFence("21\r", "02E2\r");
  EXPECT_TRUE(k.received(kPoll, std::strlen(kPoll)).fenceDone);
  k.released();  // 02E2 is not sent
  k.sent("02E3\r");
  k.readBegins();
  const qxstep::Verdict v = k.received("$0233", 5);
  k.readEnds();
  EXPECT_EQ(v.line, Line::kReply);
  EXPECT_TRUE(v.inDoubt);
}

}  // namespace
