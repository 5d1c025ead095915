// The program's path, string tables and command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace {

// Tests the running program's own data: the path of its file, the texts it registers and its
// command line. The expected path is read from /proc, not from the module calls, so the two
// sources check each other. The string tests load from a table that a static object registers. The
// command line tests go through Split, which also checks how the argument array ends and frees it.
// The last test replaces the line that the whole process sees, and that change stays in force
// after it ends.
const std::u16string kLong(400, u'x');

// Has to stay below kLong: objects in one file are built in order of declaration, and entry 200
// stores a pointer into that string.
const win32::StringTableEntry kTable[] = {
    {139, u"Profile name = "},
    {106, u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u"},
    {200, kLong.c_str()},
    {201, u""},
};
const win32::StringTableRegistration kRegistration(kTable, sizeof kTable / sizeof kTable[0]);

// readlink writes no terminator, so the string is built from the returned length. A failed call
// returns -1 and gives an empty path.
std::u16string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return win32::FromUtf8(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

TEST(ModuleFileName, IsTheProgramFile) {
  WCHAR buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(buf, n), ExePath());
  EXPECT_EQ(buf[n], 0);
  HMODULE self = nullptr;
  // With the from-address flag the name parameter carries an address inside the module, here that
  // of a function in this program. The other flag takes no reference, so nothing has to be
  // released.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&ExePath), &self));
  EXPECT_EQ(self, GetModuleHandleW(nullptr));
  EXPECT_EQ(GetModuleFileNameW(self, buf, MAX_PATH), n);
}

// A cut is reported by returning the buffer size: for size 5, four units and a terminator are
// stored and 5 comes back. A size equal to the path's length is also cut, since the terminator
// needs a place.
TEST(ModuleFileName, ShortBufferCutsTerminatesAndSaysSo) {
  const std::u16string path = ExePath();
  for (DWORD size : {DWORD{1}, DWORD{5}, static_cast<DWORD>(path.size())}) {
    // The extra unit lies beyond the size passed in, so a write past the end would change its
    // mark.
    std::vector<WCHAR> buf(size + 1, u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), size), size);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(buf.data()), path.substr(0, size - 1));
    EXPECT_EQ(buf[size], u'#');
  }
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  WCHAR buf[8];
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(buf + 1), buf, 8), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(StringTable, LoadsRegisteredTextsAndCutsToTheBuffer) {
  WCHAR buf[384];
  EXPECT_EQ(LoadStringW(nullptr, 139, buf, 384), 15);
  EXPECT_EQ(std::u16string(buf), u"Profile name = ");
  // The result leaves out the terminator: of the 400 units, 383 fit into a buffer of 384.
  EXPECT_EQ(LoadStringW(nullptr, 200, buf, 384), 383);
  EXPECT_EQ(std::u16string(buf), kLong.substr(0, 383));
  WCHAR small[100];
  EXPECT_EQ(LoadStringW(nullptr, 106, small, 10), 9);
  EXPECT_EQ(std::u16string(small), u"KX = %%ls");
  EXPECT_EQ(LoadStringW(nullptr, 106, small, 1), 0);
  EXPECT_EQ(small[0], 0);
}

TEST(StringTable, UnknownAndEmptyTextsLoadNothing) {
  WCHAR buf[16] = u"unchanged";
  SetLastError(0);
  EXPECT_EQ(LoadStringW(nullptr, 99, buf, 16), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(LoadStringW(nullptr, 201, buf, 16), 0);
}

TEST(StringTable, ZeroSizeGivesAReadOnlyPointerToTheText) {
  const WCHAR* text = nullptr;
  // For size 0 the buffer argument is the address of a pointer that receives the text's position,
  // hence the cast.
  EXPECT_EQ(LoadStringW(nullptr, 139, reinterpret_cast<LPWSTR>(&text), 0), 15);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, 15), u"Profile name = ");
}

struct ArgvCase {
  const char16_t* line;
  std::vector<std::u16string> args;
};

// A failed split is reported as a test failure and gives an empty list.
std::vector<std::u16string> Split(const char16_t* line) {
  int n = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  EXPECT_NE(argv, nullptr);
  std::vector<std::u16string> out;
  for (int i = 0; argv && i < n; ++i) out.emplace_back(argv[i]);
  if (argv) {
    EXPECT_EQ(argv[n], nullptr);
  }
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

// Quotes may open and close inside a word, so ab"c d"e is the single argument abc de.
TEST(CommandLine, SplitsByTheWindowsQuotingRules) {
  const ArgvCase cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog  \t a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\q.exe\" -x", {u"C:\\Program Files\\q.exe", u"-x"}},
      {u"C:\\dir\\q.exe \"a b\" c", {u"C:\\dir\\q.exe", u"a b", u"c"}},
      {u"p \"\"", {u"p", u""}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},               // backslashes before no quote are literal
      {u"p a\\\"b", {u"p", u"a\"b"}},                 // \" is a quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},         // \\" is one backslash, then a quoted part
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},           // \\\" is a backslash and a quote
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},              // "" inside quotes is one quote
      {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
      {u"p ab\"c d\"e f", {u"p", u"abc de", u"f"}},
      {u"\"pro\\\"g a", {u"pro\\", u"g", u"a"}},      // the program name takes no escapes
      {u"p Debug  Instance1", {u"p", u"Debug", u"Instance1"}},
  };
  for (const ArgvCase& c : cases) {
    EXPECT_EQ(Split(c.line), c.args) << testing::PrintToString(std::u16string(c.line));
  }
}

TEST(CommandLine, EmptyLineGivesTheProgramPath) {
  EXPECT_EQ(Split(u""), std::vector<std::u16string>{ExePath()});
  int n = 0;
  EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
  LPWSTR* argv = CommandLineToArgvW(nullptr, &n);
  EXPECT_EQ(n, 1);
  LocalFree(argv);
}

TEST(CommandLine, ArgvSurvivesTheTripThroughOneLine) {
  std::vector<std::string> args = {"/opt/q v/quvira", "Debug", "my instance", "", "quote\"d", "trail\\",
                                   "back\\\\\"slash", "\xC3\xA9t\xC3\xA9"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  win32::SetCommandLineFromArgv(static_cast<int>(argv.size()), argv.data());
  LPWSTR line = GetCommandLineW();
  // The path has 15 characters; two quotes, a blank, Debug and another blank make 24. Debug needs
  // no quotes.
  EXPECT_EQ(std::u16string(line).substr(0, 24), u"\"/opt/q v/quvira\" Debug ");
  std::vector<std::u16string> back = Split(line);
  ASSERT_EQ(back.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i], win32::FromUtf8(args[i]));
  // A line handed out earlier stays readable after the next change.
  char* one[] = {args[1].data()};
  win32::SetCommandLineFromArgv(1, one);
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"Debug");
  EXPECT_EQ(std::u16string(line).substr(0, 5), u"\"/opt");
}

}  // namespace
