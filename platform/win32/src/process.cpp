// The own process: its pseudo handle and id, its end, and its environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/process.h"

HANDLE GetCurrentProcess() { return win32::detail::kCurrentProcessPseudoHandle; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (hProcess != win32::detail::kCurrentProcessPseudoHandle) {
    // Other processes are never ended through this layer.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  _exit(static_cast<int>(uExitCode));  // at once: no exit handlers, no static destructors
}

void ExitProcess(UINT uExitCode) {
  // Other threads keep running until the process is gone, so static destructors must not run
  // under them; what the process wrote to its streams is kept.
  std::fflush(nullptr);
  _exit(static_cast<int>(uExitCode));
}

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* raw = std::getenv(win32::ToUtf8(lpName).c_str());
  if (!raw) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::u16string value = win32::FromUtf8(raw);
  const DWORD length = static_cast<DWORD>(value.size());
  if (!lpBuffer || nSize <= length) return length + 1;  // the size needed, with the terminator
  value.copy(lpBuffer, length);
  lpBuffer[length] = u'\0';
  return length;
}
