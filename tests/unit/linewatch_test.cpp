// The monitor's reading of the library's line trace: what a sequence of
// trace lines says is wrong with the board's side of the line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/qxtrace.h"
#include "harness.h"
#include "tools/monitor/line_watch.h"
#include "tools/monitor/linetrace.h"

namespace {

// A line as the trace file holds it, taken apart and fed.
void feed(qxmon::LineWatch& w, const char* text) {
  qxmon::linetrace::Line l;
  // A line that parse() refuses is dropped without a word, so a slip in a case's text shows only
  // as a different verdict later.
  if (qxmon::linetrace::parse(text, &l)) w.feed(l);
}

// One trace and the verdict it must lead to. The sentence is checked by its opening and by one
// part, so the rest of its wording can change without touching the table.
struct Case {
  const char* name;
  std::vector<const char*> lines;
  // Passed to fault() as it stands. With true, the sentence for the copied reply must also hold "A
  // reply came that no command waits for."
  bool strayReported;
  const char* fault;  // "" for none; else the text it must start with
  const char* has;    // and a part it must hold
};

// Times are in microseconds, and a delay counts from the command's own TX line, not from the
// time-out. The late reset reply gives 1500147 - 313 = 1499834, about 1.50 s. The late read reply
// is matched to 02E0 by its code 02, although the fence 21 went out in between. In the slow case
// the replies take 500229, 500051 and 300, so 2 of 3 reach 100 ms. In the token case the last
// line's words speak of a stray reply, but its token says frame, so only one stray is counted.
const Case kCases[] = {
    {"a healthy exchange",
     {"         120 -- opened COM5", "        1604 TX 30330D  \"03\\r\"", "        1762 RX 243033  \"$03\"  reply to 03",
      "        1958 TX 313130300D  \"1100\\r\"",
      "        4139 RX 2431313141324233433444303030303030303030303430  \"$111A2B3C4D000000000040\"  frame"},
     false, "", ""},
    {"CR LF: lines that begin with a line feed",
     {"        1604 TX 30330D  \"03\\r\"", "        1762 RX 243033  \"$03\"  reply to 03",
      "     1002191 TX 34310D  \"41\\r\"", "     1002473 RX 0A243431  \"\\n$41\"  ignored"},
     false, "the board ends its lines with CR LF: 1 line from it began with a line feed", "RX 0A243431"},
    {"a reply and its copy",
     {"        2880 TX 30330D  \"03\\r\"", "        3164 RX 243033  \"$03\"  reply to 03",
      "        3190 RX 243033  \"$03\"  late reply or copy (03), passed over"},
     true, "the board answers twice: 1 reply came a second time (RX 243033)", "A reply came that no command waits for."},
    {"a copy that came while no command waited",
     {"        2880 TX 30330D  \"03\\r\"", "        3164 RX 243033  \"$03\"  reply to 03",
      "        3190 RX 243033  \"$03\"  reply (03) that no command waits for"},
     false, "the board answers twice", "RX 243033"},
    {"bytes that are not the protocol's",
     {"        2109 TX 30330D  \"03\\r\"", "        2310 RX DC0465AA1FAD  \"\\xDC\\x04e\\xAA\\x1F\\xAD\"  ignored",
      "        2329 RX 243033  \"$03\"  reply to 03"},
     false, "bytes came that are not the protocol's: 1 line the library passed over (DC0465AA1FAD)", "115200 8N1"},
    {"an unasked reply of another code",
     {"        2880 TX 30330D  \"03\\r\"", "        3164 RX 243033  \"$03\"  reply to 03",
      "        3190 RX 243431  \"$41\"  reply (41) that no command waits for"},
     true, "replies came that no command waits for (1, e.g. RX 243431)", "QXDB::ThreadProc"},
    {"nothing at all",
     {"         120 -- opened COM5", "        1527 TX 30330D  \"03\\r\"", "     1002704 -- no reply to 03 within 1000 ms",
      "     1003057 TX 313130300D  \"1100\\r\""},
     false, "nothing came back from the board: 2 commands went out and not one byte came in", "powered and wired"},
    {"a reply after the library's time-out: slow, not silent",
     {"         313 TX 30330D  \"03\\r\"", "     1002451 -- no reply to 03 within 1000 ms",
      "     1002602 TX 313130300D  \"1100\\r\"",
      "     1004803 RX 2431313141324233433444303030303030303030303430  \"$111A2B3C4D000000000040\"  frame",
      "     1500147 RX 243033  \"$03\"  late reply or copy (03), passed over"},
     false, "the board is slow, not silent: it answered the reset after about 1.50 s, past the library's 1 s time-out",
     "(RX 243033)"},
    {"a late read reply after a fence, with no command waiting",
     {"        1749 TX 303245300D  \"02E0\\r\"", "     1002818 -- no reply to 02E0 within 1000 ms",
      "     1003053 TX 32310D  \"21\\r\"", "     1502841 RX 2430323033  \"$0203\"  reply (02) that no command waits for"},
     true, "the board is slow, not silent: it answered the read of register E0 after about 1.50 s", "RX 2430323033"},
    {"replies in time, but slow",
     {"         401 TX 30330D  \"03\\r\"", "      500630 RX 243033  \"$03\"  reply to 03",
      "      501749 TX 303245300D  \"02E0\\r\"", "     1001800 RX 2430323033  \"$0203\"  reply to 02E0",
      "     1002000 TX 32310D  \"21\\r\"", "     1002300 RX 243231303030303030303030303430  \"$21000000000040\"  fence 21"},
     false, "the board answers slowly: 2 of 3 replies took 100 ms or more (about 0.50 s, the slowest 0.50 s)",
     "within the library's 1 s time-out"},
    {"the kind comes from its token, whatever the words",
     {"        2880 TX 30330D  \"03\\r\"", "        3164 RX 243033  \"$03\"  reply to 03  [reply]",
      "        3190 RX 243431  \"$41\"  a reply nobody asked for  [stray]",
      "        3200 RX 0A243431  \"\\n$41\"  reply (41) that no command waits for  [frame]"},
     true, "replies came that no command waits for (1, e.g. RX 243431)", "QXDB::ThreadProc"},
    {"a quote inside the text does not hide the remark",
     {"        1604 TX 30330D  \"03\\r\"", "        1762 RX 0A22  \"\\n\\\"\"  ignored"}, false,
     "bytes came that are not the protocol's", "0A22"},
};

TEST(LineWatch, TraceSequences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new watch, because a watch gathers counts over all the lines fed to it.
    qxmon::LineWatch w;
    for (const char* l : c.lines) feed(w, l);
    const std::string f = w.fault(c.strayReported);
    // The healthy case needs its own comparison: an empty opening would match any sentence in the
    // prefix check below, and a false alarm would pass.
    if (!*c.fault) {
      EXPECT_EQ(f, "");
      continue;
    }
    // rfind with position 0 can match only at the start of the sentence, which makes it a prefix
    // check; a match further in gives npos.
    EXPECT_EQ(f.rfind(c.fault, 0), 0u) << f;
    EXPECT_NE(f.find(c.has), std::string::npos) << f;
  }
}

// Each fault the lines show has its own sentence, the weightiest first; a
// slow board's late reply is not also a reply that no command waits for.
TEST(LineWatch, EveryFaultIsNamedOnce) {
  qxmon::LineWatch w;
  // Three faults in one trace. The line that begins with 0A counts for CR LF and not also as
  // foreign bytes. The reply to 21 comes 1500000 - 400 = 1499600 microseconds after its command,
  // about 1.50 s, and counts as slow, not also as a copy.
  for (const char* l : {"         100 TX 30330D  \"03\\r\"", "         200 RX 0A243033  \"\\n$03\"  ignored",
                        "         300 RX DC0465  \"\\xDC\\x04e\"  ignored", "         400 TX 32310D  \"21\\r\"",
                        "     1500000 RX 243231303030303030303030303430  \"$21000000000040\"  late reply or copy (21), passed over"})
    feed(w, l);
  const std::vector<std::string> f = w.faults(false);
  // The exact count matters as much as the texts: a line counted under two faults would add a
  // fourth sentence. It is an ASSERT because the indexing below needs all three.
  ASSERT_EQ(f.size(), 3u);
  // faultKind() gives the opening of the sentence without the counts and examples that follow, so
  // one kind of fault compares equal whatever its numbers.
  EXPECT_EQ(qxmon::LineWatch::faultKind(f[0]), "the board ends its lines with CR LF");
  EXPECT_EQ(qxmon::LineWatch::faultKind(f[1]), "bytes came that are not the protocol's");
  EXPECT_EQ(qxmon::LineWatch::faultKind(f[2]), "the board is slow, not silent");
  EXPECT_NE(f[2].find("the accelerometer poll after about 1.50 s"), std::string::npos) << f[2];
  // fault() gives the first sentence of faults(), so the order of the list decides which fault is
  // named when only one is asked for.
  EXPECT_EQ(w.fault(false), f[0]);
}

TEST(LineWatch, AMarkStartsANewWindowAndTheTraceIsTakenApart) {
  qxmon::LineWatch w;
  feed(w, "        1527 TX 30330D  \"03\\r\"");
  // One command out and nothing back is enough for silent() to hold.
  EXPECT_TRUE(w.silent());
  w.mark();
  // Silence needs a command sent within the window. Right after a mark none has been, so the
  // unanswered command from before it must no longer raise a fault.
  EXPECT_FALSE(w.silent());
  EXPECT_EQ(w.fault(false), "");
  // The total runs on across marks: the command sent before the mark still counts.
  EXPECT_EQ(w.totalSent(), 1);
  qxmon::linetrace::Line t;
  // The file's heading is no trace line, and parse() says so by returning false.
  EXPECT_FALSE(qxmon::linetrace::parse("# QX5120 line trace: time in microseconds", &t));
  ASSERT_TRUE(qxmon::linetrace::parse("        1762 RX 243033  \"$03\"  reply to 03", &t));
  EXPECT_EQ(t.hex, "243033");
  EXPECT_EQ(t.what, "reply to 03");
}

// A line's kind: from the token the library writes after its words; from
// the words alone in a trace written before the token.
TEST(LineTrace, TheKindIsTheTokensAndAnOldTraceIsReadByItsWords) {
  using qxtrace::Kind;
  // The subject is the command or code that the words name: "03" from "reply (03)", the whole
  // "02E0" from "reply to 02E0", and empty for words that name none, such as "seen again". A token
  // that is not known gives kUnknown and does not fall back to the words, even where those would
  // say reply. The token itself is not part of what. A TX line has neither kind nor words.
  const struct {
    const char* line;
    Kind kind;
    const char* what;
    const char* subject;
  } cases[] = {
      {"  1762 RX 243033  \"$03\"  reply to 03  [reply]", Kind::kReply, "reply to 03", "03"},
      {"  1762 RX 2432  \"$21\"  fence 21  [fence]", Kind::kFence, "fence 21", "21"},
      {"  1762 RX 2431  \"$11\"  frame  [frame]", Kind::kFrame, "frame", ""},
      {"  1762 RX 243033  \"$03\"  late reply or copy (03), passed over  [late]", Kind::kLate,
       "late reply or copy (03), passed over", "03"},
      {"  1762 RX 243431  \"$41\"  reply (41) that no command waits for  [stray]", Kind::kStray,
       "reply (41) that no command waits for", "41"},
      {"  1762 RX 0A  \"\\n\"  ignored  [ignored]", Kind::kIgnored, "ignored", ""},
      // The token holds where the words say otherwise, or are new.
      {"  1762 RX 2431  \"$11\"  frame  [ignored]", Kind::kIgnored, "frame", ""},
      {"  1762 RX 243033  \"$03\"  seen again  [late]", Kind::kLate, "seen again", ""},
      {"  1762 RX 243033  \"$03\"  reply to 03  [novel]", Kind::kUnknown, "reply to 03", ""},
      // Brackets inside the line's own text are bytes, not a kind.
      {"  1762 RX 5B6C6174655D  \"[late]\"  ignored", Kind::kIgnored, "ignored", ""},
      // Written before the token.
      {"  1762 RX 243033  \"$03\"  reply to 02E0", Kind::kReply, "reply to 02E0", "02E0"},
      {"  1762 RX 2432  \"$21\"  fence 21", Kind::kFence, "fence 21", "21"},
      {"  1762 RX 243033  \"$03\"  late reply or copy (03), passed over", Kind::kLate,
       "late reply or copy (03), passed over", "03"},
      {"  1762 RX 243431  \"$41\"  reply (41) that no command waits for", Kind::kStray,
       "reply (41) that no command waits for", "41"},
      {"  1762 RX 2431  \"$11\"  frame", Kind::kFrame, "frame", ""},
      {"  1762 RX 0A  \"\\n\"  ignored", Kind::kIgnored, "ignored", ""},
      {"  1762 RX 0A  \"\\n\"  something else", Kind::kUnknown, "something else", ""},
      {"  1762 TX 30330D  \"03\\r\"", Kind::kUnknown, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    qxmon::linetrace::Line t;
    // A refused line would leave t without the values to compare, so the test stops here.
    ASSERT_TRUE(qxmon::linetrace::parse(c.line, &t));
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.what, c.what);
    EXPECT_EQ(t.subject, c.subject);
  }
}

// Sets the trace file's name in the environment, or takes the variable away for an empty path.
void setTraceFile(const char* path) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so this one call serves both cases.
  _putenv_s("QX_TRACE", path);
#else
  // setenv with an empty text would leave the variable defined but empty; only unsetenv removes
  // it.
  if (*path) setenv("QX_TRACE", path, 1);
  else unsetenv("QX_TRACE");
#endif
}

// What the library writes of each kind, the tools read back as that kind,
// with its words and the command or code it names.
TEST(LineTrace, TheToolsReadEveryKindTheLibraryWrites) {
  qxtest::TempDir dir;
  // The variable has to be in place before start(). The name has no folder, so the library and the
  // ifstream below must see the same current folder.
  setTraceFile("trace.txt");
  qxtrace::start();
  ASSERT_TRUE(qxtrace::on());
  // One line for each row of the table, in its order, so that got[i] can be compared with row i
  // further down.
  for (const qxtrace::KindText& k : qxtrace::kKindTexts) qxtrace::received("$03", 3, k.kind, "03");
  // A null subject must still give a line that can be read back; it comes last, at index n.
  qxtrace::received("$03", 3, qxtrace::Kind::kReply, nullptr);
  // The trace is stopped before the file is read, so that the reading does not race with a file
  // still being written.
  qxtrace::stop();
  // The environment belongs to the whole process; left set, the variable would still be there for
  // the tests that run after this one.
  setTraceFile("");
  // Binary mode keeps the line ends as they are in the file, so the splitter meets the CR LF of a
  // trace written on Windows.
  std::ifstream in("trace.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<qxmon::linetrace::Line> got;
  // The lines arrive in batches, so each batch is appended; assigning would keep only the last
  // one.
  qxmon::linetrace::Splitter split([] { return 0.0; }, [&got](const std::vector<qxmon::linetrace::Line>& l) {
    got.insert(got.end(), l.begin(), l.end());
  });
  split.feed(text.data(), text.size());
  const size_t n = std::size(qxtrace::kKindTexts);
  // One line for each kind and the one without a subject. The file's text is printed on failure,
  // since a count alone would not show which line was lost.
  ASSERT_EQ(got.size(), n + 1) << text;
  for (size_t i = 0; i < n; ++i) {
    const qxtrace::KindText& k = qxtrace::kKindTexts[i];
    SCOPED_TRACE(k.token);
    EXPECT_EQ(got[i].dir, 'R');
    EXPECT_EQ(got[i].kind, k.kind);
    // Words with a '%' have a place for the code and must give back "03"; words without one, such
    // as those of a frame, must give an empty subject although "03" was passed in.
    EXPECT_EQ(got[i].subject, std::string(k.words).find('%') == std::string::npos ? "" : "03");
  }
  EXPECT_EQ(got[n].kind, qxtrace::Kind::kReply);
  // With no subject the words end after "reply to ", and the space at the end is kept.
  EXPECT_EQ(got[n].what, "reply to ");
  // The file as a person reads it.
  EXPECT_NE(text.find(" RX 243033  \"$03\"  reply to 03  [reply]"), std::string::npos) << text;
  EXPECT_NE(text.find(" RX 243033  \"$03\"  reply (03) that no command waits for  [stray]"), std::string::npos) << text;
}

// Lines written in text mode (Windows) end with CR LF; a line cut across two
// reads is taken whole.
TEST(LineWatch, TheSplitterTakesCrLfAndLinesCutAcrossReads) {
  std::vector<qxmon::linetrace::Line> got;
  qxmon::linetrace::Splitter s([] { return 10.0; },
                               [&got](const std::vector<qxmon::linetrace::Line>& l) { got.insert(got.end(), l.begin(), l.end()); });
  // The text stops inside the hex column of its third line: "30" ends this read and "330D" begins
  // the next, which together must read 30330D.
  const std::string text = "# QX5120 line trace\r\n        1762 RX 243033  \"$03\"  reply to 03\r\n   2000 TX 30";
  s.feed(text.data(), text.size());
  const std::string rest = "330D  \"03\\r\"\r\n";
  s.feed(rest.data(), rest.size());
  // The heading yields no entry, and the cut line yields one, not two, so three lines of text give
  // two.
  ASSERT_EQ(got.size(), 2u);
  // The comparison is exact, so a carriage return left at the end of the line would fail it.
  EXPECT_EQ(got[0].what, "reply to 03");
  EXPECT_EQ(got[1].dir, 'T');
  EXPECT_EQ(got[1].hex, "30330D");
}

}  // namespace
