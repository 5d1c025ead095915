// Every dual interface reached through IDispatch on an implementation that
// records the call: by name, and by the dispid of the description.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_objects.h"

namespace {

using namespace idltest;

// Shared by all the recording classes. RunCases clears it before each call, so a call that never
// reaches the object cannot pass on the record of the one before.
std::u16string g_last;  // the last call an object below received

// The decimal text holds only digits and perhaps a minus sign, so widening it character by
// character is enough.
std::u16string Num(LONG v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// Each method writes its name and its arguments in declared order. IDispatch::Invoke takes
// arguments in reverse order, so a mistake in turning them round shows up as swapped values in the
// record.
class CKx : public com::Object<CKx, com::Dispatch<IqKxConnector>> {
 public:
  STDMETHODIMP Greeting(BSTR a, BSTR b, BSTR c, BSTR d) override {
    g_last = u"Greeting " + Text(a) + u"," + Text(b) + u"," + Text(c) + u"," + Text(d);
    return S_OK;
  }
  STDMETHODIMP RegisterUser(BSTR a, BSTR b) override {
    g_last = u"RegisterUser " + Text(a) + u"," + Text(b);
    return S_OK;
  }
  STDMETHODIMP UserUnavailable(BSTR a, tagUSER_UNAVAILABLE_REASON r) override {
    g_last = u"UserUnavailable " + Text(a) + u"," + Num(r);
    return S_OK;
  }
  STDMETHODIMP VoiceMailInfo(BSTR a, LONG id, LONG seq, tagVM_STATE st, BSTR data) override {
    // A null BSTR is recorded as "null" and so stays distinguishable from an empty string, which
    // would leave nothing after the last comma.
    g_last = u"VoiceMailInfo " + Text(a) + u"," + Num(id) + u"," + Num(seq) + u"," + Num(st) + u"," +
             (data ? Text(data) : u"null");
    return S_OK;
  }
  STDMETHODIMP NoMoreVoiceMails(BSTR a) override {
    g_last = u"NoMoreVoiceMails " + Text(a);
    return S_OK;
  }
  STDMETHODIMP VoiceData(BSTR a, LONG id, BSTR subject, DATE received, BSTR text, tagMSG_IMPORTANCE imp,
                         tagMSG_SENSITIVITY sens, tagMSG_TYPE type, IUnknown* binary) override {
    // The cast drops the time of day, so a date of 45000.0 is recorded as "45000". For the binary
    // object only its presence is recorded.
    g_last = u"VoiceData " + Text(a) + u"," + Num(id) + u"," + Text(subject) + u"," + Num(static_cast<LONG>(received)) +
             u"," + Text(text) + u"," + Num(imp) + u"," + Num(sens) + u"," + Num(type) + u"," +
             (binary ? u"stream" : u"none");
    return S_OK;
  }
};

class CManager : public com::Object<CManager, com::Dispatch<IqManager>> {
 public:
  // Detach passes the new object's reference on to the caller, as COM requires of an [out]
  // interface pointer. Without it the object would be released when the temporary pointer goes
  // away.
  STDMETHODIMP get_ExchangeServers(IqObjectCollection** pp) override {
    g_last = u"ExchangeServers";
    *pp = Make<CCollection>().Detach();
    return S_OK;
  }
};

class CService : public com::Object<CService, com::Dispatch<IqServiceAdmin>> {
 public:
  STDMETHODIMP get_Name(BSTR* p) override { return Str(u"Name", p); }
  STDMETHODIMP get_User(BSTR* p) override { return Str(u"User", p); }
  STDMETHODIMP get_StartType(VARIANT_BOOL* p) override {
    g_last = u"StartType";
    *p = VARIANT_TRUE;
    return S_OK;
  }
  STDMETHODIMP get_Port(LONG* p) override {
    g_last = u"Port";
    *p = 2000;
    return S_OK;
  }
  STDMETHODIMP get_Status(tagVL_SERVICE_STATUS* p) override {
    g_last = u"Status";
    *p = VL_SERVICE_RUNNING;
    return S_OK;
  }
  STDMETHODIMP Start() override { return Call(u"Start"); }
  STDMETHODIMP Stop() override { return Call(u"Stop"); }
  // Records the variant types, not the values, because the type shows whether an argument was
  // given: 3 is VT_I4, and 10 is VT_ERROR, the form in which a left-out optional argument arrives.
  STDMETHODIMP SetOptions(VARIANT nPort, VARIANT pw, VARIANT autoStart) override {
    g_last = u"SetOptions " + Num(nPort.vt) + u"," + Num(pw.vt) + u"," + Num(autoStart.vt);
    return S_OK;
  }
  STDMETHODIMP Remove() override { return Call(u"Remove"); }
  STDMETHODIMP get_Profiles(IqObjectCollection** pp) override {
    g_last = u"Profiles";
    *pp = Make<CCollection>().Detach();
    return S_OK;
  }
  STDMETHODIMP CreateNewProfile(BSTR a, BSTR b, BSTR c, IqProfileAdmin** pp) override {
    g_last = u"CreateNewProfile " + Text(a) + u"," + Text(b) + u"," + Text(c);
    *pp = Make<CProfile>().Detach();
    return S_OK;
  }
  STDMETHODIMP get_KX(IqKxConnector** pp) override {
    g_last = u"KX";
    *pp = Make<CKx>().Detach();
    return S_OK;
  }
  STDMETHODIMP get_Manager(IqManager** pp) override {
    g_last = u"Manager";
    *pp = Make<CManager>().Detach();
    return S_OK;
  }
  STDMETHODIMP get_ProfilesCount(LONG* p) override {
    g_last = u"ProfilesCount";
    *p = 0;
    return S_OK;
  }
  STDMETHODIMP get_Valid(VARIANT_BOOL* p) override {
    g_last = u"Valid";
    *p = VARIANT_FALSE;
    return S_OK;
  }

 private:
  // The same text serves as the record and as the returned string. The BSTR is newly allocated,
  // and the caller has to free it.
  static HRESULT Str(const char16_t* what, BSTR* p) {
    g_last = what;
    *p = SysAllocString(what);
    return S_OK;
  }
  static HRESULT Call(const char16_t* what) {
    g_last = what;
    return S_OK;
  }
};

class CDummy : public com::Object<CDummy, com::Dispatch<IqDummy>> {
 public:
  // The record stays at "I1 -1" when no object arrives. A number from the object itself proves
  // that the pointer was converted to a working IqProcessing, not merely passed through.
  STDMETHODIMP I1(IqProcessing* p) override {
    LONG howLong = -1;
    if (p) p->get_HowLong(&howLong);
    g_last = u"I1 " + Num(howLong);
    return S_OK;
  }
  STDMETHODIMP I2(IqExConnector* p) override {
    g_last = p ? u"I2 connector" : u"I2 none";
    return S_OK;
  }
};

class CAccess : public com::Object<CAccess, com::Dispatch<IqQuviraAccess>> {
 public:
  STDMETHODIMP get_Admin(IUnknown** pp) override { return Give(u"Admin", pp); }
  STDMETHODIMP get_Manager(IUnknown** pp) override { return Give(u"Manager", pp); }
  STDMETHODIMP get_KX(IUnknown** pp) override { return Give(u"KX", pp); }

 private:
  // All three properties return a CManager, so the recorded name is what tells them apart. Detach
  // keeps the object alive after the temporary pointer is gone.
  static HRESULT Give(const char16_t* what, IUnknown** pp) {
    g_last = what;
    *pp = Make<CManager>().Detach()->GetUnknown();
    return S_OK;
  }
};

class CRegister : public com::Object<CRegister, com::Dispatch<IqQuviraRegister>> {
 public:
  // Returns a fixed key, so the caller's result does not depend on earlier registrations.
  STDMETHODIMP Register(BSTR szService, IqQuviraAccess* pAccess, LONG* pnKey) override {
    g_last = u"Register " + Text(szService) + (pAccess ? u",access" : u",none");
    *pnKey = 17;
    return S_OK;
  }
  STDMETHODIMP Revoke(BSTR szService, LONG nKey) override {
    g_last = u"Revoke " + Text(szService) + u"," + Num(nKey);
    return S_OK;
  }
};

// One call and what should come of it; RunCases makes each call twice.
struct Case {
  // The name a script would use, so without the get_ prefix of the vtable method.
  const char16_t* member;
  WORD flags;
  // Adds the arguments to a call. It is a function instead of a finished call because RunCases
  // builds a new call for each of its two passes.
  std::function<void(com::DispatchCall&)> args;
  std::u16string expected;
  // The variant type of the return value, or VT_EMPTY for a member without a retval parameter.
  VARTYPE result;
};

// Its ASSERT failures leave only this function, so the remaining cases of this table are skipped
// while the calling test goes on with its next table.
void RunCases(IDispatch* d, const com::InterfaceDesc& desc, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::u16string member = c.member;
    // By name ...
    g_last.clear();
    com::DispatchCall byName;
    c.args(byName);
    com::Variant result;
    ASSERT_EQ(com::InvokeByName(d, c.member, c.flags, byName, &result), S_OK) << desc.name;
    EXPECT_EQ(g_last, c.expected) << desc.name;
    EXPECT_EQ(result.vt, c.result) << desc.name;
    // ... and by the dispid the description gives.
    DISPID id = DISPID_UNKNOWN;
    // Searches the description for the member instead of asking the object, so the dispid used in
    // the second pass comes from the definitions alone.
    for (unsigned m = 0; m < desc.methodCount; ++m) {
      std::string n = desc.methods[m].name;
      // rfind with position 0 is a prefix test: get_Name becomes Name, while a name with get_
      // further inside stays whole.
      if (n.rfind("get_", 0) == 0) n = n.substr(4);
      std::u16string w(n.begin(), n.end());
      // Member names in Automation ignore case, so the lookup does too; "greeting" has to find
      // Greeting. Only A to Z are folded, which is enough for these ASCII names.
      auto lower = [](std::u16string t) {
        for (auto& ch : t)
          if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
        return t;
      };
      if (lower(w) == lower(member)) id = desc.methods[m].dispid;
    }
    // Stops a mistyped member name in a table from being invoked as dispid -1.
    ASSERT_NE(id, DISPID_UNKNOWN) << desc.name;
    // Cleared again because the call by name left exactly the expected text behind; without this
    // the second comparison could pass although nothing was called.
    g_last.clear();
    com::DispatchCall byId;
    c.args(byId);
    com::Variant result2;
    ASSERT_EQ(byId.Invoke(d, id, c.flags, &result2), S_OK) << desc.name;
    EXPECT_EQ(g_last, c.expected) << desc.name;
  }
}

// Stands for members that take no arguments from the caller, property gets above all.
auto None = [](com::DispatchCall&) {};
constexpr WORD M = DISPATCH_METHOD;
constexpr WORD G = DISPATCH_PROPERTYGET;

TEST(DispatchCoverage, KxConnectorMethods) {
  auto obj = Make<CKx>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(obj.As(&d), S_OK);
  com::ComPtr<IStream> stream;
  // A null handle lets the stream allocate its own memory, and TRUE frees that memory with the
  // last release.
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  // A plain pointer for the lambda to capture. The stream variable holds the reference and has to
  // stay in scope until RunCases returns.
  IUnknown* binary = stream.Get();
  // The first name is written in lower case to show that lookup by name ignores case. Enumerators
  // arrive as their numbers: UUR_NOT_FOUND is recorded as 1 and VMS_READ as 2.
  RunCases(d.Get(), com::interface_desc<IqKxConnector>::value,
           {{u"greeting", M, [](com::DispatchCall& a) { a.Add(u"unit").Add(u"CORP").Add(u"admin").Add(u"pw"); },
             u"Greeting unit,CORP,admin,pw", VT_EMPTY},
            {u"RegisterUser", M, [](com::DispatchCall& a) { a.Add(u"4711").Add(u"CORP\\anna"); },
             u"RegisterUser 4711,CORP\\anna", VT_EMPTY},
            {u"UserUnavailable", M, [](com::DispatchCall& a) { a.Add(u"4711").Add(UUR_NOT_FOUND); },
             u"UserUnavailable 4711,1", VT_EMPTY},
            {u"VoiceMailInfo", M,
             [](com::DispatchCall& a) { a.Add(u"4711").Add(LONG{9}).Add(LONG{2}).Add(VMS_READ).AddBstr(nullptr); },
             u"VoiceMailInfo 4711,9,2,2,null", VT_EMPTY},
            {u"NoMoreVoiceMails", M, [](com::DispatchCall& a) { a.Add(u"4711"); }, u"NoMoreVoiceMails 4711", VT_EMPTY},
            {u"VoiceData", M,
             [binary](com::DispatchCall& a) {
               // Nine arguments of mixed types in one call. MI_HIGH, MS_PRIVATE and MT_FAX are 2,
               // 2 and 1, which gives the "2,2,1" before "stream" in the expected text.
               a.Add(u"4711").Add(LONG{9}).Add(u"subject").AddDate(45000.0).Add(u"body").Add(MI_HIGH).Add(MS_PRIVATE).Add(
                   MT_FAX).Add(binary);
             },
             u"VoiceData 4711,9,subject,45000,body,2,2,1,stream", VT_EMPTY}});
}

TEST(DispatchCoverage, ServiceAdminMembers) {
  auto obj = Make<CService>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(obj.As(&d), S_OK);
  // SetOptions is given one of its three optional arguments, so the record reads "3,10,10": a
  // long, then two left-out values. Status comes back as VT_I4 because an enumeration has no
  // variant type of its own.
  RunCases(d.Get(), com::interface_desc<IqServiceAdmin>::value,
           {{u"Name", G, None, u"Name", VT_BSTR},
            {u"User", G, None, u"User", VT_BSTR},
            {u"StartType", G, None, u"StartType", VT_BOOL},
            {u"Port", G, None, u"Port", VT_I4},
            {u"Status", G, None, u"Status", VT_I4},
            {u"Start", M, None, u"Start", VT_EMPTY},
            {u"Stop", M, None, u"Stop", VT_EMPTY},
            {u"SetOptions", M, [](com::DispatchCall& a) { a.Add(LONG{2001}); }, u"SetOptions 3,10,10", VT_EMPTY},
            {u"Remove", M, None, u"Remove", VT_EMPTY},
            {u"Profiles", G, None, u"Profiles", VT_DISPATCH},
            {u"CreateNewProfile", M, [](com::DispatchCall& a) { a.Add(u"p").Add(u"x").Add(u"m"); },
             u"CreateNewProfile p,x,m", VT_DISPATCH},
            {u"KX", G, None, u"KX", VT_DISPATCH},
            {u"Manager", G, None, u"Manager", VT_DISPATCH},
            {u"ProfilesCount", G, None, u"ProfilesCount", VT_I4},
            {u"Valid", G, None, u"Valid", VT_BOOL}});
}

TEST(DispatchCoverage, ManagerDummyAccessAndRegister) {
  auto manager = Make<CManager>();
  auto dummy = Make<CDummy>();
  auto access = Make<CAccess>();
  auto reg = Make<CRegister>();
  // The 42 is the duration that I1 reads back from the object it is given.
  auto job = Make<CProcessing>(VARIANT_FALSE, 42, u"");
  com::ComPtr<IDispatch> dm, dd, da, dr, dj;
  ASSERT_EQ(manager.As(&dm), S_OK);
  ASSERT_EQ(dummy.As(&dd), S_OK);
  ASSERT_EQ(access.As(&da), S_OK);
  ASSERT_EQ(reg.As(&dr), S_OK);
  ASSERT_EQ(job.As(&dj), S_OK);
  // Plain pointers for the lambdas below. The smart pointers above keep the objects alive until
  // the test ends.
  IDispatch* jobDispatch = dj.Get();
  IDispatch* accessDispatch = da.Get();
  RunCases(dm.Get(), com::interface_desc<IqManager>::value, {{u"ExchangeServers", G, None, u"ExchangeServers", VT_DISPATCH}});
  // I1 receives an IDispatch pointer although it declares IqProcessing, so the call has to query
  // the object for that interface. For I2 a null object is a valid argument and arrives as null.
  RunCases(dd.Get(), com::interface_desc<IqDummy>::value,
           {{u"I1", M, [jobDispatch](com::DispatchCall& a) { a.Add(jobDispatch); }, u"I1 42", VT_EMPTY},
            {u"I2", M, [](com::DispatchCall& a) { a.Add(static_cast<IDispatch*>(nullptr)); }, u"I2 none", VT_EMPTY}});
  // Declared as IUnknown, these properties come back as VT_UNKNOWN, while ExchangeServers above,
  // with a dual interface type, comes back as VT_DISPATCH.
  RunCases(da.Get(), com::interface_desc<IqQuviraAccess>::value,
           {{u"Admin", G, None, u"Admin", VT_UNKNOWN},
            {u"Manager", G, None, u"Manager", VT_UNKNOWN},
            {u"KX", G, None, u"KX", VT_UNKNOWN}});
  // The key is the retval parameter, so it is not among the arguments but arrives as the VT_I4
  // result.
  RunCases(dr.Get(), com::interface_desc<IqQuviraRegister>::value,
           {{u"Register", M, [accessDispatch](com::DispatchCall& a) { a.Add(u"quvira1").Add(accessDispatch); },
             u"Register quvira1,access", VT_I4},
            {u"Revoke", M, [](com::DispatchCall& a) { a.Add(u"quvira1").Add(LONG{17}); }, u"Revoke quvira1,17", VT_EMPTY}});
  // An argument that does not answer the parameter's interface is a type mismatch.
  com::DispatchCall wrong;
  // The object implements IqProcessing, but dispid 2 is I2, which wants an IqExConnector.
  wrong.Add(jobDispatch);
  // Starts at 5 so that the 0 expected below proves the value was written. It is the index of the
  // offending argument, and with a single argument that can only be 0.
  UINT argErr = 5;
  EXPECT_EQ(wrong.Invoke(dd.Get(), 2, DISPATCH_METHOD, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
}

// Fills each parameter from its description (texts "x", numbers 0, objects
// none, optional ones left out, out ones by VARIANT reference) and checks the
// type of the result, by name and by dispid, for every member.
VARTYPE ResultType(const com::ParamDesc& p) {
  switch (p.type) {
    case com::ParamType::Bstr: return VT_BSTR;
    // Enumerations share the long's type, since Automation passes them as 32-bit integers.
    case com::ParamType::Long:
    case com::ParamType::Enum: return VT_I4;
    case com::ParamType::Bool: return VT_BOOL;
    case com::ParamType::Date: return VT_DATE;
    case com::ParamType::Variant: return VT_VARIANT;
    case com::ParamType::Unknown: return VT_UNKNOWN;
    case com::ParamType::Dispatch:
    case com::ParamType::Interface: return VT_DISPATCH;  // every interface handed out here is dual
    default: return VT_EMPTY;
  }
}

// Needs no table of cases: the description supplies name, dispid, kind and arguments, so a member
// added to a swept interface is covered without a change here. It checks success and result type,
// not the values.
void SweepMembers(IDispatch* d, const com::InterfaceDesc& desc) {
  for (unsigned m = 0; m < desc.methodCount; ++m) {
    const com::MethodDesc& md = desc.methods[m];
    std::string name = md.name;
    if (name.rfind("get_", 0) == 0) name = name.substr(4);
    std::u16string wide(name.begin(), name.end());
    // Remains VT_EMPTY unless a retval parameter is found, so a member without one must leave the
    // result empty.
    VARTYPE expected = VT_EMPTY;
    // Pass 0 calls by name and pass 1 by dispid, each with newly built arguments.
    for (int pass = 0; pass < 2; ++pass) {
      com::DispatchCall call;
      // Sized once and never grown, because the call stores addresses of its elements. It is
      // declared before the invocation so that those addresses are still valid when the member
      // writes through them.
      std::vector<com::Variant> outs(md.paramCount);
      for (unsigned i = 0; i < md.paramCount; ++i) {
        const com::ParamDesc& p = md.params[i];
        // Has to come before the test for out, since a retval parameter carries that flag as well.
        // The caller does not pass it; its value comes back as the call's result.
        if (p.flags & com::PARAM_RETVAL) {
          expected = ResultType(p);
          continue;
        }
        // A plain out parameter is passed as a reference to a VARIANT that receives the value, the
        // way a script passes a variable. UpgradeBinary of IqAdmin has one.
        if (p.flags & com::PARAM_OUT) {
          VARIANT ref;
          VariantInit(&ref);
          ref.vt = VT_VARIANT | VT_BYREF;
          ref.pvarVal = &outs[i];
          call.Add(ref);
          continue;
        }
        switch (p.type) {
          case com::ParamType::Bstr: call.Add(u"x"); break;
          // Leaves out every VARIANT parameter, whether or not it is marked optional; the object
          // then sees VT_ERROR.
          case com::ParamType::Variant: call.AddMissing(); break;
          case com::ParamType::Bool: call.AddBool(VARIANT_FALSE); break;
          case com::ParamType::Date: call.AddDate(0); break;
          case com::ParamType::Unknown: call.Add(static_cast<IUnknown*>(nullptr)); break;
          case com::ParamType::Dispatch:
          case com::ParamType::Interface: call.Add(static_cast<IDispatch*>(nullptr)); break;
          // Longs and enumerations both get 0, so an index is 0 as well and a collection under
          // test needs at least one element.
          default: call.Add(LONG{0}); break;
        }
      }
      com::Variant result;
      // The kind from the description serves directly as the invoke flag, so a property is read
      // and a method is called.
      HRESULT hr = pass == 0 ? com::InvokeByName(d, wide.c_str(), md.kind, call, &result)
                             : call.Invoke(d, md.dispid, md.kind, &result);
      ASSERT_EQ(hr, S_OK) << desc.name << "." << md.name << (pass ? " by dispid" : " by name");
      EXPECT_EQ(result.vt, expected) << desc.name << "." << md.name;
    }
  }
}

TEST(DispatchCoverage, EveryMemberOfTheOtherDualInterfacesByNameAndByDispid) {
  auto job = Make<CProcessing>(VARIANT_TRUE, 3, u"job");
  auto view = Make<CConnectorView>();
  auto collection = Make<CCollection>();
  auto profile = Make<CProfile>();
  auto internal = Make<CAdminInternal>();
  auto admin = Make<CAdmin>();
  com::ComPtr<IDispatch> dj, dv, dc, dp, di, da;
  ASSERT_EQ(job.As(&dj), S_OK);
  ASSERT_EQ(view.As(&dv), S_OK);
  ASSERT_EQ(collection.As(&dc), S_OK);
  ASSERT_EQ(profile.As(&dp), S_OK);
  ASSERT_EQ(internal.As(&di), S_OK);
  ASSERT_EQ(admin.As(&da), S_OK);
  // Item is swept with index 0 and has to return an object, so the collection gets one element
  // first.
  collection->Add(dj.Get());
  SweepMembers(dj.Get(), com::interface_desc<IqProcessing>::value);
  SweepMembers(dv.Get(), com::interface_desc<IqExConnector>::value);
  SweepMembers(dc.Get(), com::interface_desc<IqObjectCollection>::value);
  SweepMembers(dp.Get(), com::interface_desc<IqProfileAdmin>::value);
  SweepMembers(di.Get(), com::interface_desc<IqAdminInternal>::value);
  SweepMembers(da.Get(), com::interface_desc<IqAdmin>::value);
  // The sweep reaches each member once by name and once by dispid, which accounts for the count of
  // 2.
  EXPECT_EQ(profile->calls, 2);
  // Confirms from the object's side that a left-out argument arrives as VT_ERROR, not as an empty
  // variant, which an implementation could mistake for a given value.
  EXPECT_EQ(profile->exchange.vt, VT_ERROR);
  EXPECT_EQ(admin->userType, VT_ERROR);
}

}  // namespace
