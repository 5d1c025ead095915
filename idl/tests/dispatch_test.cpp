// IDispatch of the generated dual interfaces on small implementations.
#include <gtest/gtest.h>

#include "test_objects.h"

namespace {

using namespace idltest;

// A fatal ASSERT_EQ cannot stand in a function that returns a value, so a failed lookup is
// recorded and the caller goes on with whatever id holds. It starts as DISPID_UNKNOWN, so an
// object that writes nothing still yields an id that matches no real member.
DISPID IdOf(IDispatch* d, const OLECHAR* name) {
  DISPID id = DISPID_UNKNOWN;
  // GetIDsOfNames takes an array of non-const strings, hence the cast. The callers pass literals,
  // so the lookup must not write to them.
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << "name lookup";
  return id;
}

TEST(Dispatch, PropertyGetByNameWithoutRegardToCaseAndByDispid) {
  auto job = Make<CProcessing>(VARIANT_TRUE, 1500, u"Synchronising");
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(job.As(&d), S_OK);
  // The two spellings, one in lower and one in upper case, show that the lookup ignores case in
  // both directions. The ids found here are the ones that the calls by number rely on, such as 2
  // just below.
  EXPECT_EQ(IdOf(d.Get(), u"howlong"), 2);
  EXPECT_EQ(IdOf(d.Get(), u"JOB"), 3);

  com::DispatchCall none;
  com::Variant result;
  ASSERT_EQ(none.Invoke(d.Get(), 2, DISPATCH_PROPERTYGET, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1500);
  // Clients that do not know whether a name is a method or a property ask for both.
  ASSERT_EQ(com::InvokeByName(d.Get(), u"inprocess", DISPATCH_METHOD | DISPATCH_PROPERTYGET, none, &result), S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  ASSERT_EQ(com::InvokeByName(d.Get(), u"Job", DISPATCH_PROPERTYGET, none, &result), S_OK);
  // This check is fatal because the next line reads bstrVal. With another type in the union those
  // bytes would not be a string pointer.
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Text(result.bstrVal), u"Synchronising");
}

TEST(Dispatch, UnknownNamesMembersAndPutsOfReadOnlyPropertiesAreRefused) {
  auto job = Make<CProcessing>(VARIANT_FALSE, 0, u"");
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(job.As(&d), S_OK);
  // The start value 7 differs from DISPID_UNKNOWN, so the later check proves that the failed
  // lookup wrote its output.
  DISPID id = 7;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"Nothing")};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  com::DispatchCall none;
  EXPECT_EQ(none.Invoke(d.Get(), 99, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND);
  com::DispatchCall put;
  // Dispid 2 exists and can be read, and a LONG suits it. The refusal therefore comes from the
  // kind of access alone: there is a get under this id but no put.
  put.Add(LONG{3});
  EXPECT_EQ(put.Invoke(d.Get(), 2, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);
  com::DispatchCall extra;
  extra.Add(LONG{1});
  // The getter takes no index, so even one argument is too many. The count is refused instead of
  // the surplus being ignored.
  EXPECT_EQ(extra.Invoke(d.Get(), 2, DISPATCH_PROPERTYGET), DISP_E_BADPARAMCOUNT);
  DISPPARAMS empty{nullptr, nullptr, 0, 0};
  // IDispatch reserves the second argument and requires IID_NULL there. Calling Invoke directly
  // lets the test pass something else while dispid, flags and arguments are all acceptable.
  EXPECT_EQ(d->Invoke(2, IID_IUnknown, 0, DISPATCH_PROPERTYGET, &empty, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  // Starting at 9 makes sure that the zero was written by the call. Zero tells clients that the
  // object offers no type information.
  UINT count = 9;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST(Dispatch, PositionalArgumentsArriveLastFirstAndNullBstrStaysNull) {
  auto admin = Make<CAdminInternal>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(admin.As(&d), S_OK);
  // rgvarg[0] is the last parameter.
  VARIANT args[3];
  // Each element is initialised before anything is stored, which VariantClear at the end depends
  // on.
  for (auto& a : args) VariantInit(&a);
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(u"name");
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(u"server");
  args[0].vt = VT_BSTR;
  // A null BSTR is a legal value that usually counts as an empty string. The list of texts shows
  // it as u"", so only mailboxWasNull can tell whether the pointer itself came through as null.
  args[0].bstrVal = nullptr;
  DISPPARAMS dp{args, nullptr, 3, 0};
  ASSERT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(admin->args, (std::vector<std::u16string>{u"name", u"server", u""}));
  EXPECT_TRUE(admin->mailboxWasNull);
  // Invoke leaves the arguments with the caller, so the two allocated strings are freed here.
  // Clearing the null BSTR does no harm.
  for (auto& a : args) VariantClear(&a);
}

TEST(Dispatch, ArgumentsAreConvertedAndMismatchesNameTheArgument) {
  auto admin = Make<CAdmin>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(admin.As(&d), S_OK);
  {
    com::DispatchCall call;
    // Add is called in parameter order. The text "2001" has to become the number 2001, the omitted
    // second argument arrives as VT_ERROR with DISP_E_PARAMNOTFOUND, the password keeps its string
    // type, and LONG 1 has to become VARIANT_TRUE, which is -1 and not 1.
    call.Add(u"2001").AddMissing().Add(u"secret").Add(LONG{1});
    com::Variant result;
    ASSERT_EQ(call.Invoke(d.Get(), IdOf(d.Get(), u"CreateNewService"), DISPATCH_METHOD, &result), S_OK);
    EXPECT_EQ(admin->port, 2001);
    EXPECT_EQ(admin->userType, VT_ERROR);
    EXPECT_EQ(admin->userScode, DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(admin->passwordType, VT_BSTR);
    EXPECT_EQ(admin->startAuto, VARIANT_TRUE);
    EXPECT_EQ(result.vt, VT_DISPATCH);
  }
  {
    com::DispatchCall call;
    // Only the first argument is unsuitable; the others are acceptable. With four arguments stored
    // in reverse, parameter 0 sits at index 4 - 1 - 0 = 3, the value expected in argErr.
    call.Add(u"not a port").AddMissing().AddMissing().AddBool(VARIANT_FALSE);
    UINT argErr = 99;
    EXPECT_EQ(call.Invoke(d.Get(), 4, DISPATCH_METHOD, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 3u);  // the first parameter is the last in rgvarg
  }
}

TEST(Dispatch, OutParameterThatIsNotTheRetvalIsFilledThroughItsReference) {
  auto admin = Make<CAdmin>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(admin.As(&d), S_OK);
  // By reference to the exact type ...
  IUnknown* stream = nullptr;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_UNKNOWN | VT_BYREF;
  arg.ppunkVal = &stream;
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  ASSERT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  ASSERT_NE(stream, nullptr);
  com::ComPtr<IStream> s;
  EXPECT_EQ(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s)), S_OK);
  // The pointer written through the reference carries a reference count that belongs to the
  // caller. The QueryInterface above took a second one for s, so this Release gives back only the
  // first.
  stream->Release();
  // ... or to a VARIANT, as script clients pass it.
  com::Variant holder;
  VARIANT ref;
  VariantInit(&ref);
  // Here the callee sees an empty VARIANT with no hint of the wanted type. It has to set the type
  // itself, which is why VT_UNKNOWN is checked afterwards.
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &holder;
  DISPPARAMS dp2{&ref, nullptr, 1, 0};
  ASSERT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp2, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(holder.vt, VT_UNKNOWN);
  EXPECT_NE(holder.punkVal, nullptr);
  // A value instead of a reference is a type mismatch.
  com::DispatchCall byValue;
  // The cast gives the null pointer an interface type, so the argument has the right kind and
  // lacks only the reference through which a result could be returned.
  byValue.Add(static_cast<IUnknown*>(nullptr));
  EXPECT_EQ(byValue.Invoke(d.Get(), 5, DISPATCH_METHOD), DISP_E_TYPEMISMATCH);
}

TEST(Dispatch, OptionalArgumentsLeftOutArriveAsParamNotFound) {
  auto profile = Make<CProfile>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(profile.As(&d), S_OK);
  com::DispatchCall none;
  ASSERT_EQ(none.Invoke(d.Get(), 4, DISPATCH_METHOD), S_OK);
  // The method still receives two VARIANT parameters. The dispatcher fills the gaps with the error
  // value that marks an omitted argument, so the method can tell "left out" from an empty value.
  EXPECT_EQ(profile->exchange.vt, VT_ERROR);
  EXPECT_EQ(profile->exchange.scode, DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(profile->mailbox.vt, VT_ERROR);

  com::DispatchCall one;
  one.Add(u"exch2");
  ASSERT_EQ(one.Invoke(d.Get(), 4, DISPATCH_METHOD), S_OK);
  EXPECT_EQ(profile->exchange.vt, VT_BSTR);
  EXPECT_EQ(Text(profile->exchange.bstrVal), u"exch2");
  EXPECT_EQ(profile->mailbox.vt, VT_ERROR);
  EXPECT_EQ(profile->mailbox.scode, DISP_E_PARAMNOTFOUND);

  com::DispatchCall three;
  three.Add(u"a").Add(u"b").Add(u"c");
  EXPECT_EQ(three.Invoke(d.Get(), 4, DISPATCH_METHOD), DISP_E_BADPARAMCOUNT);
  // Only the calls with no argument and with one argument reached the method. The call with three
  // was turned away before it.
  EXPECT_EQ(profile->calls, 2);
}

TEST(Dispatch, DefaultValueAndNewEnumOfTheCollection) {
  auto coll = Make<CCollection>();
  auto first = Make<CProcessing>(VARIANT_FALSE, 1, u"one");
  auto second = Make<CProcessing>(VARIANT_FALSE, 2, u"two");
  com::ComPtr<IDispatch> d1, d2, d;
  first.As(&d1);
  second.As(&d2);
  // The order of these two calls fixes the positions checked below: d1 is item 0 and d2 is item 1.
  coll->Add(d1.Get());
  coll->Add(d2.Get());
  ASSERT_EQ(coll.As(&d), S_OK);

  com::DispatchCall index;
  index.Add(LONG{1});
  com::Variant item;
  // DISPID_VALUE is the default member, the one a client means when it writes an index straight
  // after the object. Index 1 returns the second object, so counting starts at 0.
  ASSERT_EQ(index.Invoke(d.Get(), DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &item), S_OK);
  ASSERT_EQ(item.vt, VT_DISPATCH);
  EXPECT_EQ(item.pdispVal, d2.Get());

  com::DispatchCall none;
  com::Variant e;
  ASSERT_EQ(none.Invoke(d.Get(), DISPID_NEWENUM, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &e), S_OK);
  ASSERT_EQ(e.vt, VT_UNKNOWN);
  com::ComPtr<IEnumVARIANT> en;
  ASSERT_EQ(e.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&en)), S_OK);
  VARIANT got[3];
  ULONG fetched = 0;
  // Three are asked for and two exist, so the result is S_FALSE, which is a success code. The
  // fetched count says how many elements may be read.
  EXPECT_EQ(en->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0].pdispVal, d1.Get());
  EXPECT_EQ(got[1].pdispVal, d2.Get());
  // Next hands over references that the caller must drop. Only the two fetched elements are
  // cleared, because got[2] was never initialised by this test.
  VariantClear(&got[0]);
  VariantClear(&got[1]);
  com::ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(en->Reset(), S_OK);
  ASSERT_EQ(en->Skip(1), S_OK);
  // A clone takes over the current position, not just the content. After Skip(1) it stands before
  // d2, so its first Next must return d2. The null count pointer is allowed because exactly one
  // element is requested.
  ASSERT_EQ(en->Clone(&clone), S_OK);
  ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);
  EXPECT_EQ(got[0].pdispVal, d2.Get());
  VariantClear(&got[0]);
  // Reading from the clone did not move the original, which still has one element left. Skipping
  // five runs past the end and gives S_FALSE.
  EXPECT_EQ(en->Skip(5), S_FALSE);

  com::DispatchCall bad;
  bad.Add(LONG{7});
  EXPECT_EQ(bad.Invoke(d.Get(), DISPID_VALUE, DISPATCH_PROPERTYGET, &item), E_INVALIDARG);
}

TEST(Dispatch, DerivedInterfaceOutsideTheTypeLibraryDispatchesOnlyItsBase) {
  auto view = Make<CConnectorView>();
  com::ComPtr<IqExConnectorEx> ex;
  com::ComPtr<IqExConnector> base;
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(view.As(&ex), S_OK);
  ASSERT_EQ(view.As(&base), S_OK);
  ASSERT_EQ(view.As(&d), S_OK);
  // Both interfaces share one pointer because the derived one extends the vtable of its base. A
  // second, separate base inside the object would break this equality.
  EXPECT_EQ(static_cast<IqExConnector*>(ex.Get()), base.Get());
  VARIANT_BOOL in = VARIANT_FALSE;
  LONG howLong = 0;
  com::Bstr job;
  // The added method works through the vtable, while the lookup by name below does not know it.
  // IDispatch here answers only for the members of IqExConnector.
  ASSERT_EQ(ex->GetProcessing(&in, &howLong, &job), S_OK);
  EXPECT_EQ(howLong, 5);
  DISPID id = 0;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"GetProcessing")};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  com::DispatchCall none;
  com::Variant last;
  ASSERT_EQ(com::InvokeByName(d.Get(), u"lastprocessing", DISPATCH_PROPERTYGET, none, &last), S_OK);
  ASSERT_EQ(last.vt, VT_DISPATCH);
  com::Variant job2;
  ASSERT_EQ(com::InvokeByName(last.pdispVal, u"Job", DISPATCH_PROPERTYGET, none, &job2), S_OK);
  EXPECT_EQ(job2.vt, VT_BSTR);
  // SysStringLen returns 0 for null as well as for an empty string, so the pointer is checked
  // separately to show that an allocated empty string came back.
  EXPECT_NE(job2.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(job2.bstrVal), 0u);
}

TEST(Dispatch, FailureWithErrorInfoBecomesAnExceptionForCallersThatAskForOne) {
  auto admin = Make<CAdminInternal>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(admin.As(&d), S_OK);
  com::DispatchCall call;
  call.Add(u"").Add(u"server").Add(u"mailbox");
  EXCEPINFO ex;
  EXPECT_EQ(call.Invoke(d.Get(), 1, DISPATCH_METHOD, nullptr, &ex), DISP_E_EXCEPTION);
  // DISP_E_EXCEPTION only says that details are in the structure. The method's own HRESULT moves
  // to scode.
  EXPECT_EQ(ex.scode, E_INVALIDARG);
  EXPECT_EQ(Text(ex.bstrDescription), u"The profile name is empty");
  EXPECT_EQ(Text(ex.bstrSource), u"qvAdminInternal");
  // The strings in an EXCEPINFO belong to the caller. SysFreeString accepts null, so the help file
  // needs no check.
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrHelpFile);
  // Without an EXCEPINFO the method's own result comes back and the info stays for GetErrorInfo.
  EXPECT_EQ(call.Invoke(d.Get(), 1, DISPATCH_METHOD), E_INVALIDARG);
  com::ComPtr<IErrorInfo> info;
  // GetErrorInfo takes the error object off the thread and clears it, so it can be fetched only
  // once for each failure.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  com::Bstr text;
  info->GetDescription(&text);
  EXPECT_EQ(Text(text.Get()), u"The profile name is empty");
}

}  // namespace
