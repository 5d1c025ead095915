// The command line of the mailbox program: switches after "-" or "/", "RegServer" and
// "UnregServer" only as the rest of the line, "Debug" with the instance name.
#include <gtest/gtest.h>

#include <string>

#include "service/servicehost.h"

namespace {

// Checks the command line scan against a table of lines, each with the action it must give and,
// for debug runs, the instance name. Further tests cover the name's length limit, the two helpers
// that step through the line, and the host address lookup. The functions are called directly,
// without starting the service.
struct LineCase {
  const char16_t* line;
  CommandAction action;
  const char16_t* instance;
};

// "RegServer" must match the whole rest of the line, so "-RegServer -x" matches neither at
// "RegServer -x" nor at "x" and falls through to Service. "Debug" is matched by its five letters
// only, which is why "-Debuginst1" works.
const LineCase kLines[] = {
    {u"quvira -RegServer", CommandAction::RegServer, u""},
    {u"quvira /regserver", CommandAction::RegServer, u""},
    {u"quvira -RegServer -x", CommandAction::Service, u""},
    {u"quvira -UnregServer", CommandAction::UnregServer, u""},
    {u"quvira -x /UNREGSERVER", CommandAction::UnregServer, u""},
    {u"quvira -UnregServer now", CommandAction::Service, u""},
    {u"quvira /debug   inst1", CommandAction::Debug, u"inst1"},
    {u"quvira -Debuginst1", CommandAction::Debug, u"inst1"},
    {u"quvira -Debug inst1 more words", CommandAction::Debug, u"inst1"},
    {u"quvira -Debug", CommandAction::DebugWithoutName, u""},
    {u"quvira -Debug   ", CommandAction::DebugWithoutName, u""},
    {u"quvira inst1 admin", CommandAction::Service, u""},
    {u"quvira", CommandAction::Service, u""},
    // The program's own path is not part of the scan, however its folders are named.
    {u"/opt/Debug/quvira", CommandAction::Service, u""},
    {u"/srv/x/RegServer", CommandAction::Service, u""},
    {u"\"/opt/my Debug/quvira\" -Debug inst2", CommandAction::Debug, u"inst2"},
    {u"/opt/Debug/quvira -RegServer", CommandAction::RegServer, u""},
};

TEST(CommandLine, SwitchesAsTheProgramReadsThem) {
  for (const LineCase& c : kLines) {
    WCHAR name[256] = {};
    const std::u16string line = c.line;
    EXPECT_EQ(ScanCommandLine(c.line, name), c.action) << std::string(line.begin(), line.end());
    // The scan writes the name only for Debug, so only then is there one to compare.
    if (c.action == CommandAction::Debug) {
      EXPECT_EQ(std::u16string(name), c.instance);
    }
  }
}

TEST(CommandLine, InstanceNameIsCutTo255Characters) {
  // With 300 letters the copy stops at index 255, the last element of the buffer, which takes the
  // terminator.
  std::u16string line = u"quvira -Debug " + std::u16string(300, u'n');
  WCHAR name[256] = {};
  ASSERT_EQ(ScanCommandLine(line.c_str(), name), CommandAction::Debug);
  EXPECT_EQ(std::u16string(name), std::u16string(255, u'n'));
}

TEST(CommandLine, FindOneOfStepsJustPastTheSeparator) {
  const char16_t* text = u"ab-cd/ef";
  // The separators are at indexes 2 and 5, so the results are text + 3 and text + 6; "ef" holds
  // none and gives null.
  EXPECT_EQ(FindOneOf(text, u"-/"), text + 3);
  EXPECT_EQ(FindOneOf(text + 3, u"-/"), text + 6);
  EXPECT_EQ(FindOneOf(text + 6, u"-/"), nullptr);
  EXPECT_EQ(SkipProgramName(u"\"a b\" -x"), std::u16string_view(u" -x"));
}

TEST(CommandLine, HostAddressOfLoopbackAndOfANameThatDoesNotResolve) {
  // The address comes back in host byte order, with 127 (0x7F) in the top byte.
  EXPECT_EQ(GetHostAddress("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(GetHostAddress("no-such-host.invalid"), 0u);
}

}  // namespace
