// The monitor's reading of the library's reports: which report names a
// lost line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/qxreports.h"
#include "tools/monitor/reports.h"

namespace qxmon {
namespace reports {
// The capture's side, which these tests do not start.
void handleSyncMark(unsigned long) {}
void passOn(const char*, size_t) {}
void sync() {}
}  // namespace reports
}  // namespace qxmon

namespace {
namespace reports = qxmon::reports;

// One report as the library writes it: the prefix, then the text.
void report(const std::string& text) {
  reports::feed("QX Error Report : ", std::strlen("QX Error Report : "));
  const std::string line = text + "\r\n";
  reports::feed(line.data(), line.size());
}

const std::string kWrite = "QXCOM_Tx : WriteFile (0x15): Not ready.";
const std::string kReader = qxmsg::kReaderEmptyEventMask;

std::string takenLoss() {
  std::string t;
  EXPECT_TRUE(reports::takeLineLoss(&t));
  return t;
}

TEST(MonitorReports, AFailedWriteWaitsForTheReadersReportThatNamesTheLoss) {
  reports::clearLineLoss();
  report(kWrite);
  const std::string taken = takenLoss();
  EXPECT_EQ(taken, kWrite);
  std::thread reader([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    report(kReader);
  });
  EXPECT_EQ(reports::lineLossText(taken, 5000), kReader + "; a write failed too: " + kWrite);
  reader.join();
}

TEST(MonitorReports, TheReadersReportNamesTheLossWhicheverCameFirst) {
  struct Case {
    const char* name;
    std::string first, second, want;
  };
  const Case cases[] = {
      {"reader, then write", kReader, kWrite, kReader + "; a write failed too: " + kWrite},
      {"reader alone", kReader, "", kReader},
      {"write alone", kWrite, "", kWrite},
      // A stray reply is the reader's too, but the line is not lost.
      {"stray reply, then write", qxmsg::kReaderStrayReply, kWrite, kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports::clearLineLoss();
    report(c.first);
    if (!c.second.empty()) report(c.second);
    EXPECT_EQ(reports::lineLossText(takenLoss(), 0), c.want);
  }
}

TEST(MonitorReports, AReaderReportOfAnEarlierSessionDoesNotNameANewLoss) {
  reports::clearLineLoss();
  report(kReader);
  reports::clearLineLoss();  // the device brought up again
  report(kWrite);
  EXPECT_EQ(reports::lineLossText(takenLoss(), 0), kWrite);
}

}  // namespace
