// The error report's formatting.
#include <gtest/gtest.h>

#include <string>

#include "common/qxerror.h"
#include "common/qxos.h"
#include "harness.h"

namespace {

// Takes the reports and empties the list, so each call covers just what was written since the last
// one. With none it fails the test and returns "", which keeps the caller from indexing an empty
// list.
std::string only() {
  auto all = qxtest::Reports::get().all();
  qxtest::Reports::get().clear();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? "" : all[0];
}

TEST(ErrorReport, PlainMessageEndsInALineBreak) {
  qxtest::Reports::get().clear();
  EXPECT_EQ(QXErrorReport(0, "QXDB::Send : %s", "Can't get ack."), 0u);
  EXPECT_EQ(only(), "QX Error Report : QXDB::Send : Can't get ack.\r\n");
}

// The system's text already ends in CR LF, so the report must not add a second line break. The
// last error is set directly before the report, which reads it, prints it in hex and returns it.
TEST(ErrorReport, SystemErrorAddsTheCodeAndItsText) {
  qxtest::Reports::get().clear();
  char text[1024];
  ASSERT_TRUE(qx::systemErrorText(2, text, sizeof text));
  qx::setLastError(2);
  EXPECT_EQ(QXErrorReport(1, "QXCOM_Open : CreateFile"), 2u);
  EXPECT_EQ(only(), std::string("QX Error Report : QXCOM_Open : CreateFile (0x2): ") + text);
  EXPECT_EQ(std::string(text).substr(std::string(text).size() - 2), "\r\n");
  qx::setLastError(0xABC);
  QXErrorReport(1, "x");
  EXPECT_EQ(only().rfind("QX Error Report : x (0xABC): ", 0), 0u);
}

// The two named reports write what QXErrorReport writes with its flag.
TEST(ErrorReport, NamedReportsMatchTheFlaggedForm) {
  qxtest::Reports::get().clear();
  qx::report("QXCOM_Open : The port number(%d) is invalid.", 7);
  EXPECT_EQ(only(), "QX Error Report : QXCOM_Open : The port number(7) is invalid.\r\n");
  qx::setLastError(2);
  EXPECT_EQ(qx::reportSystemError("QXCOM_Open : CreateFile"), 2u);
  const std::string named = only();
  // Set again so that the second report starts from the same code whatever the first one left
  // behind.
  qx::setLastError(2);
  QXErrorReport(1, "QXCOM_Open : CreateFile");
  EXPECT_EQ(only(), named);
  // The system-error text is not a format: a '%' in it stays as it is.
  qx::setLastError(2);
  // Used as a format, this would fetch an argument that was never passed.
  qx::reportSystemError("100%s");
  EXPECT_EQ(only().rfind("QX Error Report : 100%s (0x2): ", 0), 0u);
}

// Two cuts follow each other: 2000 characters become 1023, then 1021 to leave room for CR LF.
// Hence 1021 is the longest message that arrives whole, and 1022 and 1023 lose one and two
// characters.
TEST(ErrorReport, LongMessagesAreCut) {
  qxtest::Reports::get().clear();
  const std::string big(2000, 'm');
  QXErrorReport(0, "%s", big.c_str());
  // The message keeps 1023 characters; the output keeps 1021 plus CR LF.
  EXPECT_EQ(only(), "QX Error Report : " + std::string(1021, 'm') + "\r\n");
  for (size_t n : {1021u, 1022u, 1023u}) {
    QXErrorReport(0, "%s", std::string(n, 'k').c_str());
    const std::string want = n <= 1021 ? std::string(n, 'k') + "\r\n" : std::string(1021, 'k') + "\r\n";
    EXPECT_EQ(only(), "QX Error Report : " + want) << n;
  }
  // With a system error the same limit holds for message, code and text together: 1023 characters
  // after the 18 of the heading, the CR LF included.
  qx::setLastError(5);
  QXErrorReport(1, "%s", big.c_str());
  const std::string r = only();
  EXPECT_EQ(r.size(), std::string("QX Error Report : ").size() + 1023);
  EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
}

}  // namespace
