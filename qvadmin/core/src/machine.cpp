// The instance inventory and the instance object.
#include "qvadmin/machine.h"

#include <string.h>

#include <vector>

#include "collection/objcollection.h"
#include "eventlog/message.h"
#include "handles.h"
#include "qvadmin/module.h"
#include "qvadmin/profile.h"
#include "qvadmin/register.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

std::u16string InstanceKey(const std::u16string& service) { return std::u16string(kServicesKey) + u"\\" + service; }

// Compares the first characters only, ignoring case: with the prefix "quvira", "QuviraDOMann"
// passes and "quvi" is too short.
bool StartsWithNoCase(const WCHAR* s, const WCHAR* prefix) {
  size_t n = std::char_traits<char16_t>::length(prefix);
  if (std::char_traits<char16_t>::length(s) < n) return false;
  std::u16string head(s, n);
  return lstrcmpiW(head.c_str(), prefix) == 0;
}

// The program path names the mailbox program: its last path element is "quvira".
bool IsMailboxProgram(const WCHAR* szPath) {
  std::u16string path(szPath ? szPath : u"");
  // CreateNewService registers the path in quotes. Left on, the closing quote would spoil the
  // comparison of the ending.
  if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') path = path.substr(1, path.size() - 2);
  static constexpr const WCHAR* kTail = u"/quvira";
  // The length of "/quvira". The slash is part of the test, so "/opt/x/quvira" matches and
  // "/opt/myquvira" does not. A path of just these 7 characters is refused as well.
  const size_t n = 7;
  if (path.size() <= n) return false;
  return lstrcmpiW(path.substr(path.size() - n).c_str(), kTail) == 0;
}

std::u16string SystemText(HRESULT hr) {
  LPWSTR p = nullptr;
  // The system allocates the text, which is why it is freed with LocalFree. The width mask turns
  // line breaks into blanks, hence the trimming at the end. A code without a text gives an empty
  // string.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&p), 0, nullptr);
  std::u16string text = n && p ? std::u16string(p, n) : std::u16string();
  if (p) LocalFree(p);
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

// An empty text becomes an empty BSTR, not a null one, so null means only that memory ran out.
HRESULT NewBstr(const std::u16string& s, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = SysAllocStringLen(s.c_str(), static_cast<UINT>(s.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

// VT_ERROR marks an argument that was left out, the same test that CreateNewService makes for the
// user name.
bool Given(const VARIANT& v) { return v.vt != VT_ERROR; }

}  // namespace

// ---- helpers shared with the other objects

std::u16string ReadStringValue(HKEY hKey, const WCHAR* szName) {
  BYTE buf[522] = {};
  // The query may fill 520 of the 522 bytes. A longer value, a missing one and one that is not
  // text all come back as an empty string, so callers cannot tell them from an empty value.
  DWORD cb = 520, type = 0;
  if (RegQueryValueExW(hKey, szName, nullptr, &type, buf, &cb) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::u16string s(reinterpret_cast<const char16_t*>(buf), cb / sizeof(char16_t));
  size_t nul = s.find(u'\0');
  if (nul != std::u16string::npos) s.resize(nul);
  return s;
}

void WipeString(std::u16string& s) {
  // explicit_bzero is not optimised away, as a plain memset on memory about to be released may be.
  if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(char16_t));
  s.clear();
}

LONG SetStringValue(HKEY hKey, const WCHAR* szName, const std::u16string& value) {
  // The size is in bytes and includes the terminator: "abc" is written as 8 bytes.
  return RegSetValueExW(hKey, szName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Polls until the service settles. Returns 4 for running, 1 for stopped, -1 when the service is
// gone, -2 when time runs out, or a failed HRESULT, which is negative but equals neither -1 nor
// -2. With SERVICE_RUNNING as second argument, running counts as a state still to be left.
LONG WaitServiceState(SC_HANDLE hService, DWORD dwAlsoPending) {
  for (int pauses = 0;; ++pauses) {
    SERVICE_STATUS ss{};
    if (!QueryServiceStatus(hService, &ss)) {
      DWORD err = GetLastError();
      return err == ERROR_SERVICE_DOES_NOT_EXIST ? -1 : HRESULT_FROM_WIN32(err);
    }
    if (ss.dwCurrentState == SERVICE_RUNNING && dwAlsoPending != SERVICE_RUNNING) return 4;
    if (ss.dwCurrentState == SERVICE_STOPPED) return 1;
    // 480 pauses of 250 ms make 120 seconds. A paused service matches neither state above, so it
    // ends here as well.
    if (pauses == 480) return -2;
    Sleep(250);
  }
}

// Shared by the service and profile collections. The caller holds the lock that guards source,
// because the set is walked here.
template <class T>
static HRESULT FillCollection(const std::set<T*>& source, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CqObjectCollection* pCollection = nullptr;
  HRESULT hr = CqObjectCollection::CreateObject(&pCollection);
  if (FAILED(hr)) return hr;
  hr = pCollection->Reserve(source.size());
  // The interface is fetched before filling, so an unsupported riid fails early. The Release at
  // the end gives back the creation reference: the caller's remains, or the collection goes away
  // if the query failed.
  if (SUCCEEDED(hr)) hr = pCollection->QueryInterface(riid, ppv);
  if (SUCCEEDED(hr)) {
    for (T* p : source) {
      IDispatch* pDisp = nullptr;
      // An object that does not give out IDispatch is left out, and the collection is then shorter
      // than the set.
      if (SUCCEEDED(p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp)))) pCollection->Add(pDisp);
    }
  }
  pCollection->Release();
  return hr;
}

HRESULT CreateServiceCollection(const std::set<CqvServiceAdminCOM*>& services, REFIID riid, void** ppv) {
  return FillCollection(services, riid, ppv);
}

HRESULT CreateProfileCollection(const std::set<CqvProfileAdminCOM*>& profiles, REFIID riid, void** ppv) {
  return FillCollection(profiles, riid, ppv);
}

// ---- inventory

CqvMachine::~CqvMachine() {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  Clear();
}

// The first user triggers the reading of the inventory. After a failure m_bInitialized stays
// false, so the next call tries again; until one succeeds the result is null and *phr holds the
// reason.
CqvMachine* CqvMachine::EnsureInitialized(HRESULT* phr) {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  HRESULT hr = S_OK;
  if (!m_bInitialized) hr = Init();
  if (phr) *phr = hr;
  return m_bInitialized ? this : nullptr;
}

void CqvMachine::Clear() {
  std::set<CqvServiceAdminCOM*> services;
  // The set is emptied before the objects are let go, so whatever runs during their teardown finds
  // no entry that is about to disappear.
  services.swap(m_Services);
  for (CqvServiceAdminCOM* p : services) p->Detach();
}

// To be called with the inventory lock held, as it takes none itself. An object that is not in the
// set is ignored, so Detach gives back the inventory's reference once only.
void CqvMachine::Remove(CqvServiceAdminCOM* pService) {
  auto it = m_Services.find(pService);
  if (it == m_Services.end()) return;
  m_Services.erase(it);
  pService->Detach();
}

// The set takes over a reference and does not add one: the caller has to call AddRef first, as
// CreateNewService does.
void CqvMachine::Add(CqvServiceAdminCOM* pService) { m_Services.insert(pService); }

// Rebuilds the inventory from the service manager, all or nothing: a failure on one instance
// empties the set again. Old entries are detached first, so clients still holding them see them as
// no longer valid.
HRESULT CqvMachine::Init() {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  DebugPrint(u"CqvMachine::Init called\n");
  Clear();
  m_bInitialized = false;
  WCHAR szError[256] = u"unexpected";
  HRESULT hr = S_OK;

  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
  if (!scm) {
    hr = FormatError(szError, LastErrorHr(), u"OpenSCManager failed");
  } else {
    DWORD needed = 0, count = 0, resume = 0;
    std::vector<BYTE> buf;
    // The call without a buffer is expected to fail with ERROR_MORE_DATA and report the size. Any
    // other error is a real one.
    if (!EnumServicesStatusW(scm.Get(), SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume) &&
        GetLastError() != ERROR_MORE_DATA) {
      hr = FormatError(szError, LastErrorHr(), u"EnumServicesStatus failed");
    } else if (needed > 0) {
      buf.resize(needed);
      // The resume value is an input too; zero makes the second call start from the first service
      // again.
      resume = 0;
      if (!EnumServicesStatusW(scm.Get(), SERVICE_WIN32, SERVICE_STATE_ALL,
                               reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data()), needed, &needed, &count,
                               &resume))
        hr = FormatError(szError, LastErrorHr(), u"EnumServicesStatus failed");
    } else {
      count = 0;
    }
    auto* list = reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data());
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
      const WCHAR* szName = list[i].lpServiceName;
      // The name is only a first filter. A service that merely begins with "quvira" is opened, but
      // dropped below when its program path is not that of the mailbox program.
      if (!StartsWithNoCase(szName, u"quvira")) {
        DebugPrint(u"Skipping %s\n", szName);
        continue;
      }
      DebugPrint(u"Processing %s\n", szName);
      ScHandle svc(OpenServiceW(scm.Get(), szName, SERVICE_QUERY_CONFIG));
      std::vector<BYTE> cfgBuf;
      DWORD err = ERROR_SUCCESS;
      if (!svc) {
        err = GetLastError();
      } else {
        DWORD cfgNeeded = 0;
        if (!QueryServiceConfigW(svc.Get(), nullptr, 0, &cfgNeeded) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
          err = GetLastError();
        } else {
          // Never smaller than the fixed structure, so that cfg can be read as one even if the
          // first call reported no size.
          cfgBuf.resize(cfgNeeded > 0 ? cfgNeeded : sizeof(QUERY_SERVICE_CONFIGW));
          if (!QueryServiceConfigW(svc.Get(), reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(cfgBuf.data()),
                                   static_cast<DWORD>(cfgBuf.size()), &cfgNeeded))
            err = GetLastError();
        }
      }
      // The service was deleted between the listing and this point. That is no error, and the walk
      // goes on.
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) continue;
      if (err != ERROR_SUCCESS) {
        hr = FormatError(szError, HRESULT_FROM_WIN32(err), u"Processing '%s' failed\n", szName);
        break;
      }
      auto* cfg = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(cfgBuf.data());
      if (!IsMailboxProgram(cfg->lpBinaryPathName)) continue;
      CqvServiceAdminCOM* pService = nullptr;
      HRESULT hrCreate = CqvServiceAdminCOM::CreateFromConfig(szName, cfg, &pService);
      if (FAILED(hrCreate)) {
        hr = FormatError(szError, hrCreate, u"Processing '%s' failed (creating com object failed)", szName);
        break;
      }
      // The reference that came with the new object now belongs to the set.
      m_Services.insert(pService);
    }
  }
  scm.Reset();

  if (FAILED(hr)) {
    Clear();
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_INVENTORY, u"%s\0" u"0x%8.8X (%s)\0", szError, hr, SystemText(hr));
    return hr;
  }
  m_bInitialized = true;
  return S_OK;
}

// Holds the inventory lock for the life of the object. If the inventory cannot be read, nothing is
// locked and Get() yields null, so each user has to test it; Result() has the reason.
CMachineLock::CMachineLock() {
  CqvMachine* p = g_Machine.EnsureInitialized(&m_hr);
  if (p) {
    p->m_csLock.lock();
    m_pMachine = p;
  }
}

CMachineLock::~CMachineLock() {
  if (m_pMachine) m_pMachine->m_csLock.unlock();
}

// ---- instance object

HRESULT CqvServiceAdminCOM::CreateFromConfig(const WCHAR* szServiceName, const QUERY_SERVICE_CONFIGW* pConfig,
                                             CqvServiceAdminCOM** ppObject) {
  // The object is returned with its creation reference, which the caller owns.
  CqvServiceAdminCOM* p = nullptr;
  HRESULT hr = CreateObject(&p);
  if (FAILED(hr)) return hr;
  p->m_strServiceName = szServiceName;
  p->m_strAccount = pConfig->lpServiceStartName ? pConfig->lpServiceStartName : u"";
  p->m_strDisplayName = pConfig->lpDisplayName ? pConfig->lpDisplayName : u"";
  p->m_bAutomatic = pConfig->dwStartType == SERVICE_AUTO_START;
  RegKey key;
  // Without a registry key the object is still made, with the default port and no profiles, so a
  // service without settings can be listed and removed.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, InstanceKey(p->m_strServiceName).c_str(), 0, KEY_READ, key.Put()) ==
      ERROR_SUCCESS) {
    DWORD port = 0, cb = sizeof port, type = 0;
    // The port is taken over only if the value is a DWORD of full size; otherwise the default
    // stays.
    if (RegQueryValueExW(key.Get(), u"Port", nullptr, &type, reinterpret_cast<LPBYTE>(&port), &cb) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && cb == sizeof port)
      p->m_nPort = static_cast<LONG>(port);
    // The result is not used: an instance whose profiles cannot be read still belongs in the
    // inventory, and LoadProfiles has logged the failure itself.
    p->LoadProfiles();
  }
  *ppObject = p;
  return S_OK;
}

HRESULT CqvServiceAdminCOM::CreateFromValues(const WCHAR* szServiceName, const WCHAR* szDisplayName,
                                             const WCHAR* szAccount, bool bAutomatic, LONG nPort, REFIID riid,
                                             void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CqvServiceAdminCOM* p = nullptr;
  HRESULT hr = CreateObject(&p);
  if (FAILED(hr)) return hr;
  p->m_strServiceName = szServiceName;
  p->m_strDisplayName = szDisplayName;
  p->m_strAccount = szAccount;
  p->m_bAutomatic = bAutomatic;
  p->m_nPort = nPort;
  hr = p->QueryInterface(riid, ppv);
  // Gives back the creation reference. After a successful query the caller's reference is left;
  // after a failed one the object is destroyed.
  p->Release();
  return hr;
}

void CqvServiceAdminCOM::FinalRelease() { ClearProfiles(); }

// Reads one subkey per profile: the key's name is the profile name, its default value the Exchange
// server and "Mailbox" the mailbox. CreateNewProfile writes the same layout. No "Profiles" key
// means no profiles yet, which is a success.
HRESULT CqvServiceAdminCOM::LoadProfiles() {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  ClearProfiles();
  RegKey key;
  LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (InstanceKey(m_strServiceName) + u"\\Profiles").c_str(), 0, KEY_READ,
                           key.Put());
  if (err == ERROR_FILE_NOT_FOUND) return S_OK;
  if (err != ERROR_SUCCESS) {
    _Module.LogEvent(IID_IqProfileAdmin, QVADMIN_EVENT_LOAD_PROFILES, u"%ls\0" u"0x%8.8X\0", m_strServiceName,
                     RegHr(err));
    return RegHr(err);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR szName[261] = {};
    // Set anew in each round, because the call replaces it with the length of the name it found.
    DWORD cch = 261;
    if (RegEnumKeyExW(key.Get(), i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    RegKey sub;
    // A subkey that cannot be opened, for instance because it has just been deleted, is passed
    // over.
    if (RegOpenKeyExW(key.Get(), szName, 0, KEY_READ, sub.Put()) != ERROR_SUCCESS) continue;
    CqvProfileAdminCOM* pProfile = nullptr;
    HRESULT hr = CqvProfileAdminCOM::Create(this, szName, ReadStringValue(sub.Get(), nullptr),
                                            ReadStringValue(sub.Get(), u"Mailbox"), &pProfile);
    if (FAILED(hr)) {
      _Module.LogEvent(IID_IqProfileAdmin, QVADMIN_EVENT_LOAD_PROFILES, u"%ls\0" u"0x%8.8X\0", m_strServiceName, hr);
      return hr;
    }
    m_Profiles.insert(pProfile);
  }
  return S_OK;
}

// Takes the profiles out under the lock and marks them invalid, for clients that still hold one.
// The references are dropped after this block's lock is released, so that a profile's teardown is
// kept out of it.
void CqvServiceAdminCOM::ClearProfiles() {
  std::set<CqvProfileAdminCOM*> profiles;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csLock);
    profiles.swap(m_Profiles);
    for (CqvProfileAdminCOM* p : profiles) p->Invalidate();
  }
  for (CqvProfileAdminCOM* p : profiles) p->Release();
}

void CqvServiceAdminCOM::DropProfile(CqvProfileAdminCOM* pProfile) {
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csLock);
    pProfile->Invalidate();
    // The count of erased entries decides on the Release: a second call for the same profile finds
    // nothing and leaves its reference count alone.
    found = m_Profiles.erase(pProfile) > 0;
  }
  if (found) pProfile->Release();
}

// Ends the inventory's hold on the instance. Each profile keeps a reference on its instance while
// the instance keeps one on the profile, so without ClearProfiles the two would keep each other
// alive.
void CqvServiceAdminCOM::Detach() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_csLock);
    m_bValid = VARIANT_FALSE;
  }
  ClearProfiles();
  // Has to come last, since it may destroy this object.
  Release();
}

// Returns S_OK once the service runs. S_FALSE, a success code, means that it vanished during a
// wait, so callers have to test for it apart from FAILED(). *pnState gets the state found before
// any start.
HRESULT CqvServiceAdminCOM::EnsureRunning(LONG* pnState, const WCHAR* szArgument) {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_EXECUTE));
  if (!scm) return LastErrorHr();
  ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_QUERY_STATUS | SERVICE_START));
  if (!svc) return LastErrorHr();
  LONG s = WaitServiceState(svc.Get());
  if (pnState) *pnState = s;
  switch (s) {
    case 4: return S_OK;
    case -1: return S_FALSE;
    case -2: return E_FAIL;
    case 1: break;
    default: return s;
  }
  LPCWSTR args[] = {szArgument};
  if (!StartServiceW(svc.Get(), szArgument ? 1 : 0, szArgument ? args : nullptr)) return LastErrorHr();
  LONG t = WaitServiceState(svc.Get());
  // Stopped after a successful start request means that the program gave up again, so here 1 is a
  // failure, unlike in the first switch.
  switch (t) {
    case 4: return S_OK;
    case -1: return S_FALSE;
    case -2:
    case 1: return E_FAIL;
    default: return t;
  }
}

// The counterpart of EnsureRunning. A service that does not exist counts as stopped and is
// reported as -1; *pnState gets the state before the stop, from which SetOptions and ChangeAdmin
// decide whether to start again.
HRESULT CqvServiceAdminCOM::EnsureStopped(LONG* pnState) {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_EXECUTE));
  if (!scm) return LastErrorHr();
  ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_QUERY_STATUS | SERVICE_STOP));
  if (!svc) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      if (pnState) *pnState = -1;
      return S_OK;
    }
    return LastErrorHr();
  }
  LONG s = WaitServiceState(svc.Get());
  if (pnState) *pnState = s;
  switch (s) {
    case 1:
    case -1: return S_OK;
    case -2: return E_FAIL;
    case 4: break;
    default: return s;
  }
  SERVICE_STATUS ss{};
  if (!ControlService(svc.Get(), SERVICE_CONTROL_STOP, &ss)) return LastErrorHr();
  // The service may still report running just after the stop request. The second argument makes
  // the wait go on past that instead of returning 4 at once.
  LONG t = WaitServiceState(svc.Get(), SERVICE_RUNNING);
  switch (t) {
    case 1:
    case -1: return S_OK;
    case -2:
    case 4: return E_FAIL;
    default: return t;
  }
}

// This is the display name. The registry, the service manager and the registration table are all
// addressed by m_strServiceName.
STDMETHODIMP CqvServiceAdminCOM::get_Name(BSTR* pVal) { return NewBstr(m_strDisplayName, pVal); }
STDMETHODIMP CqvServiceAdminCOM::get_User(BSTR* pVal) { return NewBstr(m_strAccount, pVal); }

STDMETHODIMP CqvServiceAdminCOM::get_StartType(VARIANT_BOOL* pbAutomatic) {
  if (!pbAutomatic) return E_POINTER;
  *pbAutomatic = m_bAutomatic ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CqvServiceAdminCOM::get_Port(LONG* pnPort) {
  if (!pnPort) return E_POINTER;
  *pnPort = m_nPort;
  return S_OK;
}

STDMETHODIMP CqvServiceAdminCOM::get_Valid(VARIANT_BOOL* pbValid) {
  if (!pbValid) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  *pbValid = m_bValid;
  return S_OK;
}

STDMETHODIMP CqvServiceAdminCOM::get_ProfilesCount(LONG* pnProfCnt) {
  if (!pnProfCnt) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  *pnProfCnt = static_cast<LONG>(m_Profiles.size());
  return S_OK;
}

STDMETHODIMP CqvServiceAdminCOM::get_Status(tagVL_SERVICE_STATUS* pVal) {
  if (!pVal) return E_POINTER;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
  if (!scm) return LastErrorHr();
  ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS ss{};
  if (!svc || !QueryServiceStatus(svc.Get(), &ss)) {
    // Covers a failed open as well as a failed query. A missing service is a status of its own and
    // a successful call, not an error.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      *pVal = VL_SERVICE_NOT_EXISTS;
      return S_OK;
    }
    return LastErrorHr();
  }
  switch (ss.dwCurrentState) {
    case SERVICE_CONTINUE_PENDING: *pVal = VL_SERVICE_CONTINUE_PENDING; break;
    case SERVICE_PAUSE_PENDING: *pVal = VL_SERVICE_PAUSE_PENDING; break;
    case SERVICE_PAUSED: *pVal = VL_SERVICE_PAUSED; break;
    case SERVICE_RUNNING: *pVal = VL_SERVICE_RUNNING; break;
    case SERVICE_START_PENDING: *pVal = VL_SERVICE_START_PENDING; break;
    case SERVICE_STOP_PENDING: *pVal = VL_SERVICE_STOP_PENDING; break;
    case SERVICE_STOPPED: *pVal = VL_SERVICE_STOPPED; break;
    default: return E_FAIL;
  }
  return S_OK;
}

// Only asks for the start and does not wait; EnsureRunning is the one that waits. In any state but
// stopped it does nothing and succeeds.
STDMETHODIMP CqvServiceAdminCOM::Start() {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_EXECUTE));
  if (!scm) return LastErrorHr();
  ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_QUERY_STATUS | SERVICE_START));
  if (!svc) return LastErrorHr();
  SERVICE_STATUS ss{};
  if (!QueryServiceStatus(svc.Get(), &ss)) return LastErrorHr();
  if (ss.dwCurrentState == SERVICE_STOPPED && !StartServiceW(svc.Get(), 0, nullptr)) return LastErrorHr();
  return S_OK;
}

STDMETHODIMP CqvServiceAdminCOM::Stop() {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_EXECUTE));
  if (!scm) return LastErrorHr();
  ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_QUERY_STATUS | SERVICE_STOP));
  if (!svc) return LastErrorHr();
  SERVICE_STATUS ss{};
  if (!QueryServiceStatus(svc.Get(), &ss)) return LastErrorHr();
  // A service that is still starting or is paused is left as it is, and the call succeeds.
  if (ss.dwCurrentState == SERVICE_RUNNING && !ControlService(svc.Get(), SERVICE_CONTROL_STOP, &ss))
    return LastErrorHr();
  return S_OK;
}

// Arguments left out keep their present setting. All of them are converted before the service is
// touched, so a value of the wrong kind changes nothing.
STDMETHODIMP CqvServiceAdminCOM::SetOptions(VARIANT nPort, VARIANT szUserPassword, VARIANT bStartAuto) {
  com::Variant port, password, startAuto;
  bool bPort = Given(nPort), bPassword = Given(szUserPassword), bStart = Given(bStartAuto);
  HRESULT hr;
  if (bPort) {
    if (FAILED(hr = VariantChangeType(&port, &nPort, 0, VT_I4))) return hr;
    // The same port again is no change and spares the instance a restart.
    if (port.lVal == m_nPort) bPort = false;
  }
  if (bPassword) {
    if (FAILED(hr = VariantChangeType(&password, &szUserPassword, 0, VT_BSTR))) return hr;
    if (!password.bstrVal) return E_INVALIDARG;
  }
  if (bStart && FAILED(hr = VariantChangeType(&startAuto, &bStartAuto, 0, VT_BOOL))) return hr;

  // A new port or password needs the instance stopped, while the start type alone does not. before
  // stays 0 if nothing was stopped, and then nothing is started at the end.
  const bool bRestart = bPort || bPassword;
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  LONG before = 0;
  if (bRestart && FAILED(hr = EnsureStopped(&before))) return hr;

  if (bPort) {
    RegKey key;
    LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, InstanceKey(m_strServiceName).c_str(), 0, KEY_SET_VALUE, key.Put());
    DWORD value = static_cast<DWORD>(port.lVal);
    if (err == ERROR_SUCCESS)
      err = RegSetValueExW(key.Get(), u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (err != ERROR_SUCCESS) return RegHr(err);
    // Updated only once the registry has the value, so the object does not report a port that was
    // not stored.
    m_nPort = port.lVal;
  }

  if (bPassword || bStart) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return LastErrorHr();
    // The service database stays locked during the change. Errors are carried in hr past the
    // unlock, because a return from inside would leave the database locked.
    SC_LOCK dbLock = LockServiceDatabase(scm.Get());
    if (!dbLock) return LastErrorHr();
    hr = S_OK;
    ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_CHANGE_CONFIG));
    if (!svc) {
      hr = LastErrorHr();
    } else {
      // SERVICE_NO_CHANGE and the null pointers leave a setting as it is, so one call serves the
      // password, the start type or both.
      DWORD startType = SERVICE_NO_CHANGE;
      if (bStart) startType = startAuto.boolVal ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
      if (!ChangeServiceConfigW(svc.Get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, bPassword ? password.bstrVal : nullptr, nullptr))
        hr = LastErrorHr();
    }
    svc.Reset();
    UnlockServiceDatabase(dbLock);
    if (FAILED(hr)) return hr;
    if (bStart) m_bAutomatic = startAuto.boolVal != VARIANT_FALSE;
  }
  if (password.vt == VT_BSTR && password.bstrVal)
    explicit_bzero(password.bstrVal, SysStringLen(password.bstrVal) * sizeof(OLECHAR));

  // S_FALSE tells the caller that the settings are stored but the instance could not be started
  // again.
  if (bRestart && before == 4 && FAILED(Start())) return S_FALSE;
  return S_OK;
}

// Has the profiles removed by the running instance, then deletes the service and its registry key,
// stops the process and leaves the inventory.
STDMETHODIMP CqvServiceAdminCOM::Remove() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return LastErrorHr();
  ScHandle svc(OpenServiceW(scm.Get(), m_strServiceName.c_str(), SERVICE_ALL_ACCESS));
  if (!svc) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? S_OK : LastErrorHr();

  // Taken before the instance's own lock. RemoveAll arrives here with the inventory already
  // locked, so the reverse order could deadlock with it.
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;
  {
    std::unique_lock<std::recursive_mutex> lock(m_csLock);
    RegKey services;
    LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                             services.Put());
    if (err != ERROR_SUCCESS) return RegHr(err);

    if (!m_Profiles.empty()) {
      LONG s = WaitServiceState(svc.Get());
      if (s == -1) return S_OK;
      if (s == -2) return E_FAIL;
      // Only the running instance can remove its profiles, so a stopped one is started for that
      // purpose.
      if (s == 1) {
        if (!StartServiceW(svc.Get(), 0, nullptr)) return LastErrorHr();
        s = WaitServiceState(svc.Get());
        if (s == -1) return S_OK;
        if (s == -2 || s == 1) return E_FAIL;
      }
      if (s != 4) return s;
      com::ComPtr<IqAdminInternal> spAdmin;
      if (SUCCEEDED(GetRegisteredAdmin(m_strServiceName.c_str(), &spAdmin))) {
        // A copy is walked because DropProfile erases from m_Profiles.
        std::vector<CqvProfileAdminCOM*> profiles(m_Profiles.begin(), m_Profiles.end());
        for (CqvProfileAdminCOM* p : profiles) {
          com::Bstr name(p->ProfileName().c_str());
          if (SUCCEEDED(spAdmin->RemoveProfile(name.Get()))) DropProfile(p);
        }
        // One profile that could not be removed ends the call before the service is deleted, so
        // the removal can be tried again.
        if (!m_Profiles.empty()) return E_FAIL;
      }
    }

    // This only marks the service; it disappears when it has stopped and the last handle is
    // closed. One that is already marked is as good as deleted here, which lets a repeated removal
    // finish.
    if (!DeleteService(svc.Get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return LastErrorHr();
    RegDeleteTreeW(services.Get(), m_strServiceName.c_str());
    LONG s = WaitServiceState(svc.Get());
    if (s == -2) return E_FAIL;
    if (s == 4) {
      SERVICE_STATUS ss{};
      if (!ControlService(svc.Get(), SERVICE_CONTROL_STOP, &ss)) return LastErrorHr();
    } else if (s != 1 && s != -1) {
      return s;
    }
    svc.Reset();
    scm.Reset();
    m_bValid = VARIANT_FALSE;
  }
  // The inventory's reference may be the last but the caller's.
  AddRef();
  machine->Remove(this);
  Release();
  return S_OK;
}

STDMETHODIMP CqvServiceAdminCOM::get_Profiles(IqObjectCollection** pVal) {
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  // The result is a copy made under the lock; profiles added or dropped later do not show in it.
  return CreateProfileCollection(m_Profiles, IID_IqObjectCollection, reinterpret_cast<void**>(pVal));
}

void CqvServiceAdminCOM::ReportProfileFailure(const WCHAR* szProfile, const WCHAR* szExchange,
                                              const WCHAR* szMailbox, const WCHAR* szStep, HRESULT hr) {
  _Module.LogEvent(IID_IqServiceAdmin, QVADMIN_EVENT_CREATE_PROFILE_FAILED,
                   u"%ls\0%ls\0%ls\0%ls\0%ls\0%s\0" u"0x%8.8X\0", m_strServiceName, m_strAccount, szProfile,
                   szExchange, szMailbox, szStep, hr);
}

// The running instance makes the profile itself; this method then records it in the registry and
// in m_Profiles. Failures after the instance's part undo that part, so that no profile is left
// without a record.
STDMETHODIMP CqvServiceAdminCOM::CreateNewProfile(BSTR szProfileName, BSTR szExchange, BSTR szMailbox,
                                                  IqProfileAdmin** ppProfile) {
  if (!szProfileName || !szExchange || !szMailbox || !ppProfile) return E_POINTER;
  if (!*szProfileName || !*szExchange || !*szMailbox) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  *ppProfile = nullptr;

  RegKey profiles;
  // Opened for writing before the instance is started or asked, so that a denied registry shows
  // while there is nothing to undo.
  LONG err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (InstanceKey(m_strServiceName) + u"\\Profiles").c_str(), 0,
                             nullptr, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, profiles.Put(),
                             nullptr);
  if (err != ERROR_SUCCESS) {
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Access to registry denied", RegHr(err));
    return RegHr(err);
  }
  HRESULT hr = EnsureRunning();
  // Tested before FAILED(), which S_FALSE would pass.
  if (hr == S_FALSE) {
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"The service does not exist", E_FAIL);
    return E_FAIL;
  }
  if (FAILED(hr)) {
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Unable to start the service", hr);
    return hr;
  }
  com::ComPtr<IqAdminInternal> spAdmin;
  // An instance is found in the table only after it has registered itself, so EnsureRunning has to
  // come first.
  hr = GetRegisteredAdmin(m_strServiceName.c_str(), &spAdmin);
  if (FAILED(hr)) {
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Unable to access the service", hr);
    return hr;
  }
  hr = spAdmin->CreateProfile(szProfileName, szExchange, szMailbox);
  if (FAILED(hr)) {
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Unable to configure the profile", hr);
    return hr;
  }
  RegKey sub;
  err = RegCreateKeyExW(profiles.Get(), szProfileName, 0, nullptr, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                        nullptr, sub.Put(), nullptr);
  if (err != ERROR_SUCCESS) {
    spAdmin->RemoveProfile(szProfileName);
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Access to registry denied", RegHr(err));
    return RegHr(err);
  }
  // The null name is the key's default value, where LoadProfiles looks for the server.
  err = SetStringValue(sub.Get(), nullptr, szExchange);
  if (err == ERROR_SUCCESS) err = SetStringValue(sub.Get(), u"Mailbox", szMailbox);
  if (err != ERROR_SUCCESS) {
    // The undo runs backwards: the key is closed and deleted, then the instance removes the
    // profile it has made.
    sub.Reset();
    RegDeleteTreeW(profiles.Get(), szProfileName);
    spAdmin->RemoveProfile(szProfileName);
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Access to registry denied", RegHr(err));
    return RegHr(err);
  }
  CqvProfileAdminCOM* pProfile = nullptr;
  hr = CqvProfileAdminCOM::Create(this, szProfileName, szExchange, szMailbox, &pProfile);
  if (FAILED(hr)) {
    sub.Reset();
    RegDeleteTreeW(profiles.Get(), szProfileName);
    spAdmin->RemoveProfile(szProfileName);
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Creating profile object failed", hr);
    return hr;
  }
  // The creation reference goes to the set; the query that follows gets the caller a separate one.
  m_Profiles.insert(pProfile);
  hr = pProfile->QueryInterface(IID_IqProfileAdmin, reinterpret_cast<void**>(ppProfile));
  if (FAILED(hr)) {
    ReportProfileFailure(szProfileName, szExchange, szMailbox, u"Accessing profile object failed", hr);
  } else {
    _Module.LogEvent(IID_IqServiceAdmin, QVADMIN_EVENT_PROFILE_CREATED, u"%ls\0%ls\0%ls\0%ls\0%ls\0",
                     m_strServiceName, m_strAccount, szProfileName, szExchange, szMailbox);
  }
  return hr;
}

STDMETHODIMP CqvServiceAdminCOM::get_KX(IqKxConnector** pVal) {
  if (!pVal) return E_POINTER;
  // Looked up at each call and not kept, so an instance that has restarted is found under its new
  // registration, and one that has not registered gives REGDB_E_CLASSNOTREG.
  return GetRegisteredKX(m_strServiceName.c_str(), pVal);
}

STDMETHODIMP CqvServiceAdminCOM::get_Manager(IqManager** pVal) {
  if (!pVal) return E_POINTER;
  return GetRegisteredManager(m_strServiceName.c_str(), pVal);
}

STDMETHODIMP CqvServiceAdminCOM::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IqServiceAdmin) ? S_OK : S_FALSE;
}
