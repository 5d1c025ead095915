// The access object, the Manager and registration with the administrator's registration table,
// here a table class served in this process that records the calls it gets.
#include "kxcom/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/ptr.h"
#include "kxcom/kxconnector.h"

namespace {

using com::ComPtr;

// The class factory makes the table objects out of the tests' reach, so calls and scripted results
// go through one global record. The key is nonzero because a g_AccessKey of 0 stands for no
// registration.
struct TableCalls {
  int registers = 0;
  int revokes = 0;
  std::u16string instance;
  LONG revokedKey = 0;
  HRESULT registerResult = S_OK;
  HRESULT revokeResult = S_OK;
  LONG key = 41;
};
TableCalls g_table;

class CRecordingTable : public com::Object<CRecordingTable, com::Dispatch<IqQuviraRegister>> {
 public:
  STDMETHODIMP Register(BSTR szService, IqQuviraAccess* pAccess, LONG* pnKey) override {
    // Counted before the checks, so a refused call still shows that the table was contacted.
    ++g_table.registers;
    g_table.instance = szService;
    if (!pAccess || !pnKey) return E_POINTER;
    // A refusal leaves *pnKey unwritten, so a key seen by the caller after a failure cannot have
    // come from here.
    if (FAILED(g_table.registerResult)) return g_table.registerResult;
    *pnKey = g_table.key;
    return S_OK;
  }
  STDMETHODIMP Revoke(BSTR szService, LONG nKey) override {
    ++g_table.revokes;
    g_table.instance = szService;
    g_table.revokedKey = nKey;
    return g_table.revokeResult;
  }
};

// Serves the table class for the length of one test.
class TableServed {
 public:
  // The record is reset here, so a test must construct TableServed first and set registerResult or
  // revokeResult afterwards, or its settings are lost.
  TableServed() {
    g_table = TableCalls{};
    ComPtr<IUnknown> factory;
    EXPECT_EQ(com::CreateClassFactory(&CRecordingTable::CreateInstance, IID_IUnknown, factory.ReleaseAndGetVoid()),
              S_OK);
    // COM keeps its own reference to the factory until the cookie is revoked, so the local pointer
    // may go at the end of the constructor.
    EXPECT_EQ(CoRegisterClassObject(CLSID_qvRegister, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &m_cookie),
              S_OK);
  }
  ~TableServed() { CoRevokeClassObject(m_cookie); }

 private:
  DWORD m_cookie = 0;
};

// CreateObject hands over one reference and Attach adopts it without adding another, so the object
// ends with the returned pointer.
ComPtr<IqQuviraAccess> NewAccess() {
  CqvAccessCOM* p = nullptr;
  EXPECT_EQ(CqvAccessCOM::CreateObject(&p), S_OK);
  return ComPtr<IqQuviraAccess>::Attach(p);
}

TEST(AccessObject, NullOutPointersArePointerErrors) {
  ComPtr<IqQuviraAccess> access = NewAccess();
  EXPECT_EQ(access->get_Admin(nullptr), E_POINTER);
  EXPECT_EQ(access->get_Manager(nullptr), E_POINTER);
  EXPECT_EQ(access->get_KX(nullptr), E_POINTER);
}

TEST(AccessObject, EachKxCallMakesAnIndependentConnectorWithItsOwnLink) {
  ComPtr<IqQuviraAccess> access = NewAccess();
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(access->get_KX(&a), S_OK);
  ASSERT_EQ(access->get_KX(&b), S_OK);
  ASSERT_NE(a.Get(), b.Get());
  ComPtr<IqKxConnector> ka, kb;
  ASSERT_EQ(a.As(&ka), S_OK);
  ASSERT_EQ(b.As(&kb), S_OK);
  // The downcast holds because get_KX creates the object in this process, with no proxy in
  // between; it opens the link member to the test.
  auto* ca = static_cast<CKxConnector*>(ka.Get());
  auto* cb = static_cast<CKxConnector*>(kb.Get());
  ASSERT_NE(ca->m_pLink, nullptr);
  EXPECT_NE(ca->m_pLink, cb->m_pLink);
}

TEST(AccessObject, ManagerGivesAnEmptyCollectionWithoutConnectors) {
  ComPtr<IqQuviraAccess> access = NewAccess();
  ComPtr<IUnknown> unk;
  ASSERT_EQ(access->get_Manager(&unk), S_OK);
  ComPtr<IqManager> manager;
  ASSERT_EQ(unk.As(&manager), S_OK);
  ComPtr<IqObjectCollection> servers;
  ASSERT_EQ(manager->get_ExchangeServers(&servers), S_OK);
  // Starting from -1 proves that the 0 checked below was written by get_Count.
  LONG n = -1;
  EXPECT_EQ(servers->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(manager->get_ExchangeServers(nullptr), E_POINTER);
}

TEST(AccessObject, AdminObjectComesFromTheInstalledMakerOnly) {
  ComPtr<IqQuviraAccess> access = NewAccess();
  // The non-null start value shows that a failing get_Admin clears the out pointer, so a caller
  // never releases a stale one.
  IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(access->get_Admin(&out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  // Any object class stands in for the profile administration here.
  SetAdminObjectMaker(&CManager::CreateInstance);
  ComPtr<IUnknown> a, b;
  EXPECT_EQ(access->get_Admin(&a), S_OK);
  EXPECT_EQ(access->get_Admin(&b), S_OK);
  EXPECT_NE(a.Get(), b.Get());
  // The maker is process-wide. Left installed, it would break the class-not-registered expectation
  // above when the tests run repeated or in another order.
  SetAdminObjectMaker(nullptr);
}

TEST(AccessRegistration, WithoutAnAdministratorRegistrationFailsCleanly) {
  // The key is a process global that outlives a test, and RegisterAccess refuses while one is
  // held, so each registration test starts from 0.
  g_AccessKey = 0;
  EXPECT_EQ(RegisterAccess(u"inst1"), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(g_AccessKey, 0);
  EXPECT_EQ(RevokeAccess(u"inst1"), S_OK);  // nothing registered: nothing to revoke
}

TEST(AccessRegistration, SecondRegistrationIsUnexpectedAndDoesNotContactTheTable) {
  TableServed served;
  g_AccessKey = 0;
  ASSERT_EQ(RegisterAccess(u"inst1"), S_OK);
  EXPECT_EQ(g_table.registers, 1);
  EXPECT_EQ(g_table.instance, u"inst1");
  EXPECT_EQ(g_AccessKey, 41);

  // The held key 41 makes the second call fail before the table is reached, so the count stays at
  // 1.
  EXPECT_EQ(RegisterAccess(u"inst1"), E_UNEXPECTED);
  EXPECT_EQ(g_table.registers, 1);

  EXPECT_EQ(RevokeAccess(u"inst1"), S_OK);
  EXPECT_EQ(g_table.revokes, 1);
  EXPECT_EQ(g_table.revokedKey, 41);
  EXPECT_EQ(g_AccessKey, 0);
  // The successful revocation set the key back to 0, so this call has nothing to do: it answers
  // S_OK and the revoke count stays at 1.
  EXPECT_EQ(RevokeAccess(u"inst1"), S_OK);
  EXPECT_EQ(g_table.revokes, 1);
}

TEST(AccessRegistration, RefusedRegistrationLeavesNoKey) {
  TableServed served;
  g_AccessKey = 0;
  g_table.registerResult = E_ACCESSDENIED;
  EXPECT_EQ(RegisterAccess(u"inst1"), E_ACCESSDENIED);
  EXPECT_EQ(g_AccessKey, 0);
  EXPECT_EQ(RevokeAccess(u"inst1"), S_OK);
  EXPECT_EQ(g_table.revokes, 0);
}

TEST(AccessRegistration, FailedRevocationKeepsTheKeyForALaterOne) {
  TableServed served;
  g_AccessKey = 0;
  ASSERT_EQ(RegisterAccess(u"inst1"), S_OK);
  g_table.revokeResult = E_ACCESSDENIED;
  EXPECT_EQ(RevokeAccess(u"inst1"), E_ACCESSDENIED);
  // Dropping the key on a failed revocation would leave the table entry with no way to remove it.
  // Kept, the retry below sends the same 41, and only its success clears the key.
  EXPECT_EQ(g_AccessKey, 41);
  g_table.revokeResult = S_OK;
  EXPECT_EQ(RevokeAccess(u"inst1"), S_OK);
  EXPECT_EQ(g_table.revokes, 2);
  EXPECT_EQ(g_table.revokedKey, 41);
  EXPECT_EQ(g_AccessKey, 0);
}

// ---- connector collection

class CQuietConnector : public CExConnector {
 public:
  explicit CQuietConnector(const WCHAR* szProfile) : CExConnector(szProfile) {}
  // Stop has to run in this destructor, while the overrides of this class still exist; from the
  // base destructor a virtual call would no longer reach them.
  ~CQuietConnector() override { Stop(); }
  DWORD OnWait(HANDLE h) override { return CEventQueue::OnWait(h); }
  void OnStart() override {}
  void OnStop() override {}
  void OnEvent(CEvent*) override {}
};

// A view is the connector's profile in a one-element collection of nothing: an IDispatch
// object whose identity the test can map back. Profiles starting with "x" have no view.
std::vector<std::pair<IDispatch*, CExConnector*>> g_views;
HRESULT TestViewMaker(CExConnector* pConnector, REFIID riid, void** ppv) {
  if (pConnector->m_strProfile[0] == u'x') return E_FAIL;
  HRESULT hr = CManager::CreateInstance(nullptr, riid, ppv);
  // Only the pointer value is kept, for comparison with what get_Item returns; the list owns no
  // reference to the view or the connector.
  if (SUCCEEDED(hr)) g_views.emplace_back(static_cast<IDispatch*>(*ppv), pConnector);
  return hr;
}

TEST(ManagerCollection, ViewsInAddressOrderWithoutThoseThatCannotBeMadeAndAStableSnapshot) {
  g_views.clear();
  SetConnectorViewMaker(&TestViewMaker);
  std::vector<CExConnector*> connectors;
  for (const char16_t* name : {u"p1", u"xp2", u"p3", u"p4"}) {
    auto* c = new CQuietConnector(name);
    g_UserDataStg.AddConnector(c);  // the directory's reference
    // Drops the creator's reference, which leaves the directory's to keep the connector alive.
    c->Release();
    connectors.push_back(c);
  }
  CManager* pManager = nullptr;
  ASSERT_EQ(CManager::CreateObject(&pManager), S_OK);
  ComPtr<IqManager> manager = ComPtr<IqManager>::Attach(pManager);
  ComPtr<IqObjectCollection> servers;
  ASSERT_EQ(manager->get_ExchangeServers(&servers), S_OK);

  g_UserDataStg.Shutdown();  // the directory changes; the snapshot does not
  LONG n = 0;
  ASSERT_EQ(servers->get_Count(&n), S_OK);
  // Four connectors were added and the maker refuses "xp2", so three views remain; a failed view
  // is left out and does not fail the collection.
  ASSERT_EQ(n, 3);
  CExConnector* previous = nullptr;
  for (LONG i = 0; i < n; ++i) {
    ComPtr<IDispatch> item;
    ASSERT_EQ(servers->get_Item(i, &item), S_OK);
    CExConnector* of = nullptr;
    for (auto& v : g_views)
      if (v.first == item.Get()) of = v.second;
    ASSERT_NE(of, nullptr);
    // The first comparison is against null and passes for any connector. Strictly rising addresses
    // also rule out one connector appearing twice.
    EXPECT_LT(reinterpret_cast<uintptr_t>(previous), reinterpret_cast<uintptr_t>(of));
    previous = of;
  }
  SetConnectorViewMaker(nullptr);
}

}  // namespace
