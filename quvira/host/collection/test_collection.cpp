// The directory's collection of connector views: one view per connector key in address order,
// made while the directory's lock is held; a snapshot that later changes do not touch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "collection/objcollection.h"
#include "com/ptr.h"
#include "host/userdatastg.h"
#include "kxcom/access.h"
#include "../tests/test_globals.h"
#include "win32/sync.h"

namespace {

using com::ComPtr;

// Its overrides replace the connector's MAPI work: the start, stop and event handlers do nothing,
// and the wait goes to the plain queue version instead of the services watch.
class QuietConnector : public CExConnector {
 public:
  explicit QuietConnector(const WCHAR* profile) : CExConnector(profile) {}
  // Stop has to run here, while the overrides still exist; the base destructor's own call would
  // come after this part of the object is gone.
  ~QuietConnector() { Stop(); }
  DWORD OnWait(HANDLE h) override { return CEventQueue::OnWait(h); }
  void OnStart() override {}
  void OnStop() override {}
  void OnEvent(CEvent*) override {}
};

// What the maker saw for one view. The item pointer carries no reference, so it serves for
// comparing identity while the collection is alive.
struct View {
  IDispatch* item;
  CExConnector* connector;
  bool lockHeld;
};
std::vector<View> g_views;
CExConnector* g_refused = nullptr;

// True when another thread cannot take the directory's lock now.
bool DirectoryLockHeld() {
  std::atomic<bool> held{false};
  // The probe needs a thread of its own because a critical section is recursive: the thread that
  // already holds it would enter again and the lock would look free.
  std::thread probe([&] {
    if (TryEnterCriticalSection(&g_UserDataStg.m_cs))
      LeaveCriticalSection(&g_UserDataStg.m_cs);
    else
      held = true;
  });
  // Joining first makes the result final and keeps the captured local alive for as long as the
  // probe uses it.
  probe.join();
  return held;
}

// A stand-in view: any automation object will do, its identity is what the test follows.
HRESULT RecordingViewMaker(CExConnector* pConnector, REFIID riid, void** ppv) {
  // Returns before anything is recorded, so a refused connector leaves no entry in g_views.
  if (pConnector == g_refused) return E_OUTOFMEMORY;
  CqObjectCollection* p = nullptr;
  HRESULT hr = CqObjectCollection::CreateObject(&p);
  if (FAILED(hr)) return hr;
  hr = p->QueryInterface(riid, ppv);
  // Drops the creation reference: after a successful query the caller's is the one left, after a
  // failed one the object goes.
  p->Release();
  if (SUCCEEDED(hr)) g_views.push_back({static_cast<IDispatch*>(*ppv), pConnector, DirectoryLockHeld()});
  return hr;
}

class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    g_views.clear();
    g_refused = nullptr;
    SetConnectorViewMaker(&RecordingViewMaker);
  }
  void TearDown() override {
    g_UserDataStg.Shutdown();
    SetConnectorViewMaker(nullptr);
  }
  CExConnector* Add(const WCHAR* profile) {
    auto* c = new QuietConnector(profile);
    g_UserDataStg.AddConnector(c);  // the directory's reference
    // From here the directory keeps the connector alive, so the returned pointer is good for calls
    // only until Shutdown.
    c->Release();
    return c;
  }
  ComPtr<IqObjectCollection> Create() {
    ComPtr<IqObjectCollection> servers;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(g_UserDataStg.CreateCollection(IID_IqObjectCollection, servers.ReleaseAndGetVoid()), S_OK);
    return servers;
  }
};

TEST_F(Collection, OneViewPerConnectorInAddressOrderMadeUnderTheDirectoryLock) {
  std::vector<CExConnector*> connectors{Add(u"p1"), Add(u"p2"), Add(u"p3"), Add(u"p4")};
  g_refused = connectors[2];  // a connector whose view cannot be made is left out
  ComPtr<IqObjectCollection> servers = Create();
  g_UserDataStg.Shutdown();  // the directory changes, the snapshot does not

  // The connectors are only compared as addresses here, never called. With four added and the
  // third refused, three remain in expected.
  std::sort(connectors.begin(), connectors.end(), std::less<CExConnector*>());
  std::vector<CExConnector*> expected;
  for (CExConnector* c : connectors)
    if (c != g_refused) expected.push_back(c);
  LONG n = 0;
  ASSERT_EQ(servers->get_Count(&n), S_OK);
  ASSERT_EQ(n, 3);
  ASSERT_EQ(g_views.size(), 3u);
  for (LONG i = 0; i < n; ++i) {
    ComPtr<IDispatch> item;
    ASSERT_EQ(servers->get_Item(i, &item), S_OK);
    EXPECT_EQ(item.Get(), g_views[i].item) << i;
    EXPECT_EQ(g_views[i].connector, expected[i]) << i;
    EXPECT_TRUE(g_views[i].lockHeld) << i;
  }
  std::string log = hosttest::ReadFile(hosttest::ProgramDir() + "/vrel-test-" + std::to_string(getpid()) + ".log");
  // The second search starts at this position, so the test proves the order of the two lines too.
  std::string::size_type before = log.find("]  CUserDataStg::CreateCollection before lock\r\n");
  ASSERT_NE(before, std::string::npos);
  EXPECT_NE(log.find("]  CUserDataStg::CreateCollection after lock\r\n", before), std::string::npos);
}

TEST_F(Collection, DirectoryWithoutConnectorsGivesAnEmptyCollection) {
  ComPtr<IqObjectCollection> servers = Create();
  ASSERT_TRUE(servers);
  // Starts at -1 so that a count never written cannot pass for zero.
  LONG n = -1;
  ASSERT_EQ(servers->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
}

TEST_F(Collection, NullOutPointerIsAPointerError) {
  Add(u"p");
  EXPECT_EQ(g_UserDataStg.CreateCollection(IID_IqObjectCollection, nullptr), E_POINTER);
  EXPECT_TRUE(g_views.empty());
}

TEST_F(Collection, InterfaceTheCollectionDoesNotHaveIsRefusedAndNothingIsHandedOut) {
  Add(u"p");
  // A non-null start value shows that the failed call itself clears the pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(g_UserDataStg.CreateCollection(IID_IqManager, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(g_views.empty());
}

}  // namespace
