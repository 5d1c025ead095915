// The operations of the process module: initialisation, the service dispatcher and its entry
// points, the instance settings, Run with the start and stop order, and registration.
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

#include "com/com.h"
#include "com/security.h"
#include "esl/esl_context.h"
#include "esl/esl_socket.h"
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "ipc/IPC_MSExchange.h"
#include "kxcom/access.h"
#include "kxlink/kxc_unit.h"
#include "mapi/init.h"
#include "registry/registry.h"
#include "service/servicehost.h"
#include "service/typelib.h"
#include "win32/message.h"
#include "win32/sync.h"
#include "xrpc/xrpc_server.h"

namespace {

// Runs the process either under the service dispatcher or in the foreground. Start tries the
// dispatcher, which enters ServiceMain and from there Run; otherwise it calls Run directly. Run
// sets up COM, loads the settings, starts ESL, MAPI, the class objects, the connectors and the
// XRPC listener, waits for WM_QUIT and then tears down. The starter has to be set before Run, and
// the settings have to be loaded before the class objects and the listener are made, since both
// use them.
std::atomic<ConnectorStarter> g_pfnStartConnectors{nullptr};

XRPC_Server_Limits g_xrpcLimits;

HRESULT InitConnectors() {
  // The pointer is read once into a local, so the one tested is also the one called.
  if (ConnectorStarter pfn = g_pfnStartConnectors) return pfn();
  return S_OK;
}

// The XRPC listener on the instance's port; none when it cannot listen.
XRPC_TCP_Server* NewXrpcServer(LONG nPort) {
  // A constructor that throws, for whatever reason, becomes a null pointer, and Run carries on
  // without a listener.
  try {
    return new XRPC_TCP_Server(static_cast<uint16_t>(nPort), g_xrpcLimits, &IPC_MSExchange_Module, nullptr);
  } catch (...) {
    return nullptr;
  }
}

void DeleteXrpcServer(XRPC_TCP_Server* pServer) {
  // An exception from stop is swallowed so that the object is still deleted and the rest of the
  // shutdown in Run goes on.
  try {
    pServer->stop();
  } catch (...) {
  }
  delete pServer;
}

// Owner and group of the process; callers allowed: authenticated users, the local system
// account and the administrators.
com::SecurityDescriptor MakeSecurityDescriptor() {
  com::SecurityDescriptor sd;
  sd.owner = geteuid();
  sd.group = getegid();
  sd.access = {{com::Principal::AuthenticatedUsers, 0, COM_RIGHTS_EXECUTE},
               {com::Principal::LocalSystem, 0, COM_RIGHTS_EXECUTE},
               {com::Principal::Administrators, 0, COM_RIGHTS_EXECUTE}};
  return sd;
}

// Reads a class id setting; true when it is present and well formed.
bool ReadClassSetting(HKEY hKey, const WCHAR* szName, CLSID* pClsid, std::u16string* pText) {
  // The buffer has one element more than the query is offered, so there is room for the terminator
  // even when the stored text fills all 260. A 38-character class id stored with its terminator
  // gives cb = 78, and the zero goes to index 39.
  WCHAR buf[261] = {};
  DWORD cb = sizeof(WCHAR) * 260;
  DWORD type = 0;
  if (RegQueryValueExW(hKey, szName, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  buf[cb / sizeof(WCHAR) < 260 ? cb / sizeof(WCHAR) : 260] = 0;
  CLSID clsid{};
  // The outputs are written only after this check, so a malformed id leaves the caller's values
  // alone.
  if (CLSIDFromString(buf, &clsid) != S_OK) return false;
  *pClsid = clsid;
  *pText = buf;
  return true;
}

// Reads a REG_DWORD setting; true when it is present and of that type.
bool ReadDwordSetting(HKEY hKey, const WCHAR* szName, DWORD* pValue) {
  DWORD value = 0;
  DWORD cb = sizeof value;
  DWORD type = 0;
  // Type and size must both fit: a four-byte string fails on its type, and the caller's value then
  // stays as it was.
  if (RegQueryValueExW(hKey, szName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb) != ERROR_SUCCESS ||
      type != REG_DWORD || cb != sizeof value)
    return false;
  *pValue = value;
  return true;
}

}  // namespace

const XRPC_Server_Limits& InstanceXrpcLimits() { return g_xrpcLimits; }

void SetConnectorStarter(ConnectorStarter pfnStarter) { g_pfnStartConnectors = pfnStarter; }

void CServiceModule::Init(std::span<com::ObjectMapEntry> map, HINSTANCE, const GUID*) {
  SetObjectMap(map);
  m_bService = TRUE;
  m_status = SERVICE_STATUS{};
  m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_status.dwCurrentState = SERVICE_STOPPED;
  m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

// m_bService has to be FALSE before the fallback calls Run, because Run chooses its start-up
// branch and its MAPI flags by it.
void CServiceModule::Start() {
  if (m_bService) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u""), _ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      m_bService = FALSE;
      g_TraceLog.Write(0, u"StartServiceCtrlDispatcher failed");
      QuitOnSignals();
      Run();
    }
  } else {
    QuitOnSignals();
    Run();
  }
}

// The service API takes plain function pointers without an object, so these two static functions
// pass the call on to the global _Module.
void CServiceModule::_ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) { _Module.ServiceMain(dwArgc, lpszArgv); }

void CServiceModule::_Handler(DWORD dwOpcode) { _Module.Handler(dwOpcode); }

void CServiceModule::ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
  if (dwArgc == 0 || !lpszArgv || !lpszArgv[0]) return;
  size_t n = 0;
  // At most 255 characters are kept. The name later selects the registry key of the settings and
  // is passed to RegisterAccess and RevokeAccess.
  for (; lpszArgv[0][n] && n < 255; ++n) m_szServiceName[n] = lpszArgv[0][n];
  m_szServiceName[n] = 0;
  if (dwArgc > 1 && lpszArgv[1] && lstrcmpiW(lpszArgv[1], u"admin") == 0) m_bAdminMode = TRUE;

  {
    // The lock is confined to this block because SetServiceStatus takes the same non-recursive
    // mutex; holding it across that call would deadlock.
    std::lock_guard<std::mutex> guard(m_mxStatus);
    m_status.dwCurrentState = SERVICE_START_PENDING;
  }
  m_hServiceStatus = RegisterServiceCtrlHandlerW(m_szServiceName, _Handler);
  // Without the handle no state can be reported and no stop command received, so the service ends
  // here without entering Run.
  if (!m_hServiceStatus) {
    g_TraceLog.Write(0, u"Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  {
    std::lock_guard<std::mutex> guard(m_mxStatus);
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
  }
  // Returns only after the teardown, so STOPPED is reported once everything in Run has been shut
  // down.
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  g_TraceLog.WriteA(2, "Service stopped");
}

// Does not stop anything itself: it reports the pending stop and posts WM_QUIT to the thread whose
// id Run stored, which then leaves its message loop and tears down. Other control codes are
// ignored.
void CServiceModule::Handler(DWORD dwOpcode) {
  if (dwOpcode != SERVICE_CONTROL_STOP) return;
  g_TraceLog.WriteA(2, "Got stop command");
  SetServiceStatus(SERVICE_STOP_PENDING);
  PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
}

void CServiceModule::SetServiceStatus(DWORD dwState) {
  // Reports in the order their states were set, whichever thread sets them.
  std::lock_guard<std::mutex> guard(m_mxStatus);
  // The whole structure goes out with each report, so the exit code, check point and wait hint set
  // earlier go with the new state.
  m_status.dwCurrentState = dwState;
  ::SetServiceStatus(m_hServiceStatus, &m_status);
}

// Defaults are set first, so port 2000 and the default limits hold when the key cannot be opened.
// In that case 1 is returned and the trace and KX settings are not loaded either; Run continues
// regardless.
int CServiceModule::LoadInstanceSettings() {
  m_nPort = 2000;
  g_xrpcLimits = XRPC_Server_Limits{};
  std::u16string strKey = std::u16string(kServicesKey) + m_szServiceName;
  g_TraceLog.Write(2, u"Initializing objects for %s\n", m_szServiceName);
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
    g_TraceLog.Write(0, u"Unable to open %s", strKey.c_str());
    return 1;
  }
  struct {
    const WCHAR* name;
    size_t entry;
    const WCHAR* trace;
  } const classes[] = {
      {u"AdminClass", kAdminEntry, u"AdminClass set to %s"},
      {u"ManagerClass", kManagerEntry, u"ManagerClass set to %s\n"},
      {u"KxClass", kKxConnectorEntry, u"KxClass set to %s\n"},
  };
  // The ids are replaced in the live object map, which only helps because Run registers the class
  // objects afterwards. A missing or malformed setting leaves the entry as it is.
  std::span<com::ObjectMapEntry> map = ::ObjectMap();
  for (const auto& c : classes) {
    CLSID clsid{};
    std::u16string text;
    if (!ReadClassSetting(hKey, c.name, &clsid, &text)) continue;
    map[c.entry].clsid = clsid;
    g_TraceLog.Write(2, c.trace, text.c_str());
  }
  DWORD dwPort = 0;
  DWORD cb = sizeof dwPort;
  DWORD type = 0;
  if (RegQueryValueExW(hKey, u"Port", nullptr, &type, reinterpret_cast<BYTE*>(&dwPort), &cb) == ERROR_SUCCESS &&
      type == REG_DWORD && cb == sizeof dwPort) {
    m_nPort = static_cast<LONG>(dwPort);
    g_TraceLog.Write(2, u"Port to %d\n", m_nPort);
  }
  DWORD dwValue = 0;
  if (ReadDwordSetting(hKey, u"XrpcMaxConnections", &dwValue)) {
    g_xrpcLimits.max_connections = dwValue;
    g_TraceLog.Write(2, u"XrpcMaxConnections to %u\n", dwValue);
  }
  if (ReadDwordSetting(hKey, u"XrpcRecordTimeout", &dwValue)) {
    g_xrpcLimits.record_timeout_ms = dwValue;
    g_TraceLog.Write(2, u"XrpcRecordTimeout to %u\n", dwValue);
  }
  g_TraceLog.LoadSettings(hKey);
  LoadKxLinkSettings(hKey);
  RegCloseKey(hKey);
  return 0;
}

void CServiceModule::Run() {
  // Stored first, since Handler needs this id to post the quit message.
  m_dwThreadID = GetCurrentThreadId();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  com::SecurityDescriptor sd = MakeSecurityDescriptor();
  // COM accepts process-wide security only once and before it is otherwise used, so this precedes
  // the registration of the class objects. A failure is logged and the start goes on.
  HRESULT hr = CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                    nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) g_TraceLog.Write(0, u"CoInitializeSecurity failed: 0x%8.8x\n", hr);

  LoadInstanceSettings();

  esl_init();
  if (esl_wsa_startup()) {
    // The cleanup is registered only when the socket start-up succeeded, so the two stay paired.
    if (ESL_Library* pLibrary = esl_library()) pLibrary->add_exit_handler([] { esl_wsa_cleanup(); });
  }

  g_TraceLog.Write(2, u"MAPIInitialize called\n");
  // COM is already initialised on this thread, so MAPI is told not to do it itself.
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  if (m_bService) init.ulFlags |= MAPI_NT_SERVICE;
  hr = MAPIInitialize(&init);
  g_TraceLog.Write(2, u"MAPIInitialize returns hr=0x%8.8X", hr);
  if (FAILED(hr)) g_TraceLog.Write(2, u"Initializing");

  XRPC_TCP_Server* pServer = nullptr;
  if (!m_bService) {
    // Registered suspended, so no client can activate a class until CoResumeClassObjects, after
    // the connectors and the listener have been started.
    RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    InitConnectors();
    pServer = NewXrpcServer(m_nPort);
    CoResumeClassObjects();
    hr = RegisterAccess(m_szServiceName);
    if (FAILED(hr)) g_TraceLog.Write(0, u"Register Access failed: 0x%8.8x", hr);
  } else {
    g_TraceLog.Write(2, u"RegisterClassObjects called");
    hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
    g_TraceLog.Write(2, u"RegisterClassObjects returns");
    if (FAILED(hr)) g_TraceLog.Write(0, u"RegisterClassObjects failed 0x%8.8X", hr);
    g_TraceLog.Write(2, u"InitConnectors called");
    InitConnectors();
    g_TraceLog.Write(2, u"InitConnectors returns");
    // In admin mode pServer stays null, and the teardown skips the listener.
    if (!m_bAdminMode) {
      pServer = NewXrpcServer(m_nPort);
      if (!pServer) g_TraceLog.Write(0, u"MSG_NEWXRPC_OBJECT_FAILED");
    }
    hr = RegisterAccess(m_szServiceName);
    if (FAILED(hr)) g_TraceLog.Write(0, u"Register Access failed: 0x%8.8x", hr);
    g_TraceLog.Write(2, u"Service started");
    // Reported last, so the service manager sees RUNNING only after the start-up steps have been
    // gone through, including those that failed and were just logged.
    SetServiceStatus(SERVICE_RUNNING);
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  // Teardown begins with the ways in, class objects and then the listener, before the profiles are
  // shut down; COM and MAPI are still initialised at that point.
  RevokeClassObjects();
  if (pServer) DeleteXrpcServer(pServer);
  hr = RevokeAccess(m_szServiceName);
  if (FAILED(hr)) g_TraceLog.Write(0, u"Register Access failed: 0x%8.8x", hr);
  esl_fini();
  g_TraceLog.Write(2, u"Service %s - shutting down profiles\n", m_szServiceName);
  g_UserDataStg.Shutdown();
  CoUninitialize();
  MAPIUninitialize();
}

HRESULT CServiceModule::RegisterServer(BOOL bRegTypeLib) {
  HRESULT hr = CoInitialize(nullptr);
  // Only a successful CoInitialize has to be balanced, so a failure returns without
  // CoUninitialize.
  if (FAILED(hr)) return hr;
  // The classes' registry scripts are empty: only the type library is registered.
  hr = bRegTypeLib ? RegisterQuviraTypeLib() : S_OK;
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  // The result is not passed on: once COM is initialised, the caller gets S_OK.
  UnregisterQuviraTypeLib();
  CoUninitialize();
  return S_OK;
}
