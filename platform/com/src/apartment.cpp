// Apartment entry, process security, impersonation and the class-object table.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "com/combase.h"
#include "com/remote.h"
#include "com/security.h"
#include "activation.h"
#include "win32/identity.h"

namespace {

// ---- apartments: only the multithreaded model is served; a thread that asks
// for the single-threaded one is recorded as such so the mode rules hold.
struct ThreadApartment {
  int count = 0;
  DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadApartment t_apartment;

std::mutex g_lock;
com::ProcessSecurity* g_security = nullptr;  // guarded by g_lock, allocated on first use

struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;  // one reference
  DWORD context;
  DWORD flags;
  bool suspended;
  bool used;
  DWORD brokerCookie = 0;        // announced to the activation broker
  com::ObjectReference exported{};  // the class object as the broker hands it out
};
std::vector<ClassEntry>* g_classes = nullptr;  // guarded by g_lock
DWORD g_nextCookie = 1;
std::atomic<ULONG> g_serverProcessRefs{0};
std::atomic<com::ClassActivator> g_activator{nullptr};

com::ProcessSecurity& Security() {
  if (!g_security) g_security = new com::ProcessSecurity();
  return *g_security;
}
std::vector<ClassEntry>& Classes() {
  if (!g_classes) g_classes = new std::vector<ClassEntry>();
  return *g_classes;
}

// ---- call context
thread_local const com::CallerIdentity* t_caller = nullptr;
thread_local bool t_impersonating = false;

}  // namespace



HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  ThreadApartment& a = t_apartment;
  if (a.count > 0) {
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.model = model;
  a.count = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  ThreadApartment& a = t_apartment;
  if (a.count > 0) --a.count;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE*, void*,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities, void*) {
  std::lock_guard<std::mutex> lock(g_lock);
  com::ProcessSecurity& s = Security();
  if (s.initialized) return RPC_E_TOO_LATE;
  s.initialized = true;
  s.hasDescriptor = pSecDesc != nullptr;
  if (pSecDesc) s.descriptor = *static_cast<const com::SecurityDescriptor*>(pSecDesc);
  s.cAuthSvc = cAuthSvc;
  s.authnLevel = dwAuthnLevel;
  s.impLevel = dwImpLevel;
  s.capabilities = dwCapabilities;
  return S_OK;
}

namespace com {

ProcessSecurity GetProcessSecurity() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Security();
}

ScopedCallContext::ScopedCallContext(const CallerIdentity& caller)
    : m_previous(t_caller), m_previousImpersonating(t_impersonating), m_caller(caller) {
  t_caller = &m_caller;
  t_impersonating = false;
}

ScopedCallContext::~ScopedCallContext() {
  // A served call that did not revert leaves the thread as the process again.
  if (t_impersonating) win32::SetThreadActingIdentity(nullptr);
  t_caller = m_previous;
  t_impersonating = m_previousImpersonating;
  if (t_impersonating && t_caller) {
    win32::Identity id{t_caller->uid, t_caller->gid, t_caller->pid};
    win32::SetThreadActingIdentity(&id);
  }
}

CallerIdentity CurrentCaller() {
  if (t_caller) return *t_caller;
  return CallerIdentity{geteuid(), getegid(), getpid()};
}

bool IsImpersonating() { return t_impersonating; }

void SetClassActivator(ClassActivator activator) { g_activator = activator; }

void ResetProcessStateForTesting() {
  std::vector<ClassEntry> old;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    Security() = ProcessSecurity{};
    old.swap(Classes());
  }
  for (auto& e : old) e.object->Release();
  g_serverProcessRefs = 0;
}

}  // namespace com

// While impersonating, the thread acts for the caller: the service control manager
// and the administrator checks judge what it does as the caller's.
HRESULT CoImpersonateClient() {
  t_impersonating = true;
  if (t_caller) {
    win32::Identity id{t_caller->uid, t_caller->gid, t_caller->pid};
    win32::SetThreadActingIdentity(&id);
  }
  return S_OK;
}

HRESULT CoRevertToSelf() {
  t_impersonating = false;
  win32::SetThreadActingIdentity(nullptr);
  return S_OK;
}

namespace {

// Announces the local-server classes that are not suspended and not yet announced,
// and withdraws the suspended ones; the broker is called outside the lock.
void Announce() {
  struct Item {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;
  };
  std::vector<Item> announce;
  std::vector<std::pair<DWORD, com::ObjectReference>> withdraw;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& e : Classes()) {
      if (!(e.context & CLSCTX_LOCAL_SERVER)) continue;
      if (!e.suspended && !e.brokerCookie) {
        e.object->AddRef();
        announce.push_back({e.cookie, e.clsid, e.object});
        e.brokerCookie = ~DWORD{0};  // being announced
      } else if (e.suspended && e.brokerCookie && e.brokerCookie != ~DWORD{0}) {
        withdraw.emplace_back(e.brokerCookie, e.exported);
        e.brokerCookie = 0;
      }
    }
  }
  for (auto& [brokerCookie, ref] : withdraw) {
    com::rpc::BrokerWithdraw(brokerCookie);
    com::RevokeObjectReference(ref);
  }
  for (const Item& item : announce) {
    DWORD brokerCookie = 0;
    com::ObjectReference ref{};
    HRESULT hr = com::rpc::BrokerAnnounce(item.clsid, item.object, &brokerCookie, &ref);
    item.object->Release();
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      for (auto& e : Classes()) {
        if (e.cookie != item.cookie) continue;
        e.brokerCookie = hr == S_OK ? brokerCookie : 0;
        e.exported = ref;
        keep = true;
      }
    }
    if (hr != S_OK || !keep) {
      if (hr == S_OK) com::rpc::BrokerWithdraw(brokerCookie);
      if (SUCCEEDED(hr)) com::RevokeObjectReference(ref);
    }
  }
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  // A multiple-use local server also serves this process's own in-process
  // requests; REGCLS_MULTI_SEPARATE keeps the contexts apart.
  if ((flags & REGCLS_MULTIPLEUSE) && !(flags & REGCLS_MULTI_SEPARATE) && (dwClsContext & CLSCTX_LOCAL_SERVER))
    dwClsContext |= CLSCTX_INPROC_SERVER;
  pUnk->AddRef();
  DWORD cookie;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    cookie = g_nextCookie++;
    Classes().push_back(ClassEntry{cookie, rclsid, pUnk, dwClsContext, flags, (flags & REGCLS_SUSPENDED) != 0, false});
    *lpdwRegister = cookie;
  }
  if (!(flags & REGCLS_SUSPENDED)) Announce();
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* object = nullptr;
  DWORD brokerCookie = 0;
  com::ObjectReference exported{};
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto& classes = Classes();
    auto it = std::find_if(classes.begin(), classes.end(), [=](const ClassEntry& e) { return e.cookie == dwRegister; });
    if (it == classes.end()) return E_INVALIDARG;
    object = it->object;
    brokerCookie = it->brokerCookie;
    exported = it->exported;
    classes.erase(it);
  }
  if (brokerCookie && brokerCookie != ~DWORD{0}) {
    com::rpc::BrokerWithdraw(brokerCookie);
    com::RevokeObjectReference(exported);
  }
  // Released outside the lock: the class object's destruction may call back into COM.
  object->Release();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& e : Classes()) e.suspended = false;
  }
  Announce();
  return S_OK;
}

HRESULT CoSuspendClassObjects() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& e : Classes()) e.suspended = true;
  }
  Announce();
  return S_OK;
}

ULONG CoAddRefServerProcess() { return ++g_serverProcessRefs; }

ULONG CoReleaseServerProcess() {
  ULONG n = --g_serverProcessRefs;
  if (n == 0) CoSuspendClassObjects();
  return n;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& e : Classes()) {
      if (!(e.clsid == rclsid) || e.suspended || !(e.context & dwClsContext)) continue;
      if ((e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
        if (e.used) continue;
        e.used = true;  // a single-use class object serves one activation
      }
      object = e.object;
      object->AddRef();
      break;
    }
  }
  if (!object) {
    // Classes served by other processes are reached through the activator.
    com::ClassActivator activator = g_activator.load();
    if (activator && (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
      return activator(rclsid, dwClsContext, riid, ppv);
    // Without one, the platform daemon's broker finds or starts the server.
    if (dwClsContext & CLSCTX_LOCAL_SERVER) return com::rpc::BrokerActivate(rclsid, riid, ppv);
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}
