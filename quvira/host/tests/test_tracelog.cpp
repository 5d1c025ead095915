// Trace log: the line format, the cut at 1022 characters, the empty line after a text that ends
// in a line feed, "LogEnabled" of every type, characters above U+00FF, the closing text, escaped
// control characters in arguments, and the size limit with one rotated file shared by writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/tracelog.h"
#include "registry/registry.h"
#include "test_globals.h"
#include "win32/codepage.h"
#include "win32/sync.h"
#include "win32/testclock.h"
#include "win32/time.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Writes through real CTraceLog objects to a file beside the test program and compares the bytes
// that end up in it. The fixture gives the test process one file name of its own and removes that
// file and its rotated copy before and after each test. Most tests keep the log object in an inner
// block, so it is gone before the file is read back. The registry value that switches the higher
// levels on is shared by the whole process, so a test that changes it relies on the teardown to
// put it back to 1.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid must follow the prefix directly: the stale-file removal at program start reads it
    // from there and deletes the file once that process has ended. "-own" keeps the name apart
    // from the log of the global g_TraceLog.
    name = "vrel-test-" + std::to_string(getpid()) + "-own.log";
    path = hosttest::ProgramDir() + "/" + name;
    fs::remove(path, ec);
    fs::remove(path + ".1", ec);
  }
  void TearDown() override {
    fs::remove(path, ec);
    fs::remove(path + ".1", ec);
    DWORD one = 1;
    // Level 1 and 2 lines are written only while this value reads as one, and the close test
    // counts on its level 2 line.
    hosttest::SetLogEnabled(REG_DWORD, &one, sizeof(one));
  }
  std::u16string WideName() const { return win32::FromUtf8(name); }
  std::string Log() const { return hosttest::ReadFile(path); }
  std::string name;
  std::string path;
  std::error_code ec;
};

TEST_F(TraceLog, LineHoldsLocalTimeThreadIdAndTextWithCrLf) {
  // With the zone set to UTC, the local time in the line equals the time handed to the test clock.
  setenv("TZ", "UTC", 1);
  tzset();
  // The fields are year, month, day of week, day, hour, minute, second and millisecond, so the
  // stamp reads 5.3.2014 9:7:2.45, without leading zeros. The day of week plays no part in the
  // conversion.
  SYSTEMTIME st{2014, 3, 0, 5, 9, 7, 2, 45};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  win32::testclock::Enable(0, FileTimeToU64(ft));
  {
    CTraceLog log(WideName().c_str());
    // In the wide call %s takes a wide text and %hs a narrow one; in WriteA below, %s is narrow
    // and %ls wide. U+00E9 is stored as the single byte E9.
    log.Write(0, u"value=%d name=%s narrow=%hs", 42, u"w\u00e9", "n");
    log.WriteA(0, "narrow %s wide %ls", "a", u"b");
  }
  win32::testclock::Disable();
  std::string tid = std::to_string(GetCurrentThreadId());
  EXPECT_EQ(Log(), "\r\nApplication Started.\r\n"
                   "5.3.2014 9:7:2.45 [" + tid + "]  value=42 name=w\xe9 narrow=n\r\n"
                   "5.3.2014 9:7:2.45 [" + tid + "]  narrow a wide b\r\n");
}

TEST_F(TraceLog, TextIsCutAt1022CharactersAndAFinalLineFeedGivesAnEmptyLine) {
  {
    CTraceLog log(WideName().c_str());
    std::u16string longText(1500, u'x');
    log.Write(0, u"%s", longText);
    log.WriteA(0, "%s", std::string(1500, 'y'));
    log.Write(0, u"ends with a line feed\n");
    log.Write(0, u"next");
  }
  std::string text = Log();
  // Finding 1022 characters right after the thread id, and nowhere 1023, fixes the cut exactly.
  // The line end comes on top of the 1022.
  EXPECT_THAT(text, HasSubstr("]  " + std::string(1022, 'x') + "\r\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string(1023, 'x'))));
  EXPECT_THAT(text, HasSubstr("]  " + std::string(1022, 'y') + "\r\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string(1023, 'y'))));
  // The text's own line feed becomes one CR LF and the end of the line adds another, which gives
  // the empty line before the next stamp.
  EXPECT_TRUE(std::regex_search(text, std::regex("\\]  ends with a line feed\r\n\r\n[0-9]+\\.[0-9]+\\.[0-9]+ [^\r\n]*\\]  next\r\n")));
}

TEST_F(TraceLog, CharactersAboveLatin1AreStoredAsQuestionMarksAndLaterLinesStillAppear) {
  {
    CTraceLog log(WideName().c_str());
    // Three Cyrillic letters give three question marks. The emoji takes two UTF-16 units but gives
    // only one mark, and U+00FF still fits as the byte FF.
    log.Write(0, u"%s", u"\u0411\u0443\u043a \U0001F600 \u00ff end");
    log.Write(0, u"after");
  }
  std::string text = Log();
  EXPECT_THAT(text, HasSubstr("]  ??? ? \xff end\r\n"));
  EXPECT_THAT(text, HasSubstr("]  after\r\n"));
}

// The bytes are the raw registry data, lowest byte first. They are built with an explicit length,
// as a plain literal would end at its first zero byte.
struct LogEnabledCase {
  const char* what;
  DWORD type;
  std::string bytes;  // empty: no value
  bool enabled;
};
void PrintTo(const LogEnabledCase& c, std::ostream* os) { *os << c.what; }

class LogEnabled : public TraceLog, public ::testing::WithParamInterface<LogEnabledCase> {};

TEST_P(LogEnabled, OnlyAValueReadAsOneWritesLevelTwoLines) {
  const LogEnabledCase& c = GetParam();
  // An empty text is passed as null, which makes SetLogEnabled delete the value.
  hosttest::SetLogEnabled(c.type, c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
  EXPECT_EQ(IsLogEnabled(), c.enabled);
  {
    CTraceLog log(WideName().c_str());
    EXPECT_EQ(log.IsLevelEnabled(2), c.enabled);
    EXPECT_TRUE(log.IsLevelEnabled(0));
    log.Write(0, u"level zero");
    log.Write(2, u"level two");
    log.WriteA(1, "level one");
  }
  std::string text = Log();
  EXPECT_THAT(text, HasSubstr("level zero"));
  EXPECT_EQ(text.find("level two") != std::string::npos, c.enabled);
  EXPECT_EQ(text.find("level one") != std::string::npos, c.enabled);
}

// The data decides here, not the type: a binary value of one or four bytes counts as one. The
// string "1" starts with byte 0x31, so it does not read as one, and eight bytes are refused
// although the first four hold 1. Two is not one either, so a nonzero value is not enough.
INSTANTIATE_TEST_SUITE_P(
    Types, LogEnabled,
    ::testing::Values(LogEnabledCase{"Missing", REG_DWORD, "", false},
                      LogEnabledCase{"DwordZero", REG_DWORD, std::string("\0\0\0\0", 4), false},
                      LogEnabledCase{"DwordOne", REG_DWORD, std::string("\1\0\0\0", 4), true},
                      LogEnabledCase{"DwordTwo", REG_DWORD, std::string("\2\0\0\0", 4), false},
                      LogEnabledCase{"BinaryOne", REG_BINARY, std::string("\1\0\0\0", 4), true},
                      LogEnabledCase{"OneByteOne", REG_BINARY, std::string("\1", 1), true},
                      LogEnabledCase{"StringOne", REG_SZ, std::string("1\0\0\0", 4), false},
                      LogEnabledCase{"QwordOneIsTooLong", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8), false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(TraceLog, CloseEndsWithoutLineEndAndTheNextStartEndsThatLine) {
  {
    CTraceLog log(WideName().c_str());
    log.Write(2, u"before close");
    log.Close();
    EXPECT_FALSE(log.IsLevelEnabled(2));
    log.Write(0, u"after close");
  }
  std::string closed = Log();
  EXPECT_THAT(closed, HasSubstr("before close"));
  EXPECT_EQ(closed.find("after close"), std::string::npos);
  // "Application Finished." has 21 characters; for a shorter file the subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(closed.size(), 21u);
  EXPECT_EQ(closed.substr(closed.size() - 21), "Application Finished.");
  { CTraceLog again(WideName().c_str()); }
  // The start text begins with its own CR LF, and that ends the line the close left open.
  EXPECT_EQ(Log(), closed + "\r\nApplication Started.\r\n");
}

TEST_F(TraceLog, ConcurrentWritersKeepEveryLineWhole) {
  {
    CTraceLog log(WideName().c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.Write(0, u"thread %d line %d %s", t, i, std::u16string(50, u'a' + t));
      });
    for (auto& th : threads) th.join();
  }
  std::string text = Log();
  std::regex line("\\]  thread ([0-3]) line [0-9]+ (a{50}|b{50}|c{50}|d{50})\r\n");
  // 4 threads times 200 lines make 800 matches. A line broken up by another thread would not match
  // and would lower the count.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 800);
}

TEST_F(TraceLog, ControlCharactersInArgumentsAreEscapedAndTheFormatsLineEndsKept) {
  {
    CTraceLog log(WideName().c_str());
    // A unit name that tries to end its line and forge another one.
    log.Write(0, u"unit->name=%s\n", u"U1\n1.1.2020 0:0:0.0 [1]  Greeting done\r\tend\x1b");
    log.WriteA(0, "narrow %s wide %ls", "a\nb", u"c\rd");
    log.Write(0, u"after");
  }
  const std::string text = Log();
  EXPECT_THAT(text, HasSubstr("]  unit->name=U1\\n1.1.2020 0:0:0.0 [1]  Greeting done\\r\\tend\\x1B\r\n\r\n"));
  EXPECT_THAT(text, HasSubstr("]  narrow a\\nb wide c\\rd\r\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\r\n1.1.2020")));
  // Every line is a start line, a time-stamped line or the empty line after a text's line end.
  std::regex line("^(|Application Started\\.|[0-9]+\\.[0-9]+\\.[0-9]+ [0-9:.]+ \\[[0-9]+\\]  .*)\r$");
  std::istringstream in(text);
  // getline splits at the line feed and leaves the carriage return, which is why the pattern ends
  // in one.
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// Several logs on one file stand for several instances writing the same trace log: each line goes
// whole into the file the path names, and neither file passes the limit.
TEST_F(TraceLog, TheFileIsRotatedOnceAtItsLimitAndWritersOfTheSameFileKeepLinesWhole) {
  // 1600 lines with 60 letters each make over 96000 bytes, many times the limit. Older lines are
  // therefore lost, and the test checks the shape of what remains instead of counting lines.
  constexpr ULONGLONG kLimit = 8192;
  constexpr int kWriters = 4, kLines = 400;
  {
    std::vector<std::unique_ptr<CTraceLog>> logs;
    for (int w = 0; w < kWriters; ++w) {
      logs.push_back(std::make_unique<CTraceLog>(WideName().c_str()));
      logs.back()->SetMaxSize(kLimit);
    }
    EXPECT_EQ(logs[0]->Path(), path);
    EXPECT_EQ(logs[0]->RotatedPath(), path + ".1");
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&logs, w] {
        for (int i = 0; i < kLines; ++i) logs[w]->Write(0, u"writer %d line %d %s", w, i, std::u16string(60, u'a' + w));
      });
    for (auto& th : threads) th.join();
    // Written after all writers have ended, so it must be in the file the path names now,
    // whichever object did the last rotation.
    logs[0]->Write(0, u"last line");
  }
  const std::string current = Log(), rotated = hosttest::ReadFile(path + ".1");
  EXPECT_LE(current.size(), kLimit);
  EXPECT_LE(rotated.size(), kLimit);
  // Lines are far shorter than half the limit, so a file rotated when it is nearly full must hold
  // more than 4096 bytes.
  EXPECT_GT(rotated.size(), kLimit / 2);
  EXPECT_THAT(current, HasSubstr("]  last line\r\n"));
  std::regex line("^(|Application Started\\.|[0-9.: ]+\\[[0-9]+\\]  (writer [0-3] line [0-9]+ (a{60}|b{60}|c{60}|d{60})|last line))\r$");
  for (const std::string* file : {&current, &rotated}) {
    std::istringstream in(*file);
    for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
}

TEST_F(TraceLog, LogMaxSizeOfTheInstanceKeyIsReadAsADwordAndZeroMeansNoLimit) {
  struct Case {
    const char* what;
    DWORD type;
    std::string bytes;  // empty: no value
    ULONGLONG expected;
  };
  const Case cases[] = {
      {"missing", REG_DWORD, "", CTraceLog::kDefaultMaxSize},
      {"set", REG_DWORD, std::string("\0\0\x10\0", 4), 0x100000},
      {"zero", REG_DWORD, std::string("\0\0\0\0", 4), 0},
      {"text", REG_SZ, std::string("1\0\0\0", 4), CTraceLog::kDefaultMaxSize},
  };
  const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\tracelog-settings";
  for (const Case& c : cases) {
    CTraceLog log(WideName().c_str());
    // Each case starts with a new log and an empty key, so no value or limit of the case before
    // can show through.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    if (!c.bytes.empty()) {
      ASSERT_EQ(RegSetValueExW(hKey, u"LogMaxSize", 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                               static_cast<DWORD>(c.bytes.size())),
                ERROR_SUCCESS);
    }
    log.LoadSettings(hKey);
    RegCloseKey(hKey);
    EXPECT_EQ(log.MaxSize(), c.expected) << c.what;
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
}

}  // namespace
