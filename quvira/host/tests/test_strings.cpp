// String table and process state: the texts by id, the 383-character cut, defaults of _Module.
#include <gtest/gtest.h>

#include <string>

#include "host/module.h"
#include "win32/module.h"

namespace {

// Checks text loading by id against the shipped range of ids and against one extra table
// registered here, then looks at a freshly built service module. The table keeps only a pointer
// into this string, so the string must stand before it and outlive it.
const std::u16string kLong(500, u'L');
const win32::StringTableEntry kTestEntries[] = {{9001, kLong.c_str()}};
const win32::StringTableRegistration kTestTable(kTestEntries, 1);

TEST(StringTable, TextsLoadByIdExactlyAsTheyStand) {
  const struct {
    UINT id;
    const char16_t* text;
  } cases[] = {
      {100, u"quvira"},
      {106, u"KX = %%ls; Message type = %hs; User = %ls; Message ID = %u"},
      {116, u"Profile %ls: Logon failed (0x%8.8X). Will retry in 2 minutes."},
      {125, u"Do not reply on this message"},
      {137, u"Trying to find MS exchange for '"},
      {138, u"' was not successful."},
      {139, u"Profile name = "},
      {141, u"MS Exchange is unavailable"},
  };
  for (const auto& c : cases) {
    std::u16string text;
    ASSERT_TRUE(LoadResourceString(text, c.id)) << c.id;
    EXPECT_EQ(text, c.text) << c.id;
  }
  int count = 0;
  // Ids 100 to 141 are 141 - 100 + 1 = 42 ids, so a count of 42 proves there is no gap.
  for (UINT id = 100; id <= 141; ++id) {
    std::u16string text;
    count += LoadResourceString(text, id) ? 1 : 0;
  }
  EXPECT_EQ(count, 42);
}

TEST(StringTable, MissingIdLeavesTheStringUnchanged) {
  std::u16string text = u"kept";
  // 99 and 142 lie just outside that range on either side.
  EXPECT_FALSE(LoadResourceString(text, 99));
  EXPECT_FALSE(LoadResourceString(text, 142));
  EXPECT_EQ(text, u"kept");
}

TEST(StringTable, LongTextIsCutTo383Characters) {
  std::u16string text;
  ASSERT_TRUE(LoadResourceString(text, 9001));
  // The cut is no failure: 500 characters go in, the load still returns true, and the first 383
  // remain.
  EXPECT_EQ(text, kLong.substr(0, 383));
}

TEST(ProcessState, ModuleStartsOnPort2000OutsideMaintenanceMode) {
  CServiceModule module;
  EXPECT_EQ(module.m_nPort, 2000);
  EXPECT_FALSE(module.m_bAdminMode);
  EXPECT_FALSE(module.m_bService);
  EXPECT_EQ(module.m_szServiceName[0], u'\0');
}

}  // namespace
