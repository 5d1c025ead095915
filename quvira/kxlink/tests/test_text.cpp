// Texts at the KX boundary: code-page conversions and the unit marker of log texts.
#include <gtest/gtest.h>

#include <string>

#include "kxlink/text.h"

namespace {

// Checks FillUnitMarker through a table of named cases, and the conversions between ANSI and wide
// text directly. Each MarkerCase becomes a test of its own, with its name as the suffix.
struct MarkerCase {
  const char* name;
  std::string text;
  std::string unit;
  std::string expected;
};

class UnitMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(UnitMarker, FilledOnceAndCutOnlyWhenPresent) {
  const MarkerCase& c = GetParam();
  EXPECT_EQ(FillUnitMarker(c.text, c.unit), c.expected);
}

const std::string kLong(300, 'x');

// The cut counts the filled text: "KX = U1" is 7 characters, so 248 of the 300 x remain, and after
// "KX = " 250 remain. Without a marker all 308 characters stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnitMarker,
    ::testing::Values(
        MarkerCase{"Replaced", "KX = %ls; User = bob", "U1", "KX = U1; User = bob"},
        MarkerCase{"OnlyTheFirst", "KX = %ls; KX = %ls", "U1", "KX = U1; KX = %ls"},
        MarkerCase{"PercentSignsOfTheUnitNameStay", "KX = %ls;", "%s%n", "KX = %s%n;"},
        MarkerCase{"OtherPercentSignsStay", "100% KX = %ls %d", "U", "100% KX = U %d"},
        MarkerCase{"CutTo255WithTheMarker", "KX = %ls" + kLong, "U1", ("KX = U1" + kLong).substr(0, 255)},
        MarkerCase{"LongUnitNameCut", "KX = %ls", kLong, ("KX = " + kLong).substr(0, 255)},
        MarkerCase{"NoMarkerLeftWholeAndUncut", "50% " + kLong + " %ls", "U1", "50% " + kLong + " %ls"},
        MarkerCase{"MarkerNeedsItsSpaces", "KX=%ls", "U1", "KX=%ls"},
        MarkerCase{"Empty", "", "U1", ""}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

TEST(KxText, AnsiConversionsRoundTripLatinLettersAndNullIsEmpty) {
  EXPECT_EQ(AnsiToWide(nullptr), u"");
  EXPECT_EQ(AnsiToWide(""), u"");
  // The letter is the single byte 0xFC in the ANSI text and U+00FC in the wide one; the hex escape
  // ends at "l", which is no hex digit.
  EXPECT_EQ(AnsiToWide("M\xfcller"), u"M\u00fcller");
  EXPECT_EQ(WideToAnsi(u"M\u00fcller"), "M\xfcller");
  // A character the ANSI page lacks becomes "?", never a failure.
  EXPECT_EQ(WideToAnsi(u"a\u4e2db"), "a?b");
}

}  // namespace
