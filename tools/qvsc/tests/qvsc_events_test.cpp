// qvsc's "events" command against the event log of a temporary platform root (no manager needed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "eventlog/eventlog.h"
#include "qvsc/qvsc.h"
#include "temp_platform_root.h"

namespace {

class QvscEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-qvsc-events");
    ASSERT_FALSE(root_.empty());
    setenv("VELTRANE_JOURNAL_SOCKET", "", 1);
  }
  void TearDown() override { testsupport::LeaveTempPlatformRoot(root_); }

  // Joins the error text to the output, so a test can look for either in one string; on success
  // the error part is normally empty.
  static int Run(std::vector<std::string> args, std::string* out) {
    std::string err;
    out->clear();
    int rc = qvsc::RunCommand(args, out, &err);
    *out += err;
    return rc;
  }

  std::string root_;
};

TEST_F(QvscEvents, ShowsTheEventsOldestFirstAndTheNewestCount) {
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_NE(h, nullptr);
  // Writes three events with the texts a, b and c and the ids 0xC004000A to 0xC004000C. Only the
  // middle one is an error, so a mix-up in order or type shows.
  for (int i = 0; i < 3; ++i) {
    std::u16string s = u"text " + std::u16string(1, static_cast<char16_t>(u'a' + i));
    LPCWSTR strings[] = {s.c_str(), u"line\r\nbreak"};
    ASSERT_TRUE(ReportEventW(h, i == 1 ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 1, 0xC004000A + i, nullptr,
                             2, 0, strings, nullptr));
  }
  DeregisterEventSource(h);

  std::string out;
  EXPECT_EQ(Run({"events"}, &out), 0);
  // The carriage return and the line feed in "line\r\nbreak" each come out as a space, hence the
  // two spaces. regex_match has to cover the whole output, so an extra or missing event fails too.
  std::regex all(
      "1  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  Information  Quvira  0xC004000A  category 1\n"
      "    Event 0xC004000A of Quvira: text a; line  break\n"
      "2  .*  Error  Quvira  0xC004000B  category 1\n"
      "    Event 0xC004000B of Quvira: text b; line  break\n"
      "3  .*  Information  Quvira  0xC004000C  category 1\n"
      "    Event 0xC004000C of Quvira: text c; line  break\n");
  EXPECT_TRUE(std::regex_match(out, all)) << out;

  // A count leaves out older events but does not renumber the rest: the newest keeps its number 3.
  EXPECT_EQ(Run({"events", "Application", "1"}, &out), 0);
  EXPECT_EQ(out.rfind("3  ", 0), 0u) << out;
  EXPECT_EQ(out.find("\n2  "), std::string::npos);
  EXPECT_EQ(Run({"events", "2"}, &out), 0);
  EXPECT_EQ(out.rfind("2  ", 0), 0u) << out;

  // A log without events is no error: the code is 0 and nothing is printed.
  EXPECT_EQ(Run({"events", "Empty"}, &out), 0);
  EXPECT_EQ(out, "");
  // Three arguments exceed the limit of two, so this is a usage error before any log is read.
  EXPECT_EQ(Run({"events", "a", "1", "b"}, &out), 2);
  EXPECT_EQ(Run({"\\\\elsewhere", "events"}, &out), 1);
  EXPECT_NE(out.find("1722"), std::string::npos) << out;
}

}  // namespace
