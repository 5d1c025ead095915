// The bounded printf with Windows conventions: a table of cases, agreement with glibc's snprintf
// over generated conversions, and truncation at every buffer size.
//
// Deliberate differences from glibc, which the generated comparison leaves out:
// - "l" sizes an integer as 32 bits (Windows long); glibc's long has 64.
// - "%s" and "%c" take the format's own width, "%S" / "%C" the other one, "%ls" / "%lc" / "%ws"
//   wide and "%hs" / "%hc" narrow, in both formats; a string or character of the other width
//   is converted through the ANSI code page.
// - "%p" prints every hex digit of the pointer in upper case without "0x"; glibc prints "0x1234"
//   and "(nil)".
// - A null string prints "(null)" cut by the precision; glibc prints nothing for a precision
//   below 6.
// - "%n" writes nothing and takes no argument; a missing argument or one of the wrong kind
//   prints "<bad arg>"; an unknown conversion is printed as it stands.
// - Widths and precisions are cut to 100000, and a double's precision to 1100 digits.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

using win32::FormatA;
using win32::FormatToStringA;
using win32::FormatToStringW;
using win32::FormatW;

// Checks formatted text against fixed expectations, against glibc and against small buffers. In
// the table tests the formatting calls run while the array is being built, so the loops only
// compare finished strings. Generator makes up one conversion at a time, passes the same value to
// snprintf and FormatToStringA, and returns both texts for the comparing test. The last tests give
// FormatA and FormatW buffers that are too small and check the reported length, the truncation
// flag and the text that was kept.
TEST(Format, FollowsWindowsConventionsForIntegers) {
  struct Case {
    std::string got;
    const char* want;
  };
  const DWORD dword = 0xFFFFFFFFu;
  const HRESULT hr = E_FAIL;
  // Integers are cut to the size the directive names, whatever was passed: "%ld" keeps the low 32
  // bits of 0x123456789, which is 0x23456789 or 591751049; "%hd" turns 70000 into 70000 - 65536 =
  // 4464; "%hhu" turns 257 into 1. A negative width given through "*" means left alignment, so -4
  // pads on the right.
  const Case cases[] = {
      {FormatToStringA("0x%8.8X", hr), "0x80004005"},
      {FormatToStringA("0x%08x", static_cast<HRESULT>(0x8007000E)), "0x8007000e"},
      {FormatToStringA("%d", dword), "-1"},  // 32 bits unless a length says otherwise
      {FormatToStringA("%u", -1), "4294967295"},
      {FormatToStringA("%lu", -1), "4294967295"},
      {FormatToStringA("%ld", 0x123456789ll), "591751049"},
      {FormatToStringA("%I64d", std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {FormatToStringA("%I64X", 0xFEDCBA9876543210ull), "FEDCBA9876543210"},
      {FormatToStringA("%lld", -42ll), "-42"},
      {FormatToStringA("%I32u", 0x1FFFFFFFFull), "4294967295"},
      {FormatToStringA("%zu", SIZE_MAX), "18446744073709551615"},
      {FormatToStringA("%Iu", SIZE_MAX), "18446744073709551615"},
      {FormatToStringA("%hd", 70000), "4464"},
      {FormatToStringA("%hhu", 257), "1"},
      {FormatToStringA("%d.%d.%d %d:%d:%d.%d", 5, 3, 2014, 9, 7, 2, 45), "5.3.2014 9:7:2.45"},
      {FormatToStringA("[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 42, 42), "[   42|42   |-0042|+42| 42]"},
      {FormatToStringA("[%#x|%#o|%#X|%.0d|%.3d]", 255, 8, 0, 0, 7), "[0xff|010|0||007]"},
      {FormatToStringA("%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 5), "   1|2  |005"},
      {FormatToStringA("%*d", -4, 1), "1   "},
      {FormatToStringA("%d %d", true, 'A'), "1 65"},
      {FormatToStringA("%d|%x|%c", '\xFF', '\xFF', '\xFF'), "-1|ffffffff|\xFF"},
      {FormatToStringA("100%%"), "100%"},
      {FormatToStringA("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {FormatToStringA("%p", nullptr), "0000000000000000"},
      {FormatToStringA("[%20p]", reinterpret_cast<void*>(0xABCDEF)), "[    0000000000ABCDEF]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, TakesStringsAndCharactersByWindowsRules) {
  // Must come before the tables, since their conversions run as the arrays are initialised. The
  // expected bytes E9 and 80 are e acute and the euro sign in this code page.
  ASSERT_TRUE(win32::SetAnsiCodePage(CP_1252));
  // Typed null pointers tell the formatter which kind of string is missing; a bare nullptr has a
  // type of its own without a character width.
  const char* null = nullptr;
  const WCHAR* wnull = nullptr;
  struct Case {
    std::string got;
    const char* want;
  };
  // Precision cuts first and width pads afterwards: "%5.1s" takes "x" from "xyz" and puts four
  // spaces before it. A character that 1252 lacks, such as U+4E2D, becomes a question mark.
  const Case narrow[] = {
      {FormatToStringA("%s|%hs|%ls|%S|%ws", "a", "b", u"c", u"d", u"e"), "a|b|c|d|e"},
      {FormatToStringA("%s", u"caf\u00E9 \u20AC \u4E2D"), "caf\xE9 \x80 ?"},  // wide text goes through 1252
      {FormatToStringA("%c%hc%lc%C", 'a', 'b', u'\u00E9', u'\u20AC'), "ab\xE9\x80"},
      {FormatToStringA("%c", 0x41), "A"},
      {FormatToStringA("%s|%.3s|%ls", null, null, wnull), "(null)|(nu|(null)"},
      {FormatToStringA("[%5s|%-5s|%.2s|%5.1s]", "ab", "ab", "abc", "xyz"), "[   ab|ab   |ab|    x]"},
      {FormatToStringA("[%6ls]", u"\u00E9t\u00E9"), "[   \xE9t\xE9]"},
      {FormatToStringA("%s", std::string("std")), "std"},
  };
  for (const Case& c : narrow) EXPECT_EQ(c.got, c.want);

  struct WideCase {
    std::u16string got;
    const char16_t* want;
  };
  // Width and precision count UTF-16 units, and U+1F600 takes two. So "%.2s" keeps that whole
  // character and drops the x, while "%4s" adds just two spaces.
  const WideCase wide[] = {
      {FormatToStringW(u"%s|%ls|%ws|%hs|%S", u"a", u"b", u"c", "d", "e"), u"a|b|c|d|e"},
      {FormatToStringW(u"%hs", "caf\xE9 \x80"), u"caf\u00E9 \u20AC"},  // narrow text read as 1252
      {FormatToStringW(u"%s", "mixed"), u"mixed"},
      {FormatToStringW(u"%c%lc%hc%C", u'\u4E2D', u'b', 'c', '\x80'), u"\u4E2Dbc\u20AC"},
      {FormatToStringW(u"%s|%hs", wnull, null), u"(null)|(null)"},
      {FormatToStringW(u"%d items, 0x%8.8X", 3, E_POINTER), u"3 items, 0x80004003"},
      {FormatToStringW(u"%.2s|%4s", u"\U0001F600x", u"\U0001F600"), u"\U0001F600|  \U0001F600"},
      {FormatToStringW(u"%s", std::u16string(u"std")), u"std"},
  };
  for (const WideCase& c : wide) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MarksMissingAndWrongArgumentsWithoutReadingThem) {
  int x = 5;
  struct Case {
    std::string got;
    const char* want;
  };
  // A wrong argument is still used up: in "%s %d" the 5 goes to "%s" and the 7 reaches "%d". A bad
  // "*" argument spoils its whole conversion, yet the value behind it is consumed as well, so in
  // the "%.*s|%d" row "abc" is passed over and 9 is printed. Numbers are not converted between
  // integer and double.
  const Case cases[] = {
      {FormatToStringA("%d"), "<bad arg>"},
      {FormatToStringA("%s %d", 5, 7), "<bad arg> 7"},  // later arguments stay in step
      {FormatToStringA("%d|%s", "text", &x), "<bad arg>|<bad arg>"},
      {FormatToStringA("%f|%d", 3, 1.5), "<bad arg>|<bad arg>"},
      {FormatToStringA("%c", "s"), "<bad arg>"},
      {FormatToStringA("%*d", "w", 3), "<bad arg>"},
      {FormatToStringA("%.*s|%d", 2.0, "abc", 9), "<bad arg>|9"},
      {FormatToStringA("a%nb%d", 5), "ab5"},  // %n writes nothing and takes nothing
      {FormatToStringA("%y%d", 1), "%y1"},
      {FormatToStringA("tail %-08"), "tail %-08"},
      {FormatToStringA("%"), "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, PrintsDoublesAsGlibcDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got;
    const char* want;
  };
  // Zero padding goes after the sign or the "0x" prefix: "%08.2f" gives -0003.14, eight characters
  // in all. Infinity and NaN are padded with spaces even when zeros are asked for, and "#" keeps
  // the decimal point that "%.0f" would drop.
  const Case cases[] = {
      {FormatToStringA("%f|%e|%g", 1.5, 1.5, 1.5), "1.500000|1.500000e+00|1.5"},
      {FormatToStringA("%08.2f|%-8.2f|%+.1e", -3.14159, 2.5, 12345.0), "-0003.14|2.50    |+1.2e+04"},
      {FormatToStringA("%010f|%-6f|%06f", inf, nan, -inf), "       inf|nan   |  -inf"},
      {FormatToStringA("%#.0f|%#g|%G", 3.0, 1.0, 1e-10), "3.|1.00000|1E-10"},
      {FormatToStringA("%a|%010a", 1.0, 1.0), "0x1p+0|0x00001p+0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(FormatToStringW(u"%.3f", 2.0), u"2.000");
}

// ---- agreement with glibc over generated conversions

struct Generated {
  // The complete format, including the "<" and ">" around the conversion, kept for the failure
  // message.
  std::string format;
  std::string ours;
  std::string glibc;
};

// Produces a repeatable series of conversions from its seed. Each call of Next draws from the same
// random engine, so adding or removing a draw changes every case after it.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  Generated Next() {
    std::string directive = "%";
    static const char kFlags[] = "-+ #0";
    // Each flag joins with a chance of one in three, so combinations in which one flag overrides
    // another, such as "+" with a space or "-" with "0", come up too.
    for (int i = 0; i < 5; ++i)
      if (Pick(3) == 0) directive += kFlags[i];
    bool starWidth = false, starPrecision = false;
    int width = 0, precision = 0;
    // A quarter of the cases have no width, a quarter take it from an argument and half have it
    // written in the format.
    switch (Pick(4)) {
      case 0:
        break;
      case 1:
        starWidth = true;
        // Ranges from -20 to 20; a negative value asks for left alignment.
        width = static_cast<int>(Pick(41)) - 20;
        directive += '*';
        break;
      default:
        // Ranges from 0 to 24. A written 0 is read as the zero flag rather than as a width.
        width = static_cast<int>(Pick(25));
        directive += std::to_string(width);
    }
    switch (Pick(4)) {
      case 0:
        break;
      case 1:
        starPrecision = true;
        // Ranges from -5 to 24; a negative precision counts as none given.
        precision = static_cast<int>(Pick(30)) - 5;
        directive += ".*";
        break;
      default:
        precision = static_cast<int>(Pick(20));
        directive += '.';
        directive += std::to_string(precision);
    }
    std::string format(1, '<');
    format += directive;
    // Large enough for the longest case: 1e300 with "%f" has 301 digits before the point and at
    // most 24 after it.
    char buf[512];
    std::string ours;
    // Each branch passes the same typed value to both sides.
    auto both = [&](auto value, const char* length, char conv) {
      // Completes the shared format string, so this may run only once per call of Next.
      format += length;
      format += conv;
      format += ">";
      // Arguments taken by "*" come before the value, width first and then precision, in the order
      // the directive names them.
      if (starWidth && starPrecision) {
        std::snprintf(buf, sizeof buf, format.c_str(), width, precision, value);
        ours = FormatToStringA(format.c_str(), width, precision, value);
      } else if (starWidth) {
        std::snprintf(buf, sizeof buf, format.c_str(), width, value);
        ours = FormatToStringA(format.c_str(), width, value);
      } else if (starPrecision) {
        std::snprintf(buf, sizeof buf, format.c_str(), precision, value);
        ours = FormatToStringA(format.c_str(), precision, value);
      } else {
        std::snprintf(buf, sizeof buf, format.c_str(), value);
        ours = FormatToStringA(format.c_str(), value);
      }
    };
    static const char kInt[] = "diuxXo";
    static const char kDouble[] = "eEfFgGaA";
    switch (Pick(6)) {
      case 0:
      case 1: {
        char conv = kInt[Pick(6)];
        switch (Pick(4)) {
          case 0:
            both(static_cast<int>(Value()), "", conv);
            break;
          case 1:
            both(static_cast<long long>(Value()), "ll", conv);
            break;
          case 2:
            both(static_cast<int>(Value()), "h", conv);
            break;
          default:
            both(static_cast<int>(Value()), "hh", conv);
        }
        break;
      }
      case 2:
        // Skips the first two letters of kInt, the signed "d" and "i", so that an unsigned value
        // meets only u, x, X and o.
        both(static_cast<unsigned>(Value()), "", kInt[2 + Pick(4)]);
        break;
      case 3:
      case 4:
        both(Double(), "", kDouble[Pick(8)]);
        break;
      default: {
        static const char* const kStrings[] = {"", "a", "text", "longer text here", "\xE9t\xE9"};
        if (Pick(4) == 0) {
          both(static_cast<int>('A' + Pick(26)), "", 'c');
        } else {
          both(kStrings[Pick(5)], "", 's');
        }
      }
    }
    return {format, ours, buf};
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, because 0 - 1 would wrap to the largest unsigned
  // value.
  unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  // A third of the draws are edge values, and the rest lie between -2147483647 and 2147483648.
  // Callers that need an int narrow the result, so LLONG_MAX arrives there as -1.
  std::int64_t Value() {
    static const std::int64_t kEdges[] = {0, 1, -1, 7, 255, 256, 32767, -32768, 65535, INT_MAX, INT_MIN,
                                          LLONG_MAX, LLONG_MIN, 4294967295ll};
    if (Pick(3) == 0) return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
    return static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_.max() / 2);
  }
  double Double() {
    static const double kEdges[] = {0.0, -0.0, 1.0, 0.5, 1e-5, 123456789.0, 1e300, 5e-324,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(), 0.1, 2.5, 9.9999995};
    if (Pick(3) == 0) return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
    // Scales a fraction between -1 and 1 by a power of two from -100 to 99, which spreads the
    // values over many magnitudes instead of crowding them near 1.
    return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), static_cast<int>(Pick(200)) - 100);
  }
  std::mt19937 rng_;
};

TEST(Format, AgreesWithGlibcOverGeneratedConversions) {
  Generator gen(20141205);
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    Generated g = gen.Next();
    // The counter goes up for each difference, but only the first ten are printed, so a broad
    // failure stays readable while the total below is still exact.
    if (g.ours != g.glibc && ++mismatches <= 10) {
      ADD_FAILURE() << "format " << g.format << ": ours \"" << g.ours << "\", glibc \"" << g.glibc << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// ---- truncation

TEST(Format, CutsAtEveryBufferSizeAndAlwaysTerminates) {
  const char* fmt = "User %ls: 0x%8.8X, %d of %-6s|%5.2f";
  const std::string full = FormatToStringA(fmt, u"j\u00F6rg", E_FAIL, 42, "all", 3.14159);
  ASSERT_EQ(full, "User j\xF6rg: 0x80004005, 42 of all   | 3.14");
  // Runs from no buffer at all to one with a byte to spare. The text has 41 characters: size 41
  // still cuts the last one to make room for the terminator, and 42 is the first size that holds
  // everything.
  for (size_t cb = 0; cb <= full.size() + 2; ++cb) {
    // One byte more than the formatter is told about; the "#" in it must survive.
    std::vector<char> buf(cb + 1, '#');
    win32::FormatResult r = FormatA(buf.data(), cb, fmt, u"j\u00F6rg", E_FAIL, 42, "all", 3.14159);
    // Size 0 is handled apart because cb - 1 would wrap around.
    size_t expect = cb == 0 ? 0 : std::min(cb - 1, full.size());
    EXPECT_EQ(r.length, expect) << cb;
    EXPECT_EQ(r.truncated, cb <= full.size()) << cb;
    // With size 0 not even a terminator is written, so the buffer must not be read as a string.
    if (cb > 0) {
      EXPECT_EQ(std::string(buf.data()), full.substr(0, expect));
    }
    EXPECT_EQ(buf[cb], '#') << "wrote past the buffer at size " << cb;
    // A cut is reported as -1, not as the length the full text would have had.
    int n = _snprintf_s(buf.data(), cb, fmt, u"j\u00F6rg", E_FAIL, 42, "all", 3.14159);
    EXPECT_EQ(n, cb > full.size() ? static_cast<int>(full.size()) : -1);
  }
}

TEST(Format, WideCutNeverSplitsASurrogatePair) {
  WCHAR buf[4];
  // Four units leave three for text. After "ab" only half of the pair would fit, so both halves
  // are dropped and the length is 2; after "a" below, the pair fits exactly.
  win32::FormatResult r = FormatW(buf, 4, u"ab%s", u"\U0001F600");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.length, 2u);
  EXPECT_EQ(std::u16string(buf), u"ab");
  r = FormatW(buf, 4, u"a%s", u"\U0001F600");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(std::u16string(buf), u"a\U0001F600");
  EXPECT_EQ(_snwprintf_s(buf, 4, u"%d", 12345), -1);
  // The return value was -1, yet the part that fits is kept and terminated.
  EXPECT_EQ(std::u16string(buf), u"123");
}

TEST(Format, HugeFieldsStayBoundedByTheBuffer) {
  char buf[64];
  // The padding of the first field alone overfills the buffer, so 63 spaces and the terminator are
  // all that remains and the digit 1 is never reached.
  win32::FormatResult r = FormatA(buf, sizeof buf, "%2147483647d|%.2147483647f", 1, 1.0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.length, 63u);
  EXPECT_EQ(std::string(buf), std::string(63, ' '));
}

}  // namespace
