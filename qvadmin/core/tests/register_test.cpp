// The registration table: newest entry first, revocation by key and name, lookups through the
// access object's getters, pruning of instances that have gone, and registrations refused to
// callers that are neither administrators nor processes of the service.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "com/security.h"
#include "eventlog/eventlog.h"
#include "qvadmin/module.h"
#include "qvadmin/register.h"
#include "temp_platform_root.h"
#include "win32/message.h"
#include "win32/sync.h"

namespace {

// An instance's profile administration that answers one call, to tell instances apart.
class CFakeAdmin : public com::Object<CFakeAdmin, com::Dispatch<IqAdminInternal>> {
 public:
  // The instance's objects live in its own process: they hold no lock on this module.
  static constexpr bool kNoModuleLock = true;
  STDMETHODIMP CreateProfile(BSTR, BSTR, BSTR) override { return m_hr; }
  STDMETHODIMP RemoveProfile(BSTR) override { return m_hr; }
  STDMETHODIMP SetOptions(BSTR, BSTR, BSTR) override { return m_hr; }
  HRESULT m_hr = S_OK;
};

class CFakeAccess : public com::Object<CFakeAccess, com::Dispatch<IqQuviraAccess>> {
 public:
  static constexpr bool kNoModuleLock = true;
  STDMETHODIMP get_Admin(IUnknown** pVal) override {
    *pVal = nullptr;
    if (FAILED(m_hrGetter)) return m_hrGetter;
    if (m_bNull) return S_OK;
    return m_pAdmin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pVal));
  }
  STDMETHODIMP get_Manager(IUnknown** pVal) override {
    *pVal = nullptr;
    return m_hrGetter;
  }
  STDMETHODIMP get_KX(IUnknown** pVal) override {
    *pVal = nullptr;
    return FAILED(m_hrGetter) ? m_hrGetter : E_NOINTERFACE;
  }
  void FinalRelease() {
    if (m_pAdmin) m_pAdmin->Release();
  }
  CFakeAdmin* m_pAdmin = nullptr;
  HRESULT m_hrGetter = S_OK;
  bool m_bNull = false;
};

struct Instance {
  com::ComPtr<CFakeAccess> access;
  CFakeAdmin* admin = nullptr;
  explicit Instance(HRESULT marker) {
    CFakeAccess* a = nullptr;
    EXPECT_EQ(CFakeAccess::CreateObject(&a), S_OK);
    access = com::ComPtr<CFakeAccess>::Attach(a);
    EXPECT_EQ(CFakeAdmin::CreateObject(&admin), S_OK);
    admin->m_hr = marker;
    a->m_pAdmin = admin;
  }
  IqQuviraAccess* Get() const { return access.Get(); }
};

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::EnterTempPlatformRoot("qv-adm-reg");
    ASSERT_FALSE(root_.empty());
    CqvRegisterCOM* p = nullptr;
    ASSERT_EQ(CqvRegisterCOM::CreateObject(&p), S_OK);
    table_ = com::ComPtr<CqvRegisterCOM>::Attach(p);
  }
  void TearDown() override {
    ClearRegistrations();
    _Module.m_bService = false;
    if (!root_.empty()) testsupport::LeaveTempPlatformRoot(root_);
  }
  LONG Register(const WCHAR* name, IqQuviraAccess* access, HRESULT want = S_OK) {
    LONG key = 0;
    com::Bstr b(name);
    EXPECT_EQ(table_->Register(b.Get(), access, &key), want);
    return key;
  }
  HRESULT Revoke(const WCHAR* name, LONG key) {
    com::Bstr b(name);
    return table_->Revoke(b.Get(), key);
  }
  // The marker of the instance a lookup reaches, or the lookup's failure.
  static HRESULT Reached(const WCHAR* name) {
    com::ComPtr<IqAdminInternal> admin;
    HRESULT hr = GetRegisteredAdmin(name, &admin);
    if (FAILED(hr)) return hr;
    return admin->RemoveProfile(nullptr);
  }
  std::string root_;
  com::ComPtr<CqvRegisterCOM> table_;
};

TEST_F(RegisterTest, TheNewestRegistrationIsFoundAndRevokingItUncoversTheOlder) {
  Instance first(0x10), second(0x20);
  LONG k1 = Register(u"quviraA", first.Get());
  LONG k2 = Register(u"quviraA", second.Get());
  EXPECT_NE(k1, 0);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(Reached(u"QUVIRAa"), 0x20);
  EXPECT_EQ(Revoke(u"quviraA", k1 + k2 + 7), S_FALSE);  // a wrong key removes nothing
  EXPECT_EQ(Reached(u"quviraA"), 0x20);
  EXPECT_EQ(Revoke(u"QUVIRAA", k2), S_OK);  // the name in other letter case
  EXPECT_EQ(Reached(u"quviraA"), 0x10);
  EXPECT_EQ(Revoke(u"quviraA", k2), S_FALSE);
  EXPECT_EQ(Revoke(u"quviraA", k1), S_OK);
  EXPECT_EQ(Reached(u"quviraA"), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(HasRegistrations());
}

TEST_F(RegisterTest, ArgumentsAreChecked) {
  Instance one(0x10);
  LONG key = 0;
  com::Bstr name(u"quviraA"), empty(u"");
  EXPECT_EQ(table_->Register(nullptr, one.Get(), &key), E_POINTER);
  EXPECT_EQ(table_->Register(name.Get(), nullptr, &key), E_POINTER);
  EXPECT_EQ(table_->Register(name.Get(), one.Get(), nullptr), E_POINTER);
  EXPECT_EQ(table_->Register(empty.Get(), one.Get(), &key), E_INVALIDARG);
  EXPECT_EQ(table_->Revoke(nullptr, 1), E_POINTER);
  EXPECT_EQ(table_->Revoke(empty.Get(), 1), E_INVALIDARG);
  EXPECT_EQ(table_->Revoke(name.Get(), 0), E_INVALIDARG);
  EXPECT_FALSE(HasRegistrations());
}

TEST_F(RegisterTest, AGetterFailingWithAnRpcErrorDropsTheEntryAndOtherFailuresKeepIt) {
  struct Case {
    HRESULT getter;
    bool dropped;
  };
  const Case cases[] = {{HRESULT_RPC_S_SERVER_UNAVAILABLE, true}, {HRESULT_RPC_S_CALL_FAILED, true},
                        {HRESULT_RPC_S_CALL_FAILED_DNE, true}, {E_ACCESSDENIED, false}};
  for (const auto& c : cases) {
    Instance gone(0x10);
    Register(u"quviraA", gone.Get());
    gone.access->m_hrGetter = c.getter;
    EXPECT_EQ(Reached(u"quviraA"), c.getter);
    EXPECT_EQ(Reached(u"quviraA"), c.dropped ? REGDB_E_CLASSNOTREG : c.getter);
    ClearRegistrations();
  }
}

TEST_F(RegisterTest, LookupsAskTheRightGetterAndInterface) {
  Instance one(0x10);
  Register(u"quviraA", one.Get());
  com::ComPtr<IqKxConnector> kx;
  EXPECT_EQ(GetRegisteredKX(u"quviraA", &kx), E_NOINTERFACE);
  com::ComPtr<IqManager> manager;
  EXPECT_EQ(GetRegisteredManager(u"quviraA", &manager), E_UNEXPECTED);  // a null object
  one.access->m_bNull = true;
  EXPECT_EQ(Reached(u"quviraA"), E_UNEXPECTED);
  EXPECT_EQ(GetRegisteredKX(u"quviraB", &kx), REGDB_E_CLASSNOTREG);
}

TEST_F(RegisterTest, AnEntryWhoseProcessHasEndedIsDropped) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  Instance live(0x10), dead(0x20);
  Register(u"quviraLive", live.Get());
  {
    com::ScopedCallContext context(com::CallerIdentity{0, 0, child});
    Register(u"quviraDead", dead.Get());
  }
  auto before = ListRegistrations();
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(before.front().strService, u"quviraLive");
  EXPECT_EQ(Reached(u"quviraDead"), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(HasRegistrations());
}

// As a local server the administrator ends with its last object, but not while an instance is
// registered: that instance would lose its way back. It ends once the last registration goes.
TEST_F(RegisterTest, ALocalServerOutlivesItsLastObjectOnlyWhileAnInstanceIsRegistered) {
  const DWORD savedThread = _Module.m_dwMainThreadId;
  _Module.m_bService = false;
  _Module.m_dwMainThreadId = GetCurrentThreadId();
  auto quitPosted = [] {
    MSG msg{};
    bool quit = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) quit = quit || msg.message == WM_QUIT;
    return quit;
  };
  quitPosted();
  Instance one(0x10);
  const LONG key = Register(u"quviraA", one.Get());
  table_.Reset();  // the last object
  EXPECT_EQ(_Module.GetLockCount(), 0);
  EXPECT_FALSE(quitPosted());
  CqvRegisterCOM* p = nullptr;
  ASSERT_EQ(CqvRegisterCOM::CreateObject(&p), S_OK);
  table_ = com::ComPtr<CqvRegisterCOM>::Attach(p);
  EXPECT_EQ(Revoke(u"quviraA", key), S_OK);
  EXPECT_FALSE(quitPosted());  // an object is still alive
  table_.Reset();
  EXPECT_TRUE(quitPosted());

  // An instance whose calls fail as a vanished server's do is dropped, and then nothing is left.
  ASSERT_EQ(CqvRegisterCOM::CreateObject(&p), S_OK);
  table_ = com::ComPtr<CqvRegisterCOM>::Attach(p);
  Instance gone(0x20);
  Register(u"quviraB", gone.Get());
  table_.Reset();
  EXPECT_FALSE(quitPosted());
  gone.access->m_hrGetter = HRESULT_RPC_S_SERVER_UNAVAILABLE;
  EXPECT_EQ(Reached(u"quviraB"), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_TRUE(quitPosted());
  _Module.m_dwMainThreadId = savedThread;
}

}  // namespace
