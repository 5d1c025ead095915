// Process state of the mailbox program that other units read (set by the host's start-up before
// any queue exists), the profile-administration lock, and the loader of the string table.
#pragma once

#include <string>

#include "host/critsec.h"
#include "win32/types.h"

class CServiceModule {
 public:
  CServiceModule();
  WCHAR m_szServiceName[256];  // instance name, cut to 255 characters
  LONG m_nPort;                // 2000 until the instance settings say otherwise
  BOOL m_bService;             // runs under the service control manager
  BOOL m_bAdminMode;           // maintenance mode ("admin")
};

extern CCriticalSection g_AdminLock;
extern CServiceModule _Module;

// The string-table text of nId, at most 383 characters; false (str unchanged) when there is none.
bool LoadResourceString(std::u16string& str, UINT nId);
