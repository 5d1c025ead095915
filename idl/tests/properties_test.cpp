// Writable, indexed and by-reference properties, an optional argument before the
// retval, and a DATE property, through the tables idlc wrote for the fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "com/ptr.h"
#include "properties.h"

namespace {

// The length comes from the BSTR itself, so embedded zero characters are kept. A null BSTR and an
// empty one both give an empty string.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// An object with state behind each property, so a test can see whether a call reached it and with
// which value. The range checks and conversion errors in its methods are its own; argument counts
// and types are settled by the dispatch base before a method runs.
class CProperties : public com::Object<CProperties, com::Dispatch<IqTestProperties>> {
 public:
  // Each call returns a newly allocated copy that the caller must free, or null while no name is
  // held.
  STDMETHODIMP get_Name(BSTR* p) override {
    *p = m_name.Get() ? SysAllocStringLen(m_name.Get(), m_name.Length()) : nullptr;
    return S_OK;
  }
  STDMETHODIMP put_Name(BSTR v) override {
    m_name = com::Bstr(v, SysStringLen(v));
    // Counts the puts that arrived, which lets a test prove that a refused put never got here.
    ++puts;
    return S_OK;
  }
  STDMETHODIMP get_Limit(LONG i, LONG* p) override {
    // The range matches the four elements of m_limits and is checked before the array is touched.
    // Indexes 0 and 3 are valid, -1 and 4 are not.
    if (i < 0 || i > 3) return E_INVALIDARG;
    *p = m_limits[i];
    return S_OK;
  }
  STDMETHODIMP put_Limit(LONG i, LONG v) override {
    if (i < 0 || i > 3) return E_INVALIDARG;
    m_limits[i] = v;
    return S_OK;
  }
  STDMETHODIMP putref_Target(IDispatch* p) override {
    target = com::ComPtr<IDispatch>(p);
    return S_OK;
  }
  STDMETHODIMP Sum(LONG a, VARIANT b, LONG* p) override {
    // An omitted optional argument is recognised by both the type and the code. Any other VT_ERROR
    // value falls through to the conversion.
    if (b.vt == VT_ERROR && b.scode == DISP_E_PARAMNOTFOUND) {
      *p = a;
      return S_OK;
    }
    com::Variant n;
    // The result goes into a separate variant, so the caller's argument stays as it was. The text
    // "3" becomes 3, and with a = 5 the sum is 8. On failure the method returns before it writes
    // the output.
    HRESULT hr = VariantChangeType(&n, &b, 0, VT_I4);
    if (FAILED(hr)) return hr;
    *p = a + n.lVal;
    return S_OK;
  }
  STDMETHODIMP get_Received(DATE* p) override {
    *p = m_received;
    return S_OK;
  }
  STDMETHODIMP put_Received(DATE v) override {
    m_received = v;
    return S_OK;
  }
  // A DATE counts days from 30 December 1899, so 25569.5 is noon on 1 January 1970. DATE and
  // DOUBLE have the same representation in C++, so only the type tag can tell these two outputs
  // apart.
  STDMETHODIMP Times(DATE* first, DOUBLE* seconds) override {
    *first = 25569.5;
    *seconds = 1.5;
    return S_OK;
  }

  com::ComPtr<IDispatch> target;
  int puts = 0;

 private:
  com::Bstr m_name;
  // All limits start at zero, which is what an index never written must read back.
  LONG m_limits[4] = {};
  DATE m_received = 0;
};

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CProperties::CreateObject(&m_object), S_OK);
    ASSERT_EQ(m_object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    // CreateObject leaves one reference with the caller and QueryInterface added another. After
    // this Release, d alone keeps the object alive, and m_object is a plain pointer that is valid
    // until TearDown.
    m_object->Release();
  }
  void TearDown() override {
    // d is still null if SetUp failed before the query.
    if (d) d->Release();
  }
  CProperties* object() { return m_object; }

  IDispatch* d = nullptr;

 private:
  CProperties* m_object = nullptr;
};

TEST_F(PropertiesTest, PutNeedsItsValueAsTheNamedArgumentAndGetReadsItBack) {
  com::DispatchCall put;
  put.Add(u"Anna");
  ASSERT_EQ(com::InvokeByName(d, u"NAME", DISPATCH_PROPERTYPUT, put), S_OK);
  com::DispatchCall none;
  com::Variant v;
  ASSERT_EQ(none.Invoke(d, 1, DISPATCH_PROPERTYGET, &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(Text(v.bstrVal), u"Anna");
  // A number given for the text is converted.
  com::DispatchCall number;
  number.Add(LONG{42});
  ASSERT_EQ(number.Invoke(d, 1, DISPATCH_PROPERTYPUT), S_OK);
  ASSERT_EQ(none.Invoke(d, 1, DISPATCH_PROPERTYGET, &v), S_OK);
  EXPECT_EQ(Text(v.bstrVal), u"42");
  // Without the named argument DISPID_PROPERTYPUT the put is refused and nothing changes.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 7;
  // Built by hand because the count of named arguments has to be zero. The value itself would
  // convert, as 42 did above.
  DISPPARAMS unnamed{&arg, nullptr, 1, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTOPTIONAL);
  // The two counted puts are "Anna" and 42; the refused one did not reach the object.
  EXPECT_EQ(object()->puts, 2);
}

TEST_F(PropertiesTest, IndexedPropertyTakesTheIndexFirstAndTheValueLast) {
  // rgvarg[0] is the value (the named argument), rgvarg[1] the index.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_I4;
  args[0].lVal = 77;
  // The index is given as a 16-bit integer although the method takes a LONG, so this also covers
  // the conversion of an index.
  args[1].vt = VT_I2;
  args[1].iVal = 2;
  DISPID named = DISPID_PROPERTYPUT;
  // Named arguments come first in rgvarg. With one name and two values, DISPID_PROPERTYPUT belongs
  // to args[0], and args[1] stays positional.
  DISPPARAMS dp{args, &named, 2, 1};
  ASSERT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr), S_OK);
  com::DispatchCall get;
  get.Add(LONG{2});
  com::Variant v;
  ASSERT_EQ(com::InvokeByName(d, u"limit", DISPATCH_PROPERTYGET, get, &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 77);
  com::DispatchCall other;
  // The neighbouring element must still be 0, which shows that the index was used and not dropped.
  other.Add(LONG{1});
  ASSERT_EQ(other.Invoke(d, 2, DISPATCH_PROPERTYGET, &v), S_OK);
  EXPECT_EQ(v.lVal, 0);
  com::DispatchCall noIndex;
  EXPECT_EQ(noIndex.Invoke(d, 2, DISPATCH_PROPERTYGET, &v), DISP_E_BADPARAMCOUNT);
}

TEST_F(PropertiesTest, PutRefTakesTheObjectAndAPlainPutReachesItToo) {
  CProperties* other = nullptr;
  ASSERT_EQ(CProperties::CreateObject(&other), S_OK);
  // Attach takes over the reference that CreateObject returned without adding one, so the object
  // is released when holder goes out of scope.
  auto holder = com::ComPtr<CProperties>::Attach(other);
  IDispatch* od = static_cast<com::Dispatch<IqTestProperties>*>(other);
  com::DispatchCall ref;
  ref.Add(od);
  ASSERT_EQ(ref.Invoke(d, 3, DISPATCH_PROPERTYPUTREF), S_OK);
  EXPECT_EQ(object()->target.Get(), od);
  // The target is emptied between the two calls. Otherwise the second check could pass on the
  // pointer stored by the first.
  object()->target.Reset();
  ASSERT_EQ(ref.Invoke(d, 3, DISPATCH_PROPERTYPUT), S_OK);
  EXPECT_EQ(object()->target.Get(), od);
  object()->target.Reset();
  com::DispatchCall none;
  com::Variant v;
  // The property can only be set, so reading the same dispid finds no member.
  EXPECT_EQ(none.Invoke(d, 3, DISPATCH_PROPERTYGET, &v), DISP_E_MEMBERNOTFOUND);
}

TEST_F(PropertiesTest, OptionalArgumentBeforeTheRetvalMayBeLeftOut) {
  struct Case {
    int given;  // 0: no argument, 1: a, 2: a and b, 3: too many
    HRESULT hr;
    LONG sum;
  };
  // One argument gives 5 and two give 5 + 3 = 8. None is refused because a is required, and three
  // because the retval does not count as a place for an argument.
  const Case cases[] = {{1, S_OK, 5}, {2, S_OK, 8}, {0, DISP_E_BADPARAMCOUNT, 0}, {3, DISP_E_BADPARAMCOUNT, 0}};
  for (const Case& c : cases) {
    com::DispatchCall call;
    // The conditions build on each other: a case with given = 2 passes through the first two and
    // adds 5 and then "3".
    if (c.given >= 1) call.Add(LONG{5});
    if (c.given >= 2) call.Add(u"3");
    if (c.given >= 3) call.Add(LONG{1});
    com::Variant v;
    ASSERT_EQ(com::InvokeByName(d, u"Sum", DISPATCH_METHOD, call, &v), c.hr) << c.given;
    if (c.hr == S_OK) {
      EXPECT_EQ(v.vt, VT_I4);
      EXPECT_EQ(v.lVal, c.sum) << c.given;
    }
  }
  // Left out explicitly, as clients that pass every position do.
  com::DispatchCall missing;
  // An explicit gap must give the same 5 as leaving the argument out.
  missing.Add(LONG{5}).AddMissing();
  com::Variant v;
  ASSERT_EQ(missing.Invoke(d, 4, DISPATCH_METHOD, &v), S_OK);
  EXPECT_EQ(v.lVal, 5);
}

TEST_F(PropertiesTest, DatePropertyTakesTextAndGivesADate) {
  com::DispatchCall put;
  // Day and month are both 1, so the text means the same in either order. Noon adds the half day
  // that makes 25569.5.
  put.Add(u"1/1/1970 12:00:00 PM");
  ASSERT_EQ(put.Invoke(d, 5, DISPATCH_PROPERTYPUT), S_OK);
  com::DispatchCall none;
  com::Variant v;
  ASSERT_EQ(none.Invoke(d, 5, DISPATCH_PROPERTYGET, &v), S_OK);
  EXPECT_EQ(v.vt, VT_DATE);
  EXPECT_DOUBLE_EQ(v.date, 25569.5);
  com::DispatchCall bad;
  bad.Add(u"not a date");
  UINT argErr = 9;
  EXPECT_EQ(bad.Invoke(d, 5, DISPATCH_PROPERTYPUT, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  // A put without an index has a single argument, so the faulty one is at index 0. The start value
  // 9 shows that the call wrote it.
  EXPECT_EQ(argErr, 0u);
}

// Fires through the generated helper to a sink built on the generated table.
class CTestSink : public com::Object<CTestSink, com::DispatchSink<_IqTestEvents>> {
 public:
  HRESULT Changed(LONG sink, BSTR call, tagTEST_FLAGS hr) override {
    // The text is copied because the BSTR belongs to the caller and may be freed once the event
    // returns.
    got = {sink, Text(call), hr};
    return S_OK;
  }
  struct Got {
    LONG sink = 0;
    std::u16string call;
    tagTEST_FLAGS hr = TF_NONE;
  } got;
};

TEST_F(PropertiesTest, OutArgumentsThroughVariantReferencesKeepDateAndDoubleApart) {
  com::Variant first, seconds;
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_VARIANT | VT_BYREF;  // pFirst
  args[1].pvarVal = &first;
  args[0].vt = VT_VARIANT | VT_BYREF;  // pSeconds
  args[0].pvarVal = &seconds;
  DISPPARAMS dp{args, nullptr, 2, 0};
  ASSERT_EQ(d->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  // Both variants were empty before the call, so these types come from the parameter description:
  // VT_DATE for the first and VT_R8 for the second.
  EXPECT_EQ(first.vt, VT_DATE);
  EXPECT_DOUBLE_EQ(first.date, 25569.5);
  EXPECT_EQ(seconds.vt, VT_R8);
  EXPECT_DOUBLE_EQ(seconds.dblVal, 1.5);
  // By reference to the exact type: a DATE wants VT_DATE.
  DATE date = 0;
  DOUBLE value = 0;
  // dp still points at args, so changing the elements is enough for the next call. A reference
  // owns nothing, so the old content needs no clearing.
  args[1].vt = VT_DATE | VT_BYREF;
  args[1].pdate = &date;
  args[0].vt = VT_R8 | VT_BYREF;
  args[0].pdblVal = &value;
  ASSERT_EQ(d->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_DOUBLE_EQ(date, 25569.5);
  EXPECT_DOUBLE_EQ(value, 1.5);
  // The storage would fit, since both are 8-byte floating-point numbers, yet the call is refused:
  // a reference is matched by its exact type and not converted.
  args[1].vt = VT_R8 | VT_BYREF;
  args[1].pdblVal = &value;
  EXPECT_EQ(d->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), DISP_E_TYPEMISMATCH);
}

TEST(PropertiesFixture, HexadecimalEnumeratorsAreSigned32BitAndEventsPassEveryArgument) {
  // Read as a signed 32-bit number, a value with all bits set is -1, and one with only the top bit
  // set is INT32_MIN. A wider or unsigned enumerator type would stop the build here.
  static_assert(TF_ALL == -1 && TF_HIGH == INT32_MIN);
  CTestSink* sink = nullptr;
  ASSERT_EQ(CTestSink::CreateObject(&sink), S_OK);
  auto holder = com::ComPtr<CTestSink>::Attach(sink);
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(holder.As(&d), S_OK);
  com::Bstr text(u"text");
  ASSERT_EQ(_IqTestEvents_Fire::Changed(d.Get(), 7, text.Get(), TF_ALL), S_OK);
  EXPECT_EQ(sink->got.sink, 7);
  EXPECT_EQ(sink->got.call, u"text");
  EXPECT_EQ(sink->got.hr, TF_ALL);
}

}  // namespace
