/*
 * Exercises the length-prefixed string type BSTR through the calls that allocate, resize and
 * measure it, then through the owning holder com::Bstr. Two lengths run through the checks: bytes,
 * as the prefix stores them, and whole OLECHAR units.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "com/oleauto.h"
#include "com/ptr.h"

namespace {

TEST(Bstr, NullAndEmptyAreDifferentValuesWithLengthZero) {
  BSTR null = SysAllocString(nullptr);
  BSTR empty = SysAllocString(u"");
  EXPECT_EQ(null, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], u'\0');
  EXPECT_EQ(SysStringLen(null), 0u);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(null);
  SysFreeString(empty);
}

TEST(Bstr, LengthPrefixHoldsTheByteCountAndTextIsTerminated) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  std::uint32_t prefix;
  // The byte count sits in the four bytes just before the first character; memcpy reads it without
  // aliasing trouble.
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);
}

TEST(Bstr, AllocStringLenKeepsEmbeddedZerosAndZeroFillsWithoutSource) {
  const OLECHAR text[] = {u'a', u'\0', u'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'b');
  BSTR z = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringLen(z), 4u);
  // Index 4 is the terminator behind the four requested characters.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(z[i], u'\0');
  SysFreeString(b);
  SysFreeString(z);
}

TEST(Bstr, ByteLenAllocationOfOddLengthStaysTerminated) {
  BSTR b = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // Three bytes hold one whole OLECHAR (3 / 2 = 1), so the odd byte shows in the byte length
  // alone.
  EXPECT_EQ(SysStringLen(b), 1u);
  EXPECT_EQ(reinterpret_cast<const char*>(b)[3], '\0');
  SysFreeString(b);
}

TEST(Bstr, ReallocFromItsOwnTextWorks) {
  BSTR b = SysAllocString(u"hello");
  // The source lies inside the block being replaced, so its three characters must be copied before
  // that block is freed.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 1, 3));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"ell");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
}

TEST(Bstr, HolderCopiesWithLengthAndFreesAtScopeEnd) {
  const OLECHAR text[] = {u'x', u'\0', u'y'};
  com::Bstr a(text, 3);
  com::Bstr copy = a;
  EXPECT_NE(copy.Get(), a.Get());
  EXPECT_EQ(copy.Length(), 3u);
  com::Bstr none;
  com::Bstr noneCopy = none;
  EXPECT_EQ(noneCopy.Get(), nullptr);
}

}  // namespace
