// The registration table.
#include "qvadmin/register.h"

#include <pwd.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "com/security.h"
#include "qvadmin/module.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/strings.h"

namespace {

// Newest entry first, guarded by g_RegisterLock. Each entry owns one reference to its access
// object.
std::list<CRegisterEntry> g_RegisterList;
std::mutex g_RegisterLock;
// Holds the number given last, so the first key is 1.
std::atomic<LONG> g_RegisterKey{0};

bool SameName(const std::u16string& a, const WCHAR* b) { return lstrcmpiW(a.c_str(), b) == 0; }

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
// another user. Values of 0 or below would address process groups, so they are excluded.
bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Drops entries whose process has ended; the caller holds the lock. The released pointers are
// handed back so that they are released without it.
void PruneDeadLocked(std::vector<IqQuviraAccess*>* released) {
  for (auto it = g_RegisterList.begin(); it != g_RegisterList.end();) {
    if (!ProcessAlive(it->m_nOwner)) {
      released->push_back(it->m_pAccess);
      it = g_RegisterList.erase(it);
    } else {
      ++it;
    }
  }
}

// Call this without the lock: a Release may run code that comes back to the table, and std::mutex
// cannot be locked twice by one thread.
void ReleaseAll(std::vector<IqQuviraAccess*>& released) {
  for (IqQuviraAccess* p : released)
    if (p) p->Release();
  released.clear();
}

// The uid of a service's account ("LocalSystem" or none: root; ".\user", "DOMAIN\user", "user").
bool AccountUid(const WCHAR* szAccount, uid_t* uid) {
  if (!szAccount || !*szAccount || lstrcmpiW(szAccount, u"LocalSystem") == 0) {
    *uid = 0;
    return true;
  }
  std::u16string account(szAccount);
  size_t slash = account.find(u'\\');
  std::string user = win32::ToUtf8(slash == std::u16string::npos ? account : account.substr(slash + 1));
  struct passwd pw, *result = nullptr;
  char buf[4096];
  // An unknown name returns 0 with a null result, so both are tested.
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &result) != 0 || !result) return false;
  *uid = result->pw_uid;
  return true;
}

// A registration for szService is taken from an administrator or from a process of that
// service: one running under the service's account, or the process the manager started for it.
bool MayRegisterFor(const WCHAR* szService, const com::CallerIdentity& caller) {
  // Administrators pass before the manager is asked, so for them the service need not exist.
  if (win32::IsAdministrator(caller.uid)) return true;
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
  if (!hSCM) return false;
  bool allowed = false;
  SC_HANDLE hService = OpenServiceW(hSCM, szService, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (hService) {
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    // Process id 0 means that nothing runs, so it cannot match a caller.
    if (QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp), sizeof ssp,
                             &needed) &&
        ssp.dwProcessId != 0 && static_cast<pid_t>(ssp.dwProcessId) == caller.pid)
      allowed = true;
    if (!allowed) {
      // This call without a buffer is expected to fail; it only delivers the size needed.
      QueryServiceConfigW(hService, nullptr, 0, &needed);
      std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
      auto* cfg = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
      uid_t uid = 0;
      if (QueryServiceConfigW(hService, cfg, static_cast<DWORD>(buf.size()), &needed) &&
          AccountUid(cfg->lpServiceStartName, &uid) && uid == caller.uid)
        allowed = true;
    }
    CloseServiceHandle(hService);
  }
  CloseServiceHandle(hSCM);
  return allowed;
}

// The zero-separated parts become the event's strings: action, service, uid and pid. The fixed
// result lets callers return this call directly.
HRESULT Refuse(const WCHAR* szAction, const WCHAR* szService, const com::CallerIdentity& caller) {
  _Module.LogEvent(GUID_NULL, QVADMIN_EVENT_REGISTRATION_REFUSED, u"%s\0%s\0%u\0%u\0", szAction, szService,
                   static_cast<unsigned>(caller.uid), static_cast<unsigned>(caller.pid));
  return E_ACCESSDENIED;
}

// Getter picks at compile time which object is asked for. The newest entry with the service's name
// is used, and the call to it runs outside the lock.
template <class I, HRESULT (STDMETHODCALLTYPE IqQuviraAccess::*Getter)(IUnknown**)>
HRESULT Lookup(const WCHAR* szService, REFIID riid, I** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (!szService) return E_POINTER;
  IqQuviraAccess* pAccess = nullptr;
  LONG nKey = 0;
  {
    std::lock_guard<std::mutex> lock(g_RegisterLock);
    for (const auto& e : g_RegisterList) {
      if (SameName(e.m_strService, szService)) {
        pAccess = e.m_pAccess;
        nKey = e.m_nKey;
        break;
      }
    }
    if (!pAccess) return REGDB_E_CLASSNOTREG;
    // Taken under the lock; otherwise a Revoke on another thread could release the last reference
    // before the getter is called.
    pAccess->AddRef();
  }
  IUnknown* pUnk = nullptr;
  HRESULT hr = (pAccess->*Getter)(&pUnk);
  if (FAILED(hr)) {
    // The low 16 bits hold the Win32 code: 0x800706BA gives 0x06BA, which is 1722,
    // RPC_S_SERVER_UNAVAILABLE. These three codes mean the server is gone, so its entry is
    // dropped; other failures keep it.
    WORD code = static_cast<WORD>(hr & 0xFFFF);
    if (code == RPC_S_SERVER_UNAVAILABLE || code == RPC_S_CALL_FAILED || code == RPC_S_CALL_FAILED_DNE) {
      IqQuviraAccess* pDropped = nullptr;
      bool empty = false;
      {
        std::lock_guard<std::mutex> lock(g_RegisterLock);
        for (auto it = g_RegisterList.begin(); it != g_RegisterList.end(); ++it) {
          // The table may have changed while the lock was off. If the entry has gone already,
          // pDropped stays null and the table's reference is not released twice.
          if (it->m_nKey == nKey && it->m_pAccess == pAccess) {
            pDropped = it->m_pAccess;
            g_RegisterList.erase(it);
            break;
          }
        }
        empty = g_RegisterList.empty();
      }
      if (pDropped) {
        // This is the table's reference; the one taken for this lookup is released at the end.
        pDropped->Release();
        if (empty) _Module.RegistrationsEmpty();
      }
    }
  } else if (!pUnk) {
    hr = E_UNEXPECTED;
  } else {
    hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(pp));
  }
  if (pUnk) pUnk->Release();
  pAccess->Release();
  return hr;
}

}  // namespace

// The right to register is judged by the identity of the calling process, before the table
// changes. The key handed back is needed for Revoke.
STDMETHODIMP CqvRegisterCOM::Register(BSTR szService, IqQuviraAccess* pAccess, LONG* pnKey) {
  if (!szService || !pAccess || !pnKey) return E_POINTER;
  if (!*szService) return E_INVALIDARG;
  com::CallerIdentity caller = com::CurrentCaller();
  if (!MayRegisterFor(szService, caller)) return Refuse(u"Register", szService, caller);

  LONG key;
  do {
    // Wraps from 2147483647 to -2147483648 as the interlocked increment does; 0 is never given.
    key = static_cast<LONG>(static_cast<ULONG>(g_RegisterKey.fetch_add(1)) + 1u);
  } while (key == 0);

  pAccess->AddRef();
  std::vector<IqQuviraAccess*> released;
  {
    std::lock_guard<std::mutex> lock(g_RegisterLock);
    // Going in at the front makes a new registration win over an older one of the same service in
    // Lookup.
    g_RegisterList.push_front(CRegisterEntry{pAccess, key, szService, caller.pid});
  }
  *pnKey = key;
  return S_OK;
}

// Key and service name must both match, so a caller entitled to one service cannot remove
// another's entry by its key. An unknown pair gives S_FALSE.
STDMETHODIMP CqvRegisterCOM::Revoke(BSTR szService, LONG nKey) {
  if (!szService) return E_POINTER;
  if (!*szService || nKey == 0) return E_INVALIDARG;
  com::CallerIdentity caller = com::CurrentCaller();
  if (!MayRegisterFor(szService, caller)) return Refuse(u"Revoke", szService, caller);

  IqQuviraAccess* pAccess = nullptr;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(g_RegisterLock);
    for (auto it = g_RegisterList.begin(); it != g_RegisterList.end(); ++it) {
      if (it->m_nKey == nKey && SameName(it->m_strService, szService)) {
        pAccess = it->m_pAccess;
        g_RegisterList.erase(it);
        break;
      }
    }
    // Read under the lock, but acted on only after it is released.
    empty = g_RegisterList.empty();
  }
  if (!pAccess) return S_FALSE;
  pAccess->Release();
  if (empty) _Module.RegistrationsEmpty();
  return S_OK;
}

// On success the caller owns a reference; with no entry for the service the result is
// REGDB_E_CLASSNOTREG.
HRESULT GetRegisteredAdmin(const WCHAR* szService, IqAdminInternal** ppAdmin) {
  return Lookup<IqAdminInternal, &IqQuviraAccess::get_Admin>(szService, IID_IqAdminInternal, ppAdmin);
}

HRESULT GetRegisteredKX(const WCHAR* szService, IqKxConnector** ppKX) {
  return Lookup<IqKxConnector, &IqQuviraAccess::get_KX>(szService, IID_IqKxConnector, ppKX);
}

HRESULT GetRegisteredManager(const WCHAR* szService, IqManager** ppManager) {
  return Lookup<IqManager, &IqQuviraAccess::get_Manager>(szService, IID_IqManager, ppManager);
}

// The swap empties the table in one step, and the references are then released without the lock.
void ClearRegistrations() {
  std::list<CRegisterEntry> entries;
  {
    std::lock_guard<std::mutex> lock(g_RegisterLock);
    entries.swap(g_RegisterList);
  }
  for (auto& e : entries)
    if (e.m_pAccess) e.m_pAccess->Release();
}

// Entries of ended processes are dropped first, so a crashed instance does not count.
bool HasRegistrations() {
  std::vector<IqQuviraAccess*> released;
  bool any;
  {
    std::lock_guard<std::mutex> lock(g_RegisterLock);
    PruneDeadLocked(&released);
    any = !g_RegisterList.empty();
  }
  ReleaseAll(released);
  return any;
}

std::list<RegistrationInfo> ListRegistrations() {
  std::vector<IqQuviraAccess*> released;
  std::list<RegistrationInfo> out;
  {
    std::lock_guard<std::mutex> lock(g_RegisterLock);
    PruneDeadLocked(&released);
    for (const auto& e : g_RegisterList) out.push_back(RegistrationInfo{e.m_nKey, e.m_strService, e.m_nOwner});
  }
  ReleaseAll(released);
  return out;
}
