/*
 * Checks GUIDs in their text form, in both directions, and the layout of newly created ones. The
 * parser must take either letter case but refuse text that departs from the braced form.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "com/combase.h"

namespace {

TEST(Guid, TextFormRoundTrips) {
  const GUID g = QV_GUID(0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
  OLECHAR text[39];
  // The size counts characters including the terminator: 38 of text plus 1 gives 39. A buffer of
  // 38 is therefore refused below with 0.
  ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{1CF2B120-547D-101B-8E65-08002B2BD119}");
  GUID back{};
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, back));
  ASSERT_EQ(CLSIDFromString(u"{1cf2b120-547d-101b-8e65-08002b2bd119}", &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, back));
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
}

TEST(Guid, MalformedTextIsRefused) {
  const char16_t* bad[] = {
      u"",
      u"1CF2B120-547D-101B-8E65-08002B2BD119",
      u"{1CF2B120-547D-101B-8E65-08002B2BD11}",
      u"{1CF2B120-547D-101B-8E65-08002B2BD1199}",
      u"{1CF2B120+547D-101B-8E65-08002B2BD119}",
      u"{1CF2B12G-547D-101B-8E65-08002B2BD119}",
      u"{1CF2B120-547D-101B-8E6508-002B2BD119}",
  };
  // The entries cover missing braces, a digit too few or too many, a wrong separator, a non-hex
  // digit and a misplaced dash.
  for (const char16_t* s : bad) {
    GUID g{};
    EXPECT_EQ(CLSIDFromString(s, &g), CO_E_CLASSSTRING);
  }
  GUID g{};
  EXPECT_EQ(CLSIDFromString(nullptr, &g), CO_E_CLASSSTRING);
}

TEST(Guid, CreatedGuidsAreRandomVersionFour) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The version is the top four bits of Data3; the variant is the top two bits of Data4[0],
    // binary 10.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    OLECHAR text[39];
    StringFromGUID2(g, text, 39);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
