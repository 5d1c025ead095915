// Value data as qvreg reads it from the command line and shows it.
#include "regtool/value_text.h"

#include <gtest/gtest.h>

#include "registry/registry.h"

namespace {

using regtool::ParseValueData;

// Builds expected data from characters and numbers, one list entry per byte. UTF-16 text is
// therefore written as pairs, low byte first: 'C', 0.
std::vector<BYTE> B(std::initializer_list<int> list) {
  std::vector<BYTE> out;
  for (int b : list) out.push_back(static_cast<BYTE>(b));
  return out;
}

// One round trip: text parsed as type must give bytes, and those formatted must give shown. The
// two texts differ where the display has one fixed form: 4294967295 shows as 0xffffffff, and a#b
// split at # shows with backslash-0.
struct Good {
  DWORD type;
  const char* text;
  const char* separator;
  std::vector<BYTE> bytes;
  const char* shown;
};

TEST(QvregValueText, WellFormedDataBecomesTheStoredBytesAndShowsAsWritten) {
  // The six UTF-8 bytes in the fourth-from-top string case are U+00E4 and U+1F600. The second
  // needs a surrogate pair, D83D DE00, stored as 3D D8 00 DE. An empty REG_MULTI_SZ is still four
  // zero bytes, while empty REG_BINARY is no bytes at all.
  const Good cases[] = {
      {REG_SZ, "CORP\\Admin", "", B({'C', 0, 'O', 0, 'R', 0, 'P', 0, '\\', 0, 'A', 0, 'd', 0, 'm', 0, 'i', 0, 'n', 0, 0, 0}),
       "CORP\\Admin"},
      {REG_SZ, "", "", B({0, 0}), ""},
      {REG_SZ, "\xc3\xa4\xf0\x9f\x98\x80", "", B({0xE4, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}), "\xc3\xa4\xf0\x9f\x98\x80"},
      {REG_EXPAND_SZ, "%X%", "", B({'%', 0, 'X', 0, '%', 0, 0, 0}), "%X%"},
      {REG_MULTI_SZ, "a\\0bc", "", B({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}), "a\\0bc"},
      {REG_MULTI_SZ, "a#b", "#", B({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "a\\0b"},
      {REG_MULTI_SZ, "", "", B({0, 0, 0, 0}), ""},
      {REG_DWORD, "1", "", B({1, 0, 0, 0}), "0x1"},
      {REG_DWORD, "4294967295", "", B({0xFF, 0xFF, 0xFF, 0xFF}), "0xffffffff"},
      {REG_DWORD, "0x7d0", "", B({0xD0, 0x07, 0, 0}), "0x7d0"},
      {REG_DWORD, "0X00000000FF", "", B({0xFF, 0, 0, 0}), "0xff"},
      {REG_BINARY, "00ff10Ab", "", B({0, 0xFF, 0x10, 0xAB}), "00FF10AB"},
      {REG_BINARY, "", "", B({}), ""},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<BYTE> bytes;
    std::string error;
    ASSERT_TRUE(ParseValueData(c.type, c.text, c.separator, &bytes, &error)) << error;
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(regtool::FormatValueData(c.type, bytes), c.shown);
  }
}

TEST(QvregValueText, BadDataIsRefusedWithAReason) {
  // Numbers take no sign, blank or exponent, and 0x needs digits after it. The REG_SZ rows are
  // malformed UTF-8: a cut-off sequence, an encoded surrogate and an overlong form. An empty
  // string inside a list is refused, since its lone terminator would read as the end of the list.
  // A separator of two characters and the type REG_QWORD are refused too.
  const struct {
    DWORD type;
    const char* text;
    const char* separator;
  } cases[] = {
      {REG_DWORD, "4294967296", ""}, {REG_DWORD, "-1", ""},        {REG_DWORD, "", ""},
      {REG_DWORD, "0x", ""},         {REG_DWORD, "0x100000000", ""}, {REG_DWORD, " 1", ""},
      {REG_DWORD, "1e3", ""},        {REG_DWORD, "+1", ""},        {REG_BINARY, "abc", ""},
      {REG_BINARY, "zz", ""},        {REG_BINARY, "00 11", ""},    {REG_SZ, "\xc3", ""},
      {REG_SZ, "\xed\xa0\x80", ""},  {REG_SZ, "\xc0\xaf", ""},     {REG_MULTI_SZ, "a\\0\\0b", ""},
      {REG_MULTI_SZ, "a\\0", ""},    {REG_MULTI_SZ, "a", "##"},    {REG_QWORD, "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<BYTE> bytes;
    std::string error;
    EXPECT_FALSE(ParseValueData(c.type, c.text, c.separator, &bytes, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(QvregValueText, TypeNamesParseWithoutCaseAndOthersAreUnknown) {
  DWORD type = 0;
  EXPECT_TRUE(regtool::ParseTypeName("reg_dword", &type));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_TRUE(regtool::ParseTypeName("REG_MULTI_SZ", &type));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_FALSE(regtool::ParseTypeName("REG_QWORD", &type));
  EXPECT_FALSE(regtool::ParseTypeName("DWORD", &type));
  // A type number without a name is shown in hex.
  EXPECT_EQ(regtool::TypeName(0x99), "0x99");
}

TEST(QvregValueText, ExportLinesEscapeStringsAndFallBackToHexForOddData) {
  std::vector<BYTE> bytes;
  std::string error;
  ASSERT_TRUE(ParseValueData(REG_SZ, "say \"C:\\x\"", "", &bytes, &error));
  // The text holds quotes and a backslash, and each gets a backslash in front of it in the export.
  EXPECT_EQ(regtool::ExportValueLine(u"Path", REG_SZ, bytes), "\"Path\"=\"say \\\"C:\\\\x\\\"\"");
  EXPECT_EQ(regtool::ExportValueLine(u"", REG_DWORD, B({1, 0, 0, 0})), "@=dword:00000001");
  // These bytes lack the terminating zero, which the quoted form could not show. Hex keeps them
  // exactly, with the type number, 1 for REG_SZ, in parentheses.
  EXPECT_EQ(regtool::ExportValueLine(u"u", REG_SZ, B({'A', 0})), "\"u\"=hex(1):41,00");
  // Two bytes do not make a dword, so the hex form with type 4 is used.
  EXPECT_EQ(regtool::ExportValueLine(u"d", REG_DWORD, B({1, 2})), "\"d\"=hex(4):01,02");
  EXPECT_EQ(regtool::ExportValueLine(u"b", REG_BINARY, B({0xAB, 0})), "\"b\"=hex:ab,00");
}

}  // namespace
