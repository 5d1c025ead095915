/*
 * Checks how VARIANT values convert and copy: text to and from numbers and dates, range limits,
 * values held by reference, and objects read through their default property. Tables of cases drive
 * the larger tests, and the source text or date is added to failure messages to tell the rows
 * apart. Several tests reuse one destination for call after call, so they also rely on each
 * conversion replacing what the destination held before.
 */
#include <gtest/gtest.h>

#include <string>

#include "com/object.h"
#include "com/oleauto.h"
#include "com/ptr.h"
#include "variant_args.h"

namespace {

using testsupport::arg::Long;

// The length is the BSTR's own, not found by a terminator. The type is not checked, so v must
// already hold VT_BSTR.
std::u16string Text(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

// One row of the table below. The value is compared only after a successful call, so failing rows
// simply carry 0.
struct TextToNumber {
  const char16_t* text;
  VARTYPE to;
  HRESULT hr;
  LONGLONG value;
};

TEST(Variant, ChangeTypeFromTextToNumbers) {
  // 2147483648 is one more than a LONG can hold, and 300 is over the 255 of VT_UI1. Blanks around
  // a number are ignored, but an empty text is a type mismatch, not zero. For VT_BOOL the expected
  // -1 is VARIANT_TRUE, which any nonzero number such as "5" must give.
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
      // Each type has its own member of the union, and reading a wider one could pick up bytes the
      // conversion never set. boolVal is signed, so VARIANT_TRUE widens to -1.
      LONGLONG got = c.to == VT_BOOL ? dst.boolVal : c.to == VT_UI1 ? dst.bVal : dst.lVal;
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(Variant, ChangeTypeToText) {
  com::Variant dst;
  VARIANT src = Long(-12);
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(dst), u"-12");
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_BOOL;
  b.boolVal = VARIANT_TRUE;
  ASSERT_EQ(VariantChangeType(&dst, &b, 0, VT_BSTR), S_OK);
  // Without VARIANT_ALPHABOOL a true value becomes its number, -1; the flag below asks for the
  // word.
  EXPECT_EQ(Text(dst), u"-1");
  ASSERT_EQ(VariantChangeType(&dst, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(Text(dst), u"True");
  // 0.1 must come out in its short form, not as its long binary expansion, and exponents have a
  // sign and at least two digits.
  const std::pair<double, const char16_t*> reals[] = {{0.1, u"0.1"}, {1e20, u"1E+20"}, {-2.5e-5, u"-2.5E-05"}};
  for (const auto& [value, text] : reals) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_R8;
    r.dblVal = value;
    ASSERT_EQ(VariantChangeType(&dst, &r, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(dst), text);
    // Text in that form reads back.
    com::Variant back;
    ASSERT_EQ(VariantChangeType(&back, &dst, 0, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(back.dblVal, value);
  }
  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(VariantChangeType(&dst, &empty, 0, VT_BSTR), S_OK);
  // An empty variant becomes an allocated BSTR of length 0. The pointer is checked first because
  // SysStringLen also gives 0 for a null BSTR and would hide the difference.
  ASSERT_NE(dst.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 0u);
}

TEST(Variant, ChangeTypeInPlaceAndThroughByref) {
  com::Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"17");
  // Source and destination are the same variant, so the number has to be taken from the text
  // before that text is released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 17);

  LONG target = 99;
  VARIANT ref;
  VariantInit(&ref);
  // The variant only points at target and does not own it; the conversion has to read 99 through
  // the pointer.
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &target;
  com::Variant out;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"99");
}

// A number outside the target's range must fail and not be cut to fit: 70000 is over the 32767 of
// VT_I2, -1 has no unsigned form, and 1e20 is far beyond a LONG.
TEST(Variant, NumbersConvertWithRangeChecks) {
  VARIANT big = Long(70000);
  com::Variant dst;
  EXPECT_EQ(VariantChangeType(&dst, &big, 0, VT_I2), DISP_E_OVERFLOW);
  VARIANT neg = Long(-1);
  EXPECT_EQ(VariantChangeType(&dst, &neg, 0, VT_UI4), DISP_E_OVERFLOW);
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = 1e20;
  EXPECT_EQ(VariantChangeType(&dst, &d, 0, VT_I4), DISP_E_OVERFLOW);
  VARIANT date;
  VariantInit(&date);
  // A DATE is a double counting days, so as VT_R8 it keeps its value, with the fraction .75
  // (18:00) intact.
  date.vt = VT_DATE;
  date.date = 45000.75;
  ASSERT_EQ(VariantChangeType(&dst, &date, 0, VT_R8), S_OK);
  EXPECT_DOUBLE_EQ(dst.dblVal, 45000.75);
  VARIANT err;
  VariantInit(&err);
  // An error code is stored as a 32-bit integer, yet it must not pass for a number.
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
  // Different pointers show that the text was duplicated. Each variant frees its own BSTR, so a
  // shared one would be freed twice.
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(Text(dst), u"text");
  // A null BSTR stays null when copied, even into a destination that held text, and does not turn
  // into an empty string.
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
  // The variant refers to itself, so code that followed references until it met a value would
  // never stop.
  self.pvarVal = &self;
  com::Variant out;
  EXPECT_EQ(VariantCopyInd(&out, &self), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&out, &self, 0, VT_I4), E_INVALIDARG);
}

// A DATE counts days from 30 December 1899, with the time of day as the fraction.
VARIANT Date(DATE d) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_DATE;
  x.date = d;
  return x;
}

// Keeps only the low byte of each unit, which is enough for the ASCII texts it puts into failure
// messages.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(Variant, DatesBecomeEnglishText) {
  // Midnight leaves out the time, so 36525.0 is a date alone. Day 0 leaves out the date, so 0.75
  // is only "6:00:00 PM", and 0.0 still prints its time so that the text is not empty. The last
  // two rows are the ends of the range, years 100 and 9999.
  const std::pair<DATE, const char16_t*> cases[] = {
      {25569.5, u"1/1/1970 12:00:00 PM"},
      {36525.0, u"12/31/1999"},
      {46374.0 + (10 * 3600 + 30 * 60 + 15) / 86400.0, u"12/18/2026 10:30:15 AM"},
      {0.0, u"12:00:00 AM"},
      {0.75, u"6:00:00 PM"},
      {-657434.0, u"1/1/0100"},
      {2958465.0 + 86399.0 / 86400.0, u"12/31/9999 11:59:59 PM"},
  };
  for (const auto& [date, text] : cases) {
    VARIANT src = Date(date);
    com::Variant dst;
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK) << date;
    EXPECT_EQ(Text(dst), text) << date;
    // And back to the same date.
    com::Variant back;
    ASSERT_EQ(VariantChangeType(&back, &dst, 0, VT_DATE), S_OK) << Narrow(text);
    // The text holds whole seconds, so the way back may differ by up to half a second, which is
    // 0.5 / 86400 of a day.
    EXPECT_NEAR(back.date, date, 0.5 / 86400) << Narrow(text);
  }
  // One day after 12/31/9999, the last day that converts.
  VARIANT outOfRange = Date(2958466.0);
  com::Variant dst;
  EXPECT_EQ(VariantChangeType(&dst, &outOfRange, 0, VT_BSTR), E_INVALIDARG);
}

TEST(Variant, TextBecomesADate) {
  struct Case {
    const char16_t* text;
    HRESULT hr;
    DATE date;
  };
  // Two-digit years split between centuries: 99 is 1999 and 29 is 2029. A bare number is taken as
  // the day count itself, and a time alone falls on day 0. The month comes first in slashed dates,
  // so 13/1/2020 and 99/1/1 fail, as do a three-digit year, 13:00 with PM, and 29 February outside
  // a leap year.
  const Case cases[] = {
      {u"1/1/1970 12:00:00 PM", S_OK, 25569.5},
      {u"1/1/1970 12:00 am", S_OK, 25569.0},
      {u" 1970-01-01T12:00:00 ", S_OK, 25569.5},
      {u"1970-01-01 06:00", S_OK, 25569.25},
      {u"12/31/99", S_OK, 36525.0},
      {u"1/1/29", S_OK, 47119.0},
      {u"6:00 PM", S_OK, 0.75},
      {u"18:00:00", S_OK, 0.75},
      {u"45000", S_OK, 45000.0},
      {u"2/29/2024", S_OK, 45351.0},
      {u"2/29/2023", DISP_E_TYPEMISMATCH, 0},
      {u"13/1/2020", DISP_E_TYPEMISMATCH, 0},
      {u"1/1/2020 10:61", DISP_E_TYPEMISMATCH, 0},
      {u"1/1/2020 13:00 PM", DISP_E_TYPEMISMATCH, 0},
      {u"1/1/2020 x", DISP_E_TYPEMISMATCH, 0},
      {u"1/1/020", DISP_E_TYPEMISMATCH, 0},
      {u"99/1/1", DISP_E_TYPEMISMATCH, 0},
      {u"today", DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    com::Variant src;
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(c.text);
    com::Variant dst;
    std::u16string t = c.text;
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_DATE), c.hr) << Narrow(t);
    if (c.hr == S_OK) {
      EXPECT_EQ(dst.vt, VT_DATE) << Narrow(t);
      // 1e-9 of a day is under a tenth of a millisecond, which only allows for floating-point
      // rounding.
      EXPECT_NEAR(dst.date, c.date, 1e-9) << Narrow(t);
    }
  }
}

// An object whose default property (DISPID_VALUE) is a number.
class CValueObject : public com::Object<CValueObject, IDispatch> {
 public:
  static constexpr bool kNoModuleLock = true;
  STDMETHODIMP GetTypeInfoCount(UINT* p) override {
    *p = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                      UINT*) override {
    // Counted before the checks, so refused calls show up in the test as well.
    ++calls;
    // Only a plain read of the default property is answered: no arguments, and a place for the
    // result. A conversion that called in another way would get an error here and fail the test.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs || !result) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = 2001;
    return S_OK;
  }
  int calls = 0;
};

TEST(Variant, ObjectsConvertThroughTheirValueProperty) {
  CValueObject* object = nullptr;
  ASSERT_EQ(CValueObject::CreateObject(&object), S_OK);
  com::Variant src;
  src.vt = VT_DISPATCH;
  // object remains a borrowed pointer, usable as long as src keeps its reference.
  src.pdispVal = object;  // the variant owns the reference
  com::Variant text;
  ASSERT_EQ(VariantChangeType(&text, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(text), u"2001");
  com::Variant number;
  ASSERT_EQ(VariantChangeType(&number, &src, 0, VT_I2), S_OK);
  EXPECT_EQ(number.iVal, 2001);
  // One Invoke for each conversion: the property gives 2001 as VT_I4, which is then converted to
  // the type asked for.
  EXPECT_EQ(object->calls, 2);
  // The flag forbids asking for the value property, and the unchanged count proves that Invoke was
  // not reached.
  EXPECT_EQ(VariantChangeType(&number, &src, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(object->calls, 2);
  com::Variant same;
  // VT_UNKNOWN asks for an interface, so the object itself comes back and not its value.
  ASSERT_EQ(VariantChangeType(&same, &src, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(same.punkVal, static_cast<IUnknown*>(object));
  VARIANT none;
  VariantInit(&none);
  none.vt = VT_DISPATCH;
  none.pdispVal = nullptr;
  // A null object has no property to read, which is reported as a type mismatch.
  EXPECT_EQ(VariantChangeType(&number, &none, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

}  // namespace
