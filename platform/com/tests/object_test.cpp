/*
 * Tests the object base class, the class factory and the registration of class objects within one
 * process. Test interfaces and one small class go through creation, interface queries and release,
 * while a module subclass shows how live objects and server locks are counted. The registration
 * tests then create the same class through CoCreateInstance under different contexts and flags.
 * Tests share global counters and process-wide registrations, so the fixture resets these around
 * each one.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "com/com.h"
#include "com/object.h"
#include "com/ptr.h"
#include "com/remote.h"
#include "com/security.h"

struct ITestA : IUnknown {
  STDMETHOD(GetValue)(LONG* pValue) PURE;

 protected:
  ~ITestA() = default;
};
struct ITestB : ITestA {
  STDMETHOD(SetValue)(LONG value) PURE;

 protected:
  ~ITestB() = default;
};
struct ITestC : IUnknown {
  STDMETHOD(Ping)() PURE;

 protected:
  ~ITestC() = default;
};
inline constexpr IID IID_ITestA = QV_GUID(0x1B0C2D10, 0x1111, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);
inline constexpr IID IID_ITestB = QV_GUID(0x1B0C2D10, 0x1111, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 2);
inline constexpr IID IID_ITestC = QV_GUID(0x1B0C2D10, 0x1111, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 3);
QV_INTERFACE_ID(ITestA, IID_ITestA)
QV_INTERFACE_ID(ITestB, IID_ITestB)
QV_INTERFACE_ID(ITestC, IID_ITestC)
namespace com {
// CThing lists ITestB but not ITestA; this names the base so that a query for ITestA is answered
// too. It has to stand before the first use of the template for ITestB.
template <>
struct interface_base<ITestB> {
  using type = ITestA;
};
}  // namespace com

namespace {

// Counts how often the module's lock count comes back to zero.
class CountingModule : public com::Module {
 public:
  // Works with the value the base call returns, since another thread could change the count before
  // a second read.
  LONG Unlock() override {
    LONG n = Module::Unlock();
    if (n == 0) ++zeroes;
    return n;
  }
  std::atomic<int> zeroes{0};
};
CountingModule g_module;

std::atomic<int> g_finalReleases{0};
// Returned by FinalConstruct, so a test can make the creation of a CThing fail.
HRESULT g_constructResult = S_OK;

class CThing : public com::Object<CThing, ITestB, ITestC> {
 public:
  HRESULT FinalConstruct() { return g_constructResult; }
  // Counts the ends of objects, which lets tests check that the final release runs exactly once.
  void FinalRelease() { ++g_finalReleases; }
  STDMETHODIMP GetValue(LONG* p) override {
    *p = m_value;
    return S_OK;
  }
  STDMETHODIMP SetValue(LONG v) override {
    m_value = v;
    return S_OK;
  }
  STDMETHODIMP Ping() override { return S_OK; }

 private:
  LONG m_value = 0;
};

const CLSID CLSID_Thing = QV_GUID(0x1B0C2D10, 0x2222, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);

class ObjectTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so one that made construction fail would otherwise break the next.
  void SetUp() override {
    g_finalReleases = 0;
    g_constructResult = S_OK;
    com::ResetProcessStateForTesting();
  }
  void TearDown() override { com::ResetProcessStateForTesting(); }
};


TEST_F(ObjectTest, QueryInterfaceKeepsIdentityAcrossInterfacesAndBases) {
  com::ComPtr<IUnknown> unk;
  ASSERT_EQ(CThing::CreateInstance(nullptr, IID_IUnknown, unk.ReleaseAndGetVoid()), S_OK);
  com::ComPtr<ITestA> a;
  com::ComPtr<ITestB> b;
  com::ComPtr<ITestC> c;
  ASSERT_EQ(unk.As(&a), S_OK);
  ASSERT_EQ(unk.As(&b), S_OK);
  ASSERT_EQ(unk.As(&c), S_OK);
  // ITestB extends ITestA by single inheritance, so both share one pointer within the object.
  EXPECT_EQ(static_cast<ITestA*>(b.Get()), a.Get());
  // COM identity: a query for IUnknown must give the same pointer whichever interface it starts
  // from, because callers compare objects that way.
  for (IUnknown* p : {static_cast<IUnknown*>(a.Get()), static_cast<IUnknown*>(c.Get())}) {
    com::ComPtr<IUnknown> again;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, again.ReleaseAndGetVoid()), S_OK);
    EXPECT_EQ(again.Get(), unk.Get());
  }
  // Starts as a non-null value so that the null check proves a failed query clears the output.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(unk->QueryInterface(IID_IStream, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unk->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ObjectTest, ReferenceCountEndsInOneFinalReleaseAndReleasesTheModule) {
  // Both are compared as differences, as the module may already hold locks or have reached zero
  // before.
  LONG locksBefore = g_module.GetLockCount();
  int zeroesBefore = g_module.zeroes;
  CThing* thing = nullptr;
  ASSERT_EQ(CThing::CreateObject(&thing), S_OK);
  EXPECT_EQ(g_module.GetLockCount(), locksBefore + 1);
  // A created object starts with one reference, so this makes two, and the two releases below
  // return 1 and 0.
  EXPECT_EQ(thing->AddRef(), 2u);
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_EQ(g_finalReleases, 0);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_EQ(g_finalReleases, 1);
  EXPECT_EQ(g_module.GetLockCount(), locksBefore);
  // The count passes through zero here only if nothing else held a lock beforehand.
  if (locksBefore == 0) {
    EXPECT_EQ(g_module.zeroes, zeroesBefore + 1);
  }
}

TEST_F(ObjectTest, FailedFinalConstructFailsTheCreation) {
  g_constructResult = E_FAIL;
  LONG locksBefore = g_module.GetLockCount();
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CThing::CreateInstance(nullptr, IID_ITestA, &p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  // FinalRelease runs even though FinalConstruct failed, so it must cope with an object that is
  // only partly set up.
  EXPECT_EQ(g_finalReleases, 1);
  EXPECT_EQ(g_module.GetLockCount(), locksBefore);
}

TEST_F(ObjectTest, AggregationIsRefused) {
  CThing* outer = nullptr;
  ASSERT_EQ(CThing::CreateObject(&outer), S_OK);
  void* p = nullptr;
  // A non-null outer object asks for aggregation, which is refused before any interface is handed
  // out.
  EXPECT_EQ(CThing::CreateInstance(outer->GetUnknown(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  outer->Release();
}

TEST_F(ObjectTest, SuspendedClassObjectsServeOnlyAfterResume) {
  com::ObjectMapEntry map[] = {com::ObjectEntry<CThing>(CLSID_Thing)};
  g_module.SetObjectMap(map);
  ASSERT_EQ(g_module.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                          REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED),
            S_OK);
  com::ComPtr<ITestA> a;
  // While suspended, the class is registered but looks unknown to a creation request.
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ITestA, a.ReleaseAndGetVoid()), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ITestA, a.ReleaseAndGetVoid()), S_OK);
  com::ComPtr<ITestA> second;
  ASSERT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestA, second.ReleaseAndGetVoid()), S_OK);
  // A multiple-use factory makes a new object for each request.
  EXPECT_NE(a.Get(), second.Get());
  // A multiple-use local server serves in-process requests of its own process too.
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestA, second.ReleaseAndGetVoid()), S_OK);
  ASSERT_EQ(g_module.RevokeClassObjects(), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ITestA, second.ReleaseAndGetVoid()), REGDB_E_CLASSNOTREG);
  // The map is a local array, so the module is given an empty one before the array goes out of
  // scope.
  g_module.SetObjectMap({});
}

TEST_F(ObjectTest, ClassObjectsServeOnlyTheContextsTheyWereRegisteredFor) {
  struct Case {
    DWORD context;
    DWORD flags;
    DWORD request;
    HRESULT hr;
  };
  // MULTIPLEUSE widens a local-server registration to in-process requests, while MULTI_SEPARATE
  // and SINGLEUSE do not. The widening goes one way: an in-process registration does not answer a
  // local-server request.
  const Case cases[] = {
      {CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, S_OK},
      {CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
      {CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_LOCAL_SERVER, S_OK},
      {CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
      {CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
      {CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, S_OK},
  };
  for (const Case& c : cases) {
    IUnknown* factory = nullptr;
    ASSERT_EQ(com::CreateClassFactory(&CThing::CreateInstance, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory, c.context, c.flags, &cookie), S_OK);
    // The registration keeps its own reference to the factory until it is revoked.
    factory->Release();
    com::ComPtr<ITestA> a;
    EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, c.request, IID_ITestA, a.ReleaseAndGetVoid()), c.hr)
        << c.context << " " << c.flags << " " << c.request;
    // Without this the class would still be registered when the next row runs and could answer its
    // request.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  }
}

TEST_F(ObjectTest, SingleUseClassObjectServesOnce) {
  IUnknown* factory = nullptr;
  ASSERT_EQ(com::CreateClassFactory(&CThing::CreateInstance, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  factory->Release();
  com::ComPtr<IUnknown> a;
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, a.ReleaseAndGetVoid()), S_OK);
  // The first creation used up the registration for new requests, yet its cookie stays valid until
  // it is revoked, as the two calls below show.
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, a.ReleaseAndGetVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
}

TEST_F(ObjectTest, LockServerHoldsTheModule) {
  com::ComPtr<IClassFactory> factory;
  ASSERT_EQ(com::CreateClassFactory(&CThing::CreateInstance, IID_IClassFactory, factory.ReleaseAndGetVoid()), S_OK);
  // Taken after the factory exists, so that the difference comes from LockServer alone.
  LONG before = g_module.GetLockCount();
  factory->LockServer(TRUE);
  EXPECT_EQ(g_module.GetLockCount(), before + 1);
  factory->LockServer(FALSE);
  EXPECT_EQ(g_module.GetLockCount(), before);
}

TEST_F(ObjectTest, UnregisteredClassIsNotRegistered) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ObjectTest, ClassesServedElsewhereGoToTheActivatorForLocalServerRequestsOnly) {
  // Static, because the activator below captures nothing yet has to reach it; it is set to 0
  // separately in case the test runs again in the same process.
  static int calls;
  calls = 0;
  // The activator supplies a class factory, not the finished object; CoCreateInstance then uses
  // that factory to make the instance.
  com::SetClassActivator([](REFCLSID, DWORD, REFIID riid, void** ppv) -> HRESULT {
    ++calls;
    return com::CreateClassFactory(&CThing::CreateInstance, riid, ppv);
  });
  com::ComPtr<ITestA> a;
  // An in-process request must not start or contact another server, so the activator is not asked.
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestA, a.ReleaseAndGetVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(calls, 0);
  // CLSCTX_ALL includes the local-server context, and no class object is registered here, so the
  // request falls through to the activator.
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ITestA, a.ReleaseAndGetVoid()), S_OK);
  EXPECT_EQ(calls, 1);
  // Passing null removes the activator, after which the class is unknown again.
  com::SetClassActivator(nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ITestA, a.ReleaseAndGetVoid()), REGDB_E_CLASSNOTREG);
}

}  // namespace
