// MultiByteToWideChar / WideCharToMultiByte over UTF-8, Windows-1252 and Latin-1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

// Checks the conversions in both directions, including exact bytes, sizes and error codes. Most
// tests go through Widen and Narrow, which measure first and then convert; tests of limits and
// errors call the API directly. The ANSI code page is shared by the whole process, so tests that
// change it use this fixture, which puts 1252 back afterwards. The environment test instead reads
// its setting in child processes.
class CodePage : public ::testing::Test {
 protected:
  // Needed because AnsiPageFollowsTheSetting ends on UTF-8 and the thread test on Latin-1.
  void TearDown() override { win32::SetAnsiCodePage(CP_1252); }
};

// The first call, with no destination, returns the length; the second must write exactly that many
// units. A failed conversion measures 0 and comes back as an empty string, so callers that care
// about the reason check the API themselves.
std::u16string Widen(UINT cp, const std::string& s, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n), n);
  }
  return w;
}

// Both calls receive usedDefault, so after a non-empty result it holds what the converting call
// reported.
std::string Narrow(UINT cp, const std::u16string& w, BOOL* usedDefault = nullptr, const char* def = nullptr) {
  int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, def, usedDefault);
  std::string s(static_cast<size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, def, usedDefault), n);
  }
  return s;
}

TEST_F(CodePage, EveryByteOf1252SurvivesARoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (UINT cp : {UINT{CP_1252}, UINT{CP_LATIN1}}) {
    std::u16string w = Widen(cp, all);
    ASSERT_EQ(w.size(), all.size());
    // Starts as TRUE so that the check below proves the conversion cleared it.
    BOOL used = TRUE;
    EXPECT_EQ(Narrow(cp, w, &used), all) << cp;
    EXPECT_FALSE(used);
  }
  // 0x81 has no printable character in 1252 and maps to U+0081, which is what keeps the round trip
  // lossless; 0x80 becomes the euro sign.
  std::u16string w = Widen(CP_1252, "\x80\x81\x8A\x9F\xA0\xFF");
  EXPECT_EQ(w, u"\u20AC\u0081\u0160\u0178\u00A0\u00FF");
  EXPECT_EQ(Widen(CP_LATIN1, "\x80\x9F"), u"\u0080\u009F");
}

TEST_F(CodePage, UnmappableCharactersBecomeTheDefaultCharacter) {
  BOOL used = FALSE;
  // U+1F600 takes two UTF-16 units but yields one '?', so six units become five bytes. The euro
  // sign does exist in 1252, as 0x80.
  EXPECT_EQ(Narrow(CP_1252, u"a\u0100b\u20AC\U0001F600", &used), "a?b\x80?");
  EXPECT_TRUE(used);
  used = FALSE;
  EXPECT_EQ(Narrow(CP_1252, u"x\u4E2Dy", &used, "#"), "x#y");
  EXPECT_TRUE(used);
  used = FALSE;
  EXPECT_EQ(Narrow(CP_LATIN1, u"\u20AC", &used), "?");
  EXPECT_TRUE(used);
  // A lone surrogate is unmappable as well.
  EXPECT_EQ(Narrow(CP_1252, std::u16string(1, char16_t(0xD800)) + u"z"), "?z");
}

TEST_F(CodePage, AnsiPageFollowsTheSetting) {
  // With the variable set, the starting page is the environment's choice, so the default can only
  // be checked without it.
  if (!std::getenv("VELTRANE_ACP")) {
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_1252));
  }
  win32::SetAnsiCodePage(CP_1252);
  EXPECT_EQ(Widen(CP_ACP, "\x80"), u"\u20AC");
  EXPECT_EQ(Widen(CP_THREAD_ACP, "\x80"), u"\u20AC");
  ASSERT_TRUE(win32::SetAnsiCodePage(CP_LATIN1));
  EXPECT_EQ(Widen(CP_ACP, "\x80"), u"\u0080");
  EXPECT_EQ(win32::ToAnsi(u"\u20AC\u00E9"), "?\xE9");
  ASSERT_TRUE(win32::SetAnsiCodePage(CP_UTF8));
  EXPECT_EQ(win32::FromAnsi("\xC3\xA9"), u"\u00E9");
  // A refused page must leave the previous one in force, here UTF-8.
  EXPECT_FALSE(win32::SetAnsiCodePage(437));
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

TEST_F(CodePage, Utf8RoundTripsEveryPlane) {
  // The characters sit at the edges of the encoding: one to four bytes long, the last 3-byte code
  // point, and the first and last that need a surrogate pair. Eight units become 17 bytes.
  std::u16string w = u"A\u00E9\u20AC\uFFFF\U00010000\U0010FFFF";
  std::string u = Narrow(CP_UTF8, w);
  EXPECT_EQ(u, "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(Widen(CP_UTF8, u), w);
}

TEST_F(CodePage, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // The number of replacements depends on how far a sequence stays well formed. E2 82 could still
  // begin a euro sign, so it gives one; 80 cannot follow E0, so E0 80 AF gives three.
  const Case cases[] = {
      {"\x80", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},                // cut short at the end
      {"\xC3(", u"\uFFFD("},                // broken by an ASCII byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},              // one maximal prefix, one replacement
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Widen(CP_UTF8, c.in), c.out) << testing::PrintToString(c.in);
    // Clears the code left by the previous case, which would otherwise satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), static_cast<int>(c.in.size()),
                                  nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST_F(CodePage, LoneSurrogatesBecomeReplacementCharactersInUtf8) {
  std::u16string w = {u'a', char16_t(0xDC00), u'b', char16_t(0xD800)};
  // The literal is split because b is a hex digit and would be read as part of the \xBD escape.
  EXPECT_EQ(Narrow(CP_UTF8, w), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), 4, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  BOOL used = FALSE;
  SetLastError(0);
  // Merely passing a usedDefault pointer makes the UTF-8 call fail, even though flags of 0 would
  // allow replacement.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w.data(), 4, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // UTF-8 has no default character
}

TEST_F(CodePage, SizesFollowTheWindowsRules) {
  // -1 counts and converts the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  WCHAR w[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, w, 8), 3);
  EXPECT_EQ(std::u16string(w), u"h\u00E9");
  // One byte for h, two for U+00E9 and one for the terminator; in 1252 the same text takes three.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);
  char n[8];
  EXPECT_EQ(WideCharToMultiByte(CP_1252, 0, u"h\u00E9", -1, n, 8, nullptr, nullptr), 3);
  EXPECT_STREQ(n, "h\xE9");
  // A destination that is too small fails.
  SetLastError(0);
  // With the terminator "abc" needs four units, one more than offered.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0);
  // The euro sign takes three bytes in UTF-8, so two cannot hold it.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, n, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Bad arguments.
  const struct {
    UINT cp;
    LPCSTR src;
    int cb;
    DWORD error;
  } bad[] = {
      {CP_UTF8, nullptr, 3, ERROR_INVALID_PARAMETER},
      {CP_UTF8, "abc", 0, ERROR_INVALID_PARAMETER},
      {CP_UTF8, "abc", -2, ERROR_INVALID_PARAMETER},
      {437, "abc", 3, ERROR_INVALID_PARAMETER},
  };
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(b.cp, 0, b.src, b.cb, w, 8), 0);
    EXPECT_EQ(GetLastError(), b.error);
  }
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x100, "abc", 3, w, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST(AnsiSetting, IsReadFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh and reads the setting
  for (const char* value : {"28591", "65001", "1252", "bogus"}) {
    setenv("VELTRANE_ACP", value, 1);
    // An unusable value falls back to 1252.
    UINT expected = std::string(value) == "bogus" ? 1252u : static_cast<UINT>(std::stoul(value));
    // The page is compared inside the child, and its exit code carries the result back.
    EXPECT_EXIT(std::exit(GetACP() == expected ? 0 : 1), ::testing::ExitedWithCode(0), "") << value;
  }
  unsetenv("VELTRANE_ACP");
}

TEST_F(CodePage, ConversionsOnManyThreadsSeeOneWholePageWhileItChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        // The euro sign tells the pages apart: 0x80 in 1252, '?' in Latin-1, three bytes in UTF-8.
        // Any other result means one conversion mixed two pages, such as a length from one and
        // bytes from another.
        std::string s = win32::FormatToStringA("%ls", u"\u20AC");
        if (s != "\x80" && s != "?" && s != "\xE2\x82\xAC") wrong.fetch_add(1);
      }
    });
  }
  // Cycles through the three pages while the workers convert; stop is set only after the last
  // change.
  for (int i = 0; i < 2000; ++i) win32::SetAnsiCodePage(i % 3 == 0 ? CP_1252 : i % 3 == 1 ? CP_LATIN1 : CP_UTF8);
  stop.store(true);
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CodePage, OemTextIsAnsiText) {
  EXPECT_EQ(GetOEMCP(), GetACP());
  char buf[8];
  // An OEM page such as 437 would store this letter as 0x82; here the byte stays 0xE9.
  ASSERT_TRUE(OemToCharA("ab\xE9", buf));
  EXPECT_STREQ(buf, "ab\xE9");
  char inPlace[] = "C\xE9 \x80";
  // Source and destination may be the same buffer.
  ASSERT_TRUE(CharToOemA(inPlace, inPlace));
  EXPECT_STREQ(inPlace, "C\xE9 \x80");
  ASSERT_TRUE(CharToOemA("x\xFC", buf));
  EXPECT_STREQ(buf, "x\xFC");
  EXPECT_FALSE(CharToOemA(nullptr, buf));
}

}  // namespace
