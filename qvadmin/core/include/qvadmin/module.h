// The administrator's module object: the service's names and status, the event message
// module, and the reporter through which every part of the administrator writes its events
// (to the event log as the source "Quvira" when it runs as a service, and for errors of COM
// methods also as the call's error information). The host's operations build on it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "com/object.h"
#include "scm/winsvc.h"
#include "win32/format.h"
#include "win32/types.h"

// Event ids of the administrator (type in the top two bits, facility 4).
enum : DWORD {
  QVADMIN_EVENT_SERVICE_STATE = 0x40040006,
  QVADMIN_EVENT_ERROR = 0xC0040004,
  QVADMIN_EVENT_APPID_ROOT = 0xC0040007,
  QVADMIN_EVENT_APPID_KEY = 0xC0040008,
  QVADMIN_EVENT_INVENTORY = 0xC0040009,
  QVADMIN_EVENT_LOGON_FAILED = 0xC004000A,
  QVADMIN_EVENT_ADMIN_ACCOUNT = 0xC004000B,
  QVADMIN_EVENT_UPGRADE_FAILED = 0xC004000C,
  QVADMIN_EVENT_UPGRADED = 0x4004000D,
  QVADMIN_EVENT_CREATE_SERVICE_FAILED = 0xC004000E,
  QVADMIN_EVENT_SERVICE_CREATED = 0x4004000F,
  QVADMIN_EVENT_CREATE_PROFILE_FAILED = 0xC0040010,
  QVADMIN_EVENT_PROFILE_CREATED = 0x40040011,
  QVADMIN_EVENT_CHANGE_ACCOUNT_TOO_LONG = 0xC0040012,
  QVADMIN_EVENT_CHANGE_LOGON_FAILED = 0xC0040013,
  QVADMIN_EVENT_CHANGE_NOT_ADMINISTRATOR = 0xC0040014,
  QVADMIN_EVENT_CHANGE_TOO_MANY_INSTANCES = 0xC0040015,
  QVADMIN_EVENT_CHANGE_SCM = 0xC0040016,
  QVADMIN_EVENT_CHANGE_OPEN_SERVICE = 0xC0040017,
  QVADMIN_EVENT_CHANGE_PASSWORD = 0xC0040018,
  QVADMIN_EVENT_CHANGE_PROFILE_COUNT = 0xC0040019,
  QVADMIN_EVENT_CHANGE_READ_CONFIG = 0xC004001A,
  QVADMIN_EVENT_CHANGE_STEP = 0xC004001B,
  QVADMIN_EVENT_BINARY_PATH = 0xC004001C,
  QVADMIN_EVENT_BINARY_VERSION = 0xC004001D,
  QVADMIN_EVENT_LOAD_PROFILES = 0xC004001E,
  // A registration or revocation from a caller that is neither an administrator nor a
  // process of the named service.
  QVADMIN_EVENT_REGISTRATION_REFUSED = 0xC004001F,
};

// Strings of the administrator's string table.
enum : UINT {
  IDS_SERVICENAME = 100,
  IDS_DISPLAYNAME = 101,
  IDS_DESCRIPTION = 102,
  IDS_INSTANCE_DISPLAYNAME = 104,
  IDS_INSTANCE_DESCRIPTION = 105,
};

class CServiceModule : public com::Module {
 public:
  CServiceModule() = default;

  // Loads the names from the string table and sets the status; m_bService becomes true.
  void Init(std::span<com::ObjectMapEntry> map);
  // Lock count minus one; at 0, when not running as a service and no instance is registered,
  // the main thread's message loop is told to end.
  LONG Unlock() override;
  // Called when the registration table becomes empty: ends a local server that holds no
  // lock any more.
  void RegistrationsEmpty();

  // ---- the host (built into the qvadmin program)
  HRESULT RegisterServer(BOOL bRegTypeLib, BOOL bService);
  HRESULT UnregisterServer();
  BOOL IsInstalled();
  BOOL Install();
  BOOL Uninstall();
  void Start();
  void ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
  void Handler(DWORD dwOpcode);
  void SetServiceStatus(DWORD dwState);
  void Run();

  // ---- event reporting. A format is a list of zero-ended sub-formats ended by an empty one;
  // each sub-format gives one insertion string, all drawing on the one argument list.
  template <class... A>
  void LogEvent(REFIID iid, DWORD dwEventId, const WCHAR* szFormat, const A&... a) {
    const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
    LogEventV(iid, dwEventId, szFormat, std::span<const win32::FmtArg>(args, sizeof...(A)), false);
  }
  template <class... A>
  void LogEventWithName(REFIID iid, DWORD dwEventId, const WCHAR* szFormat, const A&... a) {
    const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
    LogEventV(iid, dwEventId, szFormat, std::span<const win32::FmtArg>(args, sizeof...(A)), true);
  }
  template <class... A>
  void LogInfo(const WCHAR* szFormat, const A&... a) {
    const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
    LogEventV(GUID_NULL, QVADMIN_EVENT_SERVICE_STATE, szFormat, std::span<const win32::FmtArg>(args, sizeof...(A)),
              true);
  }
  template <class... A>
  void LogError(REFIID iid, const WCHAR* szFormat, const A&... a) {
    const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
    LogEventV(iid, QVADMIN_EVENT_ERROR, szFormat, std::span<const win32::FmtArg>(args, sizeof...(A)), true);
  }
  void LogEventV(REFIID iid, DWORD dwEventId, const WCHAR* szFormat, std::span<const win32::FmtArg> args,
                 bool bWithName);

  // The event message module: "EventMessageFile" of the event source, else "quviramsg.dll"
  // beside the program.
  void LoadMessageModule();
  void FreeMessageModule();

  WCHAR m_szServiceName[256] = {};
  WCHAR m_szDisplayName[256] = {};
  WCHAR m_szDescription[256] = {};
  SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  SERVICE_STATUS m_Status = {};
  DWORD m_dwMainThreadId = 0;
  bool m_bService = false;
  HMODULE m_hMessageModule = nullptr;
};

extern CServiceModule _Module;

// The event source of the administrator.
inline constexpr const WCHAR* kEventSource = u"Quvira";

// Turns each sub-format into one insertion string (at most 1023 characters), drawing on args in
// order: a conversion with a size takes one argument, "%%" and unknown conversions take none.
// Returns the number of strings.
size_t FormatInserts(const WCHAR* szFormat, std::span<const win32::FmtArg> args, std::vector<std::u16string>* out);

// A wide text of at most 255 characters to the debugger.
void DebugLine(const WCHAR* szText);
template <class... A>
void DebugPrint(const WCHAR* szFormat, const A&... a) {
  WCHAR buf[256];
  win32::FormatW(buf, 256, szFormat, a...);
  DebugLine(buf);
}

// Formats at most 255 characters into szOut (256 characters) and returns code unchanged.
template <class... A>
HRESULT FormatError(WCHAR (&szOut)[256], HRESULT code, const WCHAR* szFormat, const A&... a) {
  win32::FormatW(szOut, 256, szFormat, a...);
  return code;
}

// The folder of the administrator's program (where the mailbox program and the message module
// lie beside it), with a trailing "/". Tests point it at a folder of their own.
std::u16string ProgramFolder();
void SetProgramFolderForTesting(const std::u16string& folder);
