// qvevent run as a program against a temporary platform root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "eventlog/eventlog.h"
#include "win32/root.h"

namespace {

// Runs the built program as a child process on events that the test itself has reported, and
// compares its output and exit code. SetUp points both processes at a fresh temporary directory
// through the environment, which the child inherits, so this has to happen before the first event
// is reported.
class QvEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-qvevent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    setenv("VELTRANE_JOURNAL_SOCKET", "", 1);
    win32::ResetPlatformRootForTests();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("VELTRANE_ROOT");
    win32::ResetPlatformRootForTests();
  }

  // The program's output and exit code.
  static std::pair<std::string, int> Run(const std::string& args) {
    // Error text joins the output, so the empty result expected for the log "Empty" also shows
    // that nothing went to stderr.
    std::string command = std::string(QV_QVEVENT) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A child ended by a signal gives -1, which no exit code from 0 to 255 can equal.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  std::string root_;
};

TEST_F(QvEvent, ShowsTheEventsOldestFirstAndTheNewestCount) {
  HANDLE h = RegisterEventSourceW(nullptr, u"Quvira");
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3; ++i) {
    std::u16string s = u"text " + std::u16string(1, static_cast<char16_t>(u'a' + i));
    LPCWSTR strings[] = {s.c_str(), u"line\r\nbreak"};
    ASSERT_TRUE(ReportEventW(h, i == 1 ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 1, 0xC004000A + i, nullptr,
                             2, 0, strings, nullptr));
  }
  DeregisterEventSource(h);

  auto [all, rc] = Run("");
  EXPECT_EQ(rc, 0);
  // The \r\n inside the second string is expected as two spaces, one for each character, so an
  // event keeps to its two lines.
  std::regex line(
      "1  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  Information  Quvira  0xC004000A  category 1\n"
      "    Event 0xC004000A of Quvira: text a; line  break\n"
      "2  .*  Error  Quvira  0xC004000B  category 1\n"
      "    Event 0xC004000B of Quvira: text b; line  break\n"
      "3  .*  Information  Quvira  0xC004000C  category 1\n"
      "    Event 0xC004000C of Quvira: text c; line  break\n");
  EXPECT_TRUE(std::regex_match(all, line)) << all;

  auto [last, rc2] = Run("Application /n 1");
  EXPECT_EQ(rc2, 0);
  // The newest event keeps its record number 3; the numbering does not restart for the part shown.
  EXPECT_EQ(last.rfind("3  ", 0), 0u) << last;
  EXPECT_EQ(last.find("\n2  "), std::string::npos);

  EXPECT_EQ(Run("Empty"), std::make_pair(std::string(), 0));
  EXPECT_EQ(Run("/n").second, 2);
  EXPECT_EQ(Run("/n x").second, 2);
  EXPECT_EQ(Run("a b").second, 2);
}

}  // namespace
