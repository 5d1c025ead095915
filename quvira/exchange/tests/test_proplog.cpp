// The trace line of one MAPI property: its identifier in lower-case hexadecimal, then its text
// for 8-bit and wide strings, else its type number.
#include <gtest/gtest.h>

#include <string>

#include "exchange/proplog.h"
#include "exchange_test_globals.h"
#include "mapi/types.h"

namespace {

struct PropCase {
  const char* name;
  ULONG tag;
  const char* narrow;
  const char16_t* wide;
  const char* expected;
};

TEST(LogPropValue, WritesOneLineForEachPropertyType) {
  const PropCase cases[] = {
      {"wide display name", 0x3001001F, nullptr, u"Ann Archer", "PR_3001: L\"Ann Archer\""},
      {"narrow string", 0x3003001E, "ann@corp.example", nullptr, "PR_3003: \"ann@corp.example\""},
      {"identifier in lower case", 0xABCD001E, "x", nullptr, "PR_abcd: \"x\""},
      {"empty wide string", 0x6810001F, nullptr, u"", "PR_6810: L\"\""},
      {"long", 0x0C150003, nullptr, nullptr, "PR_c15: type: 3"},
      {"error", 0x39FE000A, nullptr, nullptr, "PR_39fe: type: 10"},
      {"boolean", 0x0E1F000B, nullptr, nullptr, "PR_e1f: type: 11"},
      {"binary", 0x0FFF0102, nullptr, nullptr, "PR_fff: type: 258"},
      {"system time", 0x0E060040, nullptr, nullptr, "PR_e06: type: 64"},
      {"multi-valued wide", 0x8001101F, nullptr, nullptr, "PR_8001: type: 4127"},
      {"null identifier", 0x00000001, nullptr, nullptr, "PR_0: type: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPropValue v{};
    v.ulPropTag = c.tag;
    if (c.narrow) v.Value.lpszA = const_cast<char*>(c.narrow);
    if (c.wide) v.Value.lpszW = const_cast<char16_t*>(c.wide);
    if (!c.narrow && !c.wide) v.Value.l = 12345;
    size_t mark = extest::TraceMark();
    LogPropValue(&v);
    // The text ends in a line feed, which leaves an empty line after it.
    EXPECT_EQ(extest::TraceSince(mark), std::vector<std::string>{c.expected});
  }
}

TEST(LogPropValue, WideCharactersOfTheTraceFileRange) {
  SPropValue v{};
  v.ulPropTag = 0x3001001F;
  v.Value.lpszW = const_cast<char16_t*>(u"J\u00f6rg \u4e00");
  size_t mark = extest::TraceMark();
  LogPropValue(&v);
  EXPECT_EQ(extest::TraceSince(mark), std::vector<std::string>{"PR_3001: L\"J\xf6rg ?\""});
}

}  // namespace
