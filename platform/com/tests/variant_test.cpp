#include <gtest/gtest.h>

#include <string>

#include "com/oleauto.h"
#include "com/ptr.h"

namespace {

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

std::u16string Text(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

struct TextToNumber {
  const char16_t* text;
  VARTYPE to;
  HRESULT hr;
  LONGLONG value;
};

TEST(Variant, ChangeTypeFromTextToNumbers) {
  const TextToNumber cases[] = {
      {u"42", VT_I4, S_OK, 42},
      {u" -7 ", VT_I4, S_OK, -7},
      {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {u"2.5", VT_I4, S_OK, 2},  // half to even
      {u"3.5", VT_I4, S_OK, 4},
      {u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"300", VT_UI1, DISP_E_OVERFLOW, 0},
      {u"True", VT_BOOL, S_OK, -1},
      {u"false", VT_BOOL, S_OK, 0},
      {u"5", VT_BOOL, S_OK, -1},
  };
  for (const auto& c : cases) {
    com::Variant src;
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(c.text);
    com::Variant dst;
    HRESULT hr = VariantChangeType(&dst, &src, 0, c.to);
    EXPECT_EQ(hr, c.hr) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (hr == S_OK) {
      EXPECT_EQ(dst.vt, c.to);
      LONGLONG got = c.to == VT_BOOL ? dst.boolVal : c.to == VT_UI1 ? dst.bVal : dst.lVal;
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(Variant, ChangeTypeToText) {
  com::Variant dst;
  VARIANT src = I4(-12);
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(dst), u"-12");
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_BOOL;
  b.boolVal = VARIANT_TRUE;
  ASSERT_EQ(VariantChangeType(&dst, &b, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(dst), u"-1");
  ASSERT_EQ(VariantChangeType(&dst, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(Text(dst), u"True");
  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(VariantChangeType(&dst, &empty, 0, VT_BSTR), S_OK);
  ASSERT_NE(dst.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 0u);
}

TEST(Variant, ChangeTypeInPlaceAndThroughByref) {
  com::Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"17");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 17);

  LONG target = 99;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &target;
  com::Variant out;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"99");
}

TEST(Variant, NumbersConvertWithRangeChecks) {
  VARIANT big = I4(70000);
  com::Variant dst;
  EXPECT_EQ(VariantChangeType(&dst, &big, 0, VT_I2), DISP_E_OVERFLOW);
  VARIANT neg = I4(-1);
  EXPECT_EQ(VariantChangeType(&dst, &neg, 0, VT_UI4), DISP_E_OVERFLOW);
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = 1e20;
  EXPECT_EQ(VariantChangeType(&dst, &d, 0, VT_I4), DISP_E_OVERFLOW);
  VARIANT date;
  VariantInit(&date);
  date.vt = VT_DATE;
  date.date = 45000.75;
  ASSERT_EQ(VariantChangeType(&dst, &date, 0, VT_R8), S_OK);
  EXPECT_DOUBLE_EQ(dst.dblVal, 45000.75);
  VARIANT err;
  VariantInit(&err);
  err.vt = VT_ERROR;
  err.scode = DISP_E_PARAMNOTFOUND;
  EXPECT_EQ(VariantChangeType(&dst, &err, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(Variant, CopyDuplicatesTextAndKeepsNullBstrNull) {
  com::Variant src;
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(u"text");
  com::Variant dst;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(Text(dst), u"text");
  com::Variant nullText;
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  ASSERT_EQ(VariantCopy(&dst, &nullText), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_EQ(dst.bstrVal, nullptr);
}

TEST(Variant, ReferenceToAReferenceIsRefused) {
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_VARIANT | VT_BYREF;
  self.pvarVal = &self;
  com::Variant out;
  EXPECT_EQ(VariantCopyInd(&out, &self), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&out, &self, 0, VT_I4), E_INVALIDARG);
}

}  // namespace
