// Unit ids: a unit that greets again keeps its id, a new one gets an id above all in use, and
// near the end of the range a free id is searched for; 0xFFFF is never handed out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kxlink/unit_container.h"
#include "registry/registry.h"

namespace {

// Checks how UnitContainer::ChooseId picks an id from a map of used ids, and how
// LoadKxLinkSettings turns a registry value into g_nKxConnectTimeout. The id tests need no live
// units, since Used fills the map with a dummy pointer. The settings test works on a real key
// under HKEY_LOCAL_MACHINE and on a process-wide variable, so it resets both for each case and
// again at the end.
UnitContainer::UnitMap Used(std::initializer_list<WORD> ids) {
  UnitContainer::UnitMap m;
  // No unit lives at this address: it only has to differ from null and must not be dereferenced.
  auto* const dummy = reinterpret_cast<KXC_Unit*>(uintptr_t{0x10});
  for (WORD id : ids) m[id] = dummy;
  return m;
}

TEST(UnitIds, ChosenAsTheRulesSay) {
  struct Case {
    const char* name;
    UnitContainer::UnitMap units;
    WORD requested;
    bool ok;
    WORD expected;
  };
  UnitContainer::UnitMap reserved = Used({1, 5});
  // A null entry is an id that is reserved but has no unit yet; asking for 3 is therefore granted,
  // while 5, which has a unit, is not.
  reserved[3] = nullptr;
  // With 1 and 5 in use the new id is 6, not the gap at 2. Only when the largest is 0xFFFE, so
  // that the next would be 0xFFFF, does the search start from 1 and give 2.
  const Case cases[] = {
      {"empty container", {}, 0xFFFF, true, 1},
      {"above all in use", Used({1, 5}), 0xFFFF, true, 6},
      {"greeting again keeps its id", Used({1, 5}), 3, true, 3},
      {"a reserved id is the requester's", reserved, 3, true, 3},
      {"a requested id in use gives a new one", Used({1, 5}), 5, true, 6},
      {"0xFFFF is skipped", Used({1, 0xFFFE}), 0xFFFF, true, 2},
      {"lowest free from 1", Used({1, 2, 3, 0xFFFE}), 0xFFFF, true, 4},
      {"0 is not handed out", Used({0, 0xFFFE}), 0xFFFF, true, 1},
      {"largest 0xFFFD gives 0xFFFE", Used({0xFFFD}), 0xFFFF, true, 0xFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WORD id = 0;
    ASSERT_EQ(UnitContainer::ChooseId(c.units, c.requested, &id), c.ok);
    EXPECT_EQ(id, c.expected);
  }
}

TEST(UnitIds, NoneFreeRefusesTheGreeting) {
  UnitContainer::UnitMap all;
  auto* const dummy = reinterpret_cast<KXC_Unit*>(uintptr_t{0x10});
  // Id 0 is left out of the map, so the refusal below also shows that 0 is not offered as a last
  // resort.
  for (unsigned id = 1; id <= 0xFFFE; ++id) all[static_cast<WORD>(id)] = dummy;
  WORD id = 7;
  EXPECT_FALSE(UnitContainer::ChooseId(all, 0xFFFF, &id));
  // One gap in the middle is now the only free id, so the search has to find exactly that one.
  all.erase(0x1234);
  ASSERT_TRUE(UnitContainer::ChooseId(all, 0xFFFF, &id));
  EXPECT_EQ(id, 0x1234);
}

}  // namespace

namespace {

// "ConnectTimeout" of the instance key: milliseconds of each connect back to a unit.
TEST(KxLinkSettings, ConnectTimeoutIsReadAsADwordAndZeroMeansWithoutLimit) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;  // empty: no value
    int expected;
  };
  auto dword = [](DWORD v) {
    std::vector<BYTE> b(4);
    memcpy(b.data(), &v, 4);
    return b;
  };
  // The "text" value is four bytes long like a DWORD, so only its type can rule it out. 0x80000000
  // does not fit a signed int and gives -1, as zero does.
  const Case cases[] = {
      {"missing", REG_DWORD, {}, kDefaultKxConnectTimeout},
      {"set", REG_DWORD, dword(2500), 2500},
      {"zero", REG_DWORD, dword(0), -1},
      {"above the largest time-out", REG_DWORD, dword(0x80000000u), -1},
      {"text", REG_SZ, {'5', 0, 0, 0}, kDefaultKxConnectTimeout},
      {"too short", REG_BINARY, {1, 2}, kDefaultKxConnectTimeout},
  };
  const std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\kxlink-settings";
  for (const Case& c : cases) {
    g_nKxConnectTimeout = kDefaultKxConnectTimeout;
    // Without this a value from the case before, or from an earlier run, would still be there for
    // "missing".
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    if (!c.bytes.empty()) {
      ASSERT_EQ(RegSetValueExW(hKey, u"ConnectTimeout", 0, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
                ERROR_SUCCESS);
    }
    LoadKxLinkSettings(hKey);
    RegCloseKey(hKey);
    EXPECT_EQ(g_nKxConnectTimeout.load(), c.expected) << c.what;
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  g_nKxConnectTimeout = kDefaultKxConnectTimeout;
}

}  // namespace
