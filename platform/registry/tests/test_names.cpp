// Key and value names match exactly when the base layer's lstrcmpiW finds them equal.
#include "names.h"

#include <gtest/gtest.h>

#include "win32/strings.h"

namespace {

TEST(RegistryNames, NamesMatchExactlyWhenLstrcmpiWFindsThemEqual) {
  // Every pair of characters from the ASCII, Latin-1 and Latin Extended ranges.
  for (char16_t a = 1; a < 0x250; ++a) {
    const char16_t sa[2] = {a, 0};
    std::string fa = registry::FoldName(std::u16string_view(sa, 1));
    for (char16_t b = 1; b < 0x250; ++b) {
      const char16_t sb[2] = {b, 0};
      bool same = fa == registry::FoldName(std::u16string_view(sb, 1));
      ASSERT_EQ(same, lstrcmpiW(sa, sb) == 0) << std::hex << "U+" << int(a) << " U+" << int(b);
    }
  }
}

TEST(RegistryNames, KeyPathsSplitIntoTheirParts) {
  std::vector<std::u16string> parts;
  ASSERT_TRUE(registry::SplitKeyPath(u"Software\\TARVIX\\", &parts));
  EXPECT_EQ(parts, (std::vector<std::u16string>{u"Software", u"TARVIX"}));
  ASSERT_TRUE(registry::SplitKeyPath(nullptr, &parts));
  EXPECT_TRUE(parts.empty());
  EXPECT_FALSE(registry::SplitKeyPath(u"a\\\\b", &parts));
  EXPECT_FALSE(registry::SplitKeyPath(u"\\a", &parts));
}

}  // namespace
