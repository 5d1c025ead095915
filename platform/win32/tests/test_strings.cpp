// Case-insensitive compares and orderings, and the small wide-string helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "win32/strings.h"

namespace {

// Fixes which letters the compares treat as equal, how unequal texts sort, and what the
// wide-string helpers do at their limits. Compares in the _wcsicmp style are judged by sign alone,
// so Sign reduces their result to -1, 0 or 1; lstrcmpiW is matched directly and has to return
// exactly these values. The tables of pairs also run _wcsicmp with the sides swapped, because an
// ordering that disagrees with itself would break the maps built on LessNoCaseW.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Folding to lower case decides where "_" (0x5F) goes: it sorts before "Z" because that is
// compared as "z" (0x7A), though the unfolded "Z" (0x5A) is smaller. U+00D7 and U+00F7 lie 0x20
// apart as letter pairs do, yet have to stay different.
TEST(NoCaseCompare, FoldsLettersToLowerCaseBeforeComparing) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const Case cases[] = {
      {u"Mailbox", u"MAILBOX", 0},
      {u"abc", u"ABD", -1},
      {u"abc", u"ab", 1},
      {u"", u"", 0},
      {u"_", u"a", -1},  // "_" (0x5F) sorts before the folded letters
      {u"_", u"Z", -1},
      {u"a_b", u"aZb", -1},
      {u"[", u"a", -1},
      {u"\u00D7", u"\u00F7", -1},  // the multiplication sign is no letter
      {u"\u0410", u"\u0430", -1},  // beyond Latin-1 nothing folds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.a)) + " vs " + testing::PrintToString(std::u16string(c.b)));
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.sign);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.sign);
    EXPECT_EQ(Sign(_wcsicmp(c.b, c.a)), -c.sign);
    EXPECT_EQ(win32::EqualsNoCase(c.a, c.b), c.sign == 0);
    EXPECT_EQ(win32::LessNoCaseW()(c.a, c.b), c.sign < 0);
  }
}

// The C runtime's compares run in the C locale, where only A to Z have lower-case forms; the
// user directory and the connector's maps order their names so. lstrcmpiW folds Latin-1 too.
TEST(NoCaseCompare, RuntimeComparesFoldOnlyAsciiLettersAndLstrcmpiWLatinOneToo) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int runtimeSign;  // _wcsicmp, _wcsnicmp, LessNoCaseW
    int windowsSign;  // lstrcmpiW, EqualsNoCase
  };
  // In the third pair the raw value 0x178 is above 0xFF, so the runtime compares give 1, while
  // lstrcmpiW folds U+0178 to U+00FF and finds the two equal.
  const Case cases[] = {
      {u"M\u00DCLLER", u"m\u00FCller", -1, 0},  // U+00DC sorts before U+00FC unfolded
      {u"\u00C9t\u00E9", u"\u00E9T\u00C9", -1, 0},
      {u"\u0178", u"\u00FF", 1, 0},
      {u"JOS\u00C9", u"jos\u00C9", 0, 0},  // the ASCII letters still fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.a)) + " vs " + testing::PrintToString(std::u16string(c.b)));
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.runtimeSign);
    EXPECT_EQ(Sign(_wcsicmp(c.b, c.a)), -c.runtimeSign);
    // The limit of 100 is longer than the texts, so the bounded compare has to agree with the
    // unbounded one.
    EXPECT_EQ(Sign(_wcsnicmp(c.a, c.b, 100)), c.runtimeSign);
    EXPECT_EQ(win32::LessNoCaseW()(c.a, c.b), c.runtimeSign < 0);
    EXPECT_EQ(win32::LessNoCaseW()(c.b, c.a), c.runtimeSign > 0);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.windowsSign);
    EXPECT_EQ(win32::EqualsNoCase(c.a, c.b), c.windowsSign == 0);
  }
}

TEST(NoCaseCompare, NarrowComparesFoldAsciiOnly) {
  EXPECT_EQ(_stricmp("RegServer", "regserver"), 0);
  EXPECT_LT(_stricmp("_x", "ax"), 0);
  EXPECT_NE(_stricmp("\xC9", "\xE9"), 0);
  // The first seven letters match without regard to case; the eighth, X against Y, decides the
  // next call.
  EXPECT_EQ(_strnicmp("ServiceX", "serviceY", 7), 0);
  EXPECT_NE(_strnicmp("ServiceX", "serviceY", 8), 0);
  EXPECT_EQ(_wcsnicmp(u"UnregServer", u"unreg", 5), 0);
  EXPECT_EQ(_wcsnicmp(u"ab", u"AB", 10), 0);  // stops at the terminator
}

TEST(NoCaseCompare, OrdersAMapWithoutRegardToCase) {
  std::map<std::u16string, int, win32::LessNoCaseW> users;
  users[u"bob"] = 1;
  users[u"Alice"] = 2;
  // Assigning through an equal key replaces the value but keeps the stored spelling, so the key
  // list below shows "bob" although its value is now 3.
  users[u"BOB"] = 3;  // the same key
  users[u"_admin"] = 4;
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users.at(u"Bob"), 3);
  std::vector<std::u16string> keys;
  for (const auto& [k, v] : users) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"_admin", u"Alice", u"bob"}));
}

TEST(WideStrings, NullCountsAsEmpty) {
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrcmpiW(nullptr, u""), 0);
  EXPECT_LT(lstrcmpiW(nullptr, u"a"), 0);
  EXPECT_EQ(wcslen16(nullptr), 0u);
}

TEST(WideStrings, CopiesWithinTheirBounds) {
  WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
  // The size includes the terminator: 4 leaves room for three letters, and 1 for the terminator
  // alone.
  lstrcpynW(buf, u"abcdef", 4);
  EXPECT_EQ(std::u16string(buf), u"abc");
  lstrcpynW(buf, u"abcdef", 1);
  EXPECT_EQ(buf[0], 0);
  WCHAR pad[5] = {u'x', u'x', u'x', u'x', u'x'};
  wcsncpy16(pad, u"ab", 4);
  // The copy pads with zeros up to its count of 4 and leaves the fifth unit alone. The explicit
  // length keeps the compare from stopping at the first zero.
  EXPECT_EQ(std::u16string(pad, 5), std::u16string(u"ab\0\0x", 5));
}

TEST(WideStrings, SearchesFindTheRightPositions) {
  const WCHAR* s = u"c:\\dir\\file.log";
  EXPECT_EQ(wcschr16(s, u'\\'), s + 2);
  EXPECT_EQ(wcsrchr16(s, u'\\'), s + 6);
  // Searching for the zero unit finds the terminator, at index 15 behind the 15 characters.
  EXPECT_EQ(wcschr16(s, 0), s + 15);
  EXPECT_EQ(wcschr16(s, u'z'), nullptr);
  EXPECT_EQ(wcsstr16(s, u"file"), s + 7);
  EXPECT_EQ(wcsstr16(s, u""), s);
  EXPECT_EQ(wcsstr16(s, u"files"), nullptr);
  EXPECT_LT(wcscmp16(u"A", u"a"), 0);
}

TEST(WideStrings, CharNextStepsOverSurrogatePairsAndStopsAtTheEnd) {
  // Units 1 and 2 form a surrogate pair; unit 4 is a high surrogate with no low one after it.
  const WCHAR s[] = {u'a', 0xD83D, 0xDE00, u'b', 0xD800, u'c', 0};
  const WCHAR* p = s;
  p = CharNextW(p);
  EXPECT_EQ(p, s + 1);
  p = CharNextW(p);
  EXPECT_EQ(p, s + 3);  // the pair is one character
  p = CharNextW(p);
  p = CharNextW(p);
  EXPECT_EQ(p, s + 5);  // a lone surrogate is one unit
  p = CharNextW(p);
  EXPECT_EQ(p, s + 6);
  // At the terminator the pointer stays where it is, so a loop has to test for the zero unit to
  // end.
  EXPECT_EQ(CharNextW(p), s + 6);
}

// The upper-case form of U+00FF is U+0178, outside Latin-1, and lowering has to bring it back.
// Each of these letters maps to one unit, so the length stays the same in place.
TEST(WideStrings, ChangesCaseInPlace) {
  WCHAR s[] = u"Ab\u00E9\u00FF\u00D7z";
  CharUpperW(s);
  EXPECT_EQ(std::u16string(s), u"AB\u00C9\u0178\u00D7Z");
  CharLowerW(s);
  EXPECT_EQ(std::u16string(s), u"ab\u00E9\u00FF\u00D7z");
}

}  // namespace
