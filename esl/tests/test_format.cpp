// The formatting engine: worked examples, integer and string conversions against glibc snprintf,
// addresses against inet_ntop, sinks, saturation and the extension table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "esl/esl_format.h"
#include "esl/esl_format_args.h"
#include "esl/esl_socket_address.h"
#include "esl/esl_string.h"

namespace {

// Checks the formatting engine against fixed examples, against the C library and inet_ntop, and
// against texts derived from theirs where the engine follows its own rules. This helper runs a
// format through esl_vsnprintf and returns the text up to the first NUL, and the next one does the
// same with the C library. Sinks, streams and captured arguments are driven directly, since they
// bypass this path. Handlers registered by a test stay in the table, because nothing here removes
// them.
std::string fmt(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = esl_vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_LT(n, static_cast<int>(sizeof buffer)) << format;
  return std::string(buffer, std::strlen(buffer));
}

// Arguments must match the C library's reading of the format, so 64-bit values need "ll" here
// where the engine takes "q".
std::string glibc(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// ---- worked examples of the engine's own rules

TEST(FormatEngine, IntegerWorkedExamples) {
  // The sign counts towards the width and comes before the zeros: three characters of "-42" leave
  // room for two zeros.
  EXPECT_EQ(fmt("%05d", -42), "-0042");
  EXPECT_EQ(fmt("%5d", -42), "  -42");
  EXPECT_EQ(fmt("%-5d|", 42), "42   |");
  // "-" wins over "0", because zeros behind the number would change its value.
  EXPECT_EQ(fmt("%-05d|", 42), "42   |");
  EXPECT_EQ(fmt("%+d", 5), "+5");
  EXPECT_EQ(fmt("% d", 5), " 5");
  // "+" has no effect on an unsigned conversion.
  EXPECT_EQ(fmt("%+u", 5), "5");
  EXPECT_EQ(fmt("%.3d", 7), "007");
  EXPECT_EQ(fmt("%.0d", 0), "0");
  EXPECT_EQ(fmt("%#x", 255), "0xff");
  EXPECT_EQ(fmt("%#X", 255), "0XFF");
  EXPECT_EQ(fmt("%#x", 0), "0");
  EXPECT_EQ(fmt("%#o", 8), "010");
  EXPECT_EQ(fmt("%#o", 0), "0");
  // "h" keeps the low 16 bits: 65535 is 0xFFFF, which is -1 as a short and 65535 as an unsigned
  // short.
  EXPECT_EQ(fmt("%hd", 65535), "-1");
  EXPECT_EQ(fmt("%hu", 65535), "65535");
  EXPECT_EQ(fmt("%qd", static_cast<long long>(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(fmt("%qx", 1ll << 32), "100000000");
  EXPECT_EQ(fmt("%c", 65), "A");
  EXPECT_EQ(fmt("%zu", static_cast<std::size_t>(1) << 40), "1099511627776");
}

TEST(FormatEngine, DeliberateDifferencesFromC) {
  // The last member is shown only when a case fails; nothing compares it with real C output. In
  // the "%lld" case the second "l" is taken as an unknown conversion and printed as "%l", and the
  // "d" is then plain text. In the "%#08x" case "0x1f" has four characters, so four zeros go in
  // front of it.
  struct Case {
    std::string got;
    const char* ours;
    const char* c;
  } cases[] = {
      {fmt("%08.3d", 5), "00000005", "     005"},      // "0" pads also with a precision
      {fmt("%#08x", 31), "00000x1f", "0x00001f"},      // zeros go in front of the prefix
      {fmt("%.0d", 0), "0", ""},                       // 0 always prints its digit
      {fmt("%.0x", 0), "0", ""},
      {fmt("%lld", 5), "%ld", "5"},                    // a second modifier is the conversion
      {fmt("%ld", -1), "-1", "-1"},                    // "l" reads 32 bits
      {fmt("%5%"), "    %", "%"},
      {fmt("%.2s", static_cast<const char*>(nullptr)), "(null)", ""},
      {fmt("%F", 1.0), "%F", "1.000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.ours) << "C prints " << c.c;
}

TEST(FormatEngine, StringAndUnknownConversions) {
  EXPECT_EQ(fmt("%5s|", "ab"), "   ab|");
  EXPECT_EQ(fmt("%-5s|", "ab"), "ab   |");
  EXPECT_EQ(fmt("%.1s", "ab"), "a");
  // Text is padded with blanks even when the "0" flag is given.
  EXPECT_EQ(fmt("%05s", "ab"), "   ab");
  EXPECT_EQ(fmt("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(fmt("%y"), "%y");
  // An unknown conversion prints as "%" and its letter, and the width applies to those two
  // characters.
  EXPECT_EQ(fmt("%-4y|"), "%y  |");
  EXPECT_EQ(fmt("%4y|"), "  %y|");
  // A format that ends inside a conversion prints nothing for the unfinished part, whatever flags
  // or modifiers were read.
  EXPECT_EQ(fmt("abc%"), "abc");
  EXPECT_EQ(fmt("abc%-08."), "abc");
  EXPECT_EQ(fmt("abc%l"), "abc");
  EXPECT_EQ(fmt("%03c|", 'x'), "  x|");
  // A precision reads at most that many characters: the text need not be terminated.
  const char unterminated[3] = {'x', 'y', 'z'};
  // The array has no NUL, so the engine must stop after three characters instead of looking for
  // the end.
  EXPECT_EQ(fmt("%.3s", unterminated), "xyz");
}

TEST(FormatEngine, NulCharacterIsWrittenAndCounted) {
  char buffer[8];
  EXPECT_EQ(esl_snprintf(buffer, sizeof buffer, "a%cb", 0), 3);
  // Compared as bytes, because string functions and the fmt helper would stop at the NUL in the
  // middle. The final NUL is the terminator and is not part of the count of 3.
  EXPECT_EQ(std::memcmp(buffer, "a\0b\0", 4), 0);
}

TEST(FormatEngine, CountStoresThroughModifierWidth) {
  // The variables start at -1, a count that cannot occur, so a missing store shows. Their types
  // must match the modifier: "h" stores 16 bits and "q" stores 64.
  int n32 = -1;
  short n16 = -1;
  long long n64 = -1;
  EXPECT_EQ(fmt("abc%n%5d", &n32, 1), "abc    1");
  // The count is taken where "%n" stands, so the five characters that follow it are not included.
  EXPECT_EQ(n32, 3);
  EXPECT_EQ(fmt("ab%hn", &n16), "ab");
  EXPECT_EQ(n16, 2);
  EXPECT_EQ(fmt("abcd%qn", &n64), "abcd");
  EXPECT_EQ(n64, 4);
  EXPECT_EQ(fmt("x%10n|", &n32), "x|");  // no padding
}

TEST(FormatEngine, StarWidthAndPrecision) {
  EXPECT_EQ(fmt("%*d|", 5, 42), "   42|");
  // A negative width argument means left alignment in its absolute value.
  EXPECT_EQ(fmt("%*d|", -5, 42), "42   |");
  EXPECT_EQ(fmt("%.*d", 4, 7), "0007");
  // A negative precision argument counts as no precision at all.
  EXPECT_EQ(fmt("%.*d|", -3, 7), "7|");
  EXPECT_EQ(fmt("%.*s|", 2, "abcdef"), "ab|");
}

// ---- integers and strings against glibc

TEST(FormatEngine, IntegerConversionsMatchGlibc) {
  // Without "q" these are cut to 32 bits before the call, so 1ll << 32 is tested there as 0.
  const long long values[] = {0,          1,         -1,         7,          42,         -42,
                              255,        256,       65535,      65536,      -32768,     INT_MAX,
                              INT_MIN,    UINT_MAX,  1ll << 32,  -(1ll << 40), LLONG_MAX, LLONG_MIN,
                              0x1234abcd, 012345670};
  const char convs[] = "diuoxX";
  // -1 leaves the field out of the format, here and in the precisions.
  const int widths[] = {-1, 1, 6, 20};
  const int precisions[] = {-1, 0, 1, 4, 12};
  // The first entry is the engine's modifier and the second the C library's for the same size.
  const char* modifiers[][2] = {{"", ""}, {"h", "h"}, {"q", "ll"}};
  long compared = 0;
  // Looping over a std::string leaves out the NUL that ends the array; looping over the array
  // itself would test it as a conversion.
  for (const char conv : std::string(convs)) {
    // The five bits stand for "-", "+", blank, "#" and "0", which gives 32 combinations.
    for (int flags = 0; flags < 32; ++flags) {
      const bool alt = flags & 8, zero = flags & 16;
      // C leaves "#" undefined for decimal conversions, so there is no reference to compare with.
      if (alt && (conv == 'd' || conv == 'i' || conv == 'u')) continue;
      for (int width : widths) {
        for (int precision : precisions) {
          if (zero && precision >= 0) continue;  // "0" pads also with a precision here
          for (const auto& mod : modifiers) {
            std::string field = "%";
            if (flags & 1) field += '-';
            if (flags & 2) field += '+';
            if (flags & 4) field += ' ';
            if (alt) field += '#';
            if (zero) field += '0';
            if (width >= 0) field += std::to_string(width);
            if (precision >= 0) field += "." + std::to_string(precision);
            const std::string ours = field + mod[0] + conv + "|";
            const std::string theirs = field + mod[1] + conv + "|";
            for (long long v : values) {
              const bool hex_prefix = alt && (conv == 'x' || conv == 'X');
              std::string expected, got;
              if (mod[0][0] == 'q') {
                if (v == 0 && precision == 0) continue;  // 0 always prints its digit here
                if (hex_prefix && zero && v != 0) continue;  // zeros in front of "0x" here
                expected = glibc(theirs.c_str(), v);
                got = fmt(ours.c_str(), v);
              } else {
                const int v32 = static_cast<int>(v);
                // The skips below must look at the value that is printed: 65536 is not zero, but
                // with "h" it becomes 0.
                const int shown = mod[0][0] == 'h' ? static_cast<short>(v32) : v32;
                if (shown == 0 && precision == 0) continue;
                if (hex_prefix && zero && shown != 0) continue;
                expected = glibc(theirs.c_str(), v32);
                got = fmt(ours.c_str(), v32);
              }
              ASSERT_EQ(got, expected) << ours << " of " << v;
              ++compared;
            }
          }
        }
      }
    }
  }
  // Guards against skip conditions that grow until hardly anything is compared.
  EXPECT_GT(compared, 20000);
}

// The cases left out above follow from glibc's text of the same conversion without width and
// "0" flag: a value of 0 with precision 0 still prints its digit, and the "0" flag fills the width
// with zeros behind the sign but in front of a "0x" prefix, also when a precision is given.
TEST(FormatEngine, ZeroFillFollowsFromGlibcUnpaddedText) {
  const long long values[] = {0, 1, -1, 7, -42, 255, 65535, INT_MAX, INT_MIN, 1ll << 32, LLONG_MIN, 0x1234abcd};
  const char convs[] = "diuoxX";
  const int widths[] = {-1, 1, 3, 9, 24};
  const int precisions[] = {-1, 0, 1, 5, 12};
  const char* modifiers[][2] = {{"", ""}, {"h", "h"}, {"q", "ll"}};
  long compared = 0;
  for (const char conv : std::string(convs)) {
    const bool is_signed = conv == 'd' || conv == 'i';
    // Three bits for "+", blank and "#". The "-" flag is left out because it switches zero fill
    // off.
    for (int flags = 0; flags < 8; ++flags) {
      const bool alt = flags & 4;
      if (alt && (is_signed || conv == 'u')) continue;
      std::string shown_flags;
      if (flags & 1) shown_flags += '+';
      if (flags & 2) shown_flags += ' ';
      if (alt) shown_flags += '#';
      for (int width : widths) {
        for (int precision : precisions) {
          const std::string prec = precision >= 0 ? "." + std::to_string(precision) : "";
          for (const auto& mod : modifiers) {
            const std::string ours =
                "%" + shown_flags + "0" + (width >= 0 ? std::to_string(width) : "") + prec + mod[0] + conv;
            // The reference has neither width nor "0" flag, so its text is the bare number that
            // the expected zeros are added to.
            const std::string core_format = "%" + shown_flags + prec + mod[1] + conv;
            for (long long v : values) {
              std::string core, got;
              long long shown;
              if (mod[0][0] == 'q') {
                shown = v;
                core = glibc(core_format.c_str(), v);
                got = fmt(ours.c_str(), v);
              } else {
                const int v32 = static_cast<int>(v);
                shown = mod[0][0] == 'h' ? static_cast<short>(v32) : v32;
                core = glibc(core_format.c_str(), v32);
                got = fmt(ours.c_str(), v32);
              }
              // The C library prints no digit for 0 with precision 0, so "%+.0d" gives "+" and
              // becomes "+0" here. "%#.0o" already prints its "0" and gets no second one.
              if (shown == 0 && precision == 0 && !(alt && conv == 'o')) core += '0';
              // Only signed conversions can start with a sign, so for the others the zeros go to
              // the very front.
              const bool has_sign = is_signed && !core.empty() && (core[0] == '+' || core[0] == '-' || core[0] == ' ');
              std::string expected = core;
              if (width > static_cast<int>(core.size()))
                expected.insert(has_sign ? 1 : 0, static_cast<std::size_t>(width) - core.size(), '0');
              ASSERT_EQ(got, expected) << ours << " of " << v;
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 5000);
}

TEST(FormatEngine, StringAndCharacterConversionsMatchGlibc) {
  const char* texts[] = {"", "a", "hello", "with space", "0123456789abcdefghijklmnopqrstuvwxyz"};
  // Width 0 ends up in the format as the "0" flag without a width, which leaves the text unpadded.
  const int widths[] = {-1, 0, 3, 12};
  const int precisions[] = {-1, 0, 2, 8, 100};
  for (const char* text : texts) {
    for (bool left : {false, true}) {
      for (int width : widths) {
        for (int precision : precisions) {
          std::string field = left ? "%-" : "%";
          if (width >= 0) field += std::to_string(width);
          if (precision >= 0) field += "." + std::to_string(precision);
          const std::string s = "[" + field + "s]";
          ASSERT_EQ(fmt(s.c_str(), text), glibc(s.c_str(), text)) << s << " of " << text;
          if (precision < 0) {
            const std::string c = "[" + field + "c]";
            // An empty text would supply a NUL character, at which both helpers cut their result,
            // so a star takes its place.
            ASSERT_EQ(fmt(c.c_str(), text[0] != 0 ? text[0] : '*'), glibc(c.c_str(), text[0] != 0 ? text[0] : '*'));
          }
        }
      }
    }
  }
  EXPECT_EQ(fmt("plain text, no conversions"), "plain text, no conversions");
  EXPECT_EQ(fmt("%s=%d;%s", "k", 10, "v"), glibc("%s=%d;%s", "k", 10, "v"));
}

// ---- addresses

TEST(FormatEngine, Ipv4SelectorsMatchInetNtop) {
  // "%pa" takes the number in host order, with the first part of the address in the high byte. The
  // next line passes the same address as a little-endian machine reads it from a packet.
  EXPECT_EQ(fmt("%pa", 0xC0A80001u), "192.168.0.1");
  EXPECT_EQ(fmt("%pA", 0x0100A8C0u), "192.168.0.1");
  // The precision cuts the finished text, here to five characters, and not the separate numbers.
  EXPECT_EQ(fmt("%.5pa|", 0xC0A80001u), "192.1|");
  EXPECT_EQ(fmt("%15pa|", 0x0A000001u), "       10.0.0.1|");
  EXPECT_EQ(fmt("%015pa|", 0x0A000001u), "       10.0.0.1|");
  // A fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 rng(4);
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t host = rng();
    const std::uint32_t network = htonl(host);
    char expected[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &network, expected, sizeof expected);
    ASSERT_EQ(fmt("%pa", host), expected);
    // "%pA" takes the address as it lies in a packet.
    ASSERT_EQ(fmt("%pA", network), expected);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &network, 4);
    char quad[16];
    esl_format_ipv4_bytes(bytes, quad);
    ASSERT_STREQ(quad, expected);
  }
}

std::string ipv6_text(const std::uint16_t groups[8], const char* format = "%pB") {
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    // The high byte goes first, as in a packet: group 0x2001 becomes the bytes 0x20 and 0x01.
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return fmt(format, bytes);
}

TEST(FormatEngine, Ipv6WorkedExamples) {
  // The two texts belong to "%pB" and "%pb". They differ only for the ::ffff: address, where "%pb"
  // leaves the prefix off. The cases also pin the choice of the "::" run: the longest one, the
  // first of two equal ones, and none for a single zero group.
  struct Case {
    std::uint16_t groups[8];
    const char* text;
    const char* bare;
  } cases[] = {
      {{0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}, "2001:db8::1", "2001:db8::1"},
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4", "1::2:0:0:3:4"},
      {{1, 0, 2, 0, 0, 3, 4, 5}, "1:0:2::3:4:5", "1:0:2::3:4:5"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::", "fe80::"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, "::ffff:10.0.0.1", "10.0.0.1"},
      {{0, 0, 0, 0, 0, 0, 0x0a00, 0x0001}, "::10.0.0.1", "::10.0.0.1"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1", "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::", "::"},
      {{0, 0, 0, 0, 0, 0, 0, 2}, "::0.0.0.2", "::0.0.0.2"},  // inet_ntop: "::2"
      {{1, 0, 3, 0, 5, 0, 7, 0}, "1:0:3:0:5:0:7:0", "1:0:3:0:5:0:7:0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipv6_text(c.groups), c.text);
    EXPECT_EQ(ipv6_text(c.groups, "%pb"), c.bare);
  }
  EXPECT_EQ(fmt("%pB", static_cast<const void*>(nullptr)), "(null)");
  const std::uint16_t loopback[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  // The precision cuts the finished text, so "::1" loses its last character.
  EXPECT_EQ(ipv6_text(loopback, "%.2pB|"), "::|");
  EXPECT_EQ(ipv6_text(loopback, "%-5pB|"), "::1  |");
}

TEST(FormatEngine, Ipv6MatchesInetNtopExceptCompatibleTail) {
  std::mt19937 rng(6);
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::uint16_t groups[8];
    // One bit per group makes about half of them zero, so that runs of many lengths and positions
    // turn up.
    const unsigned zero_mask = rng();
    for (int g = 0; g < 8; ++g) {
      const unsigned kind = rng() % 4;
      // About a quarter of the remaining groups get a value below 16, which tests that leading
      // zeros are left out.
      groups[g] = (zero_mask >> g) & 1 ? 0 : static_cast<std::uint16_t>(kind == 0 ? rng() & 0xF : rng());
    }
    // About one address in sixteen becomes an IPv4-mapped one, which random groups would hardly
    // ever produce.
    if (rng() % 16 == 0) {
      for (int g = 0; g < 5; ++g) groups[g] = 0;
      groups[5] = 0xffff;
    }
    std::uint8_t bytes[16];
    for (int g = 0; g < 8; ++g) {
      bytes[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
      bytes[2 * g + 1] = static_cast<std::uint8_t>(groups[g]);
    }
    char expected[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, expected, sizeof expected);
    // A last group of 0 or 1 is excluded because "::" and "::1" print the same in both, so those
    // stay in the comparison.
    const bool leading_seven = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                               groups[4] == 0 && groups[5] == 0 && groups[6] == 0 && groups[7] > 1;
    if (leading_seven) {
      // Seven leading zero groups print the last two as a dotted quad here.
      char quad[16];
      esl_format_ipv4_bytes(bytes + 12, quad);
      ASSERT_EQ(fmt("%pB", bytes), std::string("::") + quad);
      continue;
    }
    ASSERT_EQ(fmt("%pB", bytes), expected) << i;
    char buffer[46];
    // The length is compared with the full inet_ntop text, so with false a mapped address must
    // keep its "::ffff:" prefix.
    ASSERT_EQ(esl_format_ipv6(bytes, buffer, false), std::strlen(expected));
    ++compared;
  }
  EXPECT_GT(compared, 19000);
}

TEST(FormatEngine, PointerSelectorReadsWholePointer) {
  int object = 0;
  void* p = &object;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  EXPECT_EQ(fmt("%pp", p), expected);
  EXPECT_EQ(fmt("%pp", reinterpret_cast<void*>(0x1234ABCD)), "1234abcd");
  // The 7 shows that the whole pointer was consumed and that the next argument is read from its
  // proper place.
  EXPECT_EQ(fmt("%pp|%d", reinterpret_cast<void*>(0xFFFFFFFF00000001ull), 7), "ffffffff00000001|7");
  EXPECT_EQ(fmt("%.2pp", reinterpret_cast<void*>(0xABCDEF)), "abcdef");  // no precision
}

TEST(FormatEngine, UnregisteredSelectorsPrintBogusAndConsumeOnePointer) {
  t_ip_endpoint endpoint{};
  // The pointer is consumed although nothing can print it; otherwise "%d" would show part of the
  // address instead of 5.
  EXPECT_EQ(fmt("%pe|%d", &endpoint, 5), "bogus %p|5");
  EXPECT_EQ(fmt("%08pe", &endpoint), "bogus %p");
  // The replacement text has eight characters, so width 10 adds two zeros, and width 8 above adds
  // none.
  EXPECT_EQ(fmt("%010pe", &endpoint), "00bogus %p");
  EXPECT_EQ(fmt("%-10pe|", &endpoint), "bogus %p  |");
  // The character after "%p" is taken as the selector even if it is not a letter, so the "!" does
  // not appear in the output.
  EXPECT_EQ(fmt("%p!%d", &endpoint, 3), "bogus %p3");
  EXPECT_EQ(fmt("%.3pe", &endpoint), "bogus %p");
  EXPECT_EQ(fmt("end%p"), "end");
}

// On entry *length is the room in the buffer, and on return it is the length of the text. The
// returned pointer is what gets printed, so a handler may ignore the buffer, as the next one does
// with its literal. Calling the engine again from inside a handler works.
const char* endpoint_handler(const void* argument, char* buffer, std::uint32_t* length) {
  const t_ip_endpoint* e = static_cast<const t_ip_endpoint*>(argument);
  *length = static_cast<std::uint32_t>(esl_snprintf(buffer, *length, "%pa:%u", e->address.address.ipv4, e->port));
  return buffer;
}

const char* other_handler(const void*, char*, std::uint32_t* length) {
  *length = 5;
  return "other";
}

TEST(FormatEngine, RegisteredHandlerGetsThePointerAndFirstRegistrationStays) {
  esl_register_format_handler('E', endpoint_handler);
  // The second registration for the same letter is ignored, as the address printed below shows.
  esl_register_format_handler('E', other_handler);
  esl_register_format_handler('a', other_handler);  // served before the table
  esl_register_format_handler('1', other_handler);  // not a letter
  t_ip_endpoint endpoint{};
  endpoint.address.family = 4;
  endpoint.address.address.ipv4 = 0xC0A80001u;
  endpoint.port = 2000;
  EXPECT_EQ(fmt("peer %pE.", &endpoint), "peer 192.168.0.1:2000.");
  // Width and precision are applied by the engine to the handler's text, so the handler need not
  // know them.
  EXPECT_EQ(fmt("%.7pE|", &endpoint), "192.168|");
  EXPECT_EQ(fmt("%pa", 0x7F000001u), "127.0.0.1");
  EXPECT_EQ(fmt("%p1", nullptr), "bogus %p");
}

// ---- floating point

TEST(FormatEngine, FloatWorkedExamples) {
  // Several texts differ from C. Halves round away from zero, so 0.125 gives 0.13 where C gives
  // 0.12. "%e" of 0 has the exponent -01, "%g" drops the zero before the point and keeps the point
  // in "1.e+5", and -0.0 prints without its sign.
  struct Case {
    const char* format;
    double value;
    const char* text;
  } cases[] = {
      {"%f", 0, "0.000000"},          {"%.3f", 0.05, "0.050"},      {"%.2f", 0.0001, "0.00"},
      {"%.2f", 0.125, "0.13"},        {"%.1f", 9.99, "10.0"},       {"%.0f", -2.5, "-3"},
      {"%.0f", 0.5, "1"},             {"%#.0f", 3, "3."},           {"%e", 1234.5, "1.234500e+03"},
      {"%e", 0, "0.000000e-01"},      {"%.2e", 0.00001, "1.00e-05"}, {"%.2E", 123456, "1.23E+05"},
      {"%.3e", 9.9999999, "1.000e+01"}, {"%g", 0, "0"},             {"%g", 0.5, ".5"},
      {"%g", 0.0001, ".0001"},        {"%g", 10000, "10000"},       {"%g", 100000, "1.e+5"},
      {"%g", 123456, "123456"},       {"%g", 1234567, "1234570"},   {"%g", 0.00000015, "1.5e-7"},
      {"%g", -3.25, "-3.25"},         {"%#g", 5, "5."},             {"%#g", 0, "0."},
      {"%.2G", 1234567, "1.2E+6"},    {"%f", -0.0, "0.000000"},     {"%+.1f", 2.25, "+2.3"},
      {"%08.2f", -3.14159, "-0003.14"}, {"%-8.1f|", 1.0, "1.0     |"}, {"% .3e", 1.0, " 1.000e+00"},
      {"%e", 1e-100, "1.000000e-100"}, {"%g", 1.5e-100, "1.5e-100"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.format, c.value), c.text) << c.format << " of " << c.value;
}

TEST(FormatEngine, InfinityAndNanPrintAsWords) {
  const double inf = HUGE_VAL;
  const double nan = std::nan("");
  EXPECT_EQ(fmt("%f", inf), "inf");
  EXPECT_EQ(fmt("%e", -inf), "-inf");
  // An upper-case conversion letter makes the word upper case.
  EXPECT_EQ(fmt("%G", inf), "INF");
  EXPECT_EQ(fmt("%E", nan), "NAN");
  EXPECT_EQ(fmt("%g", nan), "nan");
  EXPECT_EQ(fmt("%+f", inf), "+inf");
  // Zeros in front of a word would make no sense, so the "0" flag pads with blanks here.
  EXPECT_EQ(fmt("%08f|", -inf), "    -inf|");
  EXPECT_EQ(fmt("%-6g|", nan), "nan   |");
}

TEST(FormatEngine, ExtremeMagnitudesStayWithinBuffers) {
  const double values[] = {DBL_MAX, -DBL_MAX, 1e79, 1e80, 1e300, DBL_MIN, 5e-324, -5e-324, 1e-300};
  // The precisions run far past the digits the generator produces, to exercise the limits of the
  // conversion buffers.
  const char* formats[] = {"%f", "%e", "%g", "%#G", "%.78f", "%.500f", "%.500e", "%.500g", "%+#0400.200e"};
  for (double v : values) {
    for (const char* f : formats) {
      const std::string text = fmt(f, v);
      EXPECT_FALSE(text.empty());
      EXPECT_LT(text.size(), 600u) << f << " of " << v;
    }
  }
  EXPECT_EQ(fmt("%.3f", 5e-324), "0.000");
  // Magnitudes beyond the generator's 80 positions keep their exponent.
  EXPECT_EQ(fmt("%e", 1e100), "1.000000e+100");
  EXPECT_EQ(fmt("%.3e", -DBL_MAX), "-1.798e+308");
  EXPECT_EQ(fmt("%g", 1e200), "1.e+200");
  // Positions past the generated digits are filled with zeros, where glibc would print the exact
  // binary value of 1e100.
  EXPECT_EQ(fmt("%.2f", 1e100), "1" + std::string(100, '0') + ".00");
  // The smallest double is about 4.94e-324, so the first digit is 4, and the later ones are left
  // unchecked.
  EXPECT_EQ(fmt("%e", 5e-324).substr(0, 1), "4");
}

TEST(FormatEngine, DigitGeneratorRoundsAwayFromZero) {
  char digits[81];
  int point;
  bool negative;
  esl_ecvt(2.5, 1, digits, &point, &negative);
  // The point counts digits from the front of the text: "3" with point 1 is 3, and "10" with point
  // 1 below is 1.0.
  EXPECT_STREQ(digits, "3");
  EXPECT_EQ(point, 1);
  esl_fcvt(-0.95, 1, digits, &point, &negative);
  EXPECT_STREQ(digits, "10");
  EXPECT_EQ(point, 1);
  EXPECT_TRUE(negative);
  esl_fcvt(0.0001, 2, digits, &point, &negative);
  // A value that rounds to nothing gives an empty text, so callers must not expect a first digit.
  EXPECT_STREQ(digits, "");
  EXPECT_EQ(point, -2);
  esl_ecvt(1.0, 200, digits, &point, &negative);
  // A request for 200 digits is cut to 78, which fits the 81-byte buffer.
  EXPECT_EQ(std::strlen(digits), 78u);
}

// ---- widths, precisions and counts saturate

TEST(FormatEngine, HugeWidthsAndPrecisionsSaturate) {
  char buffer[16];
  // Truncated output returns the buffer size, not the length that would be needed as in C. Fifteen
  // blanks and the NUL fill the 16 bytes.
  EXPECT_EQ(esl_snprintf(buffer, sizeof buffer, "%99999999999999999999d", 5), 16);
  EXPECT_STREQ(buffer, "               ");
  EXPECT_EQ(esl_snprintf(buffer, sizeof buffer, "%.99999999999999999999d|", 5), 16);
  EXPECT_STREQ(buffer, "000000000000000");
  // INT_MIN has no positive counterpart in an int, so its width must saturate instead of being
  // simply negated.
  EXPECT_EQ(esl_snprintf(buffer, sizeof buffer, "%*d|", INT_MIN, 5), 16);
  EXPECT_STREQ(buffer, "5              ");
  const std::string long_zeros = fmt("%.600d", 1);
  EXPECT_EQ(long_zeros.size(), 509u);  // the zero fill stops where the conversion buffer ends
  EXPECT_EQ(long_zeros.back(), '1');
}

int discard(esl_format_sink* sink) {
  // Winds the position back by one full buffer and so drops the text. The number must equal the
  // size of the buffer in the test below, or the position would leave the array.
  sink->pos -= 65536;
  return 0;
}

int format_with_sink(esl_flush_callback flush, esl_format_sink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = esl_vformat(flush, sink, format, args);
  va_end(args);
  return n;
}

TEST(FormatEngine, CountSaturatesAtIntMax) {
  std::vector<char> buffer(65536);
  esl_format_sink sink{buffer.data(), buffer.data() + buffer.size()};
  // The first number alone fills INT_MAX characters, so the second would push the count past the
  // largest int. The text passes through one 64 KB buffer and is thrown away piece by piece.
  EXPECT_EQ(format_with_sink(discard, &sink, "%2147483647d%d", 1, 2), INT_MAX);
}

// ---- sinks

TEST(FormatEngine, FixedBufferTruncatesAndReportsSize) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // A result equal to the size means the text was cut, while "abc" in the same four bytes fits and
  // returns 3.
  EXPECT_EQ(esl_snprintf(buffer, 4, "abcdef"), 4);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(esl_snprintf(buffer, 4, "abc"), 3);
  EXPECT_STREQ(buffer, "abc");
  std::memset(buffer, 'X', sizeof buffer);
  // With size 0 there is no room even for the NUL, so the buffer must stay untouched.
  EXPECT_EQ(esl_snprintf(buffer, 0, "abc"), 0);
  EXPECT_EQ(buffer[0], 'X');
  EXPECT_EQ(esl_snprintf(buffer, 1, "abc"), 1);
  EXPECT_EQ(buffer[0], '\0');
  esl_format_sink sink{buffer, buffer + 2};
  // Without a flush callback a full sink ends the run with -1. The position stays at the end, so
  // what did fit is still there.
  EXPECT_EQ(format_with_sink(nullptr, &sink, "abc"), -1);
  EXPECT_EQ(sink.pos, buffer + 2);
}

std::vector<std::size_t> g_writes;

ssize_t record_write(void*, const char*, size_t size) {
  // Records the size of each write and reports it as fully written, so the stream sees no error.
  g_writes.push_back(size);
  return static_cast<ssize_t>(size);
}

int to_stream(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = esl_vfprintf(stream, format, args);
  va_end(args);
  return n;
}

TEST(FormatEngine, StreamOutputIsStagedInPiecesOf512) {
  cookie_io_functions_t io{};
  io.write = record_write;
  std::FILE* stream = fopencookie(nullptr, "w", io);
  ASSERT_NE(stream, nullptr);
  // Without stream buffering, the pieces reach record_write as the engine hands them over; a
  // buffer could merge or split them.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  g_writes.clear();
  const std::string line(1000, 'L');
  EXPECT_EQ(to_stream(stream, "%s", line.c_str()), 1000);
  // 1000 characters make one full stage of 512 and a rest of 488.
  EXPECT_EQ(g_writes, (std::vector<std::size_t>{512, 488}));
  g_writes.clear();
  EXPECT_EQ(to_stream(stream, ""), 0);
  // An empty text must cause no write at all, not one of size 0.
  EXPECT_TRUE(g_writes.empty());
  std::fclose(stream);
}

// ---- captured arguments

class Fixed_Args : public ESL_Format_Arg_Source {
 public:
  std::int32_t next_int() override { return 42; }
  // The value needs more than 32 bits, so the output is right only if "%qd" asks for the 64-bit
  // argument.
  std::int64_t next_int64() override { return -(1ll << 33); }
  std::size_t next_size() override { return 7; }
  double next_double() override { return 2.5; }
  // The pointer leads into this object, which therefore has to live until the formatting is done.
  void* next_pointer() override { return m_text; }

 private:
  char m_text[8] = "text";
};

TEST(FormatEngine, CapturedArgumentsGoThroughTheSameEngine) {
  Fixed_Args args;
  char buffer[128];
  // One byte is held back because the engine does not terminate a sink; the NUL is stored by hand
  // at the final position.
  esl_format_sink sink{buffer, buffer + sizeof buffer - 1};
  const int n = esl_vformat_from(nullptr, &sink, "%d %qd %zu %.1f %s", args);
  *sink.pos = '\0';
  EXPECT_STREQ(buffer, "42 -8589934592 7 2.5 text");
  // The returned count leaves out that NUL and so equals the length of the text.
  EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
}

}  // namespace
