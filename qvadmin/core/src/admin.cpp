// The administrator object.
#include "qvadmin/admin.h"

#include <sys/stat.h>

#include <vector>

#include "handles.h"
#include "logon/logon.h"
#include "qvadmin/machine.h"
#include "qvadmin/module.h"
#include "version/version.h"
#include "win32/codepage.h"
#include "win32/module.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

// "AdminAccount": at most 259 characters, a string ended by a zero; empty when not set.
bool ReadAdminAccount(std::u16string* out) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return false;
  // The buffer holds 260 UTF-16 units. A longer value makes the query fail with ERROR_MORE_DATA,
  // so it counts as not set instead of being cut short.
  BYTE buf[520] = {};
  DWORD cb = sizeof buf, type = 0;
  if (RegQueryValueExW(key.Get(), u"AdminAccount", nullptr, &type, buf, &cb) != ERROR_SUCCESS) return false;
  if (type != REG_SZ || cb < sizeof(char16_t) || cb % sizeof(char16_t) != 0) return false;
  std::u16string s(reinterpret_cast<const char16_t*>(buf), cb / sizeof(char16_t));
  // The registry does not guarantee a terminator, so a value without one is refused. Anything
  // after the first zero is dropped.
  size_t nul = s.find(u'\0');
  if (nul == std::u16string::npos) return false;
  s.resize(nul);
  if (s.empty()) return false;
  *out = s;
  return true;
}

// ASCII letters and digits alone pass, so separators, dots and accented letters never reach the
// service name that CreateNewService builds.
bool IsAsciiAlnum(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

}  // namespace

// The name is appended without a separator, so the folder text has to end in one already.
HRESULT GetBinaryPath(std::u16string* pPath) {
  std::u16string folder = ProgramFolder();
  if (folder.empty()) return E_FAIL;
  *pPath = folder + u"quvira";
  return S_OK;
}

HRESULT CreateAdminObject(IqAdmin** ppAdmin) {
  if (!ppAdmin) return E_POINTER;
  return CqvAdminCOM::CreateInstance(nullptr, IID_IqAdmin, reinterpret_cast<void**>(ppAdmin));
}

CqvAdminCOM::~CqvAdminCOM() { LogOff(); }

// Takes no lock: Login and ChangeAdmin call it with m_csLock held. m_strAccount keeps its text,
// and m_bLoggedIn is what CreateNewService tests before using it.
void CqvAdminCOM::LogOff() {
  m_bLoggedIn = false;
  WipeString(m_strPassword);
}

// Two tests have to pass: the system accepts the log-on, and the account is the one named by
// "AdminAccount". Only then are the account and password kept, for CreateNewService to use as the
// default.
STDMETHODIMP CqvAdminCOM::Login(BSTR szUser, BSTR szPassword) {
  if (!szUser || !szPassword) return E_POINTER;
  std::u16string text(szUser, SysStringLen(szUser));
  std::u16string domain, user;
  bool bPrincipal = text.find(u'@') != std::u16string::npos;
  size_t slash = text.find(u'\\');
  // "DOM\ann" splits into DOM and ann; plain "ann" gets the domain "." and becomes ".\ann";
  // "ann@dom" stays whole and goes to LogonUserW with a null domain. An @ is tested first, so it
  // wins over a backslash.
  if (bPrincipal) {
    user = text;
  } else if (slash != std::u16string::npos) {
    domain = text.substr(0, slash);
    user = text.substr(slash + 1);
  } else {
    domain = u".";
    user = text;
  }
  // A user principal name is compared and kept as it was given: it carries its own domain.
  std::u16string account = bPrincipal ? text : domain + u"\\" + user;

  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  DebugPrint(u"Login::Logging on as %s\\%ls\n", domain, user);
  HANDLE hToken = nullptr;
  // The service log-on type also tests the right to log on as a service, which the account needs
  // if instances are to run under it.
  if (!LogonUserW(user.c_str(), bPrincipal ? nullptr : domain.c_str(), szPassword, LOGON32_LOGON_SERVICE,
                  LOGON32_PROVIDER_DEFAULT, &hToken)) {
    // The error is read before the log call, which could replace the thread's last error.
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_LOGON_FAILED, u"%s\0" u"0x%8.8X\0", account, hr);
    LogOff();
    return hr;
  }
  CloseHandle(hToken);

  std::u16string expected;
  if (!ReadAdminAccount(&expected)) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_ADMIN_ACCOUNT, u"Admin account has not been set\0" u"0x%8.8X\0",
                     E_ACCESSDENIED);
    return E_ACCESSDENIED;
  }
  // An unqualified setting gets the same ".\" that a plain user name got above, so "ann" in the
  // registry matches a log-on as "ann" or ".\ann".
  if (expected.find(u'\\') == std::u16string::npos && expected.find(u'@') == std::u16string::npos)
    expected = u".\\" + expected;
  // This compares text, ignoring case, and does not look the account up: "DOM\ann" and "ann@dom"
  // do not match even if both name one account.
  if (lstrcmpiW(expected.c_str(), account.c_str()) != 0) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_ADMIN_ACCOUNT,
                     u"Admin account does not match supplied one (%s)\0" u"0x%8.8X\0", account, E_ACCESSDENIED);
    return E_ACCESSDENIED;
  }
  // The old password is overwritten first, because the assignment may move to a new buffer and
  // free the old characters as they are.
  WipeString(m_strPassword);
  m_strAccount = account;
  m_strPassword.assign(szPassword, SysStringLen(szPassword));
  m_bLoggedIn = true;
  return S_OK;
}

STDMETHODIMP CqvAdminCOM::get_Services(IqObjectCollection** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (!m_bLoggedIn) return E_ACCESSDENIED;
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;
  // The collection is filled while the inventory lock is held and is a snapshot: instances added
  // or removed later do not change it.
  return CreateServiceCollection(machine->m_Services, IID_IqObjectCollection, reinterpret_cast<void**>(pVal));
}

STDMETHODIMP CqvAdminCOM::get_ServicesCount(LONG* pnSvcCnt) {
  if (!pnSvcCnt) return E_POINTER;
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;
  *pnSvcCnt = static_cast<LONG>(machine->m_Services.size());
  return S_OK;
}

STDMETHODIMP CqvAdminCOM::get_BinaryVersion(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (!m_bLoggedIn) return E_ACCESSDENIED;
  std::u16string path;
  HRESULT hr = GetBinaryPath(&path);
  if (FAILED(hr)) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_BINARY_PATH, u"0x%8.8X\0", hr);
    return hr;
  }
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_BINARY_VERSION, u"0x%8.8X\0", hr);
    return hr;
  }
  // Stays empty when the file has no fixed version block; the call then succeeds with an empty
  // string.
  WCHAR szText[64] = {};
  VS_FIXEDFILEINFO* pFixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(info.data(), u"\\", reinterpret_cast<LPVOID*>(&pFixed), &len) && pFixed)
    win32::FormatW(szText, 64, u"%u.%u.%u.%u", pFixed->dwFileVersionMS >> 16, pFixed->dwFileVersionMS & 0xFFFF,
                   pFixed->dwFileVersionLS >> 16, pFixed->dwFileVersionLS & 0xFFFF);
  *pVal = SysAllocString(szText);
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

// Writes in the order registry key, service, object, inventory, and a failure undoes the steps
// before it. The locks are taken in the order administrator object, then inventory, as in
// ChangeAdmin.
STDMETHODIMP CqvAdminCOM::CreateNewService(LONG nPort, VARIANT szUserName, VARIANT szUserPassword,
                                           VARIANT_BOOL bStartAuto, IqServiceAdmin** ppService) {
  if (!ppService) return E_POINTER;
  *ppService = nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_csLock);
  if (!m_bLoggedIn) return E_ACCESSDENIED;
  CMachineLock machine;
  if (!machine.Get()) return E_FAIL;

  std::u16string account, password;
  // Overwrites the local password copy on every way out. It is declared after the string it refers
  // to, so it runs before that string is freed.
  struct Wipe {
    std::u16string& s;
    ~Wipe() { WipeString(s); }
  } wipePassword{password};
  // VT_ERROR is how Automation passes an omitted optional argument; the logged-in account and its
  // password then stand in. A name that is given needs a password with it.
  if (szUserName.vt == VT_ERROR) {
    account = m_strAccount;
    password = m_strPassword;
  } else {
    if (szUserPassword.vt != VT_BSTR || !szUserPassword.bstrVal || szUserName.vt != VT_BSTR || !szUserName.bstrVal)
      return E_INVALIDARG;
    account.assign(szUserName.bstrVal, SysStringLen(szUserName.bstrVal));
    password.assign(szUserPassword.bstrVal, SysStringLen(szUserPassword.bstrVal));
  }

  std::u16string binary;
  HRESULT hr = GetBinaryPath(&binary);
  if (FAILED(hr)) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED, u"Unable construct file name\0" u"0x%8.8X\0",
                     hr);
    return hr;
  }
  struct stat st;
  if (stat(win32::ToUtf8(binary).c_str(), &st) != 0) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED, u"Do not have access to '%s'\0" u"0x%8.8X\0",
                     binary, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  // "DOM\ann.lee" gives "quviraDOMannlee" and ".\ann" gives "quviraann". Two accounts that differ
  // only in dropped characters share a name, and the second is refused below. CqvMachine::Init
  // finds instances by this prefix.
  std::u16string serviceName = u"quvira";
  for (char16_t c : account)
    if (IsAsciiAlnum(c)) serviceName += c;
  // Keeps the service name and both display texts within 255 characters.
  if (account.size() > 200) return E_INVALIDARG;
  WCHAR szDisplayTemplate[256] = {}, szDescriptionTemplate[256] = {};
  if (LoadStringW(nullptr, IDS_INSTANCE_DISPLAYNAME, szDisplayTemplate, 256) == 0 ||
      LoadStringW(nullptr, IDS_INSTANCE_DESCRIPTION, szDescriptionTemplate, 256) == 0) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED,
                     u"Loading service parameters failed\0" u"0x%8.8X\0", hr);
    return hr;
  }
  // The templates are cut so that template and account together fit the 256-unit buffers: an
  // account of 40 characters leaves 215 for the template.
  size_t room = 255 - account.size();
  szDisplayTemplate[std::min<size_t>(room, 255)] = 0;
  szDescriptionTemplate[std::min<size_t>(room, 255)] = 0;
  WCHAR szDisplay[256] = {}, szDescription[256] = {};
  win32::FormatW(szDisplay, 256, szDisplayTemplate, account);
  win32::FormatW(szDescription, 256, szDescriptionTemplate, account);

  // An existing instance is never touched: its name is refused before anything is written.
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    hr = LastErrorHr();
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED,
                     u"Accessing machine services failed\0" u"0x%8.8X\0", hr);
    return hr;
  }
  {
    ScHandle existing(OpenServiceW(scm.Get(), serviceName.c_str(), SERVICE_QUERY_STATUS));
    // Only "does not exist" lets the creation go on. Any other failure to open the name stops it
    // too, since the service may well be there.
    if (existing || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      hr = existing ? HRESULT_FROM_WIN32(ERROR_SERVICE_EXISTS) : LastErrorHr();
      _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED, u"Creating service '%s' failed\0" u"0x%8.8X\0",
                       serviceName, hr);
      return hr;
    }
  }

  RegKey services, instance;
  LONG err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, 0,
                             KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, services.Put(), nullptr);
  if (err != ERROR_SUCCESS) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED,
                     u"Access to Software\\TARVIX\\Veltrane\\Services denied\0" u"0x%8.8X\0", RegHr(err));
    return RegHr(err);
  }
  // A key left over without its service is replaced.
  RegDeleteTreeW(services.Get(), serviceName.c_str());
  err = RegCreateKeyExW(services.Get(), serviceName.c_str(), 0, nullptr, 0,
                        KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, instance.Put(), nullptr);
  if (err != ERROR_SUCCESS) {
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED,
                     u"Unable create key Software\\TARVIX\\Veltrane\\Services\\%s\0" u"0x%8.8X\0", serviceName,
                     RegHr(err));
    return RegHr(err);
  }
  // The undo for the failures from here on. It closes the instance key before deleting it, and may
  // also run after instance has been closed, as Reset accepts an empty holder.
  auto dropKey = [&] {
    instance.Reset();
    RegDeleteTreeW(services.Get(), serviceName.c_str());
  };

  DWORD port = static_cast<DWORD>(nPort);
  err = RegSetValueExW(instance.Get(), u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
  const WCHAR* kClassValues[] = {u"AdminClass", u"ManagerClass", u"KxClass"};
  hr = S_OK;
  for (const WCHAR* szValue : kClassValues) {
    // Also catches a failed write of the port before the first round. The loop leaves its error in
    // err or hr, and the line after it merges the two.
    if (err != ERROR_SUCCESS || FAILED(hr)) break;
    GUID id{};
    hr = CoCreateGuid(&id);
    if (FAILED(hr)) break;
    // A GUID's text is 38 characters and a zero, so 40 units are enough.
    WCHAR szId[40] = {};
    StringFromGUID2(id, szId, 40);
    err = SetStringValue(instance.Get(), szValue, szId);
  }
  if (SUCCEEDED(hr) && err != ERROR_SUCCESS) hr = RegHr(err);
  if (FAILED(hr)) {
    dropKey();
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED,
                     u"Unable to set service parameters in registry\0" u"0x%8.8X\0", hr);
    return hr;
  }
  instance.Reset();

  // The list is a run of zero-terminated names closed by one more zero. When the administrator
  // itself runs as a service, the instance depends on it, so the service manager starts the
  // administrator first.
  std::u16string dependencies = std::u16string(u"RPCSS") + u'\0';
  if (_Module.m_bService) dependencies += std::u16string(_Module.m_szServiceName) + u'\0';
  dependencies += u'\0';
  std::u16string quoted = u"\"" + binary + u"\"";
  ScHandle svc(CreateServiceW(scm.Get(), serviceName.c_str(), szDisplay, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, bStartAuto ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, dependencies.c_str(),
                              account.c_str(), password.c_str()));
  if (!svc) {
    hr = LastErrorHr();
    dropKey();
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED, u"Creating service '%s' failed\0" u"0x%8.8X\0",
                     serviceName, hr);
    return hr;
  }

  SERVICE_DESCRIPTIONW description{szDescription};
  ChangeServiceConfig2W(svc.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // A single restart action without delay. The service manager repeats the last action for further
  // failures, and INFINITE means the failure count is never reset. Neither result is checked, so a
  // failure here does not undo the service.
  SC_ACTION restart{SC_ACTION_RESTART, 0};
  SERVICE_FAILURE_ACTIONSW actions{INFINITE, nullptr, nullptr, 1, &restart};
  ChangeServiceConfig2W(svc.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions);

  hr = CqvServiceAdminCOM::CreateFromValues(serviceName.c_str(), szDisplay, account.c_str(), bStartAuto != 0, nPort,
                                            IID_IqServiceAdmin, reinterpret_cast<void**>(ppService));
  if (FAILED(hr)) {
    DeleteService(svc.Get());
    dropKey();
    _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_CREATE_SERVICE_FAILED, u"Creating service object failed\0" u"0x%8.8X\0",
                     hr);
    return hr;
  }
  svc.Reset();
  scm.Reset();
  // The cast holds because CreateFromValues made the object. The extra reference belongs to the
  // inventory and is given back by Detach; the caller keeps the one in *ppService.
  auto* pService = static_cast<CqvServiceAdminCOM*>(*ppService);
  pService->AddRef();
  machine->Add(pService);
  _Module.LogEvent(IID_IqAdmin, QVADMIN_EVENT_SERVICE_CREATED, u"%s\0%s\0%u\0%s\0", serviceName, account,
                   static_cast<unsigned>(nPort), bStartAuto ? u"auto" : u"manual");
  return S_OK;
}

STDMETHODIMP CqvAdminCOM::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IqAdmin) || IsEqualIID(riid, IID_IqQuviraInstall) ? S_OK : S_FALSE;
}
