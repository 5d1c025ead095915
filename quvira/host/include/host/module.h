// Process state of the mailbox program that other units read (set by the host's start-up before
// any queue exists), the profile-administration lock, and the loader of the string table.
#pragma once

#include <mutex>
#include <span>
#include <string>

#include "com/object.h"
#include "host/critsec.h"
#include "scm/winsvc.h"
#include "win32/message.h"
#include "win32/types.h"

// The process's COM module. Its operations (command line, service main, Run, instance settings,
// registration) belong to the service host (quvira/service).
class CServiceModule : public com::Module {
 public:
  CServiceModule();

  // A process that is not a service ends when its last COM object and server lock are gone.
  LONG Unlock() override {
    LONG n = com::Module::Unlock();
    if (n == 0 && !m_bService) PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
    return n;
  }

  void Init(std::span<com::ObjectMapEntry> map, HINSTANCE hInstance, const GUID* plibid);
  void Start();
  static void _ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
  static void _Handler(DWORD dwOpcode);
  void ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
  void Handler(DWORD dwOpcode);
  void SetServiceStatus(DWORD dwState);
  void Run();
  int LoadInstanceSettings();
  HRESULT RegisterServer(BOOL bRegTypeLib);
  HRESULT UnregisterServer();

  WCHAR m_szServiceName[256];  // instance name, cut to 255 characters
  LONG m_nPort;                // 2000 until the instance settings say otherwise
  SERVICE_STATUS_HANDLE m_hServiceStatus;
  SERVICE_STATUS m_status;    // guarded by m_mxStatus: the stop handler reports from its own thread
  std::mutex m_mxStatus;
  DWORD m_dwThreadID;          // the thread of Run; WM_QUIT is posted to it
  BOOL m_bService;             // runs under the service control manager
  BOOL m_bAdminMode;           // maintenance mode ("admin")
};

extern CCriticalSection g_AdminLock;
extern CServiceModule _Module;

// The string-table text of nId, at most 383 characters; false (str unchanged) when there is none.
bool LoadResourceString(std::u16string& str, UINT nId);
