// The administrator's process: command line, registration, its own service, and Run.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "com/security.h"
#include "eventlog/msgbox.h"
#include "quvira.h"
#include "qvadmin.h"
#include "qvadmin/admin.h"
#include "qvadmin/machine.h"
#include "qvadmin/module.h"
#include "qvadmin/register.h"
#include "qvadmin/servicehost.h"
#include "registry/registry.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/strings.h"
#include "win32/sync.h"

namespace {

// Runs the administrator's process from command line to shutdown. wWinMain looks for a switch
// first; a registration switch changes the registry and the service database and returns without
// serving. Otherwise the LocalService value under the application id decides whether Start tries
// the service control manager, which leads to Run through ServiceMain, or calls Run directly. Run
// serves the class objects in this map until WM_QUIT reaches the thread it recorded in
// m_dwMainThreadId, or, as a local server, until nothing holds it. Handler and the signal thread
// stop it by posting to that thread.
com::ObjectMapEntry g_ObjectMap[] = {
    com::ObjectEntry<CqvAdminCOM>(CLSID_qvAdmin),
    com::ObjectEntry<CqvRegisterCOM>(CLSID_qvRegister),
};

// The text of a GUID with its braces is 38 characters, so 40 leave room for the terminator.
std::u16string GuidText(const GUID& guid) {
  WCHAR buf[40] = {};
  StringFromGUID2(guid, buf, 40);
  return buf;
}

std::u16string ProgramPath() {
  WCHAR szPath[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, szPath, MAX_PATH + 1);
  return szPath;
}

// Creates the key if needed, then writes one string value; a null szName means the key's default
// value. An empty default value is not written, so that call leaves just the key, as for
// "Programmable". The size counts bytes with the terminator: "1.0" is stored as 8 bytes.
LSTATUS SetText(HKEY hRoot, const std::u16string& key, const WCHAR* szName, const std::u16string& value) {
  HKEY h = nullptr;
  LSTATUS st = RegCreateKeyExW(hRoot, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (st != ERROR_SUCCESS) return st;
  if (szName || !value.empty())
    st = RegSetValueExW(h, szName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(h);
  return st;
}

// One class's entries: the versioned and the version-independent ProgID and the class key.
void RegisterClass(const CLSID& clsid, const WCHAR* szProgId, const WCHAR* szText, const GUID& libid) {
  const std::u16string progId = szProgId, versioned = progId + u".1", clsidText = GuidText(clsid);
  SetText(HKEY_CLASSES_ROOT, versioned, nullptr, szText);
  SetText(HKEY_CLASSES_ROOT, versioned + u"\\CLSID", nullptr, clsidText);
  SetText(HKEY_CLASSES_ROOT, progId, nullptr, szText);
  SetText(HKEY_CLASSES_ROOT, progId + u"\\CLSID", nullptr, clsidText);
  SetText(HKEY_CLASSES_ROOT, progId + u"\\CurVer", nullptr, versioned);
  const std::u16string key = u"CLSID\\" + clsidText;
  // The class key is removed with its subkeys before it is written again, so that no value of an
  // earlier registration survives. The ProgID keys above are only overwritten.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  SetText(HKEY_CLASSES_ROOT, key, nullptr, szText);
  SetText(HKEY_CLASSES_ROOT, key + u"\\ProgID", nullptr, versioned);
  SetText(HKEY_CLASSES_ROOT, key + u"\\VersionIndependentProgID", nullptr, progId);
  SetText(HKEY_CLASSES_ROOT, key + u"\\Programmable", nullptr, u"");
  SetText(HKEY_CLASSES_ROOT, key + u"\\LocalServer32", nullptr, ProgramPath());
  SetText(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr, GuidText(libid));
  SetText(HKEY_CLASSES_ROOT, key, u"AppID", GuidText(APPID_qvadmin));
}

void UnregisterClass(const CLSID& clsid, const WCHAR* szProgId) {
  const std::u16string progId = szProgId;
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (progId + u".1").c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, progId.c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + GuidText(clsid)).c_str());
}

// The type library QVADMINLib: its key with version, help text and program file, and the
// interfaces that name it.
void RegisterTypeLib(bool bRegister) {
  const std::u16string lib = u"TypeLib\\" + GuidText(LIBID_QVADMINLib);
  // kNames below is matched to this array by index, so both must keep the same order and length.
  // Unregistering removes only the TypeLib subkey of each interface and leaves the interface's own
  // key.
  const IID* kInterfaces[] = {&IID_IqAdminInternal, &IID_IqQuviraRegister, &IID_IqQuviraAccess};
  if (!bRegister) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, lib.c_str());
    for (const IID* iid : kInterfaces)
      RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"Interface\\" + GuidText(*iid) + u"\\TypeLib").c_str());
    return;
  }
  std::u16string path = ProgramPath();
  std::u16string dir = path.substr(0, path.find_last_of(u'/') == std::u16string::npos ? 0 : path.find_last_of(u'/'));
  SetText(HKEY_CLASSES_ROOT, lib + u"\\1.0", nullptr, u"qvadmin 1.0 Type Library");
  SetText(HKEY_CLASSES_ROOT, lib + u"\\1.0\\0\\win32", nullptr, path);
  SetText(HKEY_CLASSES_ROOT, lib + u"\\1.0\\FLAGS", nullptr, u"0");
  SetText(HKEY_CLASSES_ROOT, lib + u"\\1.0\\HELPDIR", nullptr, dir);
  const WCHAR* kNames[] = {u"IqAdminInternal", u"IqQuviraRegister", u"IqQuviraAccess"};
  for (size_t i = 0; i < 3; ++i) {
    const std::u16string itf = u"Interface\\" + GuidText(*kInterfaces[i]);
    HKEY h = nullptr;
    // The proxy/stub library may have written the interface's name already.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, itf.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS)
      RegCloseKey(h);
    else
      SetText(HKEY_CLASSES_ROOT, itf, nullptr, kNames[i]);
    SetText(HKEY_CLASSES_ROOT, itf + u"\\TypeLib", nullptr, GuidText(LIBID_QVADMINLib));
    SetText(HKEY_CLASSES_ROOT, itf + u"\\TypeLib", u"Version", u"1.0");
  }
}

// The proxy/stub library beside the program, registered so that clients and instances find the
// administrator's interfaces.
void RegisterProxyStubs(bool bRegister) {
  std::u16string path = ProgramPath();
  // "/opt/qv/qvadmin" gives "/opt/qv/qvps.so". Without a slash, npos + 1 wraps to 0 and the bare
  // library name is left. A library that cannot be loaded is skipped without an error.
  path = path.substr(0, path.find_last_of(u'/') + 1) + u"qvps.so";
  void* lib = dlopen(win32::ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  using Entry = HRESULT (*)();
  if (auto fn = reinterpret_cast<Entry>(dlsym(lib, bRegister ? "DllRegisterServer" : "DllUnregisterServer"))) fn();
  // Left loaded: the proxy/stub runtime of this process may keep using it.
}

// The service API takes plain function pointers without an object, so these two forward to the one
// global module.
void ServiceMainEntry(DWORD dwArgc, LPWSTR* lpszArgv) { _Module.ServiceMain(dwArgc, lpszArgv); }
void HandlerEntry(DWORD dwOpcode) { _Module.Handler(dwOpcode); }

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// Returns the rest of the line after the program's name. A quoted name ends at its closing quote,
// so "/opt/my dir/qvadmin" -Service leaves the blank and "-Service"; an unquoted one ends at the
// first blank or tab.
LPCWSTR SkipProgramName(LPCWSTR p) {
  if (*p == u'"') {
    ++p;
    while (*p && *p != u'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && !IsBlank(*p)) ++p;
  }
  return p;
}

}  // namespace

std::span<com::ObjectMapEntry> AdminObjectMap() { return g_ObjectMap; }

// A null p1 gives null, so a loop can pass the last result straight back in. A match on the last
// character returns a pointer to the terminator, and the next call then ends the search.
LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2) {
  for (; p1 && *p1; ++p1)
    for (LPCWSTR p = p2; *p; ++p)
      if (*p1 == *p) return p1 + 1;
  return nullptr;
}

// Uninstall has to come first: Install accepts any service of this name as already installed and
// would keep the old program path. The application id's key is deleted and written anew before the
// class entries that refer to it, and it must exist by the time it is opened below for the service
// values.
HRESULT CServiceModule::RegisterServer(BOOL bRegTypeLib, BOOL bService) {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  // An administrator service left from another program file is replaced.
  Uninstall();

  const std::u16string appid = GuidText(APPID_qvadmin);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Classes\\AppID\\" + appid).c_str());
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\" + appid, nullptr, u"TARVIX Veltrane Administrator");
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\qvadmin");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\qvadmin", u"AppID", appid);
  RegisterClass(CLSID_qvAdmin, u"Quvira.Admin", u"Quvira Administrator Class", LIBID_QUVIRALib);
  RegisterClass(CLSID_qvRegister, u"Quvira.Register", u"Quvira Registrator Class", LIBID_QVADMINLib);
  if (bRegTypeLib) RegisterTypeLib(true);
  RegisterProxyStubs(true);

  HKEY hAppIds = nullptr, hKey = nullptr;
  LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID", 0, KEY_WRITE, &hAppIds);
  if (err == ERROR_SUCCESS) {
    err = RegOpenKeyExW(hAppIds, appid.c_str(), 0, KEY_WRITE, &hKey);
    RegCloseKey(hAppIds);
  }
  if (err != ERROR_SUCCESS) {
    CoUninitialize();
    return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
  }
  SetStringValue(hKey, u"LocalService", m_szServiceName);
  SetStringValue(hKey, u"ServiceParameters", u"-Service");
  RegCloseKey(hKey);
  if (bService) Install();
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Classes\\AppID\\" + GuidText(APPID_qvadmin)).c_str());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\qvadmin");
  Uninstall();
  UnregisterClass(CLSID_qvAdmin, u"Quvira.Admin");
  UnregisterClass(CLSID_qvRegister, u"Quvira.Register");
  RegisterTypeLib(false);
  CoUninitialize();
  return S_OK;
}

// Asks only whether the name can be opened, not which program it starts. A service manager that
// cannot be opened also gives FALSE, so Install then tries again itself and shows the message.
BOOL CServiceModule::IsInstalled() {
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!hSCM) return FALSE;
  SC_HANDLE hService = OpenServiceW(hSCM, m_szServiceName, SERVICE_QUERY_CONFIG);
  BOOL bResult = hService != nullptr;
  if (hService) CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  return bResult;
}

BOOL CServiceModule::Install() {
  if (IsInstalled()) return TRUE;
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!hSCM) {
    MessageBoxW(nullptr, u"Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  // The quotes keep a path with blanks in one piece when the service manager starts it.
  std::u16string quoted = u"\"" + ProgramPath() + u"\"";
  // The dependency list must end with two zeros: one is written in "RPCSS\0", the other is the
  // literal's terminator. The null account at the end means LocalSystem.
  SC_HANDLE hService = CreateServiceW(hSCM, m_szServiceName, m_szDisplayName, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      quoted.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
  if (!hService) {
    CloseServiceHandle(hSCM);
    MessageBoxW(nullptr, u"Couldn't create service", m_szServiceName, MB_OK);
    return FALSE;
  }
  // CreateServiceW has no parameter for the description, so it is set in a second call.
  SERVICE_DESCRIPTIONW description{m_szDescription};
  ChangeServiceConfig2W(hService, SERVICE_CONFIG_DESCRIPTION, &description);
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  return TRUE;
}

BOOL CServiceModule::Uninstall() {
  if (!IsInstalled()) return TRUE;
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!hSCM) {
    MessageBoxW(nullptr, u"Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  SC_HANDLE hService = OpenServiceW(hSCM, m_szServiceName, SERVICE_STOP | DELETE);
  if (!hService) {
    CloseServiceHandle(hSCM);
    MessageBoxW(nullptr, u"Couldn't open service", m_szServiceName, MB_OK);
    return FALSE;
  }
  SERVICE_STATUS status{};
  // The result is not looked at, because the call fails for a service that is not running and the
  // deletion should go on. DeleteService only marks the service; it disappears once it has stopped
  // and its last handle is closed.
  ControlService(hService, SERVICE_CONTROL_STOP, &status);
  BOOL bDelete = DeleteService(hService);
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  if (!bDelete) MessageBoxW(nullptr, u"Service could not be deleted", m_szServiceName, MB_OK);
  return bDelete;
}

void CServiceModule::Start() {
  if (m_bService) {
    // The dispatcher blocks until the service has stopped. When it succeeds, ServiceMain has
    // already been through Run, so Start must not call it again. When it fails, m_bService has to
    // be cleared before Run, which chooses its message loop and its status reports by that flag.
    SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, ServiceMainEntry}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return;
    // Not started by the service control manager: a local server.
    m_bService = false;
  }
  Run();
}

// Run is called on this thread and records its id, which is how the WM_QUIT from Handler finds the
// message loop. The stopped state is reported only after Run has finished its cleanup.
void CServiceModule::ServiceMain(DWORD, LPWSTR*) {
  m_Status.dwCurrentState = SERVICE_START_PENDING;
  m_hServiceStatus = RegisterServiceCtrlHandlerW(m_szServiceName, HandlerEntry);
  if (!m_hServiceStatus) {
    LogError(GUID_NULL, u"%s\0", u"Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  m_Status.dwWin32ExitCode = 0;
  m_Status.dwCheckPoint = 0;
  m_Status.dwWaitHint = 0;
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  LogInfo(u"%s\0", u"Service stopped");
}

// Called on the dispatcher's thread, so it does not stop anything itself: it reports the pending
// stop and posts WM_QUIT, which makes GetMessageW in Run return 0. Other control codes are
// ignored.
void CServiceModule::Handler(DWORD dwOpcode) {
  if (dwOpcode != SERVICE_CONTROL_STOP) return;
  SetServiceStatus(SERVICE_STOP_PENDING);
  PostThreadMessageW(m_dwMainThreadId, WM_QUIT, 0, 0);
}

// Sends the whole of m_Status, so exit code, checkpoint and wait hint must be set before the call.
// The "::" selects the API function; without it the member would be looked up instead.
void CServiceModule::SetServiceStatus(DWORD dwState) {
  m_Status.dwCurrentState = dwState;
  ::SetServiceStatus(m_hServiceStatus, &m_Status);
}

void CServiceModule::Run() {
  LoadMessageModule();
  m_dwMainThreadId = GetCurrentThreadId();
  // In the multithreaded apartment calls arrive on other threads, so waiting or sleeping in the
  // loops below does not hold them up.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  com::SecurityDescriptor sd{geteuid(), getegid(),
                             {{com::Principal::LocalSystem, 0, COM_RIGHTS_EXECUTE},
                              {com::Principal::Administrators, 0, COM_RIGHTS_EXECUTE},
                              {com::Principal::AuthenticatedUsers, 0, COM_RIGHTS_EXECUTE}}};
  // Must come before the class objects are registered: COM takes the process's security settings
  // once, before any interface is marshalled.
  CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  // The classes are registered before SERVICE_RUNNING is reported, so a client that waits for the
  // running state finds them.
  RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
  LogInfo(u"%s\0", u"Service started");
  if (m_bService) SetServiceStatus(SERVICE_RUNNING);

  MSG msg;
  if (m_bService) {
    while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  } else {
    // A local server also ends once nothing holds it: no object, no lock and no registration
    // of a living instance (an instance whose process ended is noticed here).
    for (;;) {
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) break;
        DispatchMessageW(&msg);
        continue;
      }
      if (GetLockCount() == 0 && !HasRegistrations()) break;
      // The end of an instance's process posts no message here, so the condition is polled.
      // Waiting messages are drained first, and a WM_QUIT is noticed after about 200 ms at the
      // latest.
      Sleep(200);
    }
  }

  // Cleanup runs in this order: first no new clients, then the references to the instances, which
  // must be released while COM is still initialized, then the machine's state under its lock.
  RevokeClassObjects();
  ClearRegistrations();
  {
    std::lock_guard<std::recursive_mutex> lock(g_Machine.m_csLock);
    g_Machine.Clear();
    g_Machine.m_bInitialized = false;
  }
  CoUninitialize();
  FreeMessageModule();
}

int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  _Module.Init(AdminObjectMap());
  LPCWSTR szLine = GetCommandLineW();
  // The program's path is not scanned: its "/" separators are no switches.
  for (LPCWSTR p = FindOneOf(SkipProgramName(szLine), u"-/"); p; p = FindOneOf(p, u"-/")) {
    // The comparison runs to the end of the line, so a switch counts only as the last thing on it.
    // For "-x -RegServer" the first turn compares "x -RegServer" and fails; the second finds
    // "RegServer".
    if (lstrcmpiW(p, u"UnregServer") == 0) return static_cast<int>(_Module.UnregisterServer());
    if (lstrcmpiW(p, u"RegServer") == 0) return static_cast<int>(_Module.RegisterServer(TRUE, FALSE));
    if (lstrcmpiW(p, u"Service") == 0) return static_cast<int>(_Module.RegisterServer(TRUE, TRUE));
  }

  HKEY hAppIds = nullptr;
  LONG err = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, &hAppIds);
  if (err != ERROR_SUCCESS) {
    _Module.LogEvent(GUID_NULL, QVADMIN_EVENT_APPID_ROOT, u"0x%8.8X\0", static_cast<DWORD>(err));
    return static_cast<int>(err);
  }
  HKEY hKey = nullptr;
  err = RegOpenKeyExW(hAppIds, GuidText(APPID_qvadmin).c_str(), 0, KEY_READ, &hKey);
  RegCloseKey(hAppIds);
  if (err != ERROR_SUCCESS) {
    _Module.LogEvent(GUID_NULL, QVADMIN_EVENT_APPID_KEY, u"0x%8.8X\0", static_cast<DWORD>(err));
    return static_cast<int>(err);
  }
  WCHAR szValue[130] = {};
  DWORD cb = sizeof szValue - sizeof(WCHAR), type = 0;
  // What the value says does not matter here; reading it successfully is enough to try the service
  // way.
  _Module.m_bService =
      RegQueryValueExW(hKey, u"LocalService", nullptr, &type, reinterpret_cast<LPBYTE>(szValue), &cb) == ERROR_SUCCESS;
  RegCloseKey(hKey);

  _Module.Start();
  return static_cast<int>(_Module.m_Status.dwWin32ExitCode);
}

// SIGPIPE is ignored so that writing to a closed connection returns an error instead of ending the
// process. The command line must be stored before wWinMain, which reads it through GetCommandLineW
// and ignores its parameters.
int QvadminMain(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  win32::SetCommandLineFromArgv(argc, argv);
  // SIGINT and SIGTERM end a local server as its last release would.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread is created, because threads inherit the mask: the signals then stay
  // pending until sigwait takes them and do not interrupt some other thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (_Module.m_dwMainThreadId != 0 && !_Module.m_bService) {
      PostThreadMessageW(_Module.m_dwMainThreadId, WM_QUIT, 0, 0);
    } else {
      // Before Run has recorded its thread, or as a service, the signal gets its usual effect: the
      // default action is restored, the signal is unblocked in this thread, and raise then ends
      // the process by it.
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
    }
  }).detach();
  return wWinMain(nullptr, nullptr, nullptr, 0);
}
