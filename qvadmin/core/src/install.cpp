// The set-up's interface of the administrator object: removal of every instance, the counts,
// the account check, and the move of the instance to a new administrator account.
#include <vector>

#include "com/ptr.h"
#include "com/security.h"
#include "handles.h"
#include "logon/logon.h"
#include "qvadmin/admin.h"
#include "qvadmin/machine.h"
#include "qvadmin/module.h"
#include "qvadmin/profile.h"
#include "win32/identity.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

// An omitted optional argument in Automation's form. Passed as user name to CreateNewService, it
// selects the account and password that ChangeAdmin has just stored.
VARIANT Missing() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

// The instances of the inventory, each with a reference of its own, so that a removal that
// takes one out of the set leaves the walk intact.
std::vector<com::ComPtr<CqvServiceAdminCOM>> Snapshot(CqvMachine* machine) {
  std::vector<com::ComPtr<CqvServiceAdminCOM>> out;
  for (CqvServiceAdminCOM* p : machine->m_Services) out.emplace_back(p);
  return out;
}

}  // namespace

// Tests the calling client, not this process, by impersonating it for the length of the checks.
// Once impersonation has begun, every branch runs on to CoRevertToSelf; a return in between would
// leave the thread acting as the caller.
HRESULT CqvAdminCOM::CheckAdminPrivileges() {
  HRESULT hr = CoImpersonateClient();
  if (FAILED(hr)) {
    DebugPrint(u"CqvAdminCOM: CoImpersonateClient returned 0x%8.8X\n", hr);
    return hr;
  }
  DebugPrint(u"CqvAdminCOM: CoImpersonateClient ok\n");
  // The caller's identity decides: root and the members of the administrators' group.
  if (!win32::IsAdministrator(win32::ActingIdentity().uid)) {
    DebugPrint(u"CqvAdminCOM: No admin privileges (%d)\n", static_cast<int>(ERROR_ACCESS_DENIED));
    hr = E_ACCESSDENIED;
  } else if (SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, GENERIC_READ | SC_MANAGER_LOCK); !hSCM) {
    DWORD err = GetLastError();
    DebugPrint(u"CqvAdminCOM: OpenSCManager returned 0x%8.8X\n", err);
    hr = HRESULT_FROM_WIN32(err);
  } else {
    // Taking the service database's lock needs administrator rights; a lock held by another
    // process shows the right as well.
    SC_LOCK lock = LockServiceDatabase(hSCM);
    if (lock) {
      UnlockServiceDatabase(lock);
    } else if (DWORD err = GetLastError(); err != ERROR_SERVICE_DATABASE_LOCKED) {
      DebugPrint(u"CqvAdminCOM: No admin privileges (%d)\n", static_cast<int>(err));
      hr = E_ACCESSDENIED;
    }
    // hSCM is declared in the else-if and is still in scope in this branch. It is a plain handle,
    // so it has to be closed here.
    CloseServiceHandle(hSCM);
  }
  HRESULT hrRevert = CoRevertToSelf();
  if (FAILED(hrRevert)) {
    DebugPrint(u"CqvAdminCOM: CoRevertToSelf returned 0x%8.8X\n", hrRevert);
    // A failed revert becomes the result only if the checks passed; an earlier refusal is kept.
    if (SUCCEEDED(hr)) hr = hrRevert;
  }
  return hr;
}

STDMETHODIMP CqvAdminCOM::RemoveAll() {
  DebugPrint(u"CqvAdminCOM::RemoveAll called\n");
  HRESULT hr = CheckAdminPrivileges();
  if (FAILED(hr)) return hr;
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;
  hr = S_OK;
  // Goes on after a failure, so one stubborn instance does not keep the others. Any result but
  // S_OK, S_FALSE included, makes the whole call E_FAIL. Remove takes the inventory lock again,
  // which works because it is recursive.
  for (auto& p : Snapshot(machine.Get()))
    if (p->Remove() != S_OK) hr = E_FAIL;
  return hr;
}

STDMETHODIMP CqvAdminCOM::GetServiceCounts(LONG* pnServices, LONG* pnRunning) {
  if (!pnServices || !pnRunning) return E_POINTER;
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;
  *pnServices = 0;
  *pnRunning = 0;
  for (CqvServiceAdminCOM* p : machine->m_Services) {
    ++*pnServices;
    tagVL_SERVICE_STATUS status = VL_SERVICE_NOT_EXISTS;
    // The state is asked of the service manager at the time of the call. An instance that is still
    // starting, or whose state cannot be read, counts as an instance but not as running.
    if (SUCCEEDED(p->get_Status(&status)) && status == VL_SERVICE_RUNNING) ++*pnRunning;
  }
  return S_OK;
}

STDMETHODIMP CqvAdminCOM::CheckAccount(BSTR szDomain, BSTR szUser, BSTR szPassword) {
  if (!szDomain || !szUser || !szPassword) return E_POINTER;
  // Without this any local caller could try passwords of any account through the service.
  HRESULT hr = CheckAdminPrivileges();
  if (FAILED(hr)) return hr;
  HANDLE hToken = nullptr;
  // Win32 codes are small positive numbers, so SUCCEEDED() is true for them: a wrong password
  // gives 1326. Callers have to compare the result with S_OK.
  if (!LogonUserW(szUser, szDomain, szPassword, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &hToken))
    return static_cast<HRESULT>(GetLastError());  // the Win32 code itself, as callers expect
  CloseHandle(hToken);
  return S_OK;
}

// Takes over the new account as the logged-in one, then brings the single instance under it. If
// the instance already runs as that account, its password is changed; otherwise a new instance is
// built from the old one's settings and the old one is removed.
STDMETHODIMP CqvAdminCOM::ChangeAdmin(BSTR szAccount, BSTR szPassword, BSTR szMailbox) {
  // An empty mailbox is turned away here because CreateNewProfile would refuse it, and by then the
  // old instance would have been stopped.
  if (!szAccount || !szPassword || !szMailbox || SysStringLen(szMailbox) == 0) return E_POINTER;
  DebugPrint(u"CqvAdminCOM::ChangeAdmin called\n");
  HRESULT hr = CheckAdminPrivileges();
  if (FAILED(hr)) {
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_NOT_ADMINISTRATOR, u"0x%8.8X\0", hr);
    return hr;
  }

  // The account text as the log-on forms it.
  std::u16string text(szAccount, SysStringLen(szAccount));
  std::u16string domain, user;
  const bool bPrincipal = text.find(u'@') != std::u16string::npos;
  const size_t slash = text.find(u'\\');
  if (bPrincipal) {
    user = text;
  } else if (slash != std::u16string::npos) {
    domain = text.substr(0, slash);
    user = text.substr(slash + 1);
  } else {
    domain = u".";
    user = text;
  }
  const std::u16string account = bPrincipal ? text : domain + u"\\" + user;
  // The same limit as in CreateNewService, tested before anything is stored or stopped.
  if (account.size() > 200) {
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_ACCOUNT_TOO_LONG, u"%s\0", account);
    return E_INVALIDARG;
  }

  // Held to the end. CreateNewService locks it again further down, so the mutex has to be
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  DebugPrint(u"ChangeAdmin::Logging on as %s\\%ls\n", domain, user);
  HANDLE hToken = nullptr;
  if (!LogonUserW(user.c_str(), bPrincipal ? nullptr : domain.c_str(), szPassword, LOGON32_LOGON_SERVICE,
                  LOGON32_PROVIDER_DEFAULT, &hToken)) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    DebugPrint(u"ChangeAdmin::Logging on failed, error: %d\n", static_cast<int>(hr));
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_LOGON_FAILED, u"%s\0" u"0x%8.8X\0", account, hr);
    LogOff();
    return hr;
  }
  CloseHandle(hToken);
  // These have to be stored before the move, since CreateNewService is called without an account
  // and takes them from here.
  WipeString(m_strPassword);
  m_strAccount = account;
  m_strPassword.assign(szPassword, SysStringLen(szPassword));
  m_bLoggedIn = true;

  CMachineLock machine;
  if (!machine.Get()) return machine.Result();
  // The move handles one instance at most, and an empty inventory is a success with nothing to do.
  // In both cases the new log-on has already been stored.
  if (machine->m_Services.size() >= 2) {
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_TOO_MANY_INSTANCES, u"%u\0",
                     static_cast<unsigned>(machine->m_Services.size()));
    return E_UNEXPECTED;
  }
  if (machine->m_Services.empty()) return S_OK;
  // Holds the instance through the move: Remove drops the inventory's reference while X is still
  // in use.
  com::ComPtr<CqvServiceAdminCOM> X(*machine->m_Services.begin());
  const std::u16string serviceName = X->ServiceName();

  ScHandle scm(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | SC_MANAGER_LOCK));
  if (!scm) {
    hr = LastErrorHr();
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_SCM, u"0x%8.8X\0", hr);
    return hr;
  }
  ScHandle svc(OpenServiceW(scm.Get(), serviceName.c_str(),
                            SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START |
                                SERVICE_STOP));
  if (!svc) {
    DWORD err = GetLastError();
    // The service was deleted behind the inventory's back. The stale entry is dropped, and the
    // call succeeds as with an empty inventory.
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      machine->Remove(X.Get());
      return S_OK;
    }
    hr = HRESULT_FROM_WIN32(err);
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_OPEN_SERVICE, u"%s\0" u"0x%8.8X\0", serviceName, hr);
    return hr;
  }
  DWORD needed = 0;
  std::vector<BYTE> buf;
  // The first call only asks for the size. The strings of the configuration lie inside buf, so buf
  // has to live as long as pConfig is used.
  BOOL bRead = QueryServiceConfigW(svc.Get(), nullptr, 0, &needed);
  if (!bRead && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(needed);
    bRead = QueryServiceConfigW(svc.Get(), reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()), needed, &needed);
  }
  if (!bRead) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      machine->Remove(X.Get());
      return S_OK;
    }
    hr = HRESULT_FROM_WIN32(err);
    _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_READ_CONFIG, u"%s\0" u"0x%8.8X\0", serviceName, hr);
    return hr;
  }
  const auto* pConfig = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  // A new instance is no way out here: its name comes from the account, so it could equal the
  // present one's and be refused.
  if (pConfig->lpServiceStartName && lstrcmpiW(pConfig->lpServiceStartName, account.c_str()) == 0) {
    // The instance's own account: only its password changes.
    hr = ChangeServiceConfigW(svc.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, account.c_str(), szPassword, nullptr)
             ? S_OK
             : LastErrorHr();
    svc.Reset();
    scm.Reset();
    if (FAILED(hr))
      _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_PASSWORD, u"%s\0" u"0x%8.8X\0", serviceName, hr);
    return hr;
  }
  // Closed before the move, because the service manager keeps a deleted service until the last
  // handle to it is gone.
  svc.Reset();

  // The move: a new instance under the new account with the old one's settings and profile.
  const WCHAR* szStep = u"GetProfiles";
  // szStep and object tell the final event which step failed and on what. Each block below runs
  // only while hr is a success, so a failure skips straight to that event.
  std::u16string object = serviceName;
  com::ComPtr<IqObjectCollection> profiles;
  com::ComPtr<IqProfileAdmin> P;
  com::ComPtr<IqServiceAdmin> N;
  com::Bstr profileName, exchange;
  LONG port = 0, before = 0;
  VARIANT_BOOL bAutomatic = VARIANT_FALSE;
  hr = X->get_Profiles(&profiles);
  if (SUCCEEDED(hr)) {
    szStep = u"GetProfilesCount";
    LONG count = 0;
    hr = profiles->get_Count(&count);
    // Exactly one profile can be carried over. With 0 or 2 the count is logged here, and the
    // general step event follows at the end.
    if (SUCCEEDED(hr) && count != 1) {
      _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_PROFILE_COUNT, u"%u\0%s\0",
                       static_cast<unsigned>(count), serviceName);
      DebugPrint(u"CqvAdminCOM::ChangeAdmin: Incorrect number of profiles (%d)\n", static_cast<int>(count));
      hr = E_UNEXPECTED;
    }
  }
  if (SUCCEEDED(hr)) {
    szStep = u"GetProfile";
    com::ComPtr<IDispatch> item;
    hr = profiles->get_Item(0, &item);
    if (SUCCEEDED(hr)) hr = item->QueryInterface(IID_IqProfileAdmin, reinterpret_cast<void**>(&P));
  }
  if (SUCCEEDED(hr)) {
    szStep = u"GetExchangeServer";
    hr = P->get_ExchangeServer(&exchange);
  }
  if (SUCCEEDED(hr)) {
    szStep = u"GetProfileName";
    hr = P->get_Name(&profileName);
  }
  if (SUCCEEDED(hr)) {
    szStep = u"GetPort";
    hr = X->get_Port(&port);
  }
  if (SUCCEEDED(hr)) {
    szStep = u"GetStartType";
    hr = X->get_StartType(&bAutomatic);
  }
  if (SUCCEEDED(hr)) {
    szStep = u"Stop";
    // Everything that is needed from the old instance has been read by now. It is stopped before
    // its successor is created because both use the same port number; before receives the state it
    // was found in.
    hr = X->EnsureStopped(&before);
  }
  if (SUCCEEDED(hr)) {
    szStep = u"CreateNewService";
    object = u"new service";
    hr = CreateNewService(port, Missing(), Missing(), bAutomatic, &N);
    DebugPrint(u"CqvAdminCOM::ChangeAdmin: CreateNewService returned 0x%8.8X\n", hr);
  }
  if (SUCCEEDED(hr)) {
    szStep = u"CreateNewProfile";
    // The new instance makes the profile in its own account's store, so the old instance's
    // profile of the same name is no obstacle.
    com::ComPtr<IqProfileAdmin> created;
    hr = N->CreateNewProfile(profileName.Get(), exchange.Get(), szMailbox, &created);
    DebugPrint(u"CqvAdminCOM::ChangeAdmin: CreateNewProfile returned 0x%8.8X\n", hr);
    // Takes the half-made instance away again; the old service and its profile have not been
    // removed at this point.
    if (FAILED(hr)) N->Remove();
  }
  if (SUCCEEDED(hr)) {
    // The new instance is complete, so a failure to remove the old one is only traced and the move
    // still counts as done.
    HRESULT hrRemove = X->Remove();
    DebugPrint(u"CqvAdminCOM::ChangeAdmin: Removing old service returned 0x%8.8X\n", hrRemove);
    // 4 means the old instance was running. CreateNewProfile has already started the new one for
    // its own work; Start acts only if it has stopped since.
    if (before == 4) N->Start();
    return S_OK;
  }
  _Module.LogEvent(IID_IqQuviraInstall, QVADMIN_EVENT_CHANGE_STEP, u"%s\0%s\0" u"0x%8.8X\0", szStep, object, hr);
  return hr;
}
